// The direct path through the simulated parallel cable (the default world's LPT1, an MCF5208):
// bytes per second and BDM frames per byte of block reads and writes at each access size, and
// loading a 1 MiB S-record image. The simulator answers at once, so the time is the host's own
// cost of clocking frames through the port registers; a real cable adds its port-access time.
#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t sdram = 0x40000000;
constexpr uint32_t block = 16 * 1024;

uint64_t frames() { return cfbdm::sim::world().target("lpt1")->bdm().frames(); }

bool connected() {
    static const bool ok = [] {
        setenv("CFBDM_DRIVER_PATH", CFBDM_SIM_DRIVER_DIR, 0);
        init_port(1);
        return force_background_mode();
    }();
    return ok;
}

void report(benchmark::State &state, uint64_t bytes, uint64_t frame_count) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames_per_byte"] = static_cast<double>(frame_count) / static_cast<double>(bytes);
}

void BM_DirectBlockRead(benchmark::State &state) {
    if (!connected()) return state.SkipWithError("no target on LPT1");
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(block), errors(block);
    uint64_t bytes = 0, frame_count = 0;
    for (auto _ : state) {
        const uint64_t before = frames();
        get_data_block(sdram, block, size, data.data(), errors.data());
        frame_count += frames() - before;
        bytes += block;
    }
    report(state, bytes, frame_count);
}
BENCHMARK(BM_DirectBlockRead)->Arg(1)->Arg(2)->Arg(4)->ArgName("size")->Unit(benchmark::kMillisecond);

void BM_DirectBlockWrite(benchmark::State &state) {
    if (!connected()) return state.SkipWithError("no target on LPT1");
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(block, 0xA5);
    uint64_t bytes = 0, frame_count = 0;
    for (auto _ : state) {
        const uint64_t before = frames();
        put_data_block(sdram, block, size, data.data());
        frame_count += frames() - before;
        bytes += block;
    }
    report(state, bytes, frame_count);
}
BENCHMARK(BM_DirectBlockWrite)->Arg(1)->Arg(2)->Arg(4)->ArgName("size")->Unit(benchmark::kMillisecond);

// A 1 MiB image in S3 records of 32 data bytes, as linkers write them.
std::string make_image_file() {
    char path[] = "/tmp/cfbdm-bench-image-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE *out = fdopen(fd, "w");
    constexpr uint32_t size = 1024 * 1024, per_record = 32;
    for (uint32_t offset = 0; offset < size; offset += per_record) {
        const uint32_t address = sdram + offset;
        unsigned sum = per_record + 5 + (address >> 24) + (address >> 16 & 0xFF) + (address >> 8 & 0xFF) + (address & 0xFF);
        std::fprintf(out, "S3%02X%08X", per_record + 5, address);
        for (uint32_t i = 0; i < per_record; ++i) {
            const auto b = static_cast<uint8_t>((offset + i) * 13);
            sum += b;
            std::fprintf(out, "%02X", b);
        }
        std::fprintf(out, "%02X\n", ~sum & 0xFF);
    }
    std::fprintf(out, "S70500000000FA\n");
    std::fclose(out);
    return path;
}

void BM_LoadSrecFile1MiB(benchmark::State &state) {
    if (!connected()) return state.SkipWithError("no target on LPT1");
    const std::string path = make_image_file();
    uint64_t bytes = 0, frame_count = 0;
    for (auto _ : state) {
        const uint64_t before = frames();
        if (!load_srec_file(path.c_str(), 0)) state.SkipWithError("load failed");
        frame_count += frames() - before;
        bytes += 1024 * 1024;
    }
    std::remove(path.c_str());
    report(state, bytes, frame_count);
}
BENCHMARK(BM_LoadSrecFile1MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

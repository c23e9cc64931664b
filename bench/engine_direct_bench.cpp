// The direct path through the simulated parallel cable (the default world's LPT1, an MCF5208):
// bytes per second and BDM frames per byte of block reads and writes at each access size, and
// loading a 1 MiB S-record image. The simulator answers at once, so the time is the host's own
// cost of clocking frames through the port registers; a real cable adds its port-access time.
#include "cfbdm_sim/world.h"
#include "srec_image.h"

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

void BM_LoadSrecFile1MiB(benchmark::State &state) {
    if (!connected()) return state.SkipWithError("no target on LPT1");
    const std::string path = make_srec_image_file(sdram);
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

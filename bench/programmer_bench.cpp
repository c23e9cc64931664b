// Block transfers through the simulated programmer (an MCF52259 behind it) over UDP on loopback
// and over a pseudo-terminal, with the link models off and on (100 Mbit Ethernet: 100 us each way
// and 80 ns a byte; serial: 115200 baud, ten bits a byte). Figures: bytes per second, programmer
// exchanges per KiB, and with the models on the throughput as a fraction of what the protocol
// allows on that link at best: one exchange's data per (round trip + its bytes on the wire).
#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using namespace cfbdm::sim;

constexpr uint32_t sram = 0x20000000;
constexpr int udp = 0, pty = 1;

Programmer &programmer() { return *world().programmer("prog1"); }

struct Bench {
    std::unique_ptr<ProgrammerServer> server;
    std::string settings_dir;
    int open_medium = -1;

    Bench() {
        setenv("CFBDM_DRIVER_PATH", CFBDM_SERIAL_DRIVER_DIR, 0);
        {
            std::lock_guard lock(world_mutex());
            load_world(R"({"programmers": [{"name": "prog1", "model": 1, "target": {"profile": "mcf52259"}}]})");
        }
        server = std::make_unique<ProgrammerServer>("prog1", ProgrammerServer::Options{});
        char dir[] = "/tmp/cfbdm-bench-XXXXXX";
        settings_dir = mkdtemp(dir);
        std::ofstream(settings_dir + "/drelmlibnew.ini") << "[NETWORK]\nADDRESSES=127.0.0.1:" << server->udp_port()
                                                         << "\n[SERIAL]\nCOM1=" << server->pty_path() << "\n";
        setenv("CFBDM_SETTINGS_DIR", settings_dir.c_str(), 1);
    }
    ~Bench() {
        close_port();
        std::filesystem::remove_all(settings_dir);
    }
    bool connect(int medium) {
        if (medium == open_medium) return true;
        init_port(medium == udp ? 61 : 41);
        open_medium = force_background_mode() ? medium : -1;
        return open_medium == medium;
    }
};

Bench &bench() {
    static Bench b;
    return b;
}

// Bytes on the wire and data carried by one exchange at the engine's 1200-byte payload: reads of
// longs answer three words (6 bytes) per long, writes carry payload - 8 data bytes.
struct Exchange {
    double data, request, reply;
};
Exchange exchange_of(bool read) { return read ? Exchange{796, 12, 1195} : Exchange{1192, 1201, 3}; }

double link_limit(int medium, bool read) {
    const Exchange e = exchange_of(read);
    const ProgrammerConfig &c = programmer().config();
    if (medium == udp) {
        const double seconds = 2 * c.ethernet_latency_us / 1e6 + (e.request + e.reply + 2 * 28 + 10) * 8 / 100e6;
        return e.data / seconds;
    }
    const double seconds = (e.request + 4 + e.reply + 1) * 10.0 / c.baud;
    return e.data / seconds;
}

template <bool Read>
void BM_ProgrammerBlock(benchmark::State &state) {
    const int medium = static_cast<int>(state.range(0));
    const bool latency = state.range(1) != 0;
    if (!bench().connect(medium)) return state.SkipWithError("the programmer did not answer");
    {
        std::lock_guard lock(world_mutex());
        programmer().set_latency(latency);
    }
    const uint32_t block = medium == pty && latency ? 8 * 1024 : 64 * 1024;
    std::vector<uint8_t> data(block, 0x5A), errors(block);
    uint64_t bytes = 0, exchanges = 0;
    double seconds = 0;
    for (auto _ : state) {
        uint64_t before = 0;
        {
            std::lock_guard lock(world_mutex());
            before = programmer().command_count();
        }
        const auto start = std::chrono::steady_clock::now();
        if (Read)
            get_data_block(sram, block, 4, data.data(), errors.data());
        else
            put_data_block(sram, block, 4, data.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard lock(world_mutex());
        exchanges += programmer().command_count() - before;
        bytes += block;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["exchanges_per_KiB"] = static_cast<double>(exchanges) * 1024.0 / static_cast<double>(bytes);
    if (latency && seconds > 0)
        state.counters["of_protocol_limit"] = static_cast<double>(bytes) / seconds / link_limit(medium, Read);
}
BENCHMARK(BM_ProgrammerBlock<true>)->Name("BM_ProgrammerBlockRead")
    ->ArgsProduct({{udp, pty}, {0, 1}})->ArgNames({"pty", "latency"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgrammerBlock<false>)->Name("BM_ProgrammerBlockWrite")
    ->ArgsProduct({{udp, pty}, {0, 1}})->ArgNames({"pty", "latency"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

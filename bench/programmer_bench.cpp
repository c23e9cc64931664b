// Block transfers through the simulated programmer (an MCF52259 behind it) over UDP on loopback
// and over a pseudo-terminal, with the link models off and on (100 Mbit Ethernet: a round trip of
// 200 us or of 1 ms, and 80 ns a byte; serial: 115200 baud, ten bits a byte). Figures: bytes per
// second, programmer exchanges per KiB, and with the models on the throughput as a fraction of
// what the protocol allows on that link at best: one exchange's data per (round trip + its bytes
// on the wire). `latency` is the round trip in microseconds over UDP (0: no model), 0 or 1 over
// the pseudo-terminal.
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

// Two programmers, 100 us and 500 us away each way: the first network port and COM1 reach the
// first, the second network port the second.
const char *programmer_name(int port) { return port == 62 ? "prog2" : "prog1"; }
Programmer &programmer(int port) { return *world().programmer(programmer_name(port)); }

struct Bench {
    std::unique_ptr<ProgrammerServer> near, far;
    std::string settings_dir;
    int open_port = -1;

    Bench() {
        setenv("CFBDM_DRIVER_PATH", CFBDM_SERIAL_DRIVER_DIR, 0);
        {
            std::lock_guard lock(world_mutex());
            load_world(R"({"programmers": [
                {"name": "prog1", "model": 1, "ethernet_latency_us": 100, "target": {"profile": "mcf52259"}},
                {"name": "prog2", "model": 1, "ethernet_latency_us": 500, "target": {"profile": "mcf52259"}}]})");
        }
        near = std::make_unique<ProgrammerServer>("prog1", ProgrammerServer::Options{});
        ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        far = std::make_unique<ProgrammerServer>("prog2", udp_only);
        char dir[] = "/tmp/cfbdm-bench-XXXXXX";
        settings_dir = mkdtemp(dir);
        std::ofstream(settings_dir + "/drelmlibnew.ini")
            << "[NETWORK]\nADDRESSES=127.0.0.1:" << near->udp_port() << ",127.0.0.1:" << far->udp_port()
            << "\n[SERIAL]\nCOM1=" << near->pty_path() << "\n";
        setenv("CFBDM_SETTINGS_DIR", settings_dir.c_str(), 1);
    }
    ~Bench() {
        close_port();
        std::filesystem::remove_all(settings_dir);
    }
    bool connect(int port) {
        if (port == open_port) return true;
        init_port(port);
        open_port = force_background_mode() ? port : -1;
        return open_port == port;
    }
};

// The port for a medium and latency argument.
int port_of(int medium, int64_t latency) { return medium == pty ? 41 : latency == 1000 ? 62 : 61; }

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

double link_limit(int medium, int port, bool read) {
    const Exchange e = exchange_of(read);
    const ProgrammerConfig &c = programmer(port).config();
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
    const int port = port_of(medium, state.range(1));
    if (!bench().connect(port)) return state.SkipWithError("the programmer did not answer");
    {
        std::lock_guard lock(world_mutex());
        programmer(port).set_latency(latency);
    }
    const uint32_t block = medium == pty && latency ? 8 * 1024 : 64 * 1024;
    std::vector<uint8_t> data(block, 0x5A), errors(block);
    uint64_t bytes = 0, exchanges = 0;
    double seconds = 0;
    for (auto _ : state) {
        uint64_t before = 0;
        {
            std::lock_guard lock(world_mutex());
            before = programmer(port).command_count();
        }
        const auto start = std::chrono::steady_clock::now();
        if (Read)
            get_data_block(sram, block, 4, data.data(), errors.data());
        else
            put_data_block(sram, block, 4, data.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard lock(world_mutex());
        exchanges += programmer(port).command_count() - before;
        bytes += block;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["exchanges_per_KiB"] = static_cast<double>(exchanges) * 1024.0 / static_cast<double>(bytes);
    if (latency && seconds > 0)
        state.counters["of_protocol_limit"] = static_cast<double>(bytes) / seconds / link_limit(medium, port, Read);
}
void media(benchmark::internal::Benchmark *b) {
    b->ArgsProduct({{udp}, {0, 200, 1000}})->ArgsProduct({{pty}, {0, 1}})->ArgNames({"pty", "latency"});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ProgrammerBlock<true>)->Name("BM_ProgrammerBlockRead")->Apply(media);
BENCHMARK(BM_ProgrammerBlock<false>)->Name("BM_ProgrammerBlockWrite")->Apply(media);

}  // namespace

BENCHMARK_MAIN();

// Single steps through every pod link of the default world, each with its modelled latency: the
// USB pod (USB2, a 1 ms bulk round trip), the FTDI pod (USB1, 1 ms round trip and its latency
// timer), the embedded open-source pod (USB3, 1 ms an exchange) and the programmer over UDP (prog1,
// 100 us each way), and the parallel cable for comparison. The core steps a branch to itself, so
// that every step runs the same instruction.
//
// Counters: steps per second, and round trips per step (pod packets on the pods and the
// programmer, the library's exchanges on the open-source pod).
#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using namespace cfbdm::sim;

struct Link {
    int32_t port;
    uint32_t ram;  // where the branch goes
    std::function<uint64_t()> round_trips;
};

uint64_t locked(const std::function<uint64_t()> &count) {
    std::lock_guard lock(world_mutex());
    return count();
}

const Link &link(int which) {
    static const Link links[] = {
        {22, 0x40000000, [] { return locked([] { return world().usb_device("usb1")->frames_in(); }); }},
        {21, 0x40000000, [] { return locked([] { return world().ftdi_pod("ftdi1")->firmware().packets(); }); }},
        {23, 0x40000000, [] { return locked([] { return world().osbdm_pod("osbdm1")->exchanges(); }); }},
        {61, 0x20000000, [] { return locked([] { return world().programmer("prog1")->command_count(); }); }},
        {1, 0x40000000, [] { return uint64_t{0}; }},
    };
    return links[which];
}

// The default world, its programmer served on loopback and named in the settings.
struct World {
    std::unique_ptr<ProgrammerServer> server;
    std::string settings_dir;
    int32_t open_port = 0;

    World() {
        setenv("CFBDM_DRIVER_PATH", CFBDM_SIM_DRIVER_DIR, 0);
        {
            std::lock_guard lock(world_mutex());
            reset_world();
        }
        ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        server = std::make_unique<ProgrammerServer>("prog1", udp_only);
        char dir[] = "/tmp/cfbdm-bench-XXXXXX";
        settings_dir = mkdtemp(dir);
        std::ofstream(settings_dir + "/drelmlibnew.ini") << "[NETWORK]\nADDRESSES=127.0.0.1:" << server->udp_port() << "\n";
        setenv("CFBDM_SETTINGS_DIR", settings_dir.c_str(), 1);
    }
    ~World() {
        close_port();
        std::filesystem::remove_all(settings_dir);
    }
    // Connected, halted, the PC on a branch to itself.
    bool prepare(const Link &l) {
        if (open_port != l.port) {
            init_port(l.port);
            open_port = force_background_mode() ? l.port : 0;
            if (open_port != l.port) return false;
        }
        write_data_word(l.ram, 0x60FE);  // BRA.S *
        put_pc_value(l.ram);
        return read_data_word(l.ram) == 0x60FE && get_pc_value() == l.ram;
    }
};

World &the_world() {
    static World w;
    return w;
}

void BM_SingleStep(benchmark::State &state, int which) {
    const Link &l = link(which);
    if (!the_world().prepare(l)) return state.SkipWithError("the target did not answer");
    uint64_t steps = 0, trips = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t before = l.round_trips();
        const auto start = std::chrono::steady_clock::now();
        single_step();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        trips += l.round_trips() - before;
        ++steps;
    }
    if (get_pc_value() != l.ram) state.SkipWithError("the step did not come back to the branch");
    state.counters["steps_per_second"] = seconds > 0 ? static_cast<double>(steps) / seconds : 0;
    state.counters["round_trips_per_step"] = static_cast<double>(trips) / static_cast<double>(steps);
}
BENCHMARK_CAPTURE(BM_SingleStep, usb_pod, 0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_SingleStep, ftdi_pod, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_SingleStep, open_source_pod, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_SingleStep, programmer_udp, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_SingleStep, parallel_cable, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();

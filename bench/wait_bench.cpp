// Waits and the processor they cost. A connect to a target that never freezes polls for the freeze
// hundreds of times with a 1 ms wait between polls: the figure is the share of a core it takes
// (thread CPU time over wall time). The delays alone: how long each length really waits, how many
// ended early (must be 0), and the share of a core they take.
#include "cfbdm_sim/world.h"
#include "core/clock.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>

namespace {

double seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Usage {
    double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
    double wall_since() const { return seconds(CLOCK_MONOTONIC) - wall; }
    double cpu_since() const { return seconds(CLOCK_THREAD_CPUTIME_ID) - cpu; }
};

void BM_ConnectNeverFreezes(benchmark::State &state) {
    setenv("CFBDM_DRIVER_PATH", CFBDM_SIM_DRIVER_DIR, 0);
    cfbdm::sim::load_world(R"({"lpt": [{"number": 1, "base": "0x378",
        "target": {"profile": "mcf5208", "faults": {"never_freezes": true}}}]})");
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const Usage usage;
        init_port(1);
        if (force_background_mode()) state.SkipWithError("the target froze");
        wall += usage.wall_since();
        cpu += usage.cpu_since();
    }
    state.counters["cpu_share"] = cpu / wall;
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConnectNeverFreezes)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Delay(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    int64_t early = 0;
    double worst_late_us = 0, total_late_us = 0;
    const Usage usage;
    for (auto _ : state) {
        const double start = seconds(CLOCK_MONOTONIC);
        cfbdm::clock::delay_in_microseconds(n);
        const double waited_us = (seconds(CLOCK_MONOTONIC) - start) * 1e6;
        if (waited_us < n) ++early;
        worst_late_us = std::max(worst_late_us, waited_us - n);
        total_late_us += waited_us - n;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["early"] = static_cast<double>(early);
    state.counters["late_mean_us"] = total_late_us / iterations;
    state.counters["late_worst_us"] = worst_late_us;
    state.counters["cpu_share"] = usage.cpu_since() / usage.wall_since();
}
BENCHMARK(BM_Delay)->Arg(100)->Arg(500)->Arg(1000)->Arg(2000)->Arg(5000)->ArgName("us")->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// One raw 17-bit frame on the direct path. Built twice: against the simulated cable (frames per
// second the whole chain gives), and against a driver that only counts (what the library itself
// adds to a real cable's port accesses).
#include "frame/library_state.h"
#include "parallel/shift.h"
#include "ports/port_open.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>

using namespace cfbdm;

namespace {

void BM_RawFrame(benchmark::State &state) {
    setenv("CFBDM_DRIVER_PATH", FRAME_BENCH_DRIVER_DIR, 1);
    initialise_port(1);
    library_state.io_delay_cnt = 0;
    auto *counting = dlopen(FRAME_BENCH_DRIVER_DIR "/libtavixdrv.so", RTLD_NOW | RTLD_NOLOAD);
    auto reads = counting ? reinterpret_cast<uint64_t (*)()>(dlsym(counting, "counting_portdrv_reads")) : nullptr;
    auto writes = counting ? reinterpret_cast<uint64_t (*)()>(dlsym(counting, "counting_portdrv_writes")) : nullptr;
    const uint64_t accesses_before = reads && writes ? reads() + writes() : 0;
    for (auto _ : state) shift_frame(0x0000, frame_drive_bits, frame_clock_bits);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (reads && writes)
        state.counters["port_accesses_per_frame"] =
            static_cast<double>(reads() + writes() - accesses_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RawFrame);

}  // namespace

BENCHMARK_MAIN();

// One raw 17-bit frame on the direct path. Built three times: against the simulated cable (frames
// per second the whole chain gives), against a driver that only counts (what the library itself
// adds to a real cable's port accesses), and against the real Linux driver with the cable's ports
// never granted (the library plus the driver's own cost on each access, the port I/O excluded).
#include "core/library_state.h"
#include "parallel/shift.h"
#include "ports/port_open.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>

using namespace cfbdm;

namespace {

void BM_RawFrame(benchmark::State &state) {
    setenv("CFBDM_DRIVER_PATH", FRAME_BENCH_DRIVER_DIR, 1);
#ifdef FRAME_BENCH_NO_PORT_IO
    // LPT1's usual registers, addressed without asking for access: each inb and outb goes through
    // the driver's grant check and stops there.
    auto &st = library_state;
    st.transport_kind = 0;
    st.port_class = 0;
    st.port_base_address = 0x378;
    st.port_status_address = 0x379;
    st.port_control_address = 0x37A;
#else
    initialise_port(1);
#endif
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

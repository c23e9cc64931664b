// Block transfers on the pod path through the simulated USB pod (the default world's USB2, an
// MCF5208 behind a pod whose bulk round trip takes 1 ms, as full-speed USB does): bytes per
// second, pod packets per KiB, and the throughput as a fraction of what the protocol allows at
// best, one packet's data per round trip (data bytes per packet / round-trip time).
#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint32_t sdram = 0x40000000;
constexpr uint32_t block = 64 * 1024;

cfbdm::sim::UsbDevice &pod() { return *cfbdm::sim::world().usb_device("usb1"); }

bool connected() {
    static const bool ok = [] {
        setenv("CFBDM_DRIVER_PATH", CFBDM_SIM_DRIVER_DIR, 0);
        init_port(22);  // USB1 is the FTDI pod
        return force_background_mode();
    }();
    return ok;
}

// The data one packet carries with the 1200-byte payload: block reads answer 6 bytes per long
// and 2 per word or byte of the (payload - 6) bytes; block writes send payload - 8 bytes.
double data_per_packet(bool read, uint32_t size) {
    if (!read) return 1192;
    return size == 4 ? 796 : size == 2 ? 596 : 597;
}

void report(benchmark::State &state, bool read, uint32_t size, uint64_t bytes, uint64_t packets, double seconds) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    const double latency_s = pod().config().latency_us / 1e6;
    const double limit = data_per_packet(read, size) / latency_s;  // bytes per second at best
    state.counters["packets_per_KiB"] = static_cast<double>(packets) * 1024.0 / static_cast<double>(bytes);
    state.counters["of_protocol_limit"] = seconds > 0 ? static_cast<double>(bytes) / seconds / limit : 0;
}

template <bool Read>
void BM_PodBlock(benchmark::State &state) {
    if (!connected()) return state.SkipWithError("no target behind USB2");
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(block, 0x5A), errors(block);
    uint64_t bytes = 0, packets = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t before = pod().frames_in();
        const auto start = std::chrono::steady_clock::now();
        if (Read)
            get_data_block(sdram, block, size, data.data(), errors.data());
        else
            put_data_block(sdram, block, size, data.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        packets += pod().frames_in() - before;
        bytes += block;
    }
    report(state, Read, size, bytes, packets, seconds);
}
BENCHMARK(BM_PodBlock<true>)->Name("BM_PodBlockRead")->Arg(1)->Arg(2)->Arg(4)->ArgName("size")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PodBlock<false>)->Name("BM_PodBlockWrite")->Arg(1)->Arg(2)->Arg(4)->ArgName("size")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Block transfers through the default world's FTDI pod (USB1, an MCF54455) and embedded open-source
// pod (USB3, an MCF5373), each with its realistic link: the FTDI pod's 1 ms USB round trip, a
// microsecond per byte on the wire and the chip's latency timer for a reply that does not fill a USB
// packet (the link sets it to 1 ms; 16 ms is the chip's own default); the open-source pod's 1 ms
// full-speed round trip per exchange and per 56 bytes of a block call.
//
// Counters: the processor time of the whole process (every thread) as a share of the wall time,
// round trips per KiB (FTDI: pod packets; open-source pod: the library's exchanges and
// block round trips), and the throughput against the protocol's limit on that link, what the link
// allows at best with the packets the engine sends:
// - FTDI: one packet's data per the time the link takes to carry that packet and bring back its
//   reply (round trip, both ways' bytes, the latency timer when the reply ends in a short USB
//   packet). A long read, for one, is 12 bytes out (frame, 7, 23, address, count) and 1195 back
//   (the acknowledge, 199 longs of 3 words): 796 bytes of data in 3.2 ms at a 1 ms timer.
// - Open-source pod: its blocks go through the library's own block calls, one call a chunk of at
//   most 1200 bytes, 56 bytes a round trip (through pod packets of 56-byte payloads a long read
//   would carry 8 longs, 32 bytes, a round trip). Writes are paced to 10240 bytes per second on top,
//   which then is their limit.
#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr uint32_t sdram = 0x40000000;
constexpr int32_t ftdi_port = 21, osbdm_port = 23;
constexpr double round_trip_s = 0.001;

cfbdm::sim::FtdiPod &ftdi() { return *cfbdm::sim::world().ftdi_pod("ftdi1"); }
cfbdm::sim::OsbdmPod &osbdm() { return *cfbdm::sim::world().osbdm_pod("osbdm1"); }

// One pod connected at a time; a switch re-initialises the port.
bool connect(int32_t port) {
    static int32_t connected = 0;
    if (connected == port) return true;
    setenv("CFBDM_DRIVER_PATH", CFBDM_SIM_DRIVER_DIR, 0);
    init_port(port);
    connected = force_background_mode() ? port : 0;
    return connected == port;
}

// The data of one FTDI packet and the bytes it takes each way, as the engine splits blocks for
// 1200-byte payloads: reads answer 3 words a long, 2 a word plus one, 1 a byte plus two.
struct FtdiPacket {
    uint32_t data, out, in;
};
FtdiPacket ftdi_packet(bool read, uint32_t size) {
    constexpr uint32_t payload = 1200, frame = 4, command = 8, ack = 1;
    if (!read) return {payload - command, frame + payload, ack + 2};
    if (size == 4) return {796, frame + command, ack + 796 / 4 * 6};
    if (size == 2) return {596, frame + command, ack + (596 + 1) * 2};
    return {597, frame + command, ack + (597 + 2) * 2};
}

double ftdi_limit(bool read, uint32_t size) {
    const FtdiPacket p = ftdi_packet(read, size);
    return p.data / std::chrono::duration<double>(ftdi().reply_delay(p.out, p.in)).count();
}

double osbdm_limit(bool read) {
    constexpr uint32_t call = 1200;  // a read chunk; a write is one call, paced
    const auto &c = osbdm().config();
    const uint32_t trips = (call + c.block_chunk - 1) / c.block_chunk;
    const double link = call / (trips * c.latency_us / 1e6);
    return read ? link : std::min(link, 10240.0);
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void transfer(bool read, uint32_t block, uint32_t size, uint8_t *data, uint8_t *errors) {
    if (read)
        get_data_block(sdram, block, size, data, errors);
    else
        put_data_block(sdram, block, size, data);
}

template <class Body>
void run(benchmark::State &state, uint32_t block, double limit, Body transfer, uint64_t (*round_trips)()) {
    std::vector<uint8_t> data(block, 0x5A), errors(block);
    uint64_t bytes = 0, trips = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const uint64_t before = round_trips();
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        transfer(data.data(), errors.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
        trips += round_trips() - before;
        bytes += block;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["round_trips_per_KiB"] = static_cast<double>(trips) * 1024.0 / static_cast<double>(bytes);
    state.counters["of_protocol_limit"] =
        seconds > 0 ? static_cast<double>(bytes) / seconds / limit : 0;
    state.counters["cpu_share"] = seconds > 0 ? cpu / seconds : 0;
}

// FTDI: access size, latency timer in ms.
template <bool Read>
void BM_FtdiBlock(benchmark::State &state) {
    if (!connect(ftdi_port)) return state.SkipWithError("no target behind the FTDI pod");
    const auto size = static_cast<uint32_t>(state.range(0));
    ftdi().set_latency_timer(static_cast<uint8_t>(state.range(1)));
    constexpr uint32_t block = 64 * 1024;
    run(
        state, block, ftdi_limit(Read, size),
        [&](uint8_t *data, uint8_t *errors) { transfer(Read, block, size, data, errors); },
        [] { return ftdi().firmware().packets(); });
    ftdi().set_latency_timer(1);
}
BENCHMARK(BM_FtdiBlock<true>)->Name("BM_FtdiBlockRead")->ArgsProduct({{1, 2, 4}, {1}})->Args({4, 16})
    ->ArgNames({"size", "timer_ms"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FtdiBlock<false>)->Name("BM_FtdiBlockWrite")->ArgsProduct({{1, 2, 4}, {1}})->Args({4, 16})
    ->ArgNames({"size", "timer_ms"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Open-source pod: access size; reads of 64 KiB, writes of 16 KiB (paced to 10240 bytes/s).
template <bool Read>
void BM_OsbdmBlock(benchmark::State &state) {
    if (!connect(osbdm_port)) return state.SkipWithError("no target behind the open-source pod");
    const auto size = static_cast<uint32_t>(state.range(0));
    const uint32_t block = Read ? 64 * 1024 : 16 * 1024;
    run(
        state, block, osbdm_limit(Read),
        [&](uint8_t *data, uint8_t *errors) { transfer(Read, block, size, data, errors); },
        [] {
            std::lock_guard lock(cfbdm::sim::world_mutex());
            return osbdm().exchanges() + osbdm().block_round_trips();
        });
}
BENCHMARK(BM_OsbdmBlock<true>)->Name("BM_OsbdmBlockRead")->Arg(1)->Arg(2)->Arg(4)->ArgName("size")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OsbdmBlock<false>)->Name("BM_OsbdmBlockWrite")->Arg(4)->ArgName("size")->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

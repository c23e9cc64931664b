// The pod path at packet level: pod commands and link bytes per KiB of block transfer, for each
// access size, against a pod that answers at once. The time is the engine's own cost (building
// packets and parsing replies) with no link behind it.
#include "fake_pod.h"

#include "bdm/memory.h"
#include "core/library_state.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace cfbdm;

namespace {

constexpr uint32_t block = 64 * 1024;
constexpr double block_kib = block / 1024.0;

class PodOnTheBench {
public:
    PodOnTheBench() {
        auto &st = library_state;
        st.transport_kind = 1;
        st.pod_subkind = 1;
        st.port_open = true;
        st.port_base_address = 256;
        st.port_status_address = 257;
        pod.record_events = false;
        install_pod_primitives(&pod);
    }
    ~PodOnTheBench() { install_pod_primitives(nullptr); }

    void start_transfer() {
        pod.packets.clear();
        pod.memory.clear();
        pod.replies.clear();
    }
    // Figures of the last transfer: commands and bytes sent per KiB moved.
    void report(benchmark::State &state) const {
        uint64_t sent = 0;
        for (const auto &p : pod.packets) sent += p.bytes.size();
        state.counters["commands_per_KiB"] = static_cast<double>(pod.packets.size()) / block_kib;
        state.counters["sent_bytes_per_KiB"] = static_cast<double>(sent) / block_kib;
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * block);
    }

    test::FakePod pod;
};

void BM_PodBlockRead(benchmark::State &state) {
    PodOnTheBench bench;
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(block), errors(block);
    for (auto _ : state) {
        bench.start_transfer();
        bdm::GET_DATA_BLOCK(0x80000000, block, size, data.data(), errors.data());
    }
    bench.report(state);
}
BENCHMARK(BM_PodBlockRead)->Arg(1)->Arg(2)->Arg(4)->ArgName("size");

void BM_PodBlockWrite(benchmark::State &state) {
    PodOnTheBench bench;
    // Accept every sub-block without storing it, so that the time is the engine's.
    bench.pod.intercept = [](const test::Bytes &p, test::FakePod &pod) {
        if (p[1] != 0x19 && p[1] != 0x1E && p[1] != 0x1F) return false;
        pod.replies.push_back(0);
        return true;
    };
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(block, 0x5A);
    for (auto _ : state) {
        bench.start_transfer();
        bdm::PUT_DATA_BLOCK(0x80000000, block, size, data.data());
    }
    bench.report(state);
}
BENCHMARK(BM_PodBlockWrite)->Arg(1)->Arg(2)->Arg(4)->ArgName("size");

}  // namespace

BENCHMARK_MAIN();

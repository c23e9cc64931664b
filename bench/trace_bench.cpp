// What the trace log costs: a call with tracing off (against an empty call), collecting lines
// with tracing on, and the processor time a long delay takes from the host.
#include "core/clock.h"
#include "core/trace.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

using namespace cfbdm;

namespace {

__attribute__((noinline)) void empty_call(uint32_t value) { benchmark::DoNotOptimize(value); }

void BM_EmptyCall(benchmark::State &state) {
    uint32_t address = 0x80000000;
    for (auto _ : state) empty_call(++address);
}
BENCHMARK(BM_EmptyCall);

void BM_TraceOff_FormattedLine(benchmark::State &state) {
    uint32_t address = 0x80000000;
    for (auto _ : state) tracef("read_data_long({}) = ", hex8(++address));
}
BENCHMARK(BM_TraceOff_FormattedLine);

void BM_TraceOff_ScopeWithResult(benchmark::State &state) {
    uint32_t address = 0x80000000;
    for (auto _ : state) {
        TraceScope scope("read_data_long({}) = ", hex8(++address));
        tracef("Result = ${}", hex8(address));
    }
}
BENCHMARK(BM_TraceOff_ScopeWithResult);

// Lines collected with tracing on; "bytes_per_line" is the memory the collection holds per line.
void BM_TraceOn_FormattedLine(benchmark::State &state) {
    char path[] = "/tmp/cfbdm-bench-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    open_trace_file(path);
    const auto lines_before = library_state.trace_line_ends.size();
    uint32_t address = 0x80000000;
    for (auto _ : state) {
        ++address;
        tracef("SWAP(${}) = ${}   S={}", hex4(address), hex4(address >> 3), 0);
    }
    const auto lines = library_state.trace_line_ends.size() - lines_before;
    const double bytes = static_cast<double>(library_state.trace_text.capacity() +
                                             library_state.trace_line_ends.capacity() * sizeof(uint32_t));
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    state.counters["bytes_per_line"] = bytes / static_cast<double>(library_state.trace_line_ends.size());
    close_trace_file();
    unlink(path);
}
BENCHMARK(BM_TraceOn_FormattedLine);

// A 2 s wait: the "CPU" column is what the host's processor spends on it.
void BM_Delay2s(benchmark::State &state) {
    for (auto _ : state) clock::delay_in_milliseconds(2000);
}
BENCHMARK(BM_Delay2s)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

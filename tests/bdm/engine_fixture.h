// A fresh engine for each test of the library's internals: the engine's state back at its load
// values, a trace log collecting in memory, and the fake pod installed when the test is on the pod
// path.
#pragma once
#include "fake_pod.h"
#include "temp_dir.h"

#include "core/library_state.h"
#include "core/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cfbdm::test {

inline void reset_engine_state() {
    auto &st = library_state;
    st.initialised = true;  // the exports need no settings here
    static_cast<InterfaceSelection &>(st) = {};
    static_cast<ExchangeResults &>(st) = {};
    static_cast<TargetModel &>(st) = {};
    static_cast<RegisterCells &>(st) = {};
    static_cast<ImageLoadStage &>(st) = {};
    static_cast<TimingState &>(st) = {};
}

// The lines traced since the log was opened, indentation included.
class TraceCapture {
public:
    TraceCapture() {
        open_trace_file(dir_.file("engine.trc"));
        first_ = library_state.trace_line_ends.size();
    }
    ~TraceCapture() { close_trace_file(); }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<std::string> lines() const {
        const auto &ends = library_state.trace_line_ends;
        const auto &text = library_state.trace_text;
        std::vector<std::string> out;
        for (std::size_t i = first_; i < ends.size(); ++i) {
            const std::size_t begin = i == 0 ? 0 : ends[i - 1];
            out.push_back(text.substr(begin, ends[i] - begin));
        }
        return out;
    }
    // The lines without their indentation.
    std::vector<std::string> plain() const {
        auto out = lines();
        for (auto &l : out) l.erase(0, l.find_first_not_of(' ') == std::string::npos ? l.size() : l.find_first_not_of(' '));
        return out;
    }
    int count(const std::string &line) const {
        const auto p = plain();
        return static_cast<int>(std::count(p.begin(), p.end(), line));
    }
    void clear() { first_ = library_state.trace_line_ends.size(); }

private:
    TempDir dir_;
    std::size_t first_ = 0;
};

class PodPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine_state();
        use_pod_path(pod);
    }
    void TearDown() override { install_pod_primitives(nullptr); }

    void use_osbdm() {
        library_state.pod_subkind = 2;
        pod.payload = 56;
    }

    FakePod pod;
};

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

}  // namespace cfbdm::test

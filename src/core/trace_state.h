// State of the diagnostic trace log.
#pragma once
#include "core/trace_scrambler.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cfbdm {

struct TraceState {
    bool trace_open = false;  // a trace file is open; tracing is on exactly when this is true
    uint16_t trace_depth = 0; // nesting depth, one step per open entry line
    // The collected lines, back to back; trace_line_ends[i] is where line i ends. One buffer
    // instead of a string per line keeps a long run's memory close to its text.
    std::string trace_text;
    std::vector<uint32_t> trace_line_ends;
    std::FILE *trace_file = nullptr;
    TraceScrambler scrambler;  // restarted whenever a file is opened
};

}  // namespace cfbdm

// Reading trace files back: support staff turn a customer's scrambled trace file into its lines.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm {

class NotATraceFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The lines of a trace file's contents, without their line ends. Throws NotATraceFile when the
// bytes do not unscramble into trace lines.
std::vector<std::string> decode_trace(std::string_view bytes);

// The lines of the trace file at `path`; throws std::runtime_error (or NotATraceFile) with a
// message naming the file.
std::vector<std::string> read_trace_file(const std::string &path);

}  // namespace cfbdm

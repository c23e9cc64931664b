#include "trace_reader.h"

#include "core/trace_scrambler.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace cfbdm {

std::vector<std::string> decode_trace(std::string_view bytes) {
    TraceScrambler scrambler;
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char b : bytes) {
        const auto c = scrambler.unscramble(b);
        if (!trace_can_carry(c)) throw NotATraceFile("not a trace file (unexpected content)");
        text.push_back(static_cast<char>(c));
    }
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        throw NotATraceFile("not a trace file (no complete line)");
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto end = text.find("\r\n", begin);
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

std::vector<std::string> read_trace_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return decode_trace(bytes);
    } catch (const NotATraceFile &e) {
        throw NotATraceFile(path + ": " + e.what());
    }
}

}  // namespace cfbdm

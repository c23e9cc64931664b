/*
 * Turns a trace file into its lines. read_trace_file loads the bytes of a regular file and passes
 * them to decode_trace, which unscrambles and checks each byte, then splits the text at CRLF.
 */
#include "trace_reader.h"

#include "core/trace_scrambler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cfbdm {

std::vector<std::string> decode_trace(std::string_view bytes) {
    TraceScrambler scrambler;
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char b : bytes) {
        const auto c = scrambler.unscramble(b);
        // One byte that unscrambles to something trace_can_carry rejects fails the whole file.
        if (!trace_can_carry(c)) throw NotATraceFile("not a trace file (unexpected content)");
        text.push_back(static_cast<char>(c));
    }
    // The trailing CRLF ensures the find below never returns npos. For example, "a\r\nb\r\n"
    // yields "a" and "b", and "\r\n\r\n" yields two empty lines.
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
    // A trace file is a regular file: a FIFO is not waited for, a device (/dev/zero) not read
    // without end. What the file holds when opened is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    struct stat st {};
    std::string bytes;
    std::string failure;
    if (::fstat(fd, &st) != 0) failure = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) failure = "not a regular file";
    else bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // Reads up to the size fstat reported. A zero read, meaning the file shrank, stops early, and
    // the resize below trims the buffer.
    while (failure.empty() && got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = std::strerror(errno);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The descriptor is already closed, so this throw leaks nothing.
    if (!failure.empty()) throw std::runtime_error(path + ": " + failure);
    bytes.resize(got);
    try {
        return decode_trace(bytes);
    } catch (const NotATraceFile &e) {
        // The type is kept, so callers can still tell content errors from I/O errors.
        throw NotATraceFile(path + ": " + e.what());
    }
}

}  // namespace cfbdm

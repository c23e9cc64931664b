#include "core/trace.h"

#include "core/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace cfbdm {
namespace {

constexpr std::size_t max_line = 255;
constexpr std::size_t indent_step = 5;
constexpr std::string_view depth_error = "DEBUGICD : error in keeping routine depth";

TraceState &trace() { return library_state; }

void append_indent(std::string &text, std::size_t width) { text.append(width, ' '); }

// Characters a trace line cannot carry (an escape in a file name, say) are written in caret
// notation, "^[" for an escape, so that every file the library writes reads back.
void make_carriable(std::string &text, std::size_t start) {
    const auto first = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                    [](char c) { return !trace_can_carry(static_cast<unsigned char>(c)); });
    if (first == text.end()) return;
    std::string tail;
    for (auto it = first; it != text.end(); ++it) {
        if (trace_can_carry(static_cast<unsigned char>(*it))) {
            tail.push_back(*it);
        } else {
            tail.push_back('^');
            tail.push_back(static_cast<char>(*it + 0x40));
        }
    }
    text.replace(static_cast<std::size_t>(first - text.begin()), std::string::npos, tail);
}

// Ends the line that started at `start`: made carriable, then cut at 255 characters,
// indentation included.
void finish_line(std::size_t start) {
    auto &t = trace();
    make_carriable(t.trace_text, start);
    if (t.trace_text.size() - start > max_line) t.trace_text.resize(start + max_line);
    t.trace_line_ends.push_back(static_cast<uint32_t>(t.trace_text.size()));
}

// Writes every collected line, scrambled, and closes the file. Any failure turns tracing off and
// drops what is left.
void write_and_close() {
    auto &t = trace();
    if (!t.trace_open) return;
    const std::string indent(t.trace_depth * indent_step, ' ');
    std::array<uint8_t, 1 << 16> out;
    std::size_t used = 0;
    bool ok = t.trace_file != nullptr;
    auto put = [&](char c) {
        out[used++] = t.scrambler.scramble(static_cast<uint8_t>(c));
        if (used == out.size()) {
            ok = ok && std::fwrite(out.data(), 1, used, t.trace_file) == used;
            used = 0;
        }
    };
    std::size_t begin = 0;
    for (auto end : t.trace_line_ends) {
        if (!ok) break;
        for (char c : indent) put(c);
        for (std::size_t i = begin; i < end; ++i) put(t.trace_text[i]);
        put('\r');
        put('\n');
        begin = end;
    }
    if (ok && used > 0) ok = std::fwrite(out.data(), 1, used, t.trace_file) == used;
    if (t.trace_file) std::fclose(t.trace_file);
    t.trace_file = nullptr;
    std::string().swap(t.trace_text);
    std::vector<uint32_t>().swap(t.trace_line_ends);
    t.trace_open = false;
}

// Creates the file at `path`, replacing what a regular file held. A symbolic link there is not
// followed (another user's link in a shared folder must not make the trace overwrite what it
// points to), and a FIFO or a device is no trace file: neither is opened, nor waited for.
std::FILE *create_trace_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::FILE *file = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

void trace_line(std::string_view text) {
    if (!trace_enabled()) return;
    auto &t = trace();
    const auto start = t.trace_text.size();
    append_indent(t.trace_text, t.trace_depth * indent_step);
    t.trace_text.append(text.substr(0, max_line));
    finish_line(start);
}

void trace_line_fmt(fmt::string_view format, fmt::format_args args) {
    auto &t = trace();
    const auto start = t.trace_text.size();
    append_indent(t.trace_text, t.trace_depth * indent_step);
    fmt::vformat_to(std::back_inserter(t.trace_text), format, args);
    finish_line(start);
}

void trace_enter(std::string_view text) {
    if (!trace_enabled()) return;
    trace_line(text);
    ++trace().trace_depth;
}

void trace_leave() {
    if (!trace_enabled()) return;
    auto &t = trace();
    if (t.trace_depth > 0)
        --t.trace_depth;
    else
        trace_line(depth_error);
}

void open_trace_file(std::string_view path) {
    auto &t = trace();
    if (t.trace_open) {
        trace_line(std::string("Opening new debug file = ").append(path));
        write_and_close();
    }
    t.trace_file = create_trace_file(std::string(path));
    t.scrambler = TraceScrambler{};
    t.trace_depth = 0;
    t.trace_open = t.trace_file != nullptr;
    clock::calibrate();
}

void close_trace_file() {
    trace_line("");
    trace_line("Closing File.");
    trace_line("");
    write_and_close();
}

void shut_down_trace() {
    trace_line("Done.");
    write_and_close();
}

}  // namespace cfbdm

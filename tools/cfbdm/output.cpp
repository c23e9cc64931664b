/*
 * Handles what the tool shows the user. Output gathers a command's JSON result and prints it once,
 * on finish or on fail, then starts empty for the next command. ProgressBar draws a bar on stderr.
 * While any named transfer is alive, it puts in a SIGINT handler, so the first Ctrl-C makes the
 * next update throw Interrupted. closest_match offers a near spelling, printable escapes bytes a
 * terminal would act on, and print_hex_dump lays memory out as rows of hex and text.
 */
#include "output.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include <algorithm>
#include <cctype>

namespace cfbdm::cli {

void Output::finish() {
    if (options_.json && !result_.empty()) fmt::print("{}\n", result_.dump());
    result_ = nlohmann::json::object();
}

void Output::fail(const std::string &message, int status) {
    // Messages quote names devices gave and files the user named.
    fmt::print(stderr, "cfbdm: error: {}\n", printable(message));
    // In JSON mode the error and status join whatever the command had already recorded, and the
    // whole object is printed.
    if (options_.json) {
        result_["error"] = message;
        result_["exit_status"] = status;
        fmt::print("{}\n", result_.dump());
    }
    result_ = nlohmann::json::object();
}

namespace {
bool inside_shell = false;
}  // namespace

void set_inside_shell(bool inside) { inside_shell = inside; }

// Inside the shell, commands are typed without the program name, so "ports" is shown as-is there
// and as "cfbdm ports" otherwise.
std::string command_text(std::string_view command) {
    return inside_shell ? std::string(command) : "cfbdm " + std::string(command);
}

namespace {

// Counts the named ProgressBars alive. Only the first installs the handler and only the last puts
// back the action saved in before_transfers.
std::atomic<int> stoppable_transfers{0};
std::atomic<bool> stop_asked{false};
struct sigaction before_transfers {};

void ask_to_stop(int) { stop_asked = true; }

}  // namespace

// Called from the thread that waits for signals. It answers true once for a set of transfers, so a
// second Ctrl-C gets false and the run ends.
bool stop_transfer_on_interrupt() {
    if (stoppable_transfers == 0 || stop_asked) return false;
    stop_asked = true;
    return true;
}

// An empty `what` gives a bar that cannot be stopped and leaves the signal handling alone.
ProgressBar::ProgressBar(const Output &out, std::string what)
    : enabled_(isatty(STDERR_FILENO) && !out.quiet() && !out.json()), what_(std::move(what)) {
    if (what_.empty() || stoppable_transfers++ > 0) return;
    stop_asked = false;
    struct sigaction ask {};
    ask.sa_handler = ask_to_stop;
    ask.sa_flags = SA_RESETHAND;  // the second Ctrl-C ends the run as usual
    sigemptyset(&ask.sa_mask);
    sigaction(SIGINT, &ask, &before_transfers);
}

ProgressBar::~ProgressBar() {
    if (shown_) fmt::print(stderr, "\n");
    if (!what_.empty() && --stoppable_transfers == 0) sigaction(SIGINT, &before_transfers, nullptr);
}

void ProgressBar::update(uint64_t done, uint64_t total) {
    // This is checked before `enabled_`, so a transfer stops even when no bar is drawn; `done` is
    // clamped so the message never exceeds the total.
    if (!what_.empty() && stop_asked)
        throw Interrupted(fmt::format("stopped by Ctrl-C {}: {} of {} bytes done", what_, std::min(done, total), total));
    if (!enabled_ || total == 0) return;
    // Nothing is drawn during the first second, so short transfers leave stderr untouched.
    if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    constexpr uint64_t width = 40;
    // For done 512 of 2048, filled is 40*512/2048 = 10 and percent is 25.
    const uint64_t filled = width * std::min(done, total) / total, percent = 100 * std::min(done, total) / total;
    if (shown_ && percent == shown_percent_) return;
    shown_ = true;
    shown_percent_ = percent;
    fmt::print(stderr, "\r[{}{}] {:3}%", std::string(filled, '#'), std::string(width - filled, ' '), percent);
}

std::optional<std::string> closest_match(const std::string &word, const std::vector<std::string> &choices) {
    // Edit distance, ignoring case, kept in one row, where `diagonal` holds the previous row's
    // value at j-1.
    auto distance = [](const std::string &a, const std::string &b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                  std::tolower(static_cast<unsigned char>(b[j - 1]));
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
                diagonal = up;
            }
        }
        return row[b.size()];
    };
    std::optional<std::string> best;
    // Ties keep the earlier choice. "flsh" against "flash" is distance 1, within max(1, 5/3 = 1),
    // so it is offered; no choices gives nullopt.
    std::size_t best_distance = 0;
    for (const auto &c : choices) {
        const auto d = distance(word, c);
        if (!best || d < best_distance) best = c, best_distance = d;
    }
    // A slip, not a different word: at most a third of the letters wrong (and never none right).
    if (!best || best_distance > std::max<std::size_t>(1, std::max(word.size(), best->size()) / 3))
        return std::nullopt;
    return best;
}

std::string hex32(uint32_t value) { return fmt::format("0x{:08X}", value); }

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` that encodes a character
// other than a C1 control (U+0080-U+009F, which terminals take as controls too); 0 if there is none.
std::size_t printable_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` is never empty here, because printable passes the rest of the string from an index
    // inside it.
    const unsigned char lead = byte(0);
    std::size_t n = 0;
    // The second-byte bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // code points above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || text.size() < n || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    // C2 80 to C2 9F encode U+0080-U+009F, the C1 controls.
    if (lead == 0xC2 && byte(1) <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab, line feed and DEL are escaped too, so "\n" comes out as the four characters \x0A.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = c >= 0x80 ? printable_sequence(text.substr(i)) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += fmt::format("\\x{:02X}", c);
            ++i;
        }
    }
    return out;
}

void print_hex_dump(Output &out, uint32_t address, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &errors, uint32_t size) {
    constexpr std::size_t per_line = 16;
    for (std::size_t row = 0; row < data.size(); row += per_line) {
        std::string hex, ascii;
        for (std::size_t i = row; i < row + per_line; ++i) {
            if (i < data.size()) {
                // `errors` runs beside `data`, and may be shorter. A byte whose read failed shows
                // "--" and '?'.
                const bool bad = i < errors.size() && errors[i] != 0;
                hex += bad ? "--" : fmt::format("{:02X}", data[i]);
                const auto c = data[i];
                ascii += bad ? '?' : (std::isprint(c) ? static_cast<char>(c) : '.');
            } else {
                // Past the end of the data, the hex is padded so that the text column of a short
                // last row lines up with the others.
                hex += "  ";
            }
            // A space follows every `size` bytes of the row; with size 4, the 16 bytes fall into
            // four groups.
            if ((i + 1 - row) % size == 0) hex += ' ';
        }
        out.line("{:08X}  {} {}", address + row, hex, ascii);
    }
}

}  // namespace cfbdm::cli

// What a command prints: readable text, or one JSON document per command with --json.
#pragma once
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::cli {

struct OutputOptions {
    bool json = false;
    bool quiet = false;
    bool verbose = false;
};

class Output {
public:
    explicit Output(OutputOptions options) : options_(options) {}

    bool json() const { return options_.json; }
    bool quiet() const { return options_.quiet; }
    bool verbose() const { return options_.verbose; }

    // A line of the text form; nothing with --json.
    template <class... A>
    void line(fmt::format_string<A...> format, A &&...args) {
        if (!options_.json) fmt::print("{}\n", fmt::format(format, std::forward<A>(args)...));
    }
    // A note on stderr, left out with --quiet or --json.
    template <class... A>
    void note(fmt::format_string<A...> format, A &&...args) {
        if (!options_.quiet && !options_.json)
            fmt::print(stderr, "{}\n", fmt::format(format, std::forward<A>(args)...));
    }
    // Text of the text form as it stands (lines already formatted); empties `text`.
    void text(std::string &text) {
        if (!options_.json) std::fwrite(text.data(), 1, text.size(), stdout);
        text.clear();
    }
    // The JSON form of the command's result.
    nlohmann::json &result() { return result_; }
    // Prints the JSON document of the command that just ran, and starts the next one.
    void finish();
    // Reports the failure of the command that just ran: one line on stderr and, with --json, its
    // one document: what it found before it failed (when anything) with "error" and
    // "exit_status". Starts the next one.
    void fail(const std::string &message, int status);

private:
    OutputOptions options_;
    nlohmann::json result_ = nlohmann::json::object();
};

// A transfer stopped by Ctrl-C: exit status 130.
class Interrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bar on stderr for an operation that takes longer than a second (on a terminal, not with
// --quiet or --json); it is told the work done and the work in all. Given what it shows ("while
// loading x.elf"), Ctrl-C stops the operation at its next update (the bar's line ends, and the
// error says how far it got); a second Ctrl-C ends the run at once.
class ProgressBar {
public:
    explicit ProgressBar(const Output &out, std::string what = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    void update(uint64_t done, uint64_t total);

private:
    bool enabled_;
    bool shown_ = false;
    uint64_t shown_percent_ = 0;
    std::string what_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// For a signal thread that takes Ctrl-C itself (--trace): true when a transfer that stops on
// Ctrl-C runs and has now been asked to stop.
bool stop_transfer_on_interrupt();

// How the user types `command` here: "cfbdm halt" on the command line, "halt" in the shell.
std::string command_text(std::string_view command);
void set_inside_shell(bool inside);

// The word of `choices` nearest to `word` in edit distance, when one is near enough to be a
// plausible slip.
std::optional<std::string> closest_match(const std::string &word, const std::vector<std::string> &choices);

std::string hex32(uint32_t value);  // "0x0000ABCD"

// Text that came from a device, a peer or a file, fit to be printed on a terminal: control
// characters (an escape sequence could retitle or clear the terminal, a carriage return overwrite
// the line) and bytes that are not UTF-8 are shown as \xNN; everything else stays as it is.
std::string printable(std::string_view text);

// A hex dump with ASCII, `size`-byte groups; bytes whose error is set show as "--".
void print_hex_dump(Output &out, uint32_t address, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &errors, uint32_t size);

}  // namespace cfbdm::cli

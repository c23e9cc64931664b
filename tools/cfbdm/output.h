// What a command prints: readable text, or one JSON document per command with --json.
#pragma once
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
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
    // The JSON form of the command's result.
    nlohmann::json &result() { return result_; }
    // Prints the JSON document of the command that just ran, and starts the next one.
    void finish();

private:
    OutputOptions options_;
    nlohmann::json result_ = nlohmann::json::object();
};

std::string hex32(uint32_t value);  // "0x0000ABCD"

// A hex dump with ASCII, `size`-byte groups; bytes whose error is set show as "--".
void print_hex_dump(Output &out, uint32_t address, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &errors, uint32_t size);

}  // namespace cfbdm::cli

#include "output.h"

#include <cctype>

namespace cfbdm::cli {

void Output::finish() {
    if (options_.json && !result_.empty()) fmt::print("{}\n", result_.dump());
    result_ = nlohmann::json::object();
}

std::string hex32(uint32_t value) { return fmt::format("0x{:08X}", value); }

void print_hex_dump(Output &out, uint32_t address, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &errors, uint32_t size) {
    constexpr std::size_t per_line = 16;
    for (std::size_t row = 0; row < data.size(); row += per_line) {
        std::string hex, ascii;
        for (std::size_t i = row; i < row + per_line; ++i) {
            if (i < data.size()) {
                const bool bad = i < errors.size() && errors[i] != 0;
                hex += bad ? "--" : fmt::format("{:02X}", data[i]);
                const auto c = data[i];
                ascii += bad ? '?' : (std::isprint(c) ? static_cast<char>(c) : '.');
            } else {
                hex += "  ";
            }
            if ((i + 1 - row) % size == 0) hex += ' ';
        }
        out.line("{:08X}  {} {}", address + row, hex, ascii);
    }
}

}  // namespace cfbdm::cli

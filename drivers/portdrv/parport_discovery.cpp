#include "parport_discovery.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

namespace fs = std::filesystem;

namespace cfbdm::portdrv {
namespace {

constexpr std::size_t max_ports = 9;  // LPT1-LPT9

std::optional<std::size_t> parport_index(const fs::path &entry) {
    const auto name = entry.filename().string();
    const std::string prefix = "parport";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return std::nullopt;
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), index);
    if (ec != std::errc() || end != name.data() + name.size() || index >= max_ports) return std::nullopt;
    return index;
}

std::optional<uint16_t> as_port(unsigned long value) {
    if (value == 0 || value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// "888\t1912": the base address, then the extended registers, in decimal.
std::optional<uint16_t> read_proc_base(const fs::path &file) {
    std::ifstream in(file);
    unsigned long base = 0;
    if (!(in >> base)) return std::nullopt;
    return as_port(base);
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool take(std::string_view &text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// A "0x"-prefixed hexadecimal number at the front of `text`; nothing when it is missing or does
// not fit.
std::optional<unsigned long> take_hex(std::string_view &text) {
    if (!take(text, "0x")) return std::nullopt;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "io 0x378-0x37f", leading blanks allowed: the range's first port.
std::optional<uint16_t> io_line_base(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (!take(line, "io") || line.empty() || !is_space(line.front())) return std::nullopt;
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    const auto base = take_hex(line);
    if (!base || !take(line, "-") || !take_hex(line)) return std::nullopt;
    return as_port(*base);
}

// A PNP device's resources: "io 0x378-0x37f" lines; the first one that reads as a port is the
// port's base. Any other line is passed over.
std::optional<uint16_t> read_sys_base(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (auto base = io_line_base(line)) return base;
    return std::nullopt;
}

void collect(const fs::path &folder, std::vector<uint16_t> &bases,
             std::optional<uint16_t> (*read)(const fs::path &), const char *file) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        auto index = parport_index(entry.path());
        if (!index || bases[*index] != 0) continue;
        if (auto base = read(entry.path() / file)) bases[*index] = *base;
    }
}

}  // namespace

std::vector<uint16_t> discover_parallel_ports(const std::string &root) {
    std::vector<uint16_t> bases(max_ports, 0);
    const fs::path r(root);
    collect(r / "proc/sys/dev/parport", bases, read_proc_base, "base-addr");
    collect(r / "sys/class/parport", bases, read_sys_base, "device/resources");
    while (!bases.empty() && bases.back() == 0) bases.pop_back();
    return bases;
}

}  // namespace cfbdm::portdrv

#include "parport_discovery.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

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

// A PNP device's resources: "io 0x378-0x37f" lines; the first one is the port's base.
std::optional<uint16_t> read_sys_base(const fs::path &file) {
    std::ifstream in(file);
    static const std::regex io_line(R"(^\s*io\s+0x([0-9a-fA-F]+)-0x[0-9a-fA-F]+)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, io_line)) return as_port(std::stoul(m[1].str(), nullptr, 16));
    }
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

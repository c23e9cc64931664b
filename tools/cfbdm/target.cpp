#include "target.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

namespace cfbdm::cli {
namespace {

struct KindName {
    uint32_t kind;
    const char *name;
    const char *alias;
    uint32_t base;
    uint32_t max_index;
};

constexpr std::array<KindName, 9> kinds = {{
    {1, "lpt", "parallel", 0, 9},
    {2, "pci", "card", 10, 9},
    {3, "usb", "pod", 20, 19},
    {4, "com", "serial", 40, 19},
    {5, "programmer-usb", "pusb", 100, 19},
    {6, "programmer-net", "pnet", 60, 39},
    {7, "tracepod-usb", "tusb", 160, 19},
    {8, "tracepod-net", "tnet", 120, 39},
    {9, "opensda", "sda", 180, 9},
}};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<uint32_t> as_number(const std::string &text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    if (text.size() > 6) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text));
}

PortInfo describe(const KindName &k, uint32_t index) {
    PortInfo p;
    p.kind = k.kind;
    p.index = index;
    p.number = k.base + index;
    p.kind_name = k.name;
    p.description = get_port_descriptor(k.kind, static_cast<uint8_t>(index));
    p.short_name = get_port_descriptor_short(k.kind, static_cast<uint8_t>(index));
    return p;
}

bool present(const PortInfo &p) { return !p.short_name.empty(); }

// "LPT1" of "LPT1 : Parallel Port 1 (Address 0378)".
std::string label_of(const std::string &description) {
    auto colon = description.find(" : ");
    return colon == std::string::npos ? std::string() : description.substr(0, colon);
}

const KindName *kind_by_name(const std::string &name) {
    const auto n = lower(name);
    for (const auto &k : kinds)
        if (n == k.name || n == k.alias || n == std::to_string(k.kind)) return &k;
    return nullptr;
}

}  // namespace

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    for (const auto &k : kinds)
        for (uint32_t i = 1; i <= k.max_index; ++i)
            if (auto p = describe(k, i); present(p)) ports.push_back(p);
    return ports;
}

PortInfo find_port(const std::string &spec) {
    if (auto colon = spec.find(':'); colon != std::string::npos) {
        const auto *k = kind_by_name(spec.substr(0, colon));
        auto index = as_number(spec.substr(colon + 1));
        if (!k) throw CliError(fmt::format("unknown port kind '{}'", spec.substr(0, colon)));
        if (!index || *index == 0 || *index > k->max_index)
            throw CliError(fmt::format("bad port index in '{}'", spec));
        return describe(*k, *index);
    }
    if (auto number = as_number(spec)) {
        for (const auto &k : kinds)
            if (*number > k.base && *number <= k.base + k.max_index) return describe(k, *number - k.base);
        throw CliError(fmt::format("no port has the number {}", *number));
    }
    const auto wanted = lower(spec);
    for (const auto &p : list_ports())
        if (lower(label_of(p.description)) == wanted || lower(p.short_name) == wanted) return p;
    throw CliError(fmt::format("no port named '{}' (see 'cfbdm ports')", spec));
}

void Target::open(const PortInfo &port) {
    port_ = port;
    if (!open_port(port.kind, static_cast<int16_t>(port.index)))
        throw CliError(fmt::format("cannot open {}", port.description));
}

void Target::check_interface() {
    // Only the interface-lost bit is looked at here; the other bits belong to the operation that
    // raised them and are read there.
    if (check_critical_error() & 8) throw CliError("the interface stopped answering");
}

std::string Target::connect() {
    if (!force_background_mode())
        throw CliError(fmt::format("no target answers on {}", port_.description));
    return device_name();
}

std::string Target::device_name() {
    uint32_t index = 29;
    special_features(0x40000012, 0, &index);
    cfbdm_device_name_query query{};
    query.index = index;
    special_features(0x40000011, 0, &query);
    return query.name ? query.name : "";
}

bool Target::halted() { return test_for_freeze(); }

void Target::halt() {
    if (!go_to_background()) throw CliError("the core did not halt");
}

void Target::ensure_halted() {
    if (!halted()) halt();
}

void Target::go() {
    ensure_halted();
    resume();
}

uint32_t Target::step() {
    ensure_halted();
    single_step();
    if (!halted()) throw CliError("the core did not halt after the step");
    return get_pc_value();
}

bool Target::run_until_halted(uint32_t timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (test_for_freeze()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

Registers Target::registers() {
    ensure_halted();
    Registers r;
    get_register_block(&r.a[7], &r.a[6], &r.a[5], &r.a[4], &r.a[3], &r.a[2], &r.a[1], &r.a[0],
                       &r.d[7], &r.d[6], &r.d[5], &r.d[4], &r.d[3], &r.d[2], &r.d[1], &r.d[0],
                       &r.pc, &r.vbr, &r.sr);
    check_interface();
    return r;
}

uint32_t Target::get_register(uint32_t number) {
    ensure_halted();
    uint32_t value = 0;
    if (!::get_register(number, &value)) throw CliError("the register could not be read");
    return value;
}

void Target::set_register(uint32_t number, uint32_t value) {
    ensure_halted();
    if (!::set_register(number, value)) throw CliError("the register could not be written");
}

std::vector<uint8_t> Target::read(uint32_t address, uint32_t count, uint32_t size,
                                  std::vector<uint8_t> *errors) {
    ensure_halted();  // block reads step through memory with commands only a halted core takes
    std::vector<uint8_t> data(count), bad(count);
    if (!get_data_block(address, count, size, data.data(), bad.data()))
        throw CliError(fmt::format("cannot read with accesses of size {}", size));
    check_interface();
    if (errors) {
        *errors = std::move(bad);
    } else if (auto at = std::find_if(bad.begin(), bad.end(), [](uint8_t e) { return e != 0; });
               at != bad.end()) {
        throw CliError(fmt::format("bus error reading 0x{:08X}", address + (at - bad.begin())));
    }
    return data;
}

void Target::write(uint32_t address, const std::vector<uint8_t> &data, uint32_t size) {
    if (data.empty()) return;
    ensure_halted();  // block writes use commands only a halted core takes
    const bool ok = put_data_block(address, static_cast<uint32_t>(data.size()), size, data.data());
    check_interface();
    if (!ok) throw CliError(fmt::format("bus error writing 0x{:08X}..0x{:08X}", address,
                                        address + data.size() - 1));
}

}  // namespace cfbdm::cli

/*
 * Resolves port names the user types to the library's ports, and wraps the library's debug calls
 * in Target, which turns failures into CliError. The kinds table gives each port kind its names,
 * global number base and index range. list_ports enumerates ports through the library's
 * descriptors, and find_port tries a spec as a network address, a device path, kind:index, a
 * global number, then a name. Target remembers its port and whether the device was identified. Its
 * reads and writes use block calls on a halted core and single accesses on a running one, then
 * check_answers turns the interface's flags into errors. HeldForTransfer halts a running core for
 * a transfer and resumes it when destroyed, and run_to stops at an address with a hardware PC
 * breakpoint or, failing that, a patched HALT instruction.
 */
#include "target.h"

#include "core.h"
#include "output.h"
#include "saved_connection.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

namespace cfbdm::cli {
namespace {

// A port's global number is base + index, with index from 1 to max_index: usb index 3 is 23,
// tracepod-net index 39 is 159.
struct KindName {
    uint32_t kind;
    const char *name;
    const char *alias;
    uint32_t base;
    uint32_t max_index;
};

// The number ranges do not overlap (lpt 1-9, pci 11-19, usb 21-39, com 41-59, programmer-net
// 61-99, programmer-usb 101-119, tracepod-net 121-159, tracepod-usb 161-179, opensda 181-189), so
// a number names at most one kind.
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

// Only decimal digits, at most six of them, so stoul cannot overflow; "", "1a" and "-1" give
// nullopt, and "007" gives 7.
std::optional<uint32_t> as_number(const std::string &text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
    if (text.size() > 6) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text));
}

// The index is narrowed to uint8_t for the library; every table index is at most 39, so it fits.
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

// A port exists when the library gives it a non-empty short descriptor.
bool present(const PortInfo &p) { return !p.short_name.empty(); }

// "LPT1" of "LPT1 : Parallel Port 1 (Address 0378)".
std::string label_of(const std::string &description) {
    auto colon = description.find(" : ");
    return colon == std::string::npos ? std::string() : description.substr(0, colon);
}

// A kind is found by its name, its alias or its kind number in decimal, ignoring case: "PNET",
// "programmer-net" and "6" all give kind 6.
const KindName *kind_by_name(const std::string &name) {
    const auto n = lower(name);
    for (const auto &k : kinds)
        if (n == k.name || n == k.alias || n == std::to_string(k.kind)) return &k;
    return nullptr;
}

}  // namespace

namespace {
// Set by set_simulated_ports; it only changes which serial ports count as usable.
bool simulated_ports = false;

// A failing existence check counts as not there.
bool pseudo_terminal(const std::string &path) {
    std::error_code ec;
    return path.starts_with("/dev/pts/") && std::filesystem::exists(path, ec);
}

// Why a port the library lists cannot be used in this run; empty when it can.
std::string unusable(const PortInfo &p) {
    // Only serial ports in simulated runs can be unusable: one whose device is not an existing
    // /dev/pts/ path. COM1 with no [SERIAL] mapping resolves to /dev/ttyS0 and is refused.
    if (!simulated_ports || p.kind != 4) return {};
    const std::string device = serial_device_of(p.index);
    if (pseudo_terminal(device)) return {};
    return fmt::format("COM{} is {}, where no simulated programmer answers ('cfbdm-sim serve' prints the "
                       "pseudo-terminals of its programmers: give one with --port, or map it with [SERIAL] "
                       "COM{}=/dev/pts/N in {})",
                       p.index, device, p.index, settings_file());
}
}  // namespace

void set_simulated_ports(bool simulated) { simulated_ports = simulated; }

// The [SERIAL] COMn setting names the device, else /dev/ttyS(n-1): COM3 gives /dev/ttyS2.
std::string serial_device_of(uint32_t index) {
    char buffer[256] = {};
    read_setting("SERIAL", fmt::format("COM{}", index).c_str(), sizeof buffer, buffer);
    return buffer[0] ? std::string(buffer) : fmt::format("/dev/ttyS{}", index - 1);
}

// Parallel, PCI, USB pod and serial ports are named by the descriptor's label ("LPT1"); the other
// kinds by their short descriptor.
std::string port_handle(const PortInfo &p) {
    switch (p.kind) {
    case 1: case 2: case 3: case 4: return label_of(p.description);
    default: return p.short_name;  // a network device's address, a USB device's serial number
    }
}

std::vector<PortInfo> list_ports() {
    std::vector<PortInfo> ports;
    for (const auto &k : kinds) {
        // Every COM port has a descriptor; the count says which of them exist.
        const uint32_t last = k.kind == 4 ? std::min<uint32_t>(k.max_index, static_cast<uint32_t>(std::max(
                                                get_enumerated_number_of_ports(4), 0)))
                                          : k.max_index;
        // Indices start at 1, the lowest index find_port accepts.
        for (uint32_t i = 1; i <= last; ++i)
            if (auto p = describe(k, i); present(p) && unusable(p).empty()) ports.push_back(p);
    }
    return ports;
}

// The network ports' descriptors: "IP=<address> , Name=<name>     (<model>)" for programmers and
// "<address>  :  <name>" for trace pods; addresses the user typed carry the name "User Specified".
std::vector<NetworkDevice> network_devices() {
    // A programmer's descriptor "... , Name=bench     (X2)" gives name "bench" and model "X2";
    // without the "     (" part the name runs to the end and the model stays empty. A trace pod's
    // name is everything after "  :  ".
    std::vector<NetworkDevice> found;
    for (const auto &p : list_ports()) {
        if (p.kind != 6 && p.kind != 8) continue;
        NetworkDevice d{p, p.kind == 8, p.short_name, {}, {}};
        const std::string &text = p.description;
        if (d.trace_pod) {
            if (const auto at = text.find("  :  "); at != std::string::npos) d.name = text.substr(at + 5);
        } else if (const auto at = text.find(" , Name="); at != std::string::npos) {
            const auto model = text.rfind("     (");
            d.name = text.substr(at + 8, model == std::string::npos || model < at ? std::string::npos : model - at - 8);
            if (model != std::string::npos && model > at && text.back() == ')')
                d.model = text.substr(model + 6, text.size() - model - 7);
        }
        // Addresses the user typed earlier are left out, so only devices that answered discovery
        // are listed.
        if (d.name != "User Specified") found.push_back(std::move(d));
    }
    return found;
}

// Text after the last ':' (a port) is dropped, then the host must be exactly four dot-separated
// fields of one to three digits; field values are not checked against 255. "usb:3" leaves "usb",
// which fails at 'u', so kind:index specs fall through to later checks.
bool is_network_address(const std::string &spec) {
    const std::string host = spec.substr(0, spec.rfind(':') == std::string::npos ? spec.size() : spec.rfind(':'));
    int fields = 0, digits = 0;
    for (char c : host + ".") {
        if (c == '.') {
            if (digits == 0 || digits > 3) return false;
            ++fields;
            digits = 0;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else {
            return false;
        }
    }
    return fields == 4;
}

// Any absolute path is taken for a serial device file.
bool is_device_path(const std::string &spec) { return spec.starts_with("/"); }

namespace {
PortInfo usable(PortInfo p) {
    if (auto why = unusable(p); !why.empty()) throw UsageError(why);
    return p;
}

// A port that is not there, named as the user may have meant it, with the ports of its kind that are.
[[noreturn]] void missing(const KindName &k, uint32_t index) {
    // Indexed by kind number; slot 0 is unused.
    static const char *const nouns[] = {"", "parallel port", "PCI card", "USB pod", "serial port", "USB programmer",
                                        "network programmer", "USB trace pod", "network trace pod", "OpenSDA adapter"};
    const std::string noun = nouns[k.kind];
    std::string kind_upper = k.name;
    for (char &c : kind_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Kinds 1 to 4 are named like "USB4"; the others like "USB programmer 4". The message then
    // reads "there is no USB4 (port 24, usb:4): ...".
    const std::string name = k.kind <= 4 ? fmt::format("{}{}", kind_upper, index) : fmt::format("{} {}", noun, index);
    std::vector<std::string> found;
    for (const auto &p : list_ports())
        if (p.kind == k.kind) found.push_back(port_handle(p));
    throw UsageError(fmt::format("there is no {} (port {}, {}:{}): {} (see '{}')", name, k.base + index, k.name, index,
                                 found.empty() ? fmt::format("no {} was found", noun)
                                               : fmt::format("the {}s found are {}", noun, fmt::join(found, ", ")),
                                 command_text("ports")));
}

// usable runs first, so in a simulated run an unusable serial port says why rather than that it is
// missing.
PortInfo present_or_missing(const KindName &k, uint32_t index) {
    PortInfo p = usable(describe(k, index));
    if (!present(p)) missing(k, index);
    return p;
}
}  // namespace

PortInfo find_port(const std::string &spec, bool trace_pod) {
    if (is_network_address(spec)) {
        // A device that answered discovery is what it said it is (a programmer or a trace pod);
        // an address given only here is taken for a programmer, or for a trace pod when the
        // command needs one.
        for (const auto &d : network_devices())
            if (d.address == spec && (!trace_pod || d.port.kind == 8)) return d.port;
        // A typed address missing from discovery is looked up among the listed ports of the wanted
        // kind by short descriptor.
        const uint32_t kind = trace_pod ? 8 : 6;
        for (const auto &p : list_ports())
            if (p.kind == kind && p.short_name == spec) return p;
        throw UsageError(fmt::format("the {} at {} is not in the port list", trace_pod ? "trace pod" : "programmer", spec));
    }
    if (is_device_path(spec)) {
        // Every device path maps to the serial port serial_port_for_devices, with the path put in
        // front of its description; the path itself is not checked here.
        PortInfo p = describe(*kind_by_name("com"), serial_port_for_devices);
        p.description = fmt::format("{} ({})", spec, p.description);
        return p;
    }
    // "tnet:3" gives kind 8 index 3; index 0, one past max_index or a non-number is refused before
    // the port is looked at.
    if (auto colon = spec.find(':'); colon != std::string::npos) {
        const auto *k = kind_by_name(spec.substr(0, colon));
        auto index = as_number(spec.substr(colon + 1));
        if (!k) throw UsageError(fmt::format("unknown port kind '{}'", spec.substr(0, colon)));
        if (!index || *index == 0 || *index > k->max_index)
            throw UsageError(fmt::format("bad port index in '{}'", spec));
        return present_or_missing(*k, *index);
    }
    // A leading zero marks a name, not a number: a parallel port's address ("0378") as `ports` shows it.
    if (auto number = spec.starts_with("0") ? std::nullopt : as_number(spec)) {
        for (const auto &k : kinds)
            if (*number > k.base && *number <= k.base + k.max_index) return present_or_missing(k, *number - k.base);
        throw UsageError(fmt::format("no port has the number {}", *number));
    }
    // The names the library looks ports up by: LPT1, PCI1, USB1 and a pod's serial number,
    // COM1 or ttyS1, a network device's address or the name it reported. Devices choose their
    // serial numbers and names themselves: a name that two of them claim is not taken for either.
    const auto wanted = lower(spec);
    // Matches on the descriptor's label, the short descriptor or, for serial ports, "ttysN" (the
    // spec is lower-cased, so "ttyS1" matches COM1).
    std::vector<PortInfo> named;
    for (const auto &p : list_ports())
        if (lower(label_of(p.description)) == wanted || lower(p.short_name) == wanted ||
            (p.kind == 4 && wanted == fmt::format("ttys{}", p.index)))
            named.push_back(p);
    // Names that network devices reported are tried only when nothing else matched.
    if (named.empty())
        for (const auto &d : network_devices())
            if (lower(d.name) == wanted) named.push_back(d.port);
    if (named.size() == 1) return named.front();
    if (named.empty()) {
        // LPT7, USB4, COM9, PCI2: a port by its kind and index that is not there (a serial port
        // left out of a simulated run's list says why).
        for (const auto &k : kinds) {
            // Only kinds 1 to 4: "usb4" tries index 4, and present_or_missing throws when that
            // port is missing or unusable in this run.
            if (k.kind > 4 || !wanted.starts_with(k.name)) continue;
            if (const auto index = as_number(wanted.substr(std::string_view(k.name).size()));
                index && *index >= 1 && *index <= k.max_index)
                present_or_missing(k, *index);
        }
        throw UsageError(fmt::format("no port named '{}' (see '{}')", spec, command_text("ports")));
    }
    // Two or more matches are an error listing each as kind:index with its short name and number,
    // rather than a guess.
    std::vector<std::string> candidates;
    for (const auto &p : named) candidates.push_back(fmt::format("{}:{} ({}, number {})", p.kind_name, p.index, p.short_name, p.number));
    throw CliError(fmt::format("{} ports answer to the name '{}': {}; give the one you mean by its address or number",
                               named.size(), spec, fmt::join(candidates, ", ")));
}

// count starts at 32 and is kept when the query does not set it; each name is queried by index,
// index 0 included, and a null name becomes "".
std::vector<std::string> device_names() {
    uint32_t count = 32;
    special_features(0x40000010, 0, &count);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        cfbdm_device_name_query query{};
        query.index = i;
        special_features(0x40000011, 0, &query);
        names.emplace_back(query.name ? query.name : "");
    }
    return names;
}

// A leading "mcf" is dropped and case ignored, so "MCF5307" matches "5307". Index 0 is never
// matched nor offered as a choice.
uint32_t device_index_of(const std::string &name) {
    auto wanted = lower(name);
    if (wanted.rfind("mcf", 0) == 0) wanted.erase(0, 3);
    const auto names = device_names();
    for (uint32_t i = 1; i < names.size(); ++i)
        if (lower(names[i]) == wanted) return i;
    std::vector<std::string> choices(names.begin() + 1, names.end());
    std::string hint;
    if (auto near = closest_match(wanted, choices)) hint = fmt::format(" (did you mean '{}'?)", *near);
    throw UsageError(fmt::format("unknown device '{}'{}; the devices are: {}", name, hint,
                                 fmt::join(choices, ", ")));
}

// An unknown device name gives an empty map. Sizes are in bytes; each helper fixes a layout and
// takes the sizes that vary between parts.
std::vector<MemoryRegion> typical_memory_map(const std::string &device) {
    constexpr uint64_t K = 1024, M = 1024 * 1024;
    auto ccm = [](uint64_t sdram, uint64_t sram) {  // MCF53xx style
        return std::vector<MemoryRegion>{{"flash", 0, 2 * M, false}, {"SDRAM", 0x40000000, sdram, true},
                                         {"SRAM", 0x80000000, sram, true}};
    };
    auto ips = [](uint64_t flash, uint64_t sram) {  // MCF52xx with IPSBAR
        return std::vector<MemoryRegion>{{"flash", 0, flash, false}, {"SRAM", 0x20000000, sram, true},
                                         {"IPSBAR peripherals", 0x40000000, 1024 * M, true}};
    };
    auto mbar = [](uint64_t flash, uint64_t sram) {  // V2-V4 parts with MBAR
        return std::vector<MemoryRegion>{{"flash", 0, flash, false}, {"SDRAM", 0x10000000, 16 * M, true},
                                         {"SRAM", 0x30000000, sram, true}};
    };
    if (device == "5207_08") return ccm(32 * M, 16 * K);
    if (device == "5327_28_89" || device == "537x_L") return ccm(32 * M, 32 * K);
    if (device == "5227x" || device == "5301x") return ccm(64 * M, 128 * K);
    if (device == "5211_12_13" || device == "5222x" || device == "5223x") return ips(256 * K, 32 * K);
    if (device == "521xx_5221x") return ips(128 * K, 16 * K);
    if (device == "5225x" || device == "5280_81_82") return ips(512 * K, 64 * K);
    if (device == "5232_33_34_35" || device == "5270_71") {
        auto map = ips(0, 64 * K);
        // These parts have SDRAM at address 0: the zero-sized flash entry from ips() is replaced
        // by 16 MB of SDRAM.
        map.front() = {"SDRAM", 0, 16 * M, true};
        return map;
    }
    if (device == "Generic 52xx") return mbar(1 * M, 8 * K);
    if (device == "5307" || device == "5407") return mbar(2 * M, 4 * K);
    if (device == "548x" || device == "547x" || device == "Generic 54xx")
        return {{"SDRAM", 0, 64 * M, true}, {"SRAM", 0x80000000, 32 * K, true}};
    if (device == "5445x") return ccm(256 * M, 32 * K);
    if (device == "5441x") return ccm(128 * M, 64 * K);
    return {};
}

// "5407" gives 4, "5307" gives 3, "5225x" and "Generic 52xx" give 2. The generic names start with
// "Ge", so they need their own tests.
int core_version_of(const std::string &device) {
    if (device.starts_with("54") || device == "Generic 54xx") return 4;
    if (device.starts_with("53") || device == "Generic 53xx") return 3;
    return 2;
}

namespace {
// Set by explain_silence_with; while empty, errors carry no explanation.
std::function<std::string(const PortInfo &)> silence_explained;

CliError no_target_answers(const PortInfo &port) {
    const std::string why = silence_explained ? silence_explained(port) : std::string();
    return CliError(fmt::format("no target answers on {}{}", port.description, why.empty() ? "" : ": " + why));
}
}  // namespace

void explain_silence_with(std::function<std::string(const PortInfo &)> explain) { silence_explained = std::move(explain); }

// port_ is stored before the open, so later errors name this port; the index is narrowed to
// int16_t for the library.
void Target::open(const PortInfo &port) {
    port_ = port;
    if (!open_port(port.kind, static_cast<int16_t>(port.index))) {
        const std::string why = silence_explained ? silence_explained(port) : std::string();
        throw CliError(fmt::format("cannot open {}{}", port.description, why.empty() ? "" : ": " + why));
    }
}


// Flag 8 (the interface stopped) is checked before flag 4 (no target), so a dead interface is not
// reported as a missing target.
void Target::check_answers() {
    const uint8_t flags = check_critical_error();
    if (flags & 8) {
        // A serial port names its device file: nothing may be connected to it at all.
        if (port_.kind == 4)
            throw CliError(fmt::format("no programmer answers on {}{}: check that one is connected there and "
                                       "switched on, or give its device with --port",
                                       port_.description, port_.index == serial_port_for_devices
                                                              ? std::string()
                                                              : " (" + serial_device_of(port_.index) + ")"));
        throw CliError("the interface stopped answering");
    }
    // Not ready or out of step on every frame: what a cable with no target (or a target that
    // does not drive its port) gives; the values read are then all ones, not the target's.
    if (flags & 4) throw no_target_answers(port_);
}

// force_background_mode resets the core into background mode; success also identifies the device,
// so device_name does not probe again.
std::string Target::connect() {
    if (!force_background_mode()) throw no_target_answers(port_);
    identified_ = true;
    return device_name();
}

void Target::reset_and_run() {
    // The library resets only into background mode; from there the core runs from the reset
    // vector as it would out of a plain reset.
    connect();
    resume();
}

// go_to_background serves as the probe; a core it halted is resumed, so a running core is left
// running.
bool Target::identify() {
    const bool was_halted = halted();
    const bool halts = go_to_background();
    if (halts && !was_halted) resume();
    // What the identification met is not the user's concern here, unless the interface stopped
    // answering: the library then names a device it never heard from.
    if (check_critical_error() & 8) throw CliError("the interface stopped answering");
    identified_ = true;
    return halts;
}

// Identifies the device once, lazily; 29 stays when the query does not set the index.
uint32_t Target::device_index() {
    if (!identified_) identify();
    uint32_t index = 29;  // Generic 52xx: what the library answers for a device it cannot tell
    special_features(0x40000012, 0, &index);
    return index;
}

std::string Target::device_name() {
    cfbdm_device_name_query query{};
    query.index = device_index();
    special_features(0x40000011, 0, &query);
    return query.name ? query.name : "";
}

bool Target::halted() { return test_for_freeze(); }

void Target::halt() {
    if (!go_to_background()) throw CliError("the core did not halt");
    identified_ = true;  // a halt request identifies the device
}

void Target::ensure_halted() {
    if (!halted()) halt();
}

// A running core is halted only when the caller allows it; otherwise the error tells the user how.
void Target::require_halted(bool may_halt, const char *what) {
    if (halted()) return;
    if (!may_halt)
        throw CliError(fmt::format("the core is running: {} needs it halted (add --halt, or run '{}' first)", what,
                                   command_text("halt")));
    halt();
}

// A running core is halted first, so the PC is written only to a halted core.
void Target::go(std::optional<uint32_t> pc) {
    if (!halted()) halt();
    if (pc) put_pc_value(*pc);
    resume();
}

uint32_t Target::step() {
    single_step();
    if (!halted()) throw CliError("the core did not halt after the step");
    return get_pc_value();
}

// Polls about once a millisecond until the deadline; a timeout of 0 gives false without polling.
bool Target::run_until_halted(uint32_t timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (test_for_freeze()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Unlike get_register, the library call's result and the interface's flags go unchecked here.
uint32_t Target::csr() {
    uint32_t value = 0;
    ::get_register(0x20000000, &value);
    return value;
}

Registers Target::registers() {
    Registers r;
    // The block call takes the registers from A7 down to A0, then D7 down to D0.
    get_register_block(&r.a[7], &r.a[6], &r.a[5], &r.a[4], &r.a[3], &r.a[2], &r.a[1], &r.a[0],
                       &r.d[7], &r.d[6], &r.d[5], &r.d[4], &r.d[3], &r.d[2], &r.d[1], &r.d[0],
                       &r.pc, &r.vbr, &r.sr);
    check_answers();
    return r;
}

uint32_t Target::get_register(uint32_t number) {
    uint32_t value = 0;
    const bool ok = ::get_register(number, &value);
    check_answers();
    if (!ok) throw CliError("the register could not be read");
    return value;
}

void Target::set_register(uint32_t number, uint32_t value) {
    const bool ok = ::set_register(number, value);
    check_answers();
    if (!ok) throw CliError("the register could not be written");
}

// size must be 1, 2 or 4. Example: address 0x1003, count 3, size 4 gives start 0x1000 and end
// 0x1008; longs at 0x1000 and 0x1004 are read, and bytes 0x1003, 0x1004 and 0x1005 are kept. The
// 64-bit bounds keep an end near 0xFFFFFFFF from wrapping.
std::vector<uint8_t> Target::read_singles(uint32_t address, uint32_t count, uint32_t size,
                                          std::vector<uint8_t> &errors) {
    // Whole aligned elements, as the block read takes them, of which the asked bytes are kept.
    const uint64_t start = address & ~uint64_t{size - 1};
    const uint64_t end = (uint64_t{address} + count + size - 1) & ~uint64_t{size - 1};
    std::vector<uint8_t> data(count);
    errors.assign(count, 0);
    for (uint64_t at = start; at < end; at += size) {
        const auto a = static_cast<uint32_t>(at);
        const uint32_t value = size == 4 ? read_data_long(a) : size == 2 ? read_data_word(a) : read_data_byte(a);
        const bool bad = buss_error_value();
        for (uint32_t i = 0; i < size; ++i) {
            const uint64_t byte = at + i;
            if (byte < address || byte >= uint64_t{address} + count) continue;
            // Big-endian: byte i of an element is bits 8*(size-1-i) and up, so i = 0 is the top
            // byte.
            data[byte - address] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
            // A bus error marks every kept byte of that element.
            errors[byte - address] = bad;
        }
    }
    return data;
}

// A halted core is read with one block call, a running one by single accesses. check_answers comes
// before the bus error check, so a lost interface or target is reported first.
std::vector<uint8_t> Target::read(uint32_t address, uint32_t count, uint32_t size,
                                  std::vector<uint8_t> *errors) {
    std::vector<uint8_t> data(count), bad(count);
    if (halted()) {
        if (!get_data_block(address, count, size, data.data(), bad.data()))
            throw CliError(fmt::format("cannot read with accesses of size {}", size));
    } else {
        data = read_singles(address, count, size, bad);
    }
    check_answers();
    if (errors) {
        *errors = std::move(bad);
    } else if (auto at = std::find_if(bad.begin(), bad.end(), [](uint8_t e) { return e != 0; });
               at != bad.end()) {
        // Without an errors vector, the first bad byte fails the read, with its own address.
        throw CliError(fmt::format("bus error reading 0x{:08X}", address + (at - bad.begin())));
    }
    return data;
}

// An empty write does nothing at all; otherwise a block write goes to a halted core, and single
// accesses to a running one.
void Target::write(uint32_t address, const std::vector<uint8_t> &data, uint32_t size) {
    if (data.empty()) return;
    bool ok = true;
    if (halted()) {
        ok = put_data_block(address, static_cast<uint32_t>(data.size()), size, data.data());
    } else {
        // Single accesses stop at the first bus error; the message then names the whole range, not
        // the failing address.
        for (std::size_t at = 0; at < data.size() && ok; at += size) {
            const auto a = address + static_cast<uint32_t>(at);
            uint32_t value = 0;
            const std::size_t n = std::min<std::size_t>(size, data.size() - at);
            // Bytes are packed big-endian: {0x12, 0x34} with size 2 gives 0x1234.
            for (std::size_t i = 0; i < n; ++i) value = value << 8 | data[at + i];
            if (n == 4) write_data_long(a, value);
            else if (n == 2) write_data_word(a, static_cast<uint16_t>(value));
            else write_data_byte(a, static_cast<uint8_t>(value));
            ok = !buss_error_value();
        }
    }
    check_answers();
    if (!ok) throw CliError(fmt::format("bus error writing 0x{:08X}..0x{:08X}", address,
                                        address + data.size() - 1));
}

// A core already halted is left as it is and not resumed afterwards. One that will not halt is
// left running, and the transfer then goes by single accesses, since read and write check
// halted().
HeldForTransfer::HeldForTransfer(Target &target, const char *what) : target_(target), what_(what) {
    if (target_.halted()) return;
    if (go_to_background()) {
        resume_ = true;
        target_.note(fmt::format("Halted the core for the {}; it runs again afterwards", what_));
    } else {
        target_.note(fmt::format("The core does not halt: the {} goes by single accesses while it runs", what_));
    }
}

// Resumes only a core this object halted.
HeldForTransfer::~HeldForTransfer() {
    if (!resume_) return;
    resume();
    target_.note(fmt::format("Resumed the core after the {}", what_));
}

}  // namespace cfbdm::cli

namespace cfbdm::cli {
namespace {

constexpr uint8_t dm_tdr = 0x07, dm_pbr = 0x08, dm_pbmr = 0x09;
constexpr uint32_t tdr_halt = 1u << 30, tdr_l1_enable = 1u << 13, tdr_l1_pc = 1u << 1;
constexpr uint32_t csr_bstat_shift = 28, bstat_waiting_level1 = 1;
constexpr uint16_t halt_opcode = 0x4AC8;

// Arms the PC breakpoint; true when the debug module says it waits for it (BSTAT in CSR), which
// a debug module without one never says.
bool arm_pc_breakpoint(uint32_t address) {
    write_debug_module(dm_pbr, address);
    write_debug_module(dm_pbmr, 0);
    write_debug_module(dm_tdr, tdr_halt | tdr_l1_enable | tdr_l1_pc);
    if ((read_debug_module(0) >> csr_bstat_shift) == bstat_waiting_level1) return true;
    write_debug_module(dm_tdr, 0);
    return false;
}

}  // namespace

RunTo run_to(Target &target, uint32_t address, uint32_t wait_ms) {
    RunTo r;
    // A core standing on the address first runs the instruction there, or it would stop at once.
    if (get_pc_value() == address) single_step();
    if (arm_pc_breakpoint(address)) {
        r.kind = "hardware breakpoint";
        resume();
        const bool halted = target.run_until_halted(wait_ms);
        if (!halted) target.halt();
        // The trigger is cleared whether the core reached it or was halted on timeout.
        write_debug_module(dm_tdr, 0);
        r.pc = get_pc_value();
        // A halt elsewhere, or a timeout, leaves reached false, with pc where the core stopped.
        r.reached = halted && r.pc == address;
        return r;
    }
    r.kind = "HALT instruction";
    // Only the HALT path needs an even address, since it writes a 16-bit word there.
    if (address & 1) throw CliError(fmt::format("{:08X} is odd: instructions lie at even addresses", address));
    const uint16_t saved = read_data_word(address);
    const bool readable = !buss_error_value();
    write_data_word(address, halt_opcode);
    // A HALT that does not read back (flash, ROM, unmapped memory) is refused; the old word is put
    // back only if it could be read.
    if (!readable || read_data_word(address) != halt_opcode || buss_error_value()) {
        if (readable) write_data_word(address, saved);
        target.check_answers();
        throw CliError(fmt::format("cannot stop at {:08X}: the debug module has no PC breakpoint and the "
                                   "memory there does not take a HALT instruction", address));
    }
    // The instruction cache is invalidated after placing the HALT and again after restoring the
    // word, so the core fetches what memory now holds.
    const int core = core_version(target.device_index());
    invalidate_instruction_cache(core);
    resume();
    const bool halted = target.run_until_halted(wait_ms);
    if (!halted) target.halt();
    write_data_word(address, saved);
    invalidate_instruction_cache(core);
    r.pc = get_pc_value();
    // The HALT leaves the PC after itself: the core stands at the address, about to run the
    // instruction that is back in its place.
    if (halted && r.pc == address + 2) {
        put_pc_value(address);
        r.pc = address;
        r.reached = true;
    }
    // Checked after the old word is restored, so a lost interface does not leave the HALT in
    // memory.
    target.check_answers();
    return r;
}

}  // namespace cfbdm::cli

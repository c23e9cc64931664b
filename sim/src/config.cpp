// Reading and writing world descriptions. Every value is checked where it is read, and every error
// names the key it came from, so that a user can find the line to fix.
#include "cfbdm_sim/config.h"

#include "cfbdm_sim/profiles.h"

#include "parts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

namespace cfbdm::sim {
namespace {

// Far above what the core can execute; a rate beyond it is surely a mistake.
constexpr uint64_t max_instructions_per_second = 1000000000;

using json = nlohmann::ordered_json;

// The world default_world_json returns: three parallel ports at their standard bases, one PCI card
// and one entry of each pod list. Each target gives only a profile, so parse_target fills every
// other field from that profile.
constexpr std::string_view default_json = R"({
  "instructions_per_access": 8,
  "instructions_per_second": 5000000,
  "lpt": [
    {"number": 1, "base": "0x378", "target": {"profile": "mcf5208"}},
    {"number": 2, "base": "0x278", "target": {"profile": "mcf5485"}},
    {"number": 3, "base": "0x3BC", "target": {"profile": "mcf5329"}}
  ],
  "pci": [
    {"shift_polls": 1, "target": {"profile": "mcf5235"}}
  ],
  "usb_pods": [
    {"serial": "SIM000001", "target": {"profile": "mcf5208"}}
  ],
  "programmers": [
    {"name": "prog1", "model": 14, "target": {"profile": "mcf52259"}},
    {"name": "trace1", "model": 2, "target": {"profile": "mcf5485"}}
  ],
  "ftdi_pods": [
    {"serial": "TAVIX4000001", "target": {"profile": "mcf54455"}}
  ],
  "osbdm_pods": [
    {"target": {"profile": "mcf5373"}},
    {"target": {"profile": "mcf52259"}}
  ]
})";

// The one table for both directions. parse_command looks a name up here and command_name looks a
// value up here. A command missing from the table prints as '?' and cannot be named in a
// description.
constexpr std::pair<BdmCommand, std::string_view> command_names[] = {
    {BdmCommand::nop, "NOP"},       {BdmCommand::go, "GO"},         {BdmCommand::read, "READ"},
    {BdmCommand::write, "WRITE"},   {BdmCommand::dump, "DUMP"},     {BdmCommand::fill, "FILL"},
    {BdmCommand::rdreg, "RDREG"},   {BdmCommand::rareg, "RAREG"},   {BdmCommand::wdreg, "WDREG"},
    {BdmCommand::wareg, "WAREG"},   {BdmCommand::rcreg, "RCREG"},   {BdmCommand::wcreg, "WCREG"},
    {BdmCommand::rdmreg, "RDMREG"}, {BdmCommand::wdmreg, "WDMREG"},
};

// Descriptions nest a handful of levels; far deeper input is refused while it is read, so that
// nothing later (messages quoting a value) recurses without bound.
constexpr int max_depth = 32;

// Every error is one line a terminal shows as it is: keys and texts quoted from the file may hold
// line breaks and other control characters, and may be long.
[[noreturn]] void fail_config(std::string message) {
    // 297 characters plus the three dots keep every message at most 300 characters long.
    if (message.size() > 300) message = message.substr(0, 297) + "...";
    // Each byte below 0x20 (line breaks and tabs included) and DEL becomes a space, so a key
    // quoted from the file cannot split the message. Bytes above 0x7F are left as they are.
    std::replace_if(message.begin(), message.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    // fail_config never returns. That lets parsers such as parse_region_type end with a call to
    // fail and no return statement.
    throw ConfigError(message);
}

// An empty path stands for the whole description, so messages about the root read 'sim config:
// (top): ...'.
std::string path_text(const std::string &path) { return path.empty() ? "(top)" : path; }

// A value as an error message shows it: short, whatever its size.
std::string shown(const json &value) {
    // Dumped on one line with invalid UTF-8 replaced rather than thrown on, so quoting a value
    // cannot raise a second JSON error.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // A 100-character dump becomes its first 37 characters plus '...', 40 characters in all.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// Follows the parser through the text, so that an error the parser itself finds (a number too
// large for a double) names its key as every other error does.
class ParsePath {
public:
    // The parser calls this for every event as it reads. Returning true keeps every value, so the
    // callback only tracks where the parser is. It throws through fail_config to stop at excessive
    // depth.
    bool on_event(int depth, json::parse_event_t event, const json &parsed) {
        using E = json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start:
            // Fires on the opening of a container once depth has reached max_depth, before any of
            // its contents are read.
            if (depth >= max_depth) fail_config(fmt::format("sim config: {}: nested too deeply", text()));
            // An array frame starts at element 0. An object frame has no key until the next key
            // event arrives.
            frames_.push_back({event == E::array_start, 0, {}});
            break;
        case E::key:
            // The key stays until the next key replaces it, so text() names the member whose value
            // is being read.
            if (!frames_.empty()) frames_.back().key = parsed.get<std::string>();
            break;
        case E::object_end:
        case E::array_end:
            // The closed container is popped, and next_element then counts it as one finished
            // element of the enclosing array, just as a scalar is counted.
            if (!frames_.empty()) frames_.pop_back();
            next_element();
            break;
        // A scalar is finished. Inside an array, the index moves on, so an error in element i is
        // reported while the index is still i.
        case E::value: next_element(); break;
        }
        return true;
    }

    // The key of the value being read, as messages name it: "lpt[0].number".
    std::string text() const {
        std::string path;
        // Array frames add '[i]' and keyed object frames add '.key', with no dot at the start. An
        // object frame with no key yet adds nothing. For example, the frames object 'lpt', array
        // index 0 and object 'number' give 'lpt[0].number'.
        for (const Frame &f : frames_) {
            if (f.array)
                path += fmt::format("[{}]", f.index);
            else if (!f.key.empty())
                path += path.empty() ? f.key : "." + f.key;
        }
        return path_text(path);
    }

private:
    // One open container on the parser's path from the root.
    struct Frame {
        bool array;
        std::size_t index;  // of the element being read
        std::string key;    // of the value being read
    };
    void next_element() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    }
    // Innermost container last. It is empty at the top level, where text() gives '(top)'.
    std::vector<Frame> frames_;
};

// A JSON value together with the path that names it in messages.
struct Node {
    // A reference, so a Node must not outlive the json it points into. For that reason
    // parse_memory keeps its temporary range object alive while parse_range reads it.
    const json &value;
    std::string path;

    // Prefixes the message with the path. A zero size in a target's second region reads 'sim
    // config: lpt[0].target.memory[1].size: must not be 0'.
    [[noreturn]] void fail(std::string_view message) const {
        fail_config(fmt::format("sim config: {}: {}", path_text(path), message));
    }
    // json::at throws for a missing key, so callers test has() first. parse_world_config turns any
    // json::exception that escapes into a ConfigError.
    Node operator[](std::string_view key) const {
        return {value.at(std::string(key)), path.empty() ? std::string(key) : path + "." + std::string(key)};
    }
    // For arrays only. The path gains '[index]' with no dot, as in 'pci[2]'.
    Node operator[](std::size_t index) const {
        return {value.at(index), fmt::format("{}[{}]", path, index)};
    }
    // contains is false for any value that is not an object, so has() on an array or scalar
    // answers no instead of throwing.
    bool has(std::string_view key) const { return value.contains(std::string(key)); }
    // The path of a key, whether or not the object has it: for errors about defaulted values.
    Node named(std::string_view key) const {
        // The result still holds the parent's value, so it is fit only for fail(), not for reading
        // the key.
        return {value, path.empty() ? std::string(key) : path + "." + std::string(key)};
    }

    // Every key present must be one of `keys`, except 'comment', which any object may carry and
    // which is ignored. Required keys are checked by the callers.
    void expect_object(std::initializer_list<std::string_view> keys) const {
        if (!value.is_object()) fail("expected an object");
        for (const auto &[key, v] : value.items()) {
            if (key == "comment") continue;
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                // The error names the unknown key's own path, such as 'pci[0].fault'.
                Node{v, path.empty() ? key : path + "." + key}.fail("unknown key");
            }
        }
    }
    void expect_array() const {
        if (!value.is_array()) fail("expected an array");
    }

    // An unsigned number: a JSON integer, or a text in decimal or 0x-hexadecimal with an optional
    // K, M or G (times 1024, 1024^2, 1024^3) at the end.
    uint64_t number(uint64_t max) const {
        uint64_t n = 0;
        // A non-negative JSON integer is stored by the parser as unsigned, so it is taken here.
        if (value.is_number_unsigned()) {
            n = value.get<uint64_t>();
        } else if (value.is_number_integer()) {
            fail(fmt::format("expected a number from 0 to {:#x}, got {}", max, shown(value)));
        } else if (value.is_string()) {
            n = parse_text(value.get<std::string>(), max);
        } else {
            // Floats, booleans, null, arrays and objects end here. 1.0 is a float and is refused
            // as well.
            fail(fmt::format("expected a number, got {}", shown(value)));
        }
        // parse_text has already kept texts within max, so this check acts on JSON integers. For
        // example, 256 with max 0xFF is refused.
        if (n > max) fail(fmt::format("{} is out of range (at most {:#x})", shown(value), max));
        return n;
    }
    // Every max the callers pass fits 32 bits, so the cast keeps the checked value whole.
    uint32_t u32(uint64_t max = 0xFFFFFFFF) const { return static_cast<uint32_t>(number(max)); }

    // Only JSON true and false are accepted. 1 and the text 'true' are refused.
    bool boolean() const {
        if (!value.is_boolean()) fail(fmt::format("expected true or false, got {}", shown(value)));
        return value.get<bool>();
    }
    std::string text() const {
        if (!value.is_string()) fail(fmt::format("expected a text, got {}", shown(value)));
        return value.get<std::string>();
    }

private:
    uint64_t parse_text(const std::string &s, uint64_t max) const {
        // Works on a copy, so messages quote s just as the user wrote it.
        std::string digits = s;
        uint64_t scale = 1;
        if (!digits.empty()) {
            // Only the last character is tested, in either case: '4k' and '4K' both mean 4096.
            // None of K, M and G is a hexadecimal digit, so the suffix never takes the last digit
            // of a text such as '0xFF'.
            switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
            case 'K': scale = 1ull << 10; break;
            case 'M': scale = 1ull << 20; break;
            case 'G': scale = 1ull << 30; break;
            default: break;
            }
            if (scale != 1) digits.pop_back();
        }
        int base = 10;
        // The size test keeps '0x' alone in decimal, where its 'x' then fails as a non-digit.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.erase(0, 2);
        }
        // An empty text, or a bare suffix such as 'K', has no digits left. Texts longer than 16
        // digits are refused at once.
        if (digits.empty() || digits.size() > 16) fail(fmt::format("'{}' is not a number", s));
        uint64_t n = 0;
        for (char c : digits) {
            // Decimal digits are tested first for both bases, and letters count only in base 16.
            // So '12a' fails, while '0x12a' is 298.
            int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                    : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : -1;
            if (d < 0) fail(fmt::format("'{}' is not a number", s));
            if (n > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
                fail(fmt::format("'{}' is out of range", s));
            }
            n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
        // The range is checked before multiplying so that n * scale cannot wrap. With max
        // 0xFFFFFFFF, max / scale for G is 3, so '4G' is refused and '3G' passes as 0xC0000000.
        if (n > max / scale) fail(fmt::format("'{}' is out of range (at most {:#x})", s, max));
        return n * scale;
    }
};

AddressRange parse_range(const Node &n) {
    // Both keys are required. Unlike most parsers here, a range has no defaults.
    n.expect_object({"base", "size"});
    if (!n.has("base")) n.fail("missing key 'base'");
    if (!n.has("size")) n.fail("missing key 'size'");
    // size may be the full 4 GiB, so it is read as a 64-bit number up to 1ull << 32, while base
    // must fit 32 bits.
    AddressRange r{n["base"].u32(), n["size"].number(1ull << 32)};
    // named() gives the message the path of 'size', although the check is made on the parent.
    if (r.size == 0) n.named("size").fail("must not be 0");
    // The end is summed in 64 bits. Base 0xFFFFF000 with size '8K' ends at 0x100001000 and is
    // refused. With '4K' it ends exactly at 2^32 and passes.
    if (uint64_t{r.base} + r.size > (1ull << 32)) n.fail("the range runs past 0xFFFFFFFF");
    return r;
}

// Each element is reported by its index, as in '.hung[1].size' under the target's path.
std::vector<AddressRange> parse_ranges(const Node &n) {
    n.expect_array();
    std::vector<AddressRange> out;
    for (std::size_t i = 0; i < n.value.size(); ++i) out.push_back(parse_range(n[i]));
    return out;
}

// Names must match exactly, so 'RAM' is an unknown type.
RegionType parse_region_type(const Node &n) {
    std::string t = n.text();
    if (t == "ram") return RegionType::ram;
    if (t == "rom") return RegionType::rom;
    if (t == "io") return RegionType::io;
    if (t == "bus_error") return RegionType::bus_error;
    n.fail(fmt::format("unknown region type '{}' (ram, rom, io or bus_error)", t));
}

std::vector<RegionConfig> parse_memory(const Node &n) {
    n.expect_array();
    std::vector<RegionConfig> regions;
    for (std::size_t i = 0; i < n.value.size(); ++i) {
        Node r = n[i];
        r.expect_object({"name", "type", "base", "size"});
        RegionConfig region;
        // An unnamed region is named by its index, 'region0' for the first. That name takes part
        // in the duplicate check below, so an explicit 'region1' clashes with an unnamed second
        // region.
        region.name = r.has("name") ? r["name"].text() : fmt::format("region{}", i);
        // An absent type means ram.
        region.type = r.has("type") ? parse_region_type(r["type"]) : RegionType::ram;
        // Only base and size are copied into a fresh object, so parse_range's expect_object does
        // not reject 'name' and 'type'. The copy carries the region's own path. It is a local that
        // outlives the Node referring to it.
        json range = json::object();
        if (r.has("base")) range["base"] = r.value.at("base");
        if (r.has("size")) range["size"] = r.value.at("size");
        region.range = parse_range(Node{range, r.path});
        for (const RegionConfig &other : regions) {
            if (other.name == region.name) {
                r.named("name").fail(fmt::format("'{}' is already used", region.name));
            }
            // Overlap is allowed when either region is bus_error, so a bus_error hole can lie
            // inside a ram or rom region. Duplicate names are refused whatever the types.
            bool hole = other.type == RegionType::bus_error || region.type == RegionType::bus_error;
            const AddressRange &a = other.range, &b = region.range;
            // Half-open ranges are compared in 64 bits. [0x1000, 0x2000) and [0x2000, 0x2100)
            // touch but do not overlap.
            bool overlap = uint64_t{a.base} < uint64_t{b.base} + b.size &&
                           uint64_t{b.base} < uint64_t{a.base} + a.size;
            if (overlap && !hole) r.fail(fmt::format("overlaps region '{}'", other.name));
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

std::vector<ChipIdWord> parse_chip_id(const Node &n) {
    n.expect_array();
    std::vector<ChipIdWord> words;
    for (std::size_t i = 0; i < n.value.size(); ++i) {
        Node w = n[i];
        w.expect_object({"address", "value"});
        if (!w.has("address")) w.fail("missing key 'address'");
        if (!w.has("value")) w.fail("missing key 'value'");
        // 0xFFFFFFFE is the highest address whose second byte, address + 1, is still a 32-bit
        // address. The value is bounded to 16 bits before the cast.
        words.push_back({w["address"].u32(0xFFFFFFFE), static_cast<uint16_t>(w["value"].u32(0xFFFF))});
    }
    return words;
}

std::optional<MbarConfig> parse_mbar(const Node &n) {
    // An explicit null means no MBAR block at all. Leaving the key out instead keeps the profile's
    // block.
    if (n.value.is_null()) return std::nullopt;
    n.expect_object({"size", "id", "id_offset"});
    MbarConfig m;
    // Without 'size', the MbarConfig default stays and is checked below like any given size.
    if (n.has("size")) m.size = n["size"].u32(1u << 30);
    // The single-bit test: 0x10000 & 0xFFFF is 0 and passes, while 0x18000 & 0x17FFF is 0x10000
    // and fails. The u32 limit caps the size at 1G.
    if (m.size < 1024 || (m.size & (m.size - 1)) != 0) {
        n.named("size").fail("must be a power of two of at least 1K");
    }
    // 'id': null clears the id, and a number sets it. Absent, the MbarConfig default stays.
    if (n.has("id")) m.id = n["id"].value.is_null() ? std::nullopt : std::optional(n["id"].u32());
    if (n.has("id_offset")) m.id_offset = n["id_offset"].u32();
    // The offset must leave room for four bytes. In a 1K block, 0x3FC passes, while 0x3FE is even
    // but fails because 0x3FE + 4 exceeds 0x400.
    if (uint64_t{m.id_offset} + 4 > m.size || (m.id_offset & 1)) {
        n.named("id_offset").fail("must be an even offset inside the block");
    }
    return m;
}

std::vector<uint8_t> parse_hex(const Node &n) {
    std::string text = n.text();
    std::vector<uint8_t> bytes;
    // high holds the first digit of the byte being built, and -1 between bytes. Whitespace may
    // fall anywhere, even inside a byte, so 'a b' is the single byte 0xAB.
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        auto u = static_cast<unsigned char>(c);
        // The message quotes the one character that failed.
        if (!std::isxdigit(u)) n.fail(fmt::format("'{}' is not hexadecimal", c));
        int d = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit left over means the count was odd, as in 'abc'.
    if (high >= 0) n.fail("an odd number of hexadecimal digits");
    return bytes;
}

// Checks byte by byte that each address lies in a region that is not bus_error. Adjoining regions
// let bytes span two regions. A length of zero passes. The caller has already kept address +
// length within 32 bits, so a does not wrap.
bool covered(const std::vector<RegionConfig> &memory, uint32_t address, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        uint32_t a = address + static_cast<uint32_t>(i);
        bool in = std::any_of(memory.begin(), memory.end(), [&](const RegionConfig &r) {
            return r.type != RegionType::bus_error && r.range.contains(a);
        });
        if (!in) return false;
    }
    return true;
}

std::vector<Preload> parse_preload(const Node &n, const std::vector<RegionConfig> &memory) {
    n.expect_array();
    std::vector<Preload> out;
    for (std::size_t i = 0; i < n.value.size(); ++i) {
        Node p = n[i];
        p.expect_object({"address", "hex"});
        if (!p.has("address")) p.fail("missing key 'address'");
        if (!p.has("hex")) p.fail("missing key 'hex'");
        // The address is any 32-bit value. The checks below decide whether the bytes fit.
        Preload pre{p["address"].u32(), parse_hex(p["hex"])};
        // The 64-bit end check runs first, so covered never sees a run past 0xFFFFFFFF. An empty
        // 'hex' gives a preload of no bytes, which passes both tests.
        if (uint64_t{pre.address} + pre.bytes.size() > (1ull << 32) ||
            !covered(memory, pre.address, pre.bytes.size())) {
            p.fail("the bytes do not lie inside the memory regions");
        }
        out.push_back(std::move(pre));
    }
    return out;
}

// Names are upper case and matched exactly against command_names.
BdmCommand parse_command(const Node &n) {
    std::string name = n.text();
    for (const auto &[command, text] : command_names) {
        if (text == name) return command;
    }
    n.fail(fmt::format("unknown BDM command '{}'", name));
}

TargetFaults parse_target_faults(const Node &n) {
    n.expect_object({"not_ready_frames", "bus_error", "hung", "illegal_commands",
                     "drop_edge_after_frames", "never_freezes", "silent_when_halted",
                     "no_hardware_breakpoints"});
    TargetFaults f;
    // Each key has its own bound. Keys not given keep the TargetFaults defaults.
    if (n.has("not_ready_frames")) f.not_ready_frames = n["not_ready_frames"].u32(1000000);
    if (n.has("bus_error")) f.bus_error = parse_ranges(n["bus_error"]);
    if (n.has("hung")) f.hung = parse_ranges(n["hung"]);
    if (n.has("illegal_commands")) {
        Node list = n["illegal_commands"];
        list.expect_array();
        for (std::size_t i = 0; i < list.value.size(); ++i) {
            BdmCommand c = parse_command(list[i]);
            // Every other command may be listed. One listed twice is kept twice.
            if (c == BdmCommand::nop) list[i].fail("NOP cannot be made illegal");
            f.illegal_commands.push_back(c);
        }
    }
    if (n.has("drop_edge_after_frames")) {
        // The field is optional, so any value given, 0 included, sets it, and target_json writes
        // it back.
        f.drop_edge_after_frames = n["drop_edge_after_frames"].number(UINT64_MAX);
    }
    if (n.has("never_freezes")) f.never_freezes = n["never_freezes"].boolean();
    if (n.has("no_hardware_breakpoints")) f.no_hardware_breakpoints = n["no_hardware_breakpoints"].boolean();
    if (n.has("silent_when_halted")) f.silent_when_halted = n["silent_when_halted"].boolean();
    return f;
}

// The flash a profile's board carries, as the flash device table has it.
std::optional<FlashConfig> profile_flash(std::string_view profile) {
    // A profile missing from the flash table has no flash. Its target then has none unless the
    // 'flash' key gives a kind.
    const flash::Part *part = flash::find_part_by_profile(profile);
    if (!part) return std::nullopt;
    FlashConfig f;
    // On-chip flash is named by the profile itself. External flash is named by its chip and placed
    // at the base the table gives.
    if (part->on_chip) {
        f.kind = FlashKind::cfm;
        f.part = std::string(part->profile);
    } else {
        f.kind = FlashKind::cfi;
        f.part = std::string(part->external->chip);
        f.base = part->external->base.value;
    }
    return f;
}

// The profile's flash with the keys given replacing its values; `null` for none.
std::optional<FlashConfig> parse_flash(const Node &n, std::optional<FlashConfig> flash) {
    // null removes whatever flash the profile has.
    if (n.value.is_null()) return std::nullopt;
    n.expect_object({"kind", "part", "base", "time_percent", "reject_after", "protected_sectors"});
    if (n.has("kind")) {
        const std::string kind = n["kind"].text();
        FlashConfig fresh;
        if (kind == "cfm") {
            fresh.kind = FlashKind::cfm;
        } else if (kind == "cfi") {
            fresh.kind = FlashKind::cfi;
        } else {
            n["kind"].fail(fmt::format("unknown flash kind '{}' (cfm or cfi)", kind));
        }
        // A different kind starts from a default FlashConfig and drops the profile's part and
        // base. The same kind as the profile's keeps them, so {"kind": "cfi"} on a profile with
        // CFI flash changes nothing.
        if (!flash || flash->kind != fresh.kind) flash = fresh;
    }
    // With neither a kind nor a profile flash, there is nothing to amend.
    if (!flash) n.fail("the profile has no flash: give its 'kind' and 'part'");
    if (n.has("part")) flash->part = n["part"].text();
    // The part is checked whether it came from the key or from the profile. cfm parts are profiles
    // with on-chip flash in the table. cfi parts are NOR chip names.
    if (flash->kind == FlashKind::cfm) {
        const flash::Part *part = flash::find_part_by_profile(flash->part);
        if (!part || !part->on_chip) {
            n.named("part").fail(fmt::format("no part '{}' with a flash module in the flash device table", flash->part));
        }
    } else if (!flash::find_nor_chip(flash->part)) {
        n.named("part").fail(fmt::format("unknown flash chip '{}'", flash->part));
    }
    if (n.has("base")) flash->base = n["base"].u32();
    if (n.has("time_percent")) flash->time_percent = n["time_percent"].u32(100000);
    if (n.has("reject_after")) flash->reject_after = n["reject_after"].number(UINT64_MAX);
    if (n.has("protected_sectors")) {
        Node list = n["protected_sectors"];
        list.expect_array();
        // The list replaces the profile's protected sectors rather than adding to them. Sector
        // numbers go up to 1023.
        flash->protected_sectors.clear();
        for (std::size_t i = 0; i < list.value.size(); ++i) flash->protected_sectors.push_back(list[i].u32(1023));
    }
    // The final base, whether given or from the profile, must be a multiple of the chip's size and
    // end within 32 bits. A 2 MiB chip may start at 0x00200000 but not at 0x00100000.
    if (flash->kind == FlashKind::cfi) {
        const uint64_t size = flash::find_nor_chip(flash->part)->size;
        if (flash->base % size != 0 || uint64_t{flash->base} + size > (1ull << 32)) {
            n.named("base").fail(fmt::format("0x{:08X} is no chip select base for a {} KiB chip", flash->base, size >> 10));
        }
    }
    return flash;
}

TargetConfig parse_target(const Node &n, std::string default_name) {
    n.expect_object({"name", "profile", "hrl", "core", "chip_id", "mbar", "memory", "preload", "state",
                     "instructions_per_access", "instructions_per_second", "faults", "flash"});
    // The profile is read first because every field below falls back to it when its key is absent.
    if (!n.has("profile")) n.fail("missing key 'profile'");
    TargetConfig t;
    t.profile = n["profile"].text();
    const Profile *profile = find_profile(t.profile);
    if (!profile) n.named("profile").fail(fmt::format("unknown profile '{}'", t.profile));
    // default_name comes from the slot, such as 'lpt1' or the pod's name. Uniqueness across the
    // world is checked by parse_optional_target.
    t.name = n.has("name") ? n["name"].text() : std::move(default_name);
    if (t.name.empty()) n.named("name").fail("must not be empty");
    // hrl goes up to 15 and core up to 4. The check below then leaves only 2, 3 or 4 for core.
    t.hrl = n.has("hrl") ? static_cast<uint8_t>(n["hrl"].u32(15)) : profile->hrl;
    t.core = n.has("core") ? static_cast<uint8_t>(n["core"].u32(4)) : profile->core;
    if (t.core < 2) n.named("core").fail("must be 2, 3 or 4");
    t.chip_id = n.has("chip_id") ? parse_chip_id(n["chip_id"]) : profile->chip_id;
    t.mbar = n.has("mbar") ? parse_mbar(n["mbar"]) : profile->mbar;
    t.memory = n.has("memory") ? parse_memory(n["memory"]) : profile->memory;
    // A given preload is checked against this target's memory. With neither key, the idle program
    // at the profile's boot stack is loaded. With 'memory' but no 'preload', the idle program is
    // not loaded.
    if (n.has("preload")) {
        t.preload = parse_preload(n["preload"], t.memory);
    } else if (!n.has("memory")) {
        t.preload = idle_program(profile->boot_stack);
    }
    // Without 'state', the TargetConfig default stays.
    if (n.has("state")) {
        std::string s = n["state"].text();
        if (s == "running") {
            t.state = StartState::running;
        } else if (s == "halted") {
            t.state = StartState::halted;
        } else {
            n.named("state").fail(fmt::format("unknown state '{}' (running or halted)", s));
        }
    }
    if (n.has("instructions_per_access")) {
        t.instructions_per_access = n["instructions_per_access"].u32(1000000);
    }
    if (n.has("instructions_per_second")) {
        t.instructions_per_second = n["instructions_per_second"].u32(max_instructions_per_second);
    }
    if (n.has("faults")) t.faults = parse_target_faults(n["faults"]);
    // The profile's flash is looked up first so that a 'flash' key amends it key by key instead of
    // replacing it.
    t.flash = profile_flash(t.profile);
    if (n.has("flash")) t.flash = parse_flash(n["flash"], t.flash);
    return t;
}

std::optional<TargetConfig> parse_optional_target(const Node &n, const std::string &default_name,
                                                  std::set<std::string> &names) {
    // null in a 'target' slot leaves the slot empty.
    if (n.value.is_null()) return std::nullopt;
    TargetConfig t = parse_target(n, default_name);
    // `names` is shared by every port and pod, so no two targets anywhere in the world may have
    // the same name.
    if (!names.insert(t.name).second) n.named("name").fail(fmt::format("'{}' is already used", t.name));
    return t;
}

UsbFaults parse_usb_faults(const Node &n) {
    n.expect_object({"detach_after_transfers", "reattach_ms", "timeout_reads", "short_reads", "ack",
                     "missing_acks", "unknown_tags", "silent"});
    // Counts use 0 for none. detach_after_transfers and ack are optional, so any value given sets
    // them.
    UsbFaults f;
    if (n.has("detach_after_transfers")) f.detach_after_transfers = n["detach_after_transfers"].number(UINT64_MAX);
    if (n.has("reattach_ms")) f.reattach_ms = n["reattach_ms"].u32(60000);
    if (n.has("timeout_reads")) f.timeout_reads = n["timeout_reads"].u32();
    if (n.has("short_reads")) f.short_reads = n["short_reads"].u32();
    if (n.has("ack")) f.ack = static_cast<uint8_t>(n["ack"].u32(0xFF));
    if (n.has("missing_acks")) f.missing_acks = n["missing_acks"].u32();
    if (n.has("unknown_tags")) f.unknown_tags = n["unknown_tags"].u32();
    if (n.has("silent")) f.silent = n["silent"].boolean();
    return f;
}

PodUpdateFaults parse_update_faults(const Node &n) {
    n.expect_object({"verify_mismatches", "erase_failures", "erase_fail_page", "power_loss_after_writes",
                     "power_off_ms", "gone_after_reboot"});
    // erase_fail_page and power_off_ms have their own defaults, and update_faults_json compares
    // against those. power_loss_after_writes is optional.
    PodUpdateFaults f;
    if (n.has("verify_mismatches")) f.verify_mismatches = n["verify_mismatches"].u32();
    if (n.has("erase_failures")) f.erase_failures = n["erase_failures"].u32();
    if (n.has("erase_fail_page")) f.erase_fail_page = static_cast<uint16_t>(n["erase_fail_page"].u32(0xFFFF));
    if (n.has("power_loss_after_writes")) f.power_loss_after_writes = n["power_loss_after_writes"].u32();
    if (n.has("power_off_ms")) f.power_off_ms = n["power_off_ms"].u32(60000);
    if (n.has("gone_after_reboot")) f.gone_after_reboot = n["gone_after_reboot"].boolean();
    return f;
}

PodBoot parse_boot(const Node &n) {
    const std::string boot = n.text();
    // The check runs before the mapping, so any other text fails rather than falling through to
    // universal.
    if (boot != "universal" && boot != "classic") n.fail("must be \"universal\" or \"classic\"");
    return boot == "classic" ? PodBoot::classic : PodBoot::universal;
}

UsbPodConfig parse_usb_pod(const Node &e, std::size_t index, std::set<std::string> &names) {
    e.expect_object({"name", "serial", "identity", "product_id", "release", "version", "latency_us",
                     "faults", "bootloader", "update_faults", "target"});
    UsbPodConfig pod;
    // Defaults count from 1: the first pod is 'usb1' with serial 'SIM000001'.
    pod.name = e.has("name") ? e["name"].text() : fmt::format("usb{}", index + 1);
    pod.serial = e.has("serial") ? e["serial"].text() : fmt::format("SIM{:06}", index + 1);
    // The serial must be 1 to 50 characters with no comma. The default identity below is a
    // comma-separated text whose last field is the serial.
    if (pod.serial.empty() || pod.serial.size() > 50 || pod.serial.find(',') != std::string::npos)
        e.named("serial").fail("must be 1 to 50 characters without a comma");
    pod.identity = e.has("identity") ? e["identity"].text() : "Tavix,USB-QN-CF REV C," + pod.serial;
    if (pod.identity.size() > 255) e.named("identity").fail("longer than 255 characters");
    if (e.has("product_id")) pod.product_id = static_cast<uint16_t>(e["product_id"].u32(0xFFFF));
    if (e.has("release")) pod.release = static_cast<uint16_t>(e["release"].u32(0xFFFF));
    if (e.has("version")) {
        // One number: major times 100 plus minor. 312 gives 3.12, and 999 is the highest.
        const uint32_t v = e["version"].u32(999);
        pod.version_major = static_cast<uint8_t>(v / 100);
        pod.version_minor = static_cast<uint8_t>(v % 100);
    }
    if (e.has("latency_us")) pod.latency_us = e["latency_us"].u32(10000000);
    if (e.has("faults")) pod.faults = parse_usb_faults(e["faults"]);
    if (e.has("bootloader")) pod.boot = parse_boot(e["bootloader"]);
    if (e.has("update_faults")) pod.update_faults = parse_update_faults(e["update_faults"]);
    // The pod's name is the default name of its target.
    if (e.has("target")) pod.target = parse_optional_target(e["target"], pod.name, names);
    return pod;
}

ProgrammerFaults parse_programmer_faults(const Node &n) {
    n.expect_object({"drop_datagrams", "drop_acks", "drop_replies", "duplicate_replies", "foreign_replies",
                     "stale_replies", "held_by_other", "slow_ms", "line_errors", "silent", "verify_mismatches",
                     "erase_failures", "power_loss_after_writes", "power_off_ms", "gone_after_reset"});
    ProgrammerFaults f;
    if (n.has("drop_datagrams")) f.drop_datagrams = n["drop_datagrams"].u32();
    if (n.has("drop_acks")) f.drop_acks = n["drop_acks"].u32();
    if (n.has("drop_replies")) f.drop_replies = n["drop_replies"].u32();
    if (n.has("duplicate_replies")) f.duplicate_replies = n["duplicate_replies"].u32();
    if (n.has("foreign_replies")) f.foreign_replies = n["foreign_replies"].u32();
    if (n.has("stale_replies")) f.stale_replies = n["stale_replies"].u32();
    if (n.has("held_by_other")) f.held_by_other = n["held_by_other"].boolean();
    if (n.has("slow_ms")) f.slow_ms = n["slow_ms"].u32(600000);
    if (n.has("line_errors")) f.line_errors = n["line_errors"].u32();
    if (n.has("silent")) f.silent = n["silent"].boolean();
    if (n.has("verify_mismatches")) f.verify_mismatches = n["verify_mismatches"].u32();
    if (n.has("erase_failures")) f.erase_failures = n["erase_failures"].u32();
    if (n.has("power_loss_after_writes")) f.power_loss_after_writes = n["power_loss_after_writes"].u32();
    if (n.has("power_off_ms")) f.power_off_ms = n["power_off_ms"].u32(60000);
    if (n.has("gone_after_reset")) f.gone_after_reset = n["gone_after_reset"].boolean();
    return f;
}

PodLinkFaults parse_pod_link_faults(const Node &n) {
    n.expect_object({"unplug_after_packets", "ack", "silent"});
    PodLinkFaults f;
    if (n.has("unplug_after_packets")) f.unplug_after_packets = n["unplug_after_packets"].number(UINT64_MAX);
    if (n.has("ack")) f.ack = static_cast<uint8_t>(n["ack"].u32(0xFF));
    if (n.has("silent")) f.silent = n["silent"].boolean();
    return f;
}

ProgrammerConfig parse_programmer(const Node &e, std::size_t index, std::set<std::string> &names) {
    e.expect_object({"name", "serial", "model", "version", "architecture", "fpga", "fpga_pending", "usb", "ethernet_latency_us", "baud",
                     "faults", "target"});
    ProgrammerConfig p;
    // The first programmer defaults to 'prog1' with serial 'SIMP00001'.
    p.name = e.has("name") ? e["name"].text() : fmt::format("prog{}", index + 1);
    p.serial = e.has("serial") ? e["serial"].text() : fmt::format("SIMP{:05}", index + 1);
    if (p.serial.empty() || p.serial.size() > 50 || p.serial.find(',') != std::string::npos)
        e.named("serial").fail("must be 1 to 50 characters without a comma");
    if (e.has("model")) p.model = static_cast<uint8_t>(e["model"].u32(254));
    if (e.has("version")) {
        const uint32_t v = e["version"].u32(999);
        p.version_major = static_cast<uint8_t>(v / 100);
        p.version_minor = static_cast<uint8_t>(v % 100);
    }
    // The three text fields share one check through pointers into p: 1 to 20 characters, no comma.
    // A key not given keeps the field's default.
    for (const auto &[key, field] : {std::pair{"architecture", &p.architecture}, {"fpga", &p.fpga_version},
                                     {"fpga_pending", &p.fpga_pending}}) {
        if (!e.has(key)) continue;
        *field = e[key].text();
        if (field->empty() || field->size() > 20 || field->find(',') != std::string::npos)
            e.named(key).fail("must be 1 to 20 characters without a comma");
    }
    if (e.has("usb")) p.usb = e["usb"].boolean();
    if (e.has("ethernet_latency_us")) p.ethernet_latency_us = e["ethernet_latency_us"].u32(10000000);
    // 0 turns pacing off. Otherwise the rate runs from 300 to 4000000.
    if (e.has("baud")) {
        p.baud = e["baud"].u32(4000000);
        if (p.baud != 0 && p.baud < 300) e.named("baud").fail("must be 0 (no pacing) or at least 300");
    }
    if (e.has("faults")) p.faults = parse_programmer_faults(e["faults"]);
    if (e.has("target")) p.target = parse_optional_target(e["target"], p.name, names);
    return p;
}

// Counts and flags are written when set. The two fields with other defaults are written when they
// differ from a default PodUpdateFaults. An unfaulted pod gives an empty object, which the callers
// leave out.
json update_faults_json(const PodUpdateFaults &u) {
    const PodUpdateFaults none{};
    json update = json::object();
    if (u.verify_mismatches) update["verify_mismatches"] = u.verify_mismatches;
    if (u.erase_failures) update["erase_failures"] = u.erase_failures;
    if (u.erase_fail_page != none.erase_fail_page) update["erase_fail_page"] = u.erase_fail_page;
    if (u.power_loss_after_writes) update["power_loss_after_writes"] = *u.power_loss_after_writes;
    if (u.power_off_ms != none.power_off_ms) update["power_off_ms"] = u.power_off_ms;
    if (u.gone_after_reboot) update["gone_after_reboot"] = true;
    return update;
}

// Writes only the faults that are set. Both ftdi_pods and osbdm_pods entries use it.
json pod_link_faults_json(const PodLinkFaults &f) {
    json faults = json::object();
    if (f.unplug_after_packets) faults["unplug_after_packets"] = *f.unplug_after_packets;
    if (f.ack) faults["ack"] = *f.ack;
    if (f.silent) faults["silent"] = true;
    return faults;
}

// A text of 1 to `max` printable characters.
std::string identity_text(const Node &n, std::size_t max) {
    std::string t = n.text();
    if (t.empty() || t.size() > max) n.fail(fmt::format("must be 1 to {} characters", max));
    // Bytes below 0x20 are refused. Length counts bytes, so a multi-byte UTF-8 character uses
    // several of the limit.
    if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        n.fail("must not hold control characters");
    return t;
}

FtdiPodConfig parse_ftdi_pod(const Node &e, std::size_t index, std::set<std::string> &names) {
    e.expect_object({"name", "serial", "description", "version", "latency_us", "faults", "bootloader", "update_faults",
                     "target"});
    FtdiPodConfig pod;
    pod.name = e.has("name") ? e["name"].text() : fmt::format("ftdi{}", index + 1);
    // Serial up to 49 and description up to 63 characters. The default serial numbers pods from 1.
    pod.serial = e.has("serial") ? identity_text(e["serial"], 49) : fmt::format("TAVIX4{:06}", index + 1);
    pod.description = e.has("description") ? identity_text(e["description"], 63) : "Tavix ColdFire USB-ML-CF Pod";
    if (e.has("version")) {
        const uint32_t v = e["version"].u32(999);
        pod.version_major = static_cast<uint8_t>(v / 100);
        pod.version_minor = static_cast<uint8_t>(v % 100);
    }
    if (e.has("latency_us")) pod.latency_us = e["latency_us"].u32(10000000);
    if (e.has("faults")) pod.faults = parse_pod_link_faults(e["faults"]);
    if (e.has("bootloader")) pod.boot = parse_boot(e["bootloader"]);
    if (e.has("update_faults")) pod.update_faults = parse_update_faults(e["update_faults"]);
    if (e.has("target")) pod.target = parse_optional_target(e["target"], pod.name, names);
    return pod;
}

OsbdmPodConfig parse_osbdm_pod(const Node &e, std::size_t index, std::set<std::string> &names) {
    e.expect_object({"name", "bootloader", "version", "target_type", "firmware_type", "latency_us", "block_chunk",
                     "faults", "update_faults", "target"});
    OsbdmPodConfig pod;
    pod.name = e.has("name") ? e["name"].text() : fmt::format("osbdm{}", index + 1);
    if (e.has("bootloader")) pod.bootloader = e["bootloader"].boolean();
    if (e.has("version")) {
        // The version is split into two bytes of pod.version: 25599 gives 255 and 99. target_type
        // and firmware_type fill bytes 3 and 4 of the same array, which world_config_json reads
        // back.
        const uint32_t v = e["version"].u32(25599);
        pod.version[2] = static_cast<uint8_t>(v / 100);
        pod.version[5] = static_cast<uint8_t>(v % 100);
    }
    if (e.has("target_type")) pod.version[3] = static_cast<uint8_t>(e["target_type"].u32(0xFF));
    if (e.has("firmware_type")) pod.version[4] = static_cast<uint8_t>(e["firmware_type"].u32(0xFF));
    if (e.has("latency_us")) pod.latency_us = e["latency_us"].u32(10000000);
    if (e.has("block_chunk")) {
        // From 1 to 65536.
        pod.block_chunk = e["block_chunk"].u32(65536);
        if (pod.block_chunk == 0) e.named("block_chunk").fail("must not be 0");
    }
    if (e.has("faults")) pod.faults = parse_pod_link_faults(e["faults"]);
    if (e.has("update_faults")) pod.update_faults = parse_update_faults(e["update_faults"]);
    if (e.has("target")) pod.target = parse_optional_target(e["target"], pod.name, names);
    return pod;
}

// A list of pods of one kind: at most `max`, names unique within the list.
template <class Pod, class Parse>
std::vector<Pod> parse_pod_list(const Node &list, std::size_t max, const char *what, std::set<std::string> &names,
                                Parse parse) {
    // `names` is the world-wide set of target names, handed on to each entry's parser. pod_names
    // holds only this list's pod names, so pods in different lists may share a name.
    list.expect_array();
    // Too many entries fail before any entry is parsed.
    if (list.value.size() > max) list.fail(fmt::format("at most {} {}", max, what));
    std::vector<Pod> pods;
    std::set<std::string> pod_names;
    for (std::size_t i = 0; i < list.value.size(); ++i) {
        Pod pod = parse(list[i], i, names);
        if (!pod_names.insert(pod.name).second) list[i].named("name").fail(fmt::format("'{}' is already used", pod.name));
        pods.push_back(std::move(pod));
    }
    return pods;
}

// The standard bases of LPT1 to LPT3. 0 marks a number with no standard base, so LPT4 and above
// need an explicit 'base'.
uint16_t standard_lpt_base(int number) {
    switch (number) {
    case 1: return 0x378;
    case 2: return 0x278;
    case 3: return 0x3BC;
    default: return 0;
    }
}

WorldConfig parse_root(const json &root) {
    Node n{root, ""};
    // Checked before expect_object so that an array or number at the top gets this clearer
    // message.
    if (!root.is_object()) n.fail("the description must be a JSON object");
    n.expect_object({"instructions_per_access", "instructions_per_second", "lpt", "pci", "usb_pods", "programmers", "ftdi_pods", "osbdm_pods"});
    WorldConfig w;
    // Collects every target name across all ports and pods.
    std::set<std::string> names;
    if (n.has("instructions_per_access")) {
        w.instructions_per_access = n["instructions_per_access"].u32(1000000);
    }
    if (n.has("instructions_per_second")) {
        w.instructions_per_second = n["instructions_per_second"].u32(max_instructions_per_second);
    }
    if (n.has("lpt")) {
        Node list = n["lpt"];
        list.expect_array();
        // An entry without 'number' takes the number after the previous entry. Entries numbered 2
        // and then none give 2 and 3, and the first defaults to 1.
        int next = 1;
        for (std::size_t i = 0; i < list.value.size(); ++i) {
            Node e = list[i];
            e.expect_object({"number", "base", "target"});
            LptConfig lpt;
            lpt.number = e.has("number") ? static_cast<int>(e["number"].u32(9)) : next;
            if (lpt.number < 1) e.named("number").fail("must be from 1 to 9");
            // u32(9) has already refused given numbers above 9. This check catches a default that
            // runs past 9, as when an entry numbered 9 is followed by one without a number.
            if (lpt.number > 9) e.fail("more than 9 parallel ports");
            next = lpt.number + 1;
            if (e.has("base")) {
                // At most 0xFFFD, so that the three registers, base to base + 2, fit in 16 bits.
                lpt.base = static_cast<uint16_t>(e["base"].u32(0xFFFD));
            } else if (!(lpt.base = standard_lpt_base(lpt.number))) {
                e.fail("missing key 'base'");
            }
            if (lpt.base <= 0x40) e.named("base").fail("must be above 0x40");
            for (const LptConfig &other : w.lpt) {
                if (other.number == lpt.number) e.fail(fmt::format("LPT{} is already used", lpt.number));
                // Each port spans three registers, and two windows overlap when each starts before
                // the other ends. 0x378 and 0x37A overlap, since 0x37A < 0x37B and 0x378 < 0x37D,
                // while 0x378 and 0x37B do not.
                if (lpt.base < other.base + 3 && other.base < lpt.base + 3) {
                    e.named("base").fail(fmt::format("overlaps the registers of LPT{}", other.number));
                }
            }
            if (e.has("target")) {
                // Default target names follow the port number: 'lpt1' and so on.
                lpt.target = parse_optional_target(e["target"], fmt::format("lpt{}", lpt.number), names);
            }
            w.lpt.push_back(std::move(lpt));
        }
    }
    if (n.has("pci")) {
        Node list = n["pci"];
        list.expect_array();
        // At most six cards. Card targets default to 'pci1' onward, by position.
        if (list.value.size() > 6) list.fail("at most 6 cards");
        for (std::size_t i = 0; i < list.value.size(); ++i) {
            Node e = list[i];
            e.expect_object({"shift_polls", "faults", "target"});
            PciConfig card;
            if (e.has("shift_polls")) card.shift_polls = e["shift_polls"].u32(1000000);
            if (e.has("faults")) {
                Node f = e["faults"];
                f.expect_object({"stuck_busy"});
                if (f.has("stuck_busy")) card.faults.stuck_busy = f["stuck_busy"].boolean();
            }
            if (e.has("target")) {
                card.target = parse_optional_target(e["target"], fmt::format("pci{}", i + 1), names);
            }
            w.pci.push_back(std::move(card));
        }
    }
    if (n.has("usb_pods")) {
        Node list = n["usb_pods"];
        list.expect_array();
        // USB pods are parsed before programmers, so that the shared limit below can add the
        // programmers on USB to the pods already counted.
        if (list.value.size() > 19) list.fail("at most 19 USB devices");
        std::set<std::string> pod_names;
        for (std::size_t i = 0; i < list.value.size(); ++i) {
            UsbPodConfig pod = parse_usb_pod(list[i], i, names);
            if (!pod_names.insert(pod.name).second) list[i].named("name").fail(fmt::format("'{}' is already used", pod.name));
            w.usb_pods.push_back(std::move(pod));
        }
    }
    if (n.has("programmers")) {
        Node list = n["programmers"];
        w.programmers = parse_pod_list<ProgrammerConfig>(list, 19, "programmers", names, parse_programmer);
        const auto on_usb = std::count_if(w.programmers.begin(), w.programmers.end(), [](const ProgrammerConfig &p) { return p.usb; });
        // Each list passes its own limit of 19, yet together they may hold no more than 19 USB
        // devices. For example, 10 USB pods and 10 programmers with 'usb' true fail.
        if (w.usb_pods.size() + static_cast<std::size_t>(on_usb) > 19) list.fail("more than 19 USB devices with the USB pods");
    }
    if (n.has("ftdi_pods"))
        w.ftdi_pods = parse_pod_list<FtdiPodConfig>(n["ftdi_pods"], 32, "FTDI pods", names, parse_ftdi_pod);
    if (n.has("osbdm_pods"))
        w.osbdm_pods = parse_pod_list<OsbdmPodConfig>(n["osbdm_pods"], 32, "open-source pods", names, parse_osbdm_pod);
    return w;
}

// Writing: addresses in hexadecimal, sizes with K/M/G where they divide.
std::string hex32(uint64_t v) { return fmt::format("{:#x}", v); }
// Uses the largest unit that divides exactly: 0x300000 is '3M', 0x100400 is '1025K', and 1536
// stays '1536'. Each form reads back through parse_text as the same number.
std::string size_text(uint64_t v) {
    if (v >= (1ull << 30) && v % (1ull << 30) == 0) return fmt::format("{}G", v >> 30);
    if (v >= (1ull << 20) && v % (1ull << 20) == 0) return fmt::format("{}M", v >> 20);
    if (v >= (1ull << 10) && v % (1ull << 10) == 0) return fmt::format("{}K", v >> 10);
    return fmt::format("{}", v);
}
const char *region_type_text(RegionType t) {
    switch (t) {
    case RegionType::ram: return "ram";
    case RegionType::rom: return "rom";
    case RegionType::io: return "io";
    case RegionType::bus_error: return "bus_error";
    }
    // Reached only for values outside the enum.
    return "ram";
}
json range_json(const AddressRange &r) { return {{"base", hex32(r.base)}, {"size", size_text(r.size)}}; }

// Writes every field explicitly, profile values included, so reading the result back does not
// depend on the profile's defaults. Faults and the optional instruction rates appear only when
// set.
json target_json(const TargetConfig &t) {
    json j;
    j["name"] = t.name;
    j["profile"] = t.profile;
    j["hrl"] = t.hrl;
    j["core"] = t.core;
    j["chip_id"] = json::array();
    for (const ChipIdWord &w : t.chip_id) {
        j["chip_id"].push_back({{"address", hex32(w.address)}, {"value", fmt::format("{:#06x}", w.value)}});
    }
    if (t.mbar) {
        json m{{"size", size_text(t.mbar->size)}, {"id_offset", hex32(t.mbar->id_offset)}};
        // A missing id is written as null, which parse_mbar reads back as no id.
        m["id"] = t.mbar->id ? json(fmt::format("{:#010x}", *t.mbar->id)) : json(nullptr);
        j["mbar"] = m;
    } else {
        j["mbar"] = nullptr;
    }
    j["memory"] = json::array();
    for (const RegionConfig &r : t.memory) {
        json e{{"name", r.name}, {"type", region_type_text(r.type)}};
        e.update(range_json(r.range));
        j["memory"].push_back(e);
    }
    j["preload"] = json::array();
    for (const Preload &p : t.preload) {
        std::string hex;
        // Preload bytes are written as lower-case hex with no spaces, a form parse_hex reads.
        for (uint8_t b : p.bytes) hex += fmt::format("{:02x}", b);
        j["preload"].push_back({{"address", hex32(p.address)}, {"hex", hex}});
    }
    // Always written, so the start state read back is the one held here.
    j["state"] = t.state == StartState::halted ? "halted" : "running";
    if (t.instructions_per_access) j["instructions_per_access"] = *t.instructions_per_access;
    if (t.instructions_per_second) j["instructions_per_second"] = *t.instructions_per_second;
    const TargetFaults &f = t.faults;
    json faults = json::object();
    if (f.not_ready_frames) faults["not_ready_frames"] = f.not_ready_frames;
    auto ranges = [](const std::vector<AddressRange> &rs) {
        json a = json::array();
        for (const AddressRange &r : rs) a.push_back(range_json(r));
        return a;
    };
    if (!f.bus_error.empty()) faults["bus_error"] = ranges(f.bus_error);
    if (!f.hung.empty()) faults["hung"] = ranges(f.hung);
    if (!f.illegal_commands.empty()) {
        faults["illegal_commands"] = json::array();
        for (BdmCommand c : f.illegal_commands) faults["illegal_commands"].push_back(command_name(c));
    }
    if (f.drop_edge_after_frames) faults["drop_edge_after_frames"] = *f.drop_edge_after_frames;
    if (f.never_freezes) faults["never_freezes"] = true;
    if (f.no_hardware_breakpoints) faults["no_hardware_breakpoints"] = true;
    if (f.silent_when_halted) faults["silent_when_halted"] = true;
    if (!faults.empty()) j["faults"] = faults;
    if (t.flash) {
        const FlashConfig &fl = *t.flash;
        json flash{{"kind", fl.kind == FlashKind::cfm ? "cfm" : "cfi"}, {"part", fl.part}};
        // Only CFI flash has a base to write. cfm flash is located by its profile.
        if (fl.kind == FlashKind::cfi) flash["base"] = hex32(fl.base);
        flash["time_percent"] = fl.time_percent;
        if (fl.reject_after) flash["reject_after"] = *fl.reject_after;
        if (!fl.protected_sectors.empty()) flash["protected_sectors"] = fl.protected_sectors;
        j["flash"] = flash;
    } else {
        j["flash"] = nullptr;
    }
    return j;
}

}  // namespace

// The reverse lookup in command_names. A command not in the table gives '?'.
std::string_view command_name(BdmCommand command) {
    for (const auto &[c, text] : command_names) {
        if (c == command) return text;
    }
    return "?";
}

WorldConfig parse_world_config(std::string_view text) {
    json root;
    // Follows the parser so that an error the parser raises can name its key.
    ParsePath where;
    try {
        // The callback returns true for every event, so every value is kept in root.
        root = json::parse(text.begin(), text.end(), [&](int depth, json::parse_event_t event, json &parsed) {
            return where.on_event(depth, event, parsed);
        });
    } catch (const json::parse_error &e) {
        // Syntax errors keep the parser's own position text instead of a key path.
        fail_config(fmt::format("sim config: not valid JSON: {}", e.what()));
    } catch (const json::exception &e) {  // a value the parser cannot hold, such as 1e400
        std::string what = e.what();
        // Drops the bracketed prefix, up to and including the first '] '. A message without one is
        // kept whole.
        what.erase(0, what.find("] ") == std::string::npos ? 0 : what.find("] ") + 2);
        fail_config(fmt::format("sim config: {}: {}", where.text(), what));
    }
    try {
        // Any json::exception raised while reading, such as at() on a missing key, becomes a
        // ConfigError, so callers catch only that one type.
        return parse_root(root);
    } catch (const json::exception &e) {  // a value of an unexpected kind the checks missed
        fail_config(fmt::format("sim config: {}", e.what()));
    }
}

WorldConfig load_world_config_file(const std::string &path) {
    // Binary mode passes the bytes to the parser unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_config(fmt::format("sim config: cannot read '{}'", path));
    std::ostringstream text;
    text << in.rdbuf();
    // bad() after the copy catches a read failing part-way. A file that opens but is empty gives
    // an empty text, which the parser reports as invalid JSON.
    if (in.bad()) fail_config(fmt::format("sim config: cannot read '{}'", path));
    return parse_world_config(text.str());
}

// Builds the description from the keys the parsers read. Addresses and sizes are hexadecimal or
// K/M/G texts, and each empty target slot is null. With ordered_json, keys keep the order in which
// they are set.
std::string world_config_json(const WorldConfig &config) {
    json j;
    j["instructions_per_access"] = config.instructions_per_access;
    j["instructions_per_second"] = config.instructions_per_second;
    j["lpt"] = json::array();
    for (const LptConfig &l : config.lpt) {
        json e{{"number", l.number}, {"base", hex32(l.base)}};
        e["target"] = l.target ? target_json(*l.target) : json(nullptr);
        j["lpt"].push_back(e);
    }
    j["pci"] = json::array();
    for (const PciConfig &c : config.pci) {
        json e{{"shift_polls", c.shift_polls}};
        if (c.faults.stuck_busy) e["faults"] = {{"stuck_busy", true}};
        e["target"] = c.target ? target_json(*c.target) : json(nullptr);
        j["pci"].push_back(e);
    }
    j["usb_pods"] = json::array();
    for (const UsbPodConfig &p : config.usb_pods) {
        // product_id and release are written as four hex digits, such as '0x1234', which number()
        // reads back.
        json e{{"name", p.name}, {"serial", p.serial}, {"identity", p.identity},
               {"product_id", fmt::format("{:#06x}", p.product_id)}, {"release", fmt::format("{:#06x}", p.release)},
               {"version", p.version_major * 100 + p.version_minor}, {"latency_us", p.latency_us}};
        const UsbFaults &f = p.faults;
        json faults = json::object();
        if (f.detach_after_transfers) faults["detach_after_transfers"] = *f.detach_after_transfers;
        // Written only when it differs from the UsbFaults default.
        if (f.reattach_ms != UsbFaults{}.reattach_ms) faults["reattach_ms"] = f.reattach_ms;
        if (f.timeout_reads) faults["timeout_reads"] = f.timeout_reads;
        if (f.short_reads) faults["short_reads"] = f.short_reads;
        if (f.ack) faults["ack"] = *f.ack;
        if (f.missing_acks) faults["missing_acks"] = f.missing_acks;
        if (f.unknown_tags) faults["unknown_tags"] = f.unknown_tags;
        if (f.silent) faults["silent"] = true;
        if (!faults.empty()) e["faults"] = faults;
        e["bootloader"] = p.boot == PodBoot::classic ? "classic" : "universal";
        if (json update = update_faults_json(p.update_faults); !update.empty()) e["update_faults"] = update;
        e["target"] = p.target ? target_json(*p.target) : json(nullptr);
        j["usb_pods"].push_back(e);
    }
    j["programmers"] = json::array();
    for (const ProgrammerConfig &p : config.programmers) {
        json e{{"name", p.name}, {"serial", p.serial}, {"model", p.model},
               {"version", p.version_major * 100 + p.version_minor}, {"architecture", p.architecture},
               {"fpga", p.fpga_version},
               {"fpga_pending", p.fpga_pending}, {"usb", p.usb},
               {"ethernet_latency_us", p.ethernet_latency_us}, {"baud", p.baud}};
        const ProgrammerFaults &f = p.faults;
        json faults = json::object();
        // Counts with 0 as none share one loop. power_off_ms has a non-zero default and is
        // compared against that default instead.
        for (const auto &[key, value] : {std::pair{"drop_datagrams", f.drop_datagrams}, {"drop_acks", f.drop_acks},
                                         {"drop_replies", f.drop_replies}, {"duplicate_replies", f.duplicate_replies},
                                         {"foreign_replies", f.foreign_replies}, {"stale_replies", f.stale_replies},
                                         {"slow_ms", f.slow_ms}, {"line_errors", f.line_errors},
                                         {"verify_mismatches", f.verify_mismatches}, {"erase_failures", f.erase_failures},
                                         {"power_loss_after_writes", f.power_loss_after_writes}})
            if (value) faults[key] = value;
        if (f.power_off_ms != ProgrammerFaults{}.power_off_ms) faults["power_off_ms"] = f.power_off_ms;
        if (f.held_by_other) faults["held_by_other"] = true;
        if (f.silent) faults["silent"] = true;
        if (f.gone_after_reset) faults["gone_after_reset"] = true;
        if (!faults.empty()) e["faults"] = faults;
        e["target"] = p.target ? target_json(*p.target) : json(nullptr);
        j["programmers"].push_back(e);
    }
    j["ftdi_pods"] = json::array();
    for (const FtdiPodConfig &p : config.ftdi_pods) {
        json e{{"name", p.name}, {"serial", p.serial}, {"description", p.description},
               {"version", p.version_major * 100 + p.version_minor}, {"latency_us", p.latency_us}};
        if (json faults = pod_link_faults_json(p.faults); !faults.empty()) e["faults"] = faults;
        e["bootloader"] = p.boot == PodBoot::classic ? "classic" : "universal";
        if (json update = update_faults_json(p.update_faults); !update.empty()) e["update_faults"] = update;
        e["target"] = p.target ? target_json(*p.target) : json(nullptr);
        j["ftdi_pods"].push_back(e);
    }
    j["osbdm_pods"] = json::array();
    for (const OsbdmPodConfig &p : config.osbdm_pods) {
        // The version bytes are joined as parse_osbdm_pod split them: 255 and 99 give 25599.
        json e{{"name", p.name}, {"bootloader", p.bootloader}, {"version", p.version[2] * 100 + p.version[5]},
               {"target_type", p.version[3]}, {"firmware_type", p.version[4]}, {"latency_us", p.latency_us},
               {"block_chunk", p.block_chunk}};
        if (json faults = pod_link_faults_json(p.faults); !faults.empty()) e["faults"] = faults;
        if (json update = update_faults_json(p.update_faults); !update.empty()) e["update_faults"] = update;
        e["target"] = p.target ? target_json(*p.target) : json(nullptr);
        j["osbdm_pods"].push_back(e);
    }
    // Indented by two spaces per level.
    return j.dump(2);
}

// The built-in text, returned as it is, without parsing.
std::string_view default_world_json() { return default_json; }

}  // namespace cfbdm::sim

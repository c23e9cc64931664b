/*
 * Turns what the user types into numbers the tool passes on. parse_number reads decimal, or
 * hexadecimal after "0x", "0X" or "$", and refuses anything above `max`. register_number first
 * looks the name up, case-insensitively, in a fixed table, then tries D0-D7 and A0-A7, then the
 * "cr:" and "dm:" forms, which read their index with parse_number. Control and debug-module
 * registers are told apart from the others by a high bit added to their index. Every refusal is
 * thrown as UsageError quoting what was typed.
 */
#include "numbers.h"

#include "target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace cfbdm::cli {
namespace {

// High bits marking a register number as a control register or a debug-module register; the bare
// debug_register value is also CSR, so "dm:0" and "CSR" give the same number.
constexpr uint32_t control_register = 0x10000000;
constexpr uint32_t debug_register = 0x20000000;

// Each char goes through unsigned char so that bytes above 0x7F reach toupper as valid
// non-negative values.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

uint32_t parse_number(const std::string &text, const char *what, uint64_t max) {
    std::string_view digits = text;
    int base = 10;
    // "$1F" becomes base 16 with digits "1F", giving 31; a text with no prefix stays decimal, so
    // "010" is 10.
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) {
        digits.remove_prefix(2);
        base = 16;
    } else if (digits.rfind('$', 0) == 0) {
        digits.remove_prefix(1);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // This refuses an empty text or a bare "0x", trailing characters ("12g"), a sign, and values
    // too big for 64 bits (from_chars reports out of range).
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw UsageError(fmt::format("{} '{}' is not a number", what, text));
    // With the default max of 0xFFFFFFFF, the cast below never drops bits.
    if (value > max) throw UsageError(fmt::format("{} '{}' is too large (at most 0x{:X})", what, text, max));
    return static_cast<uint32_t>(value);
}

uint32_t register_number(const std::string &name) {
    const auto n = upper(name);
    static const std::map<std::string, uint32_t> named = {
        {"PC", 16},  {"SR", 19},  {"VBR", 99}, {"SP", 15}, {"CSR", debug_register},
        {"MBAR", control_register + 0x0C0F}, {"RAMBAR", control_register + 0x0C05},
        {"CACR", control_register + 0x0002}, {"ACR0", control_register + 0x0004},
        {"ACR1", control_register + 0x0005}, {"ACR2", control_register + 0x0006},
        {"ACR3", control_register + 0x0007},
        // The debug module's breakpoint and trigger registers.
        {"BAAR", debug_register + 0x05}, {"AATR", debug_register + 0x06}, {"TDR", debug_register + 0x07},
        {"PBR", debug_register + 0x08}, {"PBR0", debug_register + 0x08}, {"PBMR", debug_register + 0x09},
        {"ABHR", debug_register + 0x0C}, {"ABLR", debug_register + 0x0D}, {"DBR", debug_register + 0x0E},
        {"DBMR", debug_register + 0x0F}, {"PBR1", debug_register + 0x18}, {"PBR2", debug_register + 0x1A},
        {"PBR3", debug_register + 0x1B},
    };
    // The table is searched first, so "SP" gives 15, the same number that "A7" gets from the rule
    // below.
    if (auto it = named.find(n); it != named.end()) return it->second;
    // D registers are 0-7 and A registers 8-15, so "d3" gives 3 and "A2" gives 10.
    if (n.size() == 2 && (n[0] == 'D' || n[0] == 'A') && n[1] >= '0' && n[1] <= '7')
        return static_cast<uint32_t>((n[0] == 'A' ? 8 : 0) + (n[1] - '0'));
    // The index is read from the user's original text, after a prefix matched in any case.
    // "cr:0x0C05" gives 0x10000C05, the same as RAMBAR. The limit keeps the sum below the
    // debug_register bit.
    if (n.rfind("CR:", 0) == 0) return control_register + parse_number(name.substr(3), "control register", 0x0FFFFFFF);
    if (n.rfind("DM:", 0) == 0) return debug_register + parse_number(name.substr(3), "debug-module register", 0xFF);
    throw UsageError(fmt::format("unknown register '{}' (D0-D7, A0-A7, PC, SR, VBR, MBAR, RAMBAR, "
                               "CACR, ACR0-3, cr:N; CSR, TDR, PBR, PBR1-3, PBMR, ABLR, ABHR, AATR, "
                               "DBR, DBMR, dm:N)", name));
}

}  // namespace cfbdm::cli

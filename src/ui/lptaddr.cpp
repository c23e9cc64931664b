/*
 * Builds and drives the parallel-port address dialog. make_port_address_dialog lays out five
 * slots, and port_address_show rebuilds the catalogue and sets each slot from what it reports. The
 * select and type handlers keep each slot's radio pair and four-digit field consistent, and
 * port_address_ok writes the chosen addresses to the user store and rebuilds the catalogue again.
 * show_port_address_dialog runs these in that order around a modal view and stores nothing unless
 * the view returns mr_ok.
 */
#include "ui/lptaddr.h"

#include "core/guard.h"
#include "core/text.h"
#include "ports/catalogue.h"
#include "ports/user_store.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace cfbdm::ui {
namespace {

// Shown in Memo1 below the slots.
constexpr const char *memo_text =
    "The parallel port should be set to SPP, Normal, Compatible, Standard, Output-Only or "
    "Uni-Directional mode in the computer's setup. On Windows XP, the printer port's \"Enable Legacy "
    "Plug and Play\" setting is needed. Extension cables should be IEEE 1284 compliant. The "
    "addresses given here are stored in the registry and shared with the maker's other applications.";

// Called before the dialog reads the catalogue and again after OK has written addresses, so both
// readings come from a freshly built catalogue.
void rebuild_catalogue() {
    catalogue::invalidate();
    catalogue::build();
}

// Accepts 1 to 8 hexadecimal digits after trimming; empty, longer or non-hex text gives nullopt.
// Example: "3bc" gives 3*256 + 11*16 + 12 = 956.
std::optional<int32_t> hex_value(const std::string &text) {
    const std::string t = trimmed(text);
    if (t.empty() || t.size() > 8) return std::nullopt;
    int32_t value = 0;
    for (char c : t) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return value;
}

}  // namespace

PortAddressDialog make_port_address_dialog() {
    PortAddressDialog d;
    for (int n = 1; n <= 5; ++n) {
        auto &s = d.slots[static_cast<std::size_t>(n - 1)];
        s.box.caption = fmt::format("LPT{0} (Parallel Port {0})", n);
        s.box.visible = n <= 3;  // the rows of LPT4 and LPT5 exist but are not shown
        s.disabled.caption = "Disabled";
        s.usehexaddress.caption = "Use Hex Address :";
    }
    d.Memo1.caption = memo_text;
    return d;
}

std::string address_field_text(const std::string &typed) {
    std::string digits;
    for (char c : typed)
        if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() < 4)
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Non-hex characters are dropped and digits past the fourth are ignored. Example: "3b-c9f"
    // keeps 3, B, C and 9 and gives "3BC9"; "a" gives "AXXX". A field still holding an X fails
    // hex_value, so OK stores nothing for that slot.
    return digits + std::string(4 - digits.size(), 'X');
}

void port_address_show(PortAddressDialog &d) {
    rebuild_catalogue();
    for (uint16_t n = 1; n <= 5; ++n) {
        auto &s = d.slots[n - 1u];
        // The catalogue's presence value is taken as the port address, zero meaning none; only its
        // low 16 bits are shown.
        const auto address = static_cast<uint32_t>(catalogue::entry(n).presence);
        const std::string hex = fmt::format("{:04X}", address & 0xFFFF);
        s.address.text = hex;
        s.disabled.enabled = s.usehexaddress.enabled = s.address.enabled = true;
        // Three cases: an address the user gave (Use Hex selected and editable), one the firmware
        // table lists (Use Hex selected but every control locked), or none (Disabled selected).
        if (address != 0 && catalogue::lpt_user_specified(n)) {
            port_address_select(d, n - 1, true);
            s.detect.caption = fmt::format("LPT{} not listed in BIOS. Currently specified at {}.", n, hex);
        } else if (address != 0) {
            port_address_select(d, n - 1, true);
            s.detect.caption = fmt::format("LPT{} Detected via BIOS at Hex Address {}.", n, hex);
            // This comes after port_address_select, which would otherwise leave the address field
            // enabled.
            s.disabled.enabled = s.usehexaddress.enabled = s.address.enabled = false;
        } else {
            s.detect.caption = fmt::format("LPT{} not listed in BIOS.", n);
            port_address_select(d, n - 1, false);
        }
    }
}

void port_address_select(PortAddressDialog &d, int slot, bool use_hex) {
    // Slot is 0-based and out-of-range slots are ignored; the address field is editable only while
    // Use Hex is checked.
    if (slot < 0 || slot >= static_cast<int>(d.slots.size())) return;
    auto &s = d.slots[static_cast<std::size_t>(slot)];
    s.usehexaddress.checked = use_hex;
    s.disabled.checked = !use_hex;
    s.address.enabled = use_hex;
}

void port_address_type(PortAddressDialog &d, int slot, const std::string &typed) {
    if (slot < 0 || slot >= static_cast<int>(d.slots.size())) return;
    d.slots[static_cast<std::size_t>(slot)].address.text = address_field_text(typed);
}

void port_address_ok(PortAddressDialog &d) {
    detail::guarded([&] {
        for (uint16_t n = 1; n <= 5; ++n) {
            const auto &s = d.slots[n - 1u];
            // Use Hex stores the parsed address, and detected slots are included because
            // port_address_show checked them; Disabled stores 0; a slot with neither checked keeps
            // what the store held.
            if (s.usehexaddress.checked) {
                if (auto value = hex_value(s.address.text)) user_store::write_lpt_address(n, *value);
            } else if (s.disabled.checked) {
                user_store::write_lpt_address(n, 0);
            }
        }
        rebuild_catalogue();
    });
}

bool show_port_address_dialog() {
    DialogView *view = dialog_view();
    if (!view) return false;
    PortAddressDialog d = make_port_address_dialog();
    port_address_show(d);
    // Any result other than mr_ok leaves the stored addresses untouched.
    if (view->show_port_address_dialog(d) != mr_ok) return false;
    port_address_ok(d);
    return true;
}

}  // namespace cfbdm::ui

/*
 * Handles the network address dialog: it checks dotted IPv4 text, adds addresses to or removes
 * them from the user store, and stores the network card address that discovery binds to. Each
 * store access runs inside detail::guarded, and after every change the list is refilled from the
 * store, so the list shows what the store holds. Rejected text is reported through the dialog
 * view, or not at all when no view is installed.
 */
#include "ui/addethernetip.h"

#include "core/guard.h"
#include "core/text.h"
#include "ports/user_store.h"
#include "programmer/discovery.h"

#include <cctype>
#include <vector>

namespace cfbdm::ui {
namespace {

constexpr const char *explanation_text =
    "Programmers and trace pods on the local network are found by a broadcast. A device that the "
    "broadcast cannot reach (on another subnet, or behind a router) can be given by its IP address "
    "here; the addresses are stored in the registry and listed with the devices found.";

// The non-empty runs between dots.
std::vector<std::string> parts_of(const std::string &text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text + ".") {
        if (c != '.') {
            part.push_back(c);
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    return parts;
}

bool all_digits(const std::string &s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // Empty text does not count as all digits.
    return !s.empty();
}

// Parts longer than any byte's decimal text count as too big.
long part_value(const std::string &s) { return s.size() > 4 ? 1000 : std::stol(s); }

void invalid(const std::string &text) {
    if (DialogView *view = dialog_view()) view->message_box("Invalid IP Address " + trimmed(text));
}

void fill_list(NetworkAddressDialog &d) {
    d.remove_list.rows.clear();
    const int32_t count = user_store::count_network_addresses();
    // The store is read from index 1 up to its count; the first row is selected, or none (-1) when
    // the list is empty.
    for (int32_t n = 1; n <= count; ++n) d.remove_list.rows.push_back(user_store::read_network_address(n));
    d.remove_list.selected = d.remove_list.rows.empty() ? -1 : 0;
}

}  // namespace

bool valid_network_address(const std::string &text) {
    // Text is trimmed before splitting; because of part_value's length cap, "0255" passes as 255
    // while "00255" counts as 1000 and is rejected.
    const auto parts = parts_of(trimmed(text));
    if (parts.size() != 4) return false;
    for (const auto &p : parts)
        if (!all_digits(p) || part_value(p) > 255) return false;
    return true;
}

NetworkAddressDialog make_network_address_dialog() {
    NetworkAddressDialog d;
    d.explanation.caption = explanation_text;
    return d;
}

void network_address_show(NetworkAddressDialog &d) {
    // The fields are cleared outside the guarded block, so a store failure leaves them empty.
    d.add_field.text.clear();
    d.card_field.text.clear();
    detail::guarded([&] {
        fill_list(d);
        d.card_field.text = user_store::read_network_card_address();
    });
}

void network_address_add(NetworkAddressDialog &d) {
    if (!valid_network_address(d.add_field.text)) return invalid(d.add_field.text);
    detail::guarded([&] {
        user_store::add_network_address(trimmed(d.add_field.text));
        fill_list(d);
    });
}

void network_address_remove(NetworkAddressDialog &d) {
    // The stored entry is checked again: a wrong part count shows the message, a part out of range
    // returns silently, and removal uses the untrimmed stored text.
    const int row = d.remove_list.selected;
    if (row < 0 || row >= static_cast<int>(d.remove_list.rows.size())) return;
    const std::string entry = d.remove_list.rows[static_cast<std::size_t>(row)];
    const auto parts = parts_of(trimmed(entry));
    if (parts.size() != 4) return invalid(entry);
    for (const auto &p : parts)
        if (!all_digits(p) || part_value(p) >= 256) return;
    detail::guarded([&] {
        user_store::remove_network_address(entry);
        fill_list(d);
    });
}

void network_address_set_card(NetworkAddressDialog &d) {
    const std::string card = trimmed(d.card_field.text);
    // The message quotes the untrimmed field, while the trimmed text is what gets stored.
    if (!card.empty() && !valid_network_address(card)) return invalid(d.card_field.text);
    // Kept for the user and used at once; an empty field means all local addresses.
    detail::guarded([&] {
        user_store::write_network_card_address(card);
        programmer::discovery::choose_network_card(card);
    });
}

void show_network_address_dialog() {
    DialogView *view = dialog_view();
    if (!view) return;
    NetworkAddressDialog d = make_network_address_dialog();
    network_address_show(d);
    view->show_network_address_dialog(d);
}

}  // namespace cfbdm::ui

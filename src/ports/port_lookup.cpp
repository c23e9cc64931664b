/*
 * Finds a catalogue port from a name read back from settings, and picks the name to store for a
 * port. A lookup builds the catalogue, trims and upper-cases the wanted name, and narrows the
 * search to the interface class of a hint port. It may first register a dotted IPv4 address as the
 * user's network address, so that name_ports() gives that address a port to match.
 */
#include "ports/port_lookup.h"

#include "core/text.h"
#include "ports/catalogue.h"

#include <algorithm>
#include <cctype>

namespace cfbdm::catalogue {
namespace {

std::string normalised(const std::string &s) {
    std::string out = trimmed(s);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// With any set there is no class restriction; the default-constructed hint is what hint_of returns
// for ports outside every range.
struct ClassHint {
    bool any = true;
    uint8_t transport_kind = 0;
    uint8_t programmer_family = 0;
};

// Ports 0, 6-10, 20, 40, 60, 100, 120, 160, 180 and any port above 189 fall in no range and give
// an unrestricted hint.
ClassHint hint_of(int32_t port) {
    if ((port >= 1 && port <= 5) || (port >= 11 && port <= 19)) return {false, 0, 0};
    if (port >= 21 && port <= 39) return {false, 1, 0};
    if ((port >= 41 && port <= 59) || (port >= 61 && port <= 99) || (port >= 101 && port <= 119))
        return {false, 2, 0};
    if ((port >= 121 && port <= 159) || (port >= 161 && port <= 179)) return {false, 2, 1};
    if (port >= 181 && port <= 189) return {false, 2, 2};
    return {};
}

bool in_class(const Entry &e, const ClassHint &h) {
    if (e.transport_kind != h.transport_kind) return false;
    // Within transport kind 2 the family must match too; for other transports the family is
    // ignored.
    return h.transport_kind != 2 || e.programmer_family == h.programmer_family;
}

}  // namespace

bool is_dotted_address(const std::string &text) {
    int fields = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = std::min(text.find('.', at), text.size());
        const std::string field = text.substr(at, dot - at);
        if (field.empty() || field.size() > 3 ||
            !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }) || std::stoi(field) > 255)
            return false;
        ++fields;
        if (dot == text.size()) return fields == 4;
        at = dot + 1;
    }
}

std::optional<uint16_t> find_port_by_name(const std::string &name, int32_t hint_port, bool add_if_address) {
    build();
    const std::string wanted = normalised(name);
    if (wanted.empty()) return std::nullopt;
    const ClassHint hint = hint_of(hint_port);
    // Only hints in ports 41-179 (families 0 and 1) allow the address to be added. name_ports()
    // must run afterwards so the new entry has names for the scan below.
    if (add_if_address && !hint.any && hint.transport_kind == 2 && hint.programmer_family <= 1 && is_dotted_address(wanted)) {
        add_user_network_address(wanted);
        name_ports();
    }
    // Each port is tested against all its names before the next port, so a lower port matching by
    // alternate name wins over a higher port matching by identity name.
    for (uint16_t port = 1; port <= last_port; ++port) {
        const Entry &e = entry(port);
        if (e.presence == 0) continue;
        const bool matches_class = hint.any || in_class(e, hint);
        // Positional names count only when the hint gives a class, while matches_class also
        // accepts every port under an unrestricted hint.
        const bool class_ok = !hint.any && in_class(e, hint);
        auto same = [&](const std::string &n) { return !n.empty() && normalised(n) == wanted; };
        if (matches_class && same(e.identity_name)) return port;
        if (class_ok && same(e.positional_name)) return port;
        if (matches_class && same(e.alternate_name)) return port;
    }
    return std::nullopt;
}

std::string name_for_saving(int32_t port) {
    if (port < 1 || port > last_port) return {};
    const Entry &e = entry(static_cast<uint16_t>(port));
    if (e.presence == 0) return {};
    for (const std::string *n : {&e.identity_name, &e.alternate_name, &e.positional_name}) {
        std::string t = trimmed(*n);
        // A name equal to "User Specified" is passed over for the next one. The result is trimmed
        // but not upper-cased.
        if (!t.empty() && t != "User Specified") return t;
    }
    return {};
}

}  // namespace cfbdm::catalogue

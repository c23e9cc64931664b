#include "ports/catalogue.h"

#include "frame/library_state.h"
#include "frame/trace.h"
#include "parallel/port_driver.h"
#include "ports/port_open.h"
#include "ports/user_store.h"

#include <fmt/format.h>

namespace cfbdm::catalogue {
namespace {

constexpr uint16_t lpt_slots = 5;      // LPT1-LPT5 are counted and may be given by the user
constexpr uint16_t bios_lpt_slots = 3;  // the firmware table knows LPT1-LPT3
constexpr uint16_t pci_cards = 6;       // cards 1-6 are probed
constexpr std::size_t max_name = 50;

struct Catalogue {
    bool built = false;
    bool serial_counted = false;
    std::array<Entry, last_port + 1> entries{};
    std::array<int32_t, kind_opensda_usb + 1> counts{};
    std::array<bool, lpt_slots + 1> lpt_user_specified{};
    std::array<std::array<uint32_t, 4>, pci_cards + 1> pci_regions{};
};

Catalogue cat;

struct KindRange {
    uint32_t kind;
    uint16_t base;
    uint16_t last;
};
constexpr std::array<KindRange, 9> kinds = {{
    {kind_parallel, 0, 9},
    {kind_pci_card, 10, 19},
    {kind_usb_pod, 20, 39},
    {kind_serial, 40, 59},
    {kind_programmer_usb, 100, 119},
    {kind_programmer_ethernet, 60, 99},
    {kind_trace_pod_usb, 160, 179},
    {kind_trace_pod_ethernet, 120, 159},
    {kind_opensda_usb, 180, 189},
}};

// The kind of a port number and its 1-based index within the kind.
std::optional<std::pair<KindRange, uint16_t>> kind_of_port(uint16_t port) {
    for (const auto &k : kinds)
        if (port > k.base && port <= k.last) return std::pair{k, static_cast<uint16_t>(port - k.base)};
    return std::nullopt;
}

std::string cut(std::string name) {
    if (name.size() > max_name) name.resize(max_name);
    return name;
}

void clear_for_build() {
    for (auto &e : cat.entries) e = Entry{};
    cat.lpt_user_specified = {};
    for (auto &regions : cat.pci_regions) regions = {};
    for (auto kind : {kind_parallel, kind_pci_card, kind_usb_pod, kind_programmer_usb,
                      kind_trace_pod_usb, kind_opensda_usb})
        cat.counts[kind] = 0;
}

// LPT1-LPT3 from the firmware table; where it knows none, the parallel ports the system lists.
void find_parallel_ports() {
    if (port_driver::open_instance(1) == PORTDRV_OK) {
        port_driver::control_request();
        std::array<uint16_t, 3> table{};
        if (port_driver::bios_lpt_table(table) == PORTDRV_OK)
            for (uint16_t slot = 1; slot <= bios_lpt_slots; ++slot)
                cat.entries[slot].presence = table[slot - 1];
    }
    if (cat.entries[1].presence || cat.entries[2].presence || cat.entries[3].presence) return;
    std::array<uint16_t, 9> bases{};
    const int32_t found = port_driver::list_parallel_ports(bases.data(), static_cast<int32_t>(bases.size()));
    for (int32_t n = found; n >= 1; --n) cat.entries[n].presence = bases[n - 1];
}

void add_user_parallel_ports() {
    for (uint16_t slot = 1; slot <= lpt_slots; ++slot) {
        if (cat.entries[slot].presence != 0) continue;
        cat.entries[slot].presence = user_store::read_lpt_address(slot);
        cat.lpt_user_specified[slot] = true;
    }
}

void find_pci_cards() {
    for (uint16_t card = 1; card <= pci_cards; ++card) {
        if (port_driver::open_instance(card) != PORTDRV_OK) continue;
        port_driver::map_card_regions(cat.pci_regions[card]);
        cat.entries[10 + card].presence = 256;
        ++cat.counts[kind_pci_card];
    }
}

void name_ports() {
    for (uint16_t port = 1; port <= last_port; ++port) {
        auto &e = cat.entries[port];
        e.identity_name.clear();
        e.alternate_name.clear();
        e.positional_name.clear();
        if (e.presence == 0) continue;
        auto kind = kind_of_port(port);
        if (!kind) continue;
        const auto n = kind->second;
        switch (kind->first.kind) {
        case kind_parallel:
            e.identity_name = std::to_string(n);
            e.alternate_name = "LPT" + std::to_string(n);
            e.transport_kind = 0;
            break;
        case kind_pci_card:
            e.identity_name = "PCI" + std::to_string(n);
            e.transport_kind = 0;
            break;
        default:
            // The other kinds are named by their transports as those join the catalogue.
            break;
        }
        e.identity_name = cut(e.identity_name);
        e.alternate_name = cut(e.alternate_name);
        e.positional_name = cut(e.positional_name);
    }
}

}  // namespace

std::optional<uint16_t> kind_base(uint32_t kind) {
    for (const auto &k : kinds)
        if (k.kind == kind) return k.base;
    return std::nullopt;
}

void build() {
    if (cat.built) return;
    close_port_internal();
    cat.built = true;
    clear_for_build();
    // A 64-bit Linux process has direct access to its ports; no WOW64 case exists here.
    find_parallel_ports();
    add_user_parallel_ports();
    find_pci_cards();
    for (uint16_t slot = 1; slot <= lpt_slots; ++slot)
        if (cat.entries[slot].presence != 0) ++cat.counts[kind_parallel];
    name_ports();
}

void invalidate() {
    cat.built = false;
    cat.serial_counted = false;
}

bool is_built() { return cat.built; }

void ensure_serial_ports_counted() {
    if (cat.serial_counted) return;
    cat.serial_counted = true;
    // Serial ports are counted once the serial link joins the catalogue.
}

int32_t count(uint32_t kind) { return kind < cat.counts.size() ? cat.counts[kind] : 0; }

const Entry &entry(uint16_t port) { return cat.entries.at(port <= last_port ? port : 0); }

bool lpt_user_specified(uint16_t slot) {
    return slot < cat.lpt_user_specified.size() && cat.lpt_user_specified[slot];
}

const std::array<uint32_t, 4> &pci_card_regions(uint16_t card) {
    return cat.pci_regions.at(card <= pci_cards ? card : 0);
}

std::string long_descriptor(uint16_t port, int32_t v) {
    auto kind = kind_of_port(port);
    if (!kind) return fmt::format("Port{} is Invalid.", port);
    const auto n = kind->second;
    switch (kind->first.kind) {
    case kind_parallel:
        if (v == 0) return fmt::format("LPT{0} : Parallel Port {0} (Not Detected)", n);
        return fmt::format("LPT{0} : Parallel Port {0} (Address {1})", n,
                           hex4(static_cast<uint32_t>(cat.entries[port].presence)));
    case kind_pci_card:
        if (v == 0) return fmt::format("PCI{0} : BDM Brevon Card {0} (Not Detected)", n);
        return fmt::format("PCI{0} : BDM Brevon Card {0} (Address {1})", n, hex8(static_cast<uint32_t>(v)));
    case kind_usb_pod:
    case kind_programmer_usb:
    case kind_trace_pod_usb:
    case kind_opensda_usb:
        return fmt::format("USB{} : Not Detected.", n);
    case kind_serial:
        if (v == 0) return fmt::format("COM{0} : Serial Port {0} (Not Detected)", n);
        return fmt::format("COM{0} : Serial Port {0}", n);
    case kind_programmer_ethernet:
    case kind_trace_pod_ethernet:
        return "Ethernet Device : Not Detected.";
    default:
        return {};
    }
}

std::string short_descriptor(uint16_t port, int32_t v) {
    auto kind = kind_of_port(port);
    if (!kind || v == 0) return {};
    switch (kind->first.kind) {
    case kind_parallel: return fmt::format("{}", hex4(static_cast<uint32_t>(cat.entries[port].presence)));
    case kind_pci_card: return fmt::format("{}", hex8(static_cast<uint32_t>(v)));
    case kind_serial: return fmt::format("COM{}", kind->second);
    default: return {};
    }
}

}  // namespace cfbdm::catalogue

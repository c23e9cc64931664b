/*
 * Builds and serves the table of ports 1 to last_port: what is present on each port, its names,
 * and the texts that describe it. Port numbers are split into ranges by kind, and kind_of_port
 * maps a number to its kind and its 1-based index within that kind. build fills presence from
 * parallel ports, PCI cards, the serial slots, USB devices and network devices, then
 * name_all_ports derives the names. All of this lives in one Catalogue. The built flag makes build
 * run once until invalidate, and serial ports are counted apart, on first demand, by
 * ensure_serial_ports_counted.
 */
#include "ports/catalogue.h"

#include "core/library_state.h"
#include "core/settings.h"
#include "core/trace.h"
#include "ftdi/ftdi245.h"
#include "osbdm/osbdm_header.h"
#include "parallel/port_driver.h"
#include "ports/port_open.h"
#include "ports/user_store.h"
#include "programmer/discovery.h"
#include "programmer/serialcm.h"
#include "usb/wdusb_main.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace cfbdm::catalogue {
namespace {

constexpr uint16_t lpt_slots = 5;      // LPT1-LPT5 are counted and may be given by the user
constexpr uint16_t bios_lpt_slots = 3;  // the firmware table knows LPT1-LPT3
constexpr uint16_t pci_cards = 6;       // cards 1-6 are probed
// Each name is cut to this many characters by cut.
constexpr std::size_t max_name = 50;
// Ports 61-99 and 121-159 give each network list exactly this many ports.
constexpr std::size_t max_network_entries = 39;
// COM1 to COM29 are probed, stopping at the first absent one.
constexpr int serial_probe_limit = 29;

struct UsbPod {
    // Which list the pod came from (0 FTDI, 1 the kit, 2 the open-source pods) and its 1-based
    // index in that list.
    UsbPodSource source;
    usb::ListedDevice device;
    std::string display;  // the text the port's descriptor shows
};

struct Catalogue {
    bool built = false;
    bool serial_counted = false;
    // Indexed by port number; entry 0 is never filled and is what entry() returns for an
    // out-of-range port.
    std::array<Entry, last_port + 1> entries{};
    std::array<int32_t, kind_opensda_usb + 1> counts{};
    std::array<bool, lpt_slots + 1> lpt_user_specified{};
    // Indexed by card 1-6; row 0 stays zero and is returned for an out-of-range card.
    std::array<std::array<uint32_t, 4>, pci_cards + 1> pci_regions{};
    std::vector<NetworkEntry> programmer_list, trace_pod_list;  // ports 61-99 and 121-159
    std::vector<UsbPod> usb_pods;  // the USB pod ports in order: FTDI, USB kit, open-source pods
};

// Never destroyed: the settings saved at unload name the open port from it, and other statics
// may be gone by then.
Catalogue *const catalogue_storage = new Catalogue;
Catalogue &cat = *catalogue_storage;

// A kind owns ports base + 1 to last; base itself belongs to no kind.
struct KindRange {
    uint32_t kind;
    uint16_t base;
    uint16_t last;
};
// The ranges do not overlap, so the order only matters for kind_base. Ports 10, 20, 40, 60, 100,
// 120, 160 and 180 belong to no kind.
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
    // Example: port 105 gives the programmer USB kind with index 5; port 60 gives nothing.
    for (const auto &k : kinds)
        if (port > k.base && port <= k.last) return std::pair{k, static_cast<uint16_t>(port - k.base)};
    return std::nullopt;
}

std::string cut(std::string name) {
    if (name.size() > max_name) name.resize(max_name);
    return name;
}

// The serial count is not cleared here, because it is kept by ensure_serial_ports_counted and
// reset only by invalidate.
void clear_for_build() {
    for (auto &e : cat.entries) e = Entry{};
    cat.lpt_user_specified = {};
    for (auto &regions : cat.pci_regions) regions = {};
    for (auto kind : {kind_parallel, kind_pci_card, kind_usb_pod, kind_programmer_usb,
                      kind_trace_pod_usb, kind_opensda_usb})
        cat.counts[kind] = 0;
    cat.programmer_list.clear();
    cat.trace_pod_list.clear();
    cat.counts[kind_programmer_ethernet] = cat.counts[kind_trace_pod_ethernet] = 0;
}

// LPT1-LPT3 from the firmware table; where it knows none, the parallel ports the system lists.
void find_parallel_ports() {
    // Table entries go to slots 1-3 as port addresses. When any of them is non-zero, the system's
    // list is not used. Otherwise up to nine listed bases fill ports 1 to 9 in list order.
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

// Every slot left empty takes the user store's address and is marked user-specified, even when the
// value read is 0.
void add_user_parallel_ports() {
    for (uint16_t slot = 1; slot <= lpt_slots; ++slot) {
        if (cat.entries[slot].presence != 0) continue;
        cat.entries[slot].presence = user_store::read_lpt_address(slot);
        cat.lpt_user_specified[slot] = true;
    }
}

// A card is marked with presence 256 rather than an address; its address comes from its mapped
// regions. Cards 1-6 land on ports 11-16.
void find_pci_cards() {
    for (uint16_t card = 1; card <= pci_cards; ++card) {
        if (port_driver::open_instance(card) != PORTDRV_OK) continue;
        port_driver::map_card_regions(cat.pci_regions[card]);
        // The driver's first instance opens without any card (the parallel-port table is read
        // through it); a card whose regions it cannot map is not there and is not listed.
        if (cat.pci_regions[card][0] == 0) continue;
        cat.entries[10 + card].presence = 256;
        ++cat.counts[kind_pci_card];
    }
}

// Field n (1-based) of a comma-separated description.
std::string description_field(const std::string &text, int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) {
        at = text.find(',', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    return text.substr(at, text.find(',', at) - at);
}

// The USB devices of the kit: programmers, trace pods and OpenSDA adapters on their own ports;
// on the USB pod ports the FTDI pods, then the kit's pods, then the open-source pods.
void find_usb_devices() {
    // The kit is loaded once per process, but devices are enumerated again on every build.
    static bool kit_loaded_once = false;
    if (!kit_loaded_once) {
        kit_loaded_once = true;
        usb::usb_load_kit();
    }
    usb::usb_enumerate();
    struct Mapping {
        usb::DeviceList list;
        uint32_t kind;
        uint16_t base;
    };
    for (const Mapping &m : {Mapping{usb::DeviceList::programmer, kind_programmer_usb, 100},
                             Mapping{usb::DeviceList::trace_pod, kind_trace_pod_usb, 160},
                             Mapping{usb::DeviceList::opensda, kind_opensda_usb, 180}}) {
        // The count is capped by the kind's range. Example: programmers have ports 101-119, so at
        // most 19 are listed.
        const uint16_t last = kind_of_port(static_cast<uint16_t>(m.base + 1))->first.last;
        cat.counts[m.kind] = std::min<int32_t>(usb::usb_device_count(m.list), last - m.base);
        for (int32_t i = 1; i <= cat.counts[m.kind]; ++i) cat.entries[m.base + i].presence = 256;
    }
    if (!osbdm::osbdm_library_loaded()) osbdm::external_load_osbdm_library();
    osbdm::osbdm_enumerate_usb_devices();
    ftdi::ftdi_enumerate();
    auto &pods = cat.usb_pods;
    pods.clear();
    const int32_t ftdi = ftdi::ftdi_pod_count();
    for (int32_t i = 1; i <= ftdi; ++i) {
        const std::string serial = ftdi::ftdi_pod_serial(i), description = ftdi::ftdi_pod_description(i);
        // An FTDI pod's name is its serial, and its identity and display are its description.
        pods.push_back({{0, i}, {serial, description, serial}, description});
    }
    const int32_t kit_pods = usb::usb_device_count(usb::DeviceList::pod);
    for (int32_t i = 1; i <= kit_pods; ++i) {
        const usb::ListedDevice &d = *usb::usb_device(usb::DeviceList::pod, i);
        // A kit pod's display is the second field of its identity text.
        pods.push_back({{1, i}, d, description_field(d.identity, 2)});
    }
    const int32_t osbdm = osbdm::osbdm_device_count();
    for (int32_t i = 1; i <= osbdm; ++i) {
        const std::string description = osbdm::osbdm_device_description(i);
        // An open-source pod has no serial; its name comes from its library's device name.
        pods.push_back({{2, i}, {"", description, osbdm::osbdm_device_name(i)}, description});
    }
    // Ports 21-39 hold 19 pods. Pods are added FTDI first, then the kit's, then the open-source
    // ones, so any dropped pods are the last added.
    if (pods.size() > 19) pods.resize(19);
    cat.counts[kind_usb_pod] = static_cast<int32_t>(pods.size());
    tracef("osbdm_number_of_devices={}", osbdm);
    tracef("wdusb_number_of_devices_usbquenlo={}", kit_pods);
    tracef("tavixusb2_number_of_devices_enumerated={}", ftdi);
    for (int32_t i = 1; i <= cat.counts[kind_usb_pod]; ++i) cat.entries[20 + i].presence = 256;
}

// USB pod n (1-based), or null.
const UsbPod *usb_pod_entry(uint16_t n) {
    return n >= 1 && n <= cat.usb_pods.size() ? &cat.usb_pods[n - 1] : nullptr;
}

const usb::ListedDevice *usb_pod(uint16_t n) {
    const UsbPod *p = usb_pod_entry(n);
    return p ? &p->device : nullptr;
}

// Only the four USB kinds have listed devices; each is found by its 1-based index within its own
// list.
const usb::ListedDevice *usb_listed(uint16_t port) {
    auto kind = kind_of_port(port);
    if (!kind) return nullptr;
    switch (kind->first.kind) {
    case kind_usb_pod: return usb_pod(kind->second);
    case kind_programmer_usb: return usb::usb_device(usb::DeviceList::programmer, kind->second);
    case kind_trace_pod_usb: return usb::usb_device(usb::DeviceList::trace_pod, kind->second);
    case kind_opensda_usb: return usb::usb_device(usb::DeviceList::opensda, kind->second);
    default: return nullptr;
    }
}

std::string upper_text(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The pod descriptors' rewrites: family names in place of the pods' model texts.
std::string rewrite_pod_descriptor(std::string text) {
    for (std::string_view drop : {std::string_view("USB-QN-12 REF : "), std::string_view("USB-QN-12 : ")})
        if (auto at = text.find(drop); at != std::string::npos) text.erase(at, drop.size());
    if (text.find("DEMO") != std::string::npos) text += " *";
    auto replace_model = [&](std::string_view replacement) {
        const auto colon = text.find(':');
        const auto rev = upper_text(text).find("REV");
        if (colon == std::string::npos || rev == std::string::npos || rev < colon + 2) return;
        text.replace(colon + 2, rev - (colon + 2), replacement);
    };
    if (text.find("None-3288") != std::string::npos) replace_model("Quenlo ARM ");
    if (auto fs = text.find("(FS)"); fs != std::string::npos) {
        const auto colon = text.find(':');
        if (colon != std::string::npos && colon + 2 <= text.size())
            text = text.substr(0, colon + 2) + "Quenlo Universal" + text.substr(fs + 4);
    }
    if (text.find("FX") != std::string::npos) replace_model("Quenlo Universal FX ");
    return text;
}

const char *programmer_model_name(int32_t code) {
    switch (code) {
    case 0: return "Vorlan Pro";
    case 1: return "Vorlan Max";
    case 10: return "Vorlan Renesas";
    case 11: return "Vorlan for ST";
    case 12: return "Vorlan for ARM devices";
    case 13: return "Vorlan Universal FX";
    case 14: return "Vorlan Universal";
    default: return "Vorlan";
    }
}

// A USB programmer's model name from its description: "Tavix," and a hexadecimal model code.
std::string usb_model_name(const std::string &description) {
    if (description.rfind("Tavix,", 0) != 0) return programmer_model_name(99);
    const std::string code = description_field(description, 2);
    int32_t value = 0;
    bool hex = !code.empty() && code.size() <= 8;
    for (char c : code) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) hex = false;
        else value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return programmer_model_name(hex ? value : 255);
}

// Marks addresses the user gave; name_all_ports names those ports by their address rather than by
// an identity.
constexpr const char *user_specified = "User Specified";

// Ports up to 99 index the programmer list from 61; others index the trace pod list from 121.
// Example: port 63 gives programmer_list[2]. For ports 100-120 the unsigned index wraps past the
// list size, so the result is null.
const NetworkEntry *network_entry(uint16_t port) {
    const auto &list = port <= 99 ? cat.programmer_list : cat.trace_pod_list;
    const std::size_t i = port - (port <= 99 ? 61u : 121u);
    return port > 60 && i < list.size() ? &list[i] : nullptr;
}

// Every byte up to 32, control characters as well as spaces, is trimmed.
std::string trim(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return std::string(text.substr(first, last - first));
}

void count_network_ports() {
    cat.counts[kind_programmer_ethernet] = static_cast<int32_t>(cat.programmer_list.size());
    cat.counts[kind_trace_pod_ethernet] = static_cast<int32_t>(cat.trace_pod_list.size());
}

// A network device on the next port of its list; false when the list is full.
bool append_network_entry(std::vector<NetworkEntry> &list, NetworkEntry entry) {
    if (list.size() >= max_network_entries) return false;
    list.push_back(std::move(entry));
    const uint16_t base = &list == &cat.programmer_list ? 60 : 120;
    cat.entries[base + list.size()].presence = 256;
    count_network_ports();
    return true;
}

// The devices that answered the broadcast, in address order: programmers (model codes 1, 13, 14)
// and trace pods (2); other models have no port here. Each list has room for 39.
void add_discovered_devices() {
    const int32_t found = programmer::discovery::collect_discovery();
    for (int32_t i = 0; i < found; ++i) {
        const auto &d = programmer::discovery::device(i);
        const bool programmer = d.type_code == 1 || d.type_code == 13 || d.type_code == 14;
        if (!programmer && d.type_code != 2) continue;
        append_network_entry(programmer ? cat.programmer_list : cat.trace_pod_list,
                             {trim(d.address).substr(0, 60), trim(d.description).substr(0, 120), d.type_code, false});
    }
}

// Addresses the user gave: those kept in the user's store, then those the settings name
// ([NETWORK] ADDRESSES, separated by commas; not stored anywhere else).
void add_user_network_addresses() {
    // The settings text is split at commas, and empty pieces are skipped. Example: "a, ,b" adds
    // "a" and "b". The loop ends once the position passes the text's end.
    const int32_t stored = user_store::count_network_addresses();
    for (int32_t n = 1; n <= stored; ++n) add_user_network_address(user_store::read_network_address(n));
    const std::string listed = GET_INI_STRING(library_state.settings_file_name, "NETWORK", "ADDRESSES", "");
    for (std::size_t at = 0; at <= listed.size();) {
        const std::size_t comma = std::min(listed.find(',', at), listed.size());
        if (const std::string a = trim(std::string_view(listed).substr(at, comma - at)); !a.empty())
            add_user_network_address(a);
        at = comma + 1;
    }
}

// Names are cleared on every port first, so an absent port has none. transport_kind 0 marks ports
// this library drives itself, 1 the direct pod link, and 2 the programmer link.
void name_all_ports() {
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
        case kind_usb_pod:
            if (const auto *d = usb_listed(port)) e.identity_name = d->name;
            e.positional_name = "USB" + std::to_string(n);
            e.transport_kind = 1;
            break;
        case kind_programmer_usb:
        case kind_trace_pod_usb:
        case kind_opensda_usb:
            if (const auto *d = usb_listed(port)) e.alternate_name = d->name;
            e.positional_name = "USB" + std::to_string(n);
            e.transport_kind = 2;
            e.programmer_family = kind->first.kind == kind_programmer_usb  ? 0
                                  : kind->first.kind == kind_trace_pod_usb ? 1
                                                                           : 2;
            break;
        case kind_serial:
            e.identity_name = "COM" + std::to_string(n);
            e.alternate_name = "ttyS" + std::to_string(n);
            e.transport_kind = 2;
            e.programmer_family = 0;
            break;
        case kind_programmer_ethernet:
        case kind_trace_pod_ethernet: {
            const NetworkEntry *d = network_entry(port);
            if (!d) break;
            // A user-given address has no identity name; its address becomes its positional name.
            const bool user = d->name == user_specified;
            if (!user) e.identity_name = d->address;
            e.alternate_name = d->name;
            if (user) e.positional_name = d->address;
            e.transport_kind = 2;
            e.programmer_family = kind->first.kind == kind_programmer_ethernet ? 0 : 1;
            break;
        }
        default:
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

// built is set before any enumeration, and the state is cleared after that. The parallel count is
// taken after the user's slots are added, so those slots count too.
void build() {
    if (cat.built) return;
    close_port_internal();
    programmer::discovery::apply_network_card_setting();
    cat.built = true;
    clear_for_build();
    // The replies wait in the socket while the other kinds are enumerated.
    programmer::discovery::start_discovery();
    // A 64-bit Linux process has direct access to its ports; no WOW64 case exists here.
    find_parallel_ports();
    add_user_parallel_ports();
    find_pci_cards();
    for (uint16_t slot = 1; slot <= lpt_slots; ++slot)
        if (cat.entries[slot].presence != 0) ++cat.counts[kind_parallel];
    // Every serial port is marked present; whether each one exists is checked later by
    // ensure_serial_ports_counted.
    for (uint16_t port = 41; port <= 59; ++port) cat.entries[port].presence = 256;
    find_usb_devices();
    add_discovered_devices();
    add_user_network_addresses();
    name_all_ports();
}

void name_ports() { name_all_ports(); }

// The address goes to both lists with model 255, unless a list already holds it; a full list skips
// it.
void add_user_network_address(std::string_view address) {
    const std::string a = trim(address).substr(0, 60);
    if (a.empty()) return;
    for (auto *list : {&cat.programmer_list, &cat.trace_pod_list}) {
        const bool known = std::any_of(list->begin(), list->end(), [&](const NetworkEntry &e) { return e.address == a; });
        if (!known) append_network_entry(*list, {a, user_specified, 255, true});
    }
    count_network_ports();
}

std::string network_address(uint16_t port) {
    // Only ports in the two network ranges are looked up; any other port gives an empty text.
    const NetworkEntry *d = (port >= 61 && port <= 99) || (port >= 121 && port <= 159) ? network_entry(port) : nullptr;
    return d ? d->address : std::string();
}

bool serial_port_present(uint16_t com) {
    const std::string path = programmer::serial::device_path(com);
    // Opened non-blocking, so the open never waits on the line; the descriptor is closed at once.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // It exists, but another program holds it or the user may not use it.
    return errno == EACCES || errno == EBUSY;
}

// The next build enumerates everything again, and serial ports are probed again on the next
// demand.
void invalidate() {
    cat.built = false;
    cat.serial_counted = false;
}

bool is_built() { return cat.built; }

// Only consecutive ports from COM1 count. Example: COM1 and COM2 present and COM3 absent give 2,
// even when COM4 exists.
void ensure_serial_ports_counted() {
    if (cat.serial_counted) return;
    cat.serial_counted = true;
    int32_t n = 0;
    while (n < serial_probe_limit && serial_port_present(static_cast<uint16_t>(n + 1))) ++n;
    cat.counts[kind_serial] = n;
}

// A kind outside the table counts 0.
int32_t count(uint32_t kind) { return kind < cat.counts.size() ? cat.counts[kind] : 0; }

const Entry &entry(uint16_t port) { return cat.entries.at(port <= last_port ? port : 0); }

bool lpt_user_specified(uint16_t slot) {
    return slot < cat.lpt_user_specified.size() && cat.lpt_user_specified[slot];
}

const std::array<uint32_t, 4> &pci_card_regions(uint16_t card) {
    return cat.pci_regions.at(card <= pci_cards ? card : 0);
}

std::string usb_pod_name(uint16_t n) {
    const auto *d = usb_pod(n);
    return d ? d->name : std::string();
}

// {3, 0} marks a pod number with no entry.
UsbPodSource usb_pod_source(uint16_t n) {
    const auto *p = usb_pod_entry(n);
    return p ? p->source : UsbPodSource{3, 0};
}

std::string usb_pod_description(uint16_t n) {
    const auto *d = usb_pod(n);
    return d ? d->identity : std::string();
}

// v is the presence value the caller passes. A parallel port's address is still read from the
// catalogue's own entry. A USB identity containing "[Open]" adds " [Currently Open]".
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
    case kind_usb_pod: {
        const auto *d = usb_listed(port);
        // A USB pod's text goes through rewrite_pod_descriptor, and its short descriptor, the
        // pod's name, appears in parentheses.
        if (v < 1 || !d) return fmt::format("USB{} : Not Detected.", n);
        const std::string open = d->identity.find("[Open]") != std::string::npos ? " [Currently Open]" : "";
        return rewrite_pod_descriptor(
            fmt::format("USB{} : {} ({}){}", n, usb_pod_entry(n)->display, short_descriptor(port, v), open));
    }
    case kind_programmer_usb:
    case kind_trace_pod_usb:
    case kind_opensda_usb: {
        const auto *d = usb_listed(port);
        if (v < 1 || !d) return fmt::format("USB{} : Not Detected.", n);
        const std::string model = kind->first.kind == kind_programmer_usb ? usb_model_name(d->identity)
                                  : kind->first.kind == kind_trace_pod_usb ? "Sentrel"
                                                                           : "OpenSDA";
        const std::string open = d->identity.find("[Open]") != std::string::npos ? " [Currently Open]" : "";
        return fmt::format("USB{} : {} ({}){}", n, model, short_descriptor(port, v), open);
    }
    case kind_serial:
        if (v == 0) return fmt::format("COM{0} : Serial Port {0} (Not Detected)", n);
        return fmt::format("COM{0} : Serial Port {0}", n);
    case kind_programmer_ethernet:
    case kind_trace_pod_ethernet: {
        const NetworkEntry *d = network_entry(port);
        if (v < 1 || !d) return "Ethernet Device : Not Detected.";
        if (kind->first.kind == kind_trace_pod_ethernet) return fmt::format("{}  :  {}", d->address, d->name);
        return fmt::format("IP={} , Name={}     ({})", d->address, d->name, programmer_model_name(d->model));
    }
    default:
        return {};
    }
}

// Empty for an unknown port or v 0. The USB kinds give the device's name, the network kinds its
// address.
std::string short_descriptor(uint16_t port, int32_t v) {
    auto kind = kind_of_port(port);
    if (!kind || v == 0) return {};
    switch (kind->first.kind) {
    case kind_parallel: return fmt::format("{}", hex4(static_cast<uint32_t>(cat.entries[port].presence)));
    case kind_pci_card: return fmt::format("{}", hex8(static_cast<uint32_t>(v)));
    case kind_serial: return fmt::format("COM{}", kind->second);
    case kind_programmer_ethernet:
    case kind_trace_pod_ethernet: {
        const NetworkEntry *d = network_entry(port);
        return v > 0 && d ? d->address : std::string();
    }
    case kind_usb_pod:
    case kind_programmer_usb:
    case kind_trace_pod_usb:
    case kind_opensda_usb: {
        const auto *d = usb_listed(port);
        return v > 0 && d ? d->name : std::string();
    }
    default: return {};
    }
}

// The text between " : " and the last " (name)" of the pod's long descriptor. Example: "USB1 :
// Quenlo Universal FX REV B (123)" gives "Quenlo Universal FX REV B". An empty name or a missing
// part gives an empty result.
std::string product_name(uint16_t port) {
    const auto kind = kind_of_port(port);
    if (!kind || kind->first.kind != kind_usb_pod) return {};
    const int32_t v = cat.entries[port].presence;
    const std::string text = long_descriptor(port, v), serial = short_descriptor(port, v);
    const auto colon = text.find(" : ");
    const auto tail = text.rfind(" (" + serial + ")");
    if (serial.empty() || colon == std::string::npos || tail == std::string::npos || tail <= colon + 3) return {};
    return text.substr(colon + 3, tail - colon - 3);
}

// Called at unload, after which no function here may be used.
void release_at_unload() { delete catalogue_storage; }

}  // namespace cfbdm::catalogue

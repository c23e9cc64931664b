// The port catalogue: every port on which interface hardware can be found, numbered 1-189 by
// interface kind, with the names a port is looked up by and the texts shown to users. Built once,
// on first need, and kept until the host asks for a new enumeration.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::catalogue {

inline constexpr uint16_t last_port = 189;

// Interface kinds: the port exports' `kind` codes.
enum Kind : uint32_t {
    kind_parallel = 1,
    kind_pci_card = 2,
    kind_usb_pod = 3,
    kind_serial = 4,
    kind_programmer_usb = 5,
    kind_programmer_ethernet = 6,
    kind_trace_pod_usb = 7,
    kind_trace_pod_ethernet = 8,
    kind_opensda_usb = 9,
};

// The first port number of a kind minus one (port = base + 1-based kind index); nullopt for an
// unknown kind.
std::optional<uint16_t> kind_base(uint32_t kind);

struct Entry {
    int32_t presence = 0;  // 0 absent; a parallel port's I/O address; 256 for any other port
    std::string identity_name, alternate_name, positional_name;
    uint8_t transport_kind = 0;
    uint8_t programmer_family = 0;
};

void build();              // builds the catalogue unless it is built
void invalidate();         // the next build() enumerates again
bool is_built();
void ensure_serial_ports_counted();

int32_t count(uint32_t kind);      // ports of a kind; 0 for an unknown kind
const Entry &entry(uint16_t port);  // port 0-189
bool lpt_user_specified(uint16_t slot);                  // LPT1-LPT5 address came from the user
const std::array<uint32_t, 4> &pci_card_regions(uint16_t card);  // card 1-6; zeros otherwise

// USB pod n (1-based, port 20 + n): its name (the serial number) and description; empty when
// there is none.
std::string usb_pod_name(uint16_t n);
std::string usb_pod_description(uint16_t n);
// Which transport serves USB pod n: its pod_subkind (0 FTDI, 1 USB kit, 2 open-source pod; 3 none)
// and its 1-based index among that transport's pods.
struct UsbPodSource {
    uint8_t subkind;
    int32_t index;
};
UsbPodSource usb_pod_source(uint16_t n);

// The network lists: devices found by discovery and addresses the user gave.
struct NetworkEntry {
    std::string address;  // dotted IPv4, at most 60 characters
    std::string name;     // as the device reported it, or "User Specified"
    int32_t model = 255;
    bool user_specified = false;
};
void add_user_network_address(std::string_view address);
void name_ports();  // the lookup names and link classes of every port, again
std::string network_address(uint16_t port);  // ports 61-99 and 121-159; empty otherwise
// The presence probe of a serial port: its device opens, or exists but is held or forbidden.
bool serial_port_present(uint16_t com);

std::string long_descriptor(uint16_t port, int32_t presence);
std::string short_descriptor(uint16_t port, int32_t presence);
// A USB pod's product as its long descriptor names it ("Tavix ColdFire USB-ML-CF Pod" of
// "USB1 : Tavix ColdFire USB-ML-CF Pod (TAVIX4000001)"); empty for other ports.
std::string product_name(uint16_t port);

// The very last step of unloading; nothing may use the catalogue after it.
void release_at_unload();
}  // namespace cfbdm::catalogue

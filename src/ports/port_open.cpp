/*
 * Opens and closes the interface behind a catalogue port number and records the outcome in the
 * shared library_state. LOAD_PORT_DRIVER dispatches by port range to parallel ports, PCI cards,
 * USB pods or programmers. Each opener sets the port class, transport kind and register addresses;
 * on failure fail_open zeroes the port number and addresses, and that is what keeps the port from
 * being marked open. Remote interfaces get the emulated base 256 instead of a hardware address.
 * initialise_port and initialise_port_address then write the idle line levels to the chosen
 * registers.
 */
#include "ports/port_open.h"

#include "core/library_state.h"
#include "core/trace.h"
#include "ftdi/ftdi245.h"
#include "osbdm/osbdm_header.h"
#include "parallel/port_access.h"
#include "parallel/port_driver.h"
#include "ports/catalogue.h"
#include "programmer/sapinterface.h"
#include "usb/wdusb_main.h"

#include <algorithm>
#include <cctype>

#include <cstring>

namespace cfbdm {
namespace {

constexpr uint8_t idle_data = 0xFC;    // DSI and DSCLK low, BKPT and RESET released
constexpr uint8_t idle_control = 0x07;
// Equals the presence value 256 that the catalogue gives every non-parallel port, so a remote
// port's base is nonzero.
constexpr uint32_t remote_registers = 256;  // pods and programmers emulate the port at 256

void set_addresses(uint32_t base) {
    auto &st = library_state;
    st.port_base_address = base;
    // A zero base zeroes all three addresses, which LOAD_PORT_DRIVER reads as not open. Otherwise
    // the status and control registers follow the base, e.g. 0x378 gives 0x379 and 0x37A.
    st.port_status_address = base ? base + 1 : 0;
    st.port_control_address = base ? base + 2 : 0;
}

void fail_open() {
    library_state.port_number = 0;
    set_addresses(0);
}

// The process needs the right to use a parallel port's three registers before touching them.
bool grant_port_io(uint16_t base) {
    // A nonzero result is an errno value, which is reported through strerror.
    const int32_t error = port_driver::enable_port_io(base, 3);
    if (error == 0) return true;
    tracef("No access to the port registers at ${} ({}).", hex4(base), std::strerror(error));
    return false;
}

bool open_parallel_port(uint16_t port) {
    auto &st = library_state;
    st.port_class = 0;
    st.transport_kind = 0;
    st.port_number = port;
    // For a parallel port the catalogue presence is the I/O address itself.
    const auto base = static_cast<uint32_t>(catalogue::entry(port).presence);
    set_addresses(base);
    if (grant_port_io(static_cast<uint16_t>(base))) return true;
    fail_open();
    return false;
}

bool open_pci_card(uint16_t port) {
    auto &st = library_state;
    st.port_class = 1;
    st.transport_kind = 0;
    // Ports 11-19 give cards 1-9. The catalogue returns zero regions for cards it lacks, and a
    // zero first region rejects the open before port_number is set.
    const auto &regions = catalogue::pci_card_regions(static_cast<uint16_t>(port - 10));
    if (regions[0] == 0) {
        fail_open();
        return false;
    }
    st.port_number = port;
    st.active_card_regions = regions;
    port_driver::region_write(regions[3], 255);
    port_driver::region_write(regions[2], 0);
    set_addresses(remote_registers);
    return true;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

// USB pod i of the catalogue's order: an FTDI pod, a pod of the USB kit or an open-source pod.
bool open_usb_pod(uint16_t i) {
    auto &st = library_state;
    // Any pod already open on any of the three transports is closed first, so a failed open leaves
    // pod_subkind at 3.
    close_usb_pods();
    if (i == 0 || static_cast<int32_t>(i) > catalogue::count(catalogue::kind_usb_pod)) return false;
    const auto source = catalogue::usb_pod_source(i);
    if (source.subkind == 0) {
        // FTDI pods are opened by their index among FTDI pods; the other transports open a pod by
        // its name.
        if (!ftdi::ftdi_open(source.index)) return false;
        st.pod_subkind = 0;
        st.pod_model = 0;
        st.pod_mini = false;
        return true;
    }
    if (source.subkind == 2) {
        if (!osbdm::osbdm_open_device(catalogue::usb_pod_name(i))) return false;
        st.pod_subkind = 2;
        st.pod_model = 0;
        st.pod_mini = false;
        return true;
    }
    if (!usb::usb_open_by_name(catalogue::usb_pod_name(i))) return false;
    st.pod_subkind = 1;
    const std::string description = catalogue::usb_pod_description(i);
    st.pod_description = description;
    // Takes the second comma-separated field of the description. With no second comma, substr
    // takes the rest: "a,Mini (FS)" gives "Mini (FS)", which sets mini and model 1. With no comma
    // at all the field is empty, giving mini false and model 0.
    const auto second_field = [&] {
        const auto first = description.find(',');
        if (first == std::string::npos) return std::string();
        return description.substr(first + 1, description.find(',', first + 1) - first - 1);
    };
    st.pod_mini = upper(second_field()).find("MINI") != std::string::npos;
    const std::string display = upper(second_field());
    // The test order matters: a field containing both "(FS)" and "FX" yields model 1.
    st.pod_model = display.find("(FS)") != std::string::npos        ? 1
                   : display.find("FX") != std::string::npos        ? 2
                   : display.find("NONE-3288") != std::string::npos ? 3
                                                                    : 0;
    return true;
}

namespace {

// A programmer, trace pod or OpenSDA adapter on a serial port, the network or USB.
bool open_programmer(uint16_t port) {
    auto &st = library_state;
    auto kind_of = [&](uint8_t port_class, uint8_t family) {
        st.port_class = port_class;
        st.transport_kind = 2;
        st.programmer_family = family;
    };
    auto opened_as = [&](int32_t code, uint32_t base) {
        if (code != 0) {
            fail_open();
            return false;
        }
        st.port_number = port;
        set_addresses(base);
        return true;
    };
    const auto presence = static_cast<uint32_t>(catalogue::entry(port).presence);
    // Serial programmers are indexed from 1 at port 41, and the port's catalogue presence serves
    // as the base.
    if (port <= 59) {
        kind_of(3, 0);
        st.port_number = port;
        set_addresses(presence);
        return opened_as(programmer::programmer_open_serial(port - 40), presence);
    }
    if (port <= 99 || (port >= 121 && port <= 159)) {
        kind_of(4, port <= 99 ? 0 : 1);
        // The state stays zeroed while the network open runs. opened_as restores the number and
        // addresses only when the open returns 0.
        fail_open();
        return opened_as(programmer::programmer_open_ethernet(catalogue::network_address(port)), presence);
    }
    // The remaining ports are 101-119 (family 0), 161-179 (family 1) and 181-189 (family 2), each
    // indexed from 1 above its base; e.g. port 163 opens USB programmer 3 of family 1.
    const uint8_t family = port <= 119 ? 0 : port <= 179 ? 1 : 2;
    const uint16_t base = family == 0 ? 100 : family == 1 ? 160 : 180;
    st.port_class = 5;
    st.port_number = port;
    set_addresses(remote_registers);
    const bool opened = opened_as(programmer::programmer_open_usb(port - base, family), remote_registers);
    // The transport kind and family are set whether or not the open succeeded.
    st.transport_kind = 2;
    st.programmer_family = family;
    return opened;
}

}  // namespace

void close_usb_pods() {
    auto &st = library_state;
    ftdi::ftdi_close();
    // usb_close runs only when the USB kit was in use or its port is still open; the FTDI and
    // open-source closes always run.
    if (st.pod_subkind == 1 || usb::usb_port_open()) usb::usb_close();
    osbdm::osbdm_close_device();
    st.pod_subkind = 3;
    st.pod_model = 0;
    st.port_open = false;
}

void close_port_internal() {
    auto &st = library_state;
    st.port_open = false;
    close_usb_pods();
    programmer::programmer_close();
    st.pod_subkind = 3;
    st.pod_model = 0;
    st.programmer_family = 0;
}

void reset_port_access() {
    library_state.io_delay_cnt = 0;
    reset_port_access_state();
    library_state.interface_responding = 0xFFFF;
}

bool LOAD_PORT_DRIVER(uint16_t port) {
    auto &st = library_state;
    tracef("LOAD_PORT_DRIVER({})", port);
    catalogue::build();
    if (trace_enabled())
        for (uint16_t i = 1; i <= catalogue::last_port; ++i)
            tracef("port({})=${}", i, hex4(static_cast<uint32_t>(catalogue::entry(i).presence)));
    if (port == 0 || port > catalogue::last_port) {
        trace_line("LOAD_PORT_DRIVER : ACK - Portnum out of RANGE!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        // An out-of-range request sets port_number to 21 and leaves any open interface untouched.
        st.port_number = 21;
        return false;
    }
    // An absent port fails without closing the port that is already open.
    if (catalogue::entry(port).presence == 0) {
        trace_line("LOAD_PORT_DRIVER : ACK - BASE_ADDRESS is 0!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return false;
    }
    // A request for the port that is already open skips the reopen, provided its base address is
    // nonzero.
    if (st.port_open && port == st.opened_port_number && st.port_base_address != 0) {
        trace_line("LOAD_PORT_DRIVER : Port is already open! Exit!");
        return true;
    }
    // Everything previously open is closed before the new interface is tried, so a failed open
    // leaves nothing open.
    close_port_internal();
    st.interface_product.clear();
    bool opened = false;
    if (port <= 9)
        opened = open_parallel_port(port);
    else if (port <= 19)
        opened = open_pci_card(port);
    else if (port <= 39) {
        // USB pods on ports 21-39 are pods 1-19 and use the emulated base 256.
        st.port_class = 2;
        st.transport_kind = 1;
        st.port_number = port;
        set_addresses(remote_registers);
        opened = open_usb_pod(static_cast<uint16_t>(port - 20));
        if (opened) st.interface_product = catalogue::product_name(port);
        if (!opened) fail_open();
    } else
        opened = open_programmer(port);
    // fail_open zeroes both values, so only a successful open marks the port open and records it
    // for the already-open check.
    if (st.port_base_address != 0 && st.port_number != 0) {
        st.port_open = true;
        st.opened_port_number = port;
    }
    return opened;
}

bool initialise_port(uint16_t port) {
    auto &st = library_state;
    reset_port_access();
    const bool opened = LOAD_PORT_DRIVER(port);
    // The idle levels go to the data and control registers at whatever addresses the open left in
    // place.
    write_port(static_cast<uint16_t>(st.port_base_address), idle_data);
    write_port(static_cast<uint16_t>(st.port_control_address), idle_control);
    st.error_flags = 0;
    return opened;
}

void initialise_port_address(uint16_t address) {
    auto &st = library_state;
    catalogue::build();
    reset_port_access();
    st.port_base_address = address;
    st.port_status_address = address + 1u;
    st.port_control_address = address + 2u;
    // Register access is requested only when the current interface is a parallel port and the
    // address is above 64. Only the data register receives its idle value.
    if (st.transport_kind == 0 && st.port_class == 0 && address > 64) grant_port_io(address);
    write_port(address, idle_data);
    st.error_flags = 0;
}

}  // namespace cfbdm

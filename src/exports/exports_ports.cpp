// Exports: ports, connection, speeds and delays.
#include "core/text.h"
#include "core/trace.h"
#include "exports/frame.h"
#include "parallel/port_access.h"
#include "parallel/shift.h"
#include "pods/pod_protocol.h"
#include "ports/catalogue.h"
#include "ports/port_open.h"
#include "programmer/discovery.h"
#include "ui/connect_dialog.h"
#include "ui/connection_settings.h"
#include "usb/wdusb_main.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <cfbdm/cfbdm.h>

using namespace cfbdm;

namespace {

// The catalogue exports share this prologue. They take the lock as well: building the catalogue
// closes the open port, which must not happen under another thread's transfer.
template <class F, class R>
R catalogue_frame(F &&body, R fallback) noexcept {
    // The lock is taken outside unlocked_frame, so the one-time initialisation, the catalogue
    // build and the body all run under a single hold of it. If an exception escapes any of them,
    // the caller gets fallback.
    LibraryLock lock;
    return unlocked_frame(
        [&] {
            // The catalogue is built and the serial ports counted before the body runs, so the
            // body finds kind bases and counts already filled in.
            catalogue::build();
            catalogue::ensure_serial_ports_counted();
            return body();
        },
        fallback);
}

// The one buffer both descriptor exports return.
char descriptor_buffer[256];

// Copies at most 255 bytes, cuts off longer text and always ends the copy with a terminator. Each
// call overwrites what the previous descriptor export handed out, so a host must copy the string
// before it asks again.
const char *to_descriptor_buffer(const std::string &text) {
    const auto n = std::min(text.size(), sizeof descriptor_buffer - 1);
    std::memcpy(descriptor_buffer, text.data(), n);
    descriptor_buffer[n] = '\0';
    return descriptor_buffer;
}

// Turns a kind and an index into a catalogue port number: the kind's base plus the index, held in
// 8 bits. For example, base 10 and index 2 give port 12. An unknown kind yields an empty string,
// and an exception yields the literal "" fallback rather than the buffer.
template <class Describe>
const char *describe_port(uint32_t kind, uint8_t index, Describe describe) {
    return catalogue_frame(
        [&]() -> const char * {
            auto base = catalogue::kind_base(kind);
            if (!base) return to_descriptor_buffer("");
            const auto port = static_cast<uint8_t>(*base + index);
            return to_descriptor_buffer(describe(port));
        },
        "");
}

// Unlike get_enumerated_number_of_ports, this drops the catalogue with invalidate first, so the
// count comes from a fresh build. An exception makes standard_frame answer 0.
int32_t rebuilt_count(uint32_t kind) {
    return standard_frame([=] {
        catalogue::invalidate();
        catalogue::build();
        return catalogue::count(kind);
    });
}

}  // namespace

extern "C" {

// ---- Port catalogue ----

int32_t query_number_of_parallel_ports(void) { return rebuilt_count(catalogue::kind_parallel); }

// Brevon ports are the catalogue's PCI card kind; init_brevon_port reaches the same cards as port
// numbers starting at 10.
int32_t query_number_of_brevon_ports(void) { return rebuilt_count(catalogue::kind_pci_card); }

int32_t get_enumerated_number_of_ports(uint32_t kind) {
    // -1 is the fallback if an exception escapes the frame.
    int32_t result = -1;
    result = catalogue_frame([=] { return catalogue::count(kind); }, result);
    // A negative count, whether from the fallback or from the catalogue, is reported to the host
    // as 0 ports.
    if (result >= 0) return result;
    library_state.interface_responding = 0;  // the enumeration itself failed
    return 0;
}

const char *get_port_descriptor(uint32_t kind, uint8_t index) {
    return describe_port(kind, index, [](uint16_t port) {
        // A port number past last_port still gets a long descriptor, built with presence 0, where
        // the short form returns an empty string.
        if (port > catalogue::last_port) return catalogue::long_descriptor(port, 0);
        return catalogue::long_descriptor(port, catalogue::entry(port).presence);
    });
}

const char *get_port_descriptor_short(uint32_t kind, uint8_t index) {
    return describe_port(kind, index, [](uint16_t port) -> std::string {
        if (port > catalogue::last_port) return {};
        return catalogue::short_descriptor(port, catalogue::entry(port).presence);
    });
}

bool reenumerate_all_port_types(void) {
    LibraryLock lock;
    // Returns true once the rebuild finishes, or false (the frame's default) if it throws.
    return unlocked_frame([] {
        catalogue::invalidate();
        catalogue::build();
        catalogue::ensure_serial_ports_counted();
        return true;
    });
}

// ---- Port opening ----

bool open_port(uint32_t kind, int16_t index) {
    return catalogue_frame(
        [=] {
            using namespace catalogue;
            // An unknown kind returns false before any port is touched.
            auto base = kind_base(kind);
            if (!base) return false;
            // An absent port leaves the previous one open with its addresses, so the addresses
            // alone would report success for a port that did not open.
            const bool opened = initialise_port(static_cast<uint16_t>(*base + index));
            switch (kind) {
            case kind_parallel:
            case kind_pci_card:
            case kind_serial:
            case kind_programmer_ethernet:
            // Parallel, PCI card and network kinds also need a nonzero port base address.
            case kind_trace_pod_ethernet: return opened && library_state.port_base_address != 0;
            case kind_usb_pod:
                // The open pod's transport reports no error; no pod open reports -1.
                return opened && library_state.pod_subkind != 3 && pods::device_link_error() == 0;
            case kind_programmer_usb:
            case kind_trace_pod_usb:
            // The USB kinds count as open only when the USB layer reports its port open.
            case kind_opensda_usb: return opened && usb::usb_port_open();
            // Any other kind answers false, even though initialise_port has already run for it.
            default: return false;
            }
        },
        false);
}

void init_port(int32_t port_number) {
    // Takes a raw catalogue port number, cut to 16 bits, with no catalogue build first.
    standard_frame([=] { initialise_port(static_cast<uint16_t>(port_number)); });
}

// Card 0 is port 10, card 1 is port 11.
void init_brevon_port(int32_t card) { init_port(card + 10); }

void init_port_address(uint16_t address) {
    standard_frame([=] { initialise_port_address(address); });
}

void close_port(void) {
    standard_frame([] { close_port_internal(); });
}

void reset_hardware_interface(void) {
    standard_frame([] {
        // Only transport kinds 1 and 2 reset the cable; with any other transport the call does
        // nothing.
        if (library_state.transport_kind == 1 || library_state.transport_kind == 2) pods::RESET_CABLE();
    });
}

void set_local_machine_ip_number(const char *address) {
    // The text is converted and trimmed before the frame, outside the lock; the lambda may capture
    // it by reference because the frame runs synchronously.
    const std::string card = trimmed(host_text(address));
    standard_frame([&] { programmer::discovery::choose_network_card(card); });
}

bool show_communication_dialog(uint8_t force, int32_t unused, int32_t *result) {
    (void)unused;
    int32_t code = 0;
    bool connected = false;
    standard_frame([&] { connected = ui::show_communication_dialog(force != 0, code); });
    // When the dialog did not connect, only codes 0 and 3 reach the host. For example, a failed
    // connection with code 5 reports 0.
    if (!connected && code != 0 && code != 3) code = 0;  // stopped by an error
    if (result) *result = code;
    return connected;
}

bool setup_connection_debuggerdriven(int32_t *result) {
    int32_t code = 0;
    bool connected = false;
    standard_frame([&] {
        TraceScope scope("setup_connection_debuggerdriven");
        connected = ui::setup_connection_debuggerdriven(code);
    });
    // A failed setup always reports code 0; result may be null.
    if (!connected) code = 0;
    if (result) *result = code;
    return connected;
}

void save_connection_information_to_ini(void) {
    standard_frame([] {
        TraceScope scope("save_connection_information_to_ini ");
        ui::save_connection_and_close_usb();
    });
}

// It does not read the settings: it opens again what the save closed.
void load_connection_information_from_ini(void) {
    standard_frame([] {
        TraceScope scope("load_connection_information_from_ini");
        // Meant to follow save_connection_information_to_ini, which closed the USB connection.
        ui::reopen_saved_connection();
    });
}

// ---- Port registers ----

uint8_t inp(int16_t port) {
    // An exception makes the read answer 0.
    return standard_frame([=] { return read_port(static_cast<uint16_t>(port)); });
}

void outp(int16_t port, uint8_t value) {
    standard_frame([=] { write_port(static_cast<uint16_t>(port), value); });
}

// ---- Speeds and delays ----

void set_bdm_shift_speed(uint16_t value) {
    standard_frame([=] {
        // Sets io_delay_cnt and every entry of shift_speeds to the same value, then applies them.
        // set_io_delay_cnt_value stores only the field and applies nothing.
        library_state.io_delay_cnt = value;
        library_state.shift_speeds.fill(value);
        apply_shift_speeds();
    });
}

void set_bdm_brevon_speed(uint16_t value) { set_bdm_shift_speed(value); }

void set_io_delay_cnt_value(uint16_t value) {
    // Runs without the lock, so this write is not ordered against a locked export on another
    // thread.
    unlocked_frame([=] { library_state.io_delay_cnt = value; });
}

uint16_t check_io_delay_cnt_value(void) {
    return unlocked_frame([] { return library_state.io_delay_cnt; });
}

// A plain field access: no lock, no initialisation.
void set_reset_delay_in_ms(uint16_t milliseconds) { library_state.reset_delay = milliseconds; }

}  // extern "C"

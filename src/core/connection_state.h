// The connection manager's part of library_state: what the connection settings file keeps
// beside the interface selection, speeds and delays, and the dialog's own flags.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm {

struct ConnectionState {
    // The connection dialog's interface type: 0 parallel cable or PCI card, 1 USB pod,
    // 2 programmer over serial, 3 over Ethernet, 4 over USB, 5 trace pod over USB, 6 over
    // Ethernet, 99 OpenSDA adapter.
    int32_t interface_selection = 1;
    bool show_dialog = true;        // show the dialog before contacting the target
    bool dialog_cancelled = false;  // the next refresh reuses the catalogue
    bool connected_once = false;    // show_communication_dialog ended with a connection
    std::string target_type_name;
    // Target power through the programmer and the pods (the power-down delays are the pod
    // protocol's).
    bool use_vorlanpro_relays = true;
    bool vorlanpro_poweroffonexit = false;
    int32_t vorlanpro_currentvoltage = 255;  // 255 5 V, 128 3 V, 0 2 V
    int32_t vorlanpro_power_up_delay = 250;  // ms
    int32_t quenlo_power_up_delay = 1000;    // ms
    uint32_t trace_buffer_size = 0x20000;    // the trace pod's largest capture, in bytes
    // A save closed the USB connection; the load export opens it again.
    bool reopen_pending = false;
    uint8_t saved_programmer_family = 0;
};

}  // namespace cfbdm

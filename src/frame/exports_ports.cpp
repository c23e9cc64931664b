// Exports: ports, connection, speeds and delays.
#include "frame/frame.h"
#include "frame/text.h"
#include "frame/trace.h"
#include "parallel/port_access.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;

extern "C" {

// ---- Port catalogue: lands with the port catalogue; until then no port is known. ----

int32_t query_number_of_parallel_ports(void) {
    return standard_frame([] { return int32_t{0}; });
}

int32_t query_number_of_brevon_ports(void) {
    return standard_frame([] { return int32_t{0}; });
}

int32_t get_enumerated_number_of_ports(uint32_t kind) {
    (void)kind;
    return unlocked_frame([] { return int32_t{0}; });
}

const char *get_port_descriptor(uint32_t kind, uint8_t index) {
    (void)kind, (void)index;
    return unlocked_frame([] { return ""; }, "");
}

const char *get_port_descriptor_short(uint32_t kind, uint8_t index) {
    (void)kind, (void)index;
    return unlocked_frame([] { return ""; }, "");
}

bool reenumerate_all_port_types(void) {
    return unlocked_frame([] { return false; });
}

// ---- Port opening: lands with port opening; until then nothing opens. ----

bool open_port(uint32_t kind, int16_t index) {
    (void)kind, (void)index;
    return unlocked_frame([] { return false; });
}

void init_port(int32_t port_number) {
    (void)port_number;
    standard_frame([] {});
}

void init_brevon_port(int32_t card) { init_port(card + 10); }

void init_port_address(uint16_t address) {
    (void)address;
    standard_frame([] {});
}

void close_port(void) {
    standard_frame([] {});
}

void reset_hardware_interface(void) {
    // The pod interface reset lands with the pod protocol.
    standard_frame([] { swallow_command_failure([] {}, true); });
}

void set_local_machine_ip_number(const char *address) {
    (void)address;
    // Lands with network discovery.
    standard_frame([] {});
}

bool show_communication_dialog(uint8_t show, int32_t unused, int32_t *result) {
    (void)show, (void)unused, (void)result;
    // Lands with the connection manager.
    return standard_frame([] { return false; });
}

bool setup_connection_debuggerdriven(int32_t *result) {
    // Lands with port opening and the connection settings.
    return standard_frame([&] {
        TraceScope scope("setup_connection_debuggerdriven");
        if (result) *result = 0;
        return false;
    });
}

void save_connection_information_to_ini(void) {
    // Lands with the connection settings.
    standard_frame([] { TraceScope scope("save_connection_information_to_ini "); });
}

void load_connection_information_from_ini(void) {
    // Lands with the connection settings.
    standard_frame([] {
        TraceScope scope("load_connection_information_from_ini");
        swallow_command_failure([] {}, false);
    });
}

// ---- Port registers ----

uint8_t inp(int16_t port) {
    return standard_frame([=] { return read_port(static_cast<uint16_t>(port)); });
}

void outp(int16_t port, uint8_t value) {
    standard_frame([=] { write_port(static_cast<uint16_t>(port), value); });
}

// ---- Speeds and delays ----

void set_bdm_shift_speed(uint16_t value) {
    (void)value;
    // Lands with the direct path.
    standard_frame([] {});
}

void set_bdm_brevon_speed(uint16_t value) { set_bdm_shift_speed(value); }

void set_io_delay_cnt_value(uint16_t value) {
    unlocked_frame([=] { library_state.io_delay_cnt = value; });
}

uint16_t check_io_delay_cnt_value(void) {
    return unlocked_frame([] { return library_state.io_delay_cnt; });
}

// A plain field access: no lock, no initialisation.
void set_reset_delay_in_ms(uint16_t milliseconds) { library_state.reset_delay = milliseconds; }

}  // extern "C"

/*
 * Moves the connection settings between the shared library_state and the settings file's section,
 * through small integer and string accessors. Loading fills the shift speeds first, pushing them
 * to the hardware only when an interface responds on an open port, then turns a stored port number
 * into a real port, by name where one was saved. Saving writes the same keys back, with the port's
 * name beside its number. save_connection_and_close_usb closes a USB connection of port class 2 or
 * 5 and marks a reopen pending, which reopen_saved_connection carries out by the same route before
 * restoring the programmer family.
 */
#include "ui/connection_settings.h"

#include "core/library_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/trace.h"
#include "parallel/shift.h"
#include "ports/catalogue.h"
#include "ports/port_lookup.h"
#include "ports/port_open.h"
#include "ui/target_types.h"
#include "usb/wdusb_main.h"

#include <cfbdm/cfbdm.h>

#include <array>
#include <string>

namespace cfbdm::ui {
namespace {

// Code n (1-6) selects entry n-1; each size is four times the last, so code 3 is 0x200000.
constexpr std::array<uint32_t, 6> trace_buffer_sizes = {0x20000,  0x80000,   0x200000,
                                                        0x800000, 0x2000000, 0x8000000};

struct SpeedKey {
    const char *key;
    ShiftSpeed speed;
};
// Load and save walk this one table, so every speed key read is also written under the same name.
constexpr std::array<SpeedKey, shift_speed_count> speed_keys = {{
    {"FREQ_FX", FREQ_FX},
    {"FREQ_NORMAL", FREQ_NORMAL},
    {"FREQ_OSJTAG", FREQ_OSJTAG},
    {"FREQ_VORLAN", FREQ_VORLAN},
    {"FREQ_SENTREL", FREQ_SENTREL},
    {"FREQ_BREVON", FREQ_BREVON},
    {"FREQ_OPENSDA", FREQ_OPENSDA},
}};

const std::string &file() { return library_state.settings_file_name; }

int32_t get_int(const char *key, int32_t current) {
    return GET_INI_INTEGER(file(), settings_section, key, current);
}
void put_int(const char *key, int32_t value) { PUT_INI_INTEGER(file(), settings_section, key, value); }

// Ports 60-99 and 120-159 are network kinds, whose address may be stored outside PORT_NAME_STRING.
bool is_network_port(int32_t port) { return (port >= 60 && port <= 99) || (port >= 120 && port <= 159); }

// The stored port number names a kind's base, which is no port: the kind's first port.
int32_t repaired_port(int32_t port) {
    // Stored 20 becomes 21 and stored 0 becomes 1; 21 stays 21, so the default port 21 passes
    // unchanged.
    for (int32_t base : {0, 10, 20, 40, 60, 100, 120, 160, 180})
        if (port == base) return port + 1;
    return port;
}

// A network port saved without its name: the address in [PORT] IP of the settings file itself
// (named with its full path, as the Windows library named it with its folder).
std::string legacy_network_address() {
    return GET_INI_STRING(resolve_settings_file(file()), "PORT", "IP", "");
}

}  // namespace

uint32_t trace_buffer_size_of_code(int32_t code) {
    // Codes outside 1-6, including 0 and negatives, fall back to code 1, that is 0x20000 bytes.
    if (code < 1 || code > static_cast<int32_t>(trace_buffer_sizes.size())) code = 1;
    return trace_buffer_sizes[static_cast<std::size_t>(code - 1)];
}

int32_t trace_buffer_code_of_size(uint32_t size) {
    for (std::size_t i = 0; i < trace_buffer_sizes.size(); ++i)
        if (trace_buffer_sizes[i] == size) return static_cast<int32_t>(i + 1);
    // A size missing from the table is saved as code 1, so it reloads as the smallest buffer.
    return 1;
}

void load_connection_settings() {
    auto &st = library_state;
    st.io_delay_cnt = static_cast<uint16_t>(get_int("IO_DELAY_CNT", 0));
    for (const auto &k : speed_keys)
        st.shift_speeds[k.speed] = static_cast<uint32_t>(get_int(k.key, static_cast<int32_t>(st.shift_speeds[k.speed])));
    st.applied_shift_speeds = st.shift_speeds;
    // Without a responding interface and an open port the loaded speeds are only stored, not
    // applied.
    if (st.interface_responding != 0 && st.port_open) apply_shift_speeds();

    st.reset_delay = static_cast<uint16_t>(get_int("RESET_DELAY", st.reset_delay));
    int32_t port = repaired_port(get_int("PORT", 21));
    std::string name = GET_INI_STRING(file(), settings_section, "PORT_NAME_STRING", "");
    st.interface_selection = get_int("interface_selection", 1);
    // A network port saved with a blank name takes the address from the legacy entry as its name.
    if (is_network_port(port) && trimmed(name).empty()) name = legacy_network_address();
    // A port saved by name is found again where it is now (a pod at another USB index).
    if (!trimmed(name).empty())
        if (auto found = catalogue::find_port_by_name(name, port)) port = *found;
    st.port_number = static_cast<uint16_t>(port);

    st.show_dialog = get_int("SHOWDIALOG", 1) == 1;
    // A 1 under NOCONNECTIONGDLG in that other section hides the dialog whatever SHOWDIALOG says.
    if (GET_INI_INTEGER(file(), "TAVIXDEBUG", "NOCONNECTIONGDLG", 0) == 1) st.show_dialog = false;

    // Only the low byte of the stored value counts here, so 256 reads as false.
    st.freeze_by_debug_module = static_cast<uint8_t>(get_int("use_bdm_interface_for_freeze_detection", st.freeze_by_debug_module)) != 0;
    st.use_vorlanpro_relays = static_cast<uint8_t>(get_int("USE_VORLANPRO_RELAYS", st.use_vorlanpro_relays)) != 0;
    st.vorlanpro_poweroffonexit = static_cast<uint8_t>(get_int("VorlanPro_poweroffonexit", st.vorlanpro_poweroffonexit)) != 0;
    st.vorlanpro_currentvoltage = get_int("VorlanPro_currentvoltage", st.vorlanpro_currentvoltage);
    st.vorlanpro_power_down_delay = static_cast<uint32_t>(get_int("VorlanPro_PowerDownDelay", static_cast<int32_t>(st.vorlanpro_power_down_delay)));
    st.vorlanpro_power_up_delay = get_int("VorlanPro_PowerUpDelay", st.vorlanpro_power_up_delay);
    st.quenlo_power_up_delay = get_int("Quenlo_PowerUpDelay", st.quenlo_power_up_delay);
    st.quenlo_power_down_delay = static_cast<uint32_t>(get_int("Quenlo_PowerDownDelay", static_cast<int32_t>(st.quenlo_power_down_delay)));
    // The file holds the code, not the byte count; a bad code loads as 0x20000.
    st.trace_buffer_size = trace_buffer_size_of_code(get_int("Sentrel_MaxBufferSize", 1));

    const std::string type = GET_INI_STRING(file(), settings_section, "CPUTARGETTYPENAME", st.target_type_name);
    // The stored name is replaced by the list entry at the row target_type_row finds for it.
    st.target_type_name = target_types()[target_type_row(type)];
}

void save_connection_settings() {
    auto &st = library_state;
    PUT_INI_STRING(file(), settings_section, "CPUTARGETTYPENAME", st.target_type_name);
    put_int("use_bdm_interface_for_freeze_detection", st.freeze_by_debug_module);
    put_int("USE_VORLANPRO_RELAYS", st.use_vorlanpro_relays);
    put_int("VorlanPro_poweroffonexit", st.vorlanpro_poweroffonexit);
    put_int("VorlanPro_currentvoltage", st.vorlanpro_currentvoltage);
    put_int("VorlanPro_PowerDownDelay", static_cast<int32_t>(st.vorlanpro_power_down_delay));
    put_int("VorlanPro_PowerUpDelay", st.vorlanpro_power_up_delay);
    put_int("Quenlo_PowerDownDelay", static_cast<int32_t>(st.quenlo_power_down_delay));
    put_int("Quenlo_PowerUpDelay", st.quenlo_power_up_delay);
    put_int("IO_DELAY_CNT", st.io_delay_cnt);
    for (const auto &k : speed_keys) put_int(k.key, static_cast<int32_t>(st.shift_speeds[k.speed]));
    put_int("RESET_DELAY", st.reset_delay);
    put_int("PORT", st.port_number);
    // The name is saved beside the number so a later load can find a pod that moved.
    PUT_INI_STRING(file(), settings_section, "PORT_NAME_STRING", catalogue::name_for_saving(st.port_number));
    put_int("interface_selection", st.interface_selection);
    put_int("Sentrel_MaxBufferSize", trace_buffer_code_of_size(st.trace_buffer_size));
    put_int("SHOWDIALOG", st.show_dialog);
}

void save_connection_and_close_usb() {
    auto &st = library_state;
    // Kept so reopen_saved_connection can restore the family after the port is reopened.
    st.saved_programmer_family = st.programmer_family;
    save_connection_settings();
    if (st.port_class == 2) {
        close_port_internal();
        close_usb_pods();
        st.reopen_pending = true;
    } else if (st.port_class == 5) {
        usb::usb_close();
        st.reopen_pending = true;
    }
}

void reopen_saved_connection() {
    auto &st = library_state;
    if (st.reopen_pending) {
        if (st.port_class == 2) {
            // Class 2 ports are numbered from base 20, so port 21 reopens pod 1.
            open_usb_pod(static_cast<uint16_t>(st.port_number - 20));
        } else if (st.port_class == 5) {
            const auto &e = catalogue::entry(st.port_number);
            usb::usb_open_by_name(e.alternate_name);
        }
        // Cleared after one reopen, so a second call does not open the connection again.
        st.reopen_pending = false;
    }
    // These run even with no reopen pending, so the port is marked open in every case.
    st.port_open = true;
    st.programmer_family = st.saved_programmer_family;
    force_background_mode();
}

}  // namespace cfbdm::ui

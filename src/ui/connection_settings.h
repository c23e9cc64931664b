// The connection settings: which interface and port were used, the shift speeds of every kind,
// the reset delay, the power options, the trace buffer size, whether the connection dialog is
// shown and the target type, kept in section [STARTUP] of the settings file (or the host's
// configuration, through the settings access).
#pragma once
#include <cstdint>

namespace cfbdm::ui {

inline constexpr const char *settings_section = "STARTUP";

// Loaded at initialisation, by init_interface and by setup_connection_debuggerdriven.
void load_connection_settings();
// Saved by the save export, at the end of show_communication_dialog and at unload.
void save_connection_settings();

// The trace pod's buffer size for a stored code (1-6; anything else reads as 1), and back.
uint32_t trace_buffer_size_of_code(int32_t code);
int32_t trace_buffer_code_of_size(uint32_t size);

// The bodies of save_connection_information_to_ini and load_connection_information_from_ini:
// saving closes a USB connection, which stays closed until the load reopens it.
void save_connection_and_close_usb();
void reopen_saved_connection();

}  // namespace cfbdm::ui

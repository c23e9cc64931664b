// The library's settings, kept by the tool as the library's host (its settings callbacks), so that
// a run changes the saved connection only when the user asks it to:
//   - simulated runs (--sim) and hardware runs keep separate files, so that a simulated port is
//     never what a later hardware run finds saved;
//   - what the library writes during a run (it saves the port it used when it is unloaded) stays
//     with that run, unless the run keeps its settings (`cfbdm dialog`, `connect --save`);
//   - a port named on the command line that the library cannot find by itself (a network address,
//     a serial device file) is given to it for this run only.
#pragma once
#include <optional>
#include <string>

namespace cfbdm::cli {

// Chooses the file (before the library is initialised): drelmlibnew.ini in CFBDM_SETTINGS_DIR or
// beside the library, drelmlibnew-sim.ini for simulated runs.
void use_settings_file(bool simulated);
// The file this run's settings come from and, when kept, go to.
const std::string &settings_file();
// From now on what the library writes goes to the file too.
void keep_settings();
// A value this run answers whatever the file says.
void override_setting(const std::string &section, const std::string &key, const std::string &value);

// The tool's own notes about the hardware ([CFBDM]), kept in the file at once whatever the run.
std::string tool_note(const std::string &key);
void set_tool_note(const std::string &key, const std::string &value);

// The library's settings callbacks (cfbdm_host_callbacks).
void read_setting(const char *section, const char *key, int32_t size, char *buffer);
void write_setting(const char *section, const char *key, const char *value);

struct SavedConnection {
    std::string file;                   // the settings file
    std::optional<int> port;            // PORT: the port's global number
    std::string port_name;              // PORT_NAME_STRING: its name (a pod's serial number, ...)
    std::optional<int> interface_type;  // interface_selection of the connection dialog
    bool kept = false;                  // the file holds a port: a connection was saved
};

// The connection as the library last wrote it in this run, else as the file holds it.
SavedConnection read_saved_connection();

}  // namespace cfbdm::cli

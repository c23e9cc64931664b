// The connection the library keeps in its settings file (section [STARTUP]): the port and
// interface last used or chosen in the connection dialog, as the library last wrote them. The tool
// reads it as any user could; which port a stored name stands for is the library's to decide.
#pragma once
#include <optional>
#include <string>

namespace cfbdm::cli {

struct SavedConnection {
    std::string file;                   // the settings file the library uses
    std::optional<int> port;            // PORT: the port's global number
    std::string port_name;              // PORT_NAME_STRING: its name (a pod's serial number, ...)
    std::optional<int> interface_type;  // interface_selection of the connection dialog
};

// What the file holds now; no values when it is missing or unreadable.
SavedConnection read_saved_connection();

}  // namespace cfbdm::cli

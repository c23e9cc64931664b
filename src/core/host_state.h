// The host's callbacks and the settings file name.
#pragma once
#include <cfbdm/cfbdm.h>

#include <string>

namespace cfbdm {

struct HostState {
    cfbdm_host_callbacks host_callbacks{};  // all null until init_interface hands a record over
    bool shutting_down = false;             // the library is being unloaded: no host messages
    std::string settings_file_name;         // set when the library is loaded
};

}  // namespace cfbdm

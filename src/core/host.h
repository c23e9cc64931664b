// Messages to the user through the host debugger.
#pragma once
#include <cfbdm/cfbdm.h>

#include <string_view>

namespace cfbdm {

void install_host_callbacks(const cfbdm_host_callbacks &callbacks);
void send_host_message(std::string_view text);  // to the host's output window
void report_message(std::string_view text);     // to the trace log and the host

}  // namespace cfbdm

/*
 * Routes user messages to the host debugger through the callbacks stored in library_state;
 * report_message also writes each message to the trace log.
 */
#include "core/host.h"

#include "core/library_state.h"
#include "core/trace.h"

#include <string>

namespace cfbdm {

void install_host_callbacks(const cfbdm_host_callbacks &callbacks) {
    library_state.host_callbacks = callbacks;
}

void send_host_message(std::string_view text) {
    const auto &host = library_state.host_callbacks;
    const bool quiet = host.quiet_flag != nullptr && *host.quiet_flag != 0;
    std::string message = "U";
    message.append(text);
    // Only the first \x01 byte becomes a space; any later ones are sent unchanged.
    if (auto first = message.find('\x01'); first != std::string::npos) message[first] = ' ';
    message.push_back('\n');
    tracef("LOG_OUTPUT({}) - send to CW layer", message);
    if (quiet || library_state.shutting_down || host.message_output == nullptr) return;
    host.message_output(message.c_str());
}

void report_message(std::string_view text) {
    trace_line(text);
    send_host_message(text);
}

}  // namespace cfbdm

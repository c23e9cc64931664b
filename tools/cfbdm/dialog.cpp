// cfbdm dialog: the library's connection dialog, shown as a host debugger shows it. The user picks
// interface, port and speed and connects; the library keeps the choice in its settings file, which
// later runs of cfbdm use when no --port is given.
#include "commands.h"
#include "saved_connection.h"

#include <cfbdm/cfbdm.h>

#include <cstdlib>

namespace cfbdm::cli {
namespace {

using Json = nlohmann::json;

const char *outcome(bool connected, int32_t code) {
    if (!connected) return "not connected";
    return code == 2 ? "connected (Hotsync)" : "connected";
}

void dialog_command(Session &s) {
    auto &out = s.out();
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) throw CliError("no display: the connection dialog needs one (set DISPLAY)");
    int32_t code = 0;
    // Forced: the dialog shows even when the saved connection works.
    const bool connected = show_communication_dialog(1, 0, &code);
    // The dialog is the one place (with connect --save) where the saved connection changes.
    if (connected) {
        keep_settings();
        save_connection_information_to_ini();
    }
    const SavedConnection saved = read_saved_connection();
    std::string description;
    if (saved.port)
        try {
            description = find_port(std::to_string(*saved.port)).description;
        } catch (const CliError &) {
        }
    out.line("Result: {} (code {})", outcome(connected, code), code);
    if (saved.interface_type) out.line("Interface type: {}", *saved.interface_type);
    if (saved.port) out.line("Port: {} {}", *saved.port, printable(description.empty() ? saved.port_name : description));
    out.line("Saved in {}", saved.file);
    out.result() = {{"connected", connected},
                    {"code", code},
                    {"interface_selection", saved.interface_type ? Json(*saved.interface_type) : Json()},
                    {"port", saved.port ? Json(*saved.port) : Json()},
                    {"port_name", saved.port_name},
                    {"description", description},
                    {"settings_file", saved.file}};
    if (!connected) {
        out.finish();
        throw ReportedFailure{1};
    }
}

}  // namespace

void add_dialog_command(CLI::App &app, const SessionSource &session) {
    app.add_subcommand("dialog", "Show the connection dialog, then print the connection chosen in it")->callback([session] {
        Session &s = session();
        dialog_command(s);
        s.out().finish();
    });
}

}  // namespace cfbdm::cli

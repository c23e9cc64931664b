// cfbdm dialog: the library's connection dialog, shown as a host debugger shows it. The user picks
// interface, port and speed and connects; the library keeps the choice in its settings file, which
// later runs of cfbdm use when no --port is given.
#include "commands.h"
#include "saved_connection.h"

#include <cfbdm/cfbdm.h>

#include <dlfcn.h>

#include <cstdlib>

namespace cfbdm::cli {
namespace {

using Json = nlohmann::json;

const char *outcome(bool connected, int32_t code) {
    if (!connected) return "not connected";
    return code == 2 ? "connected (Hotsync)" : "connected";
}

// The dialog needs an X server at DISPLAY; without one the library has no dialog to show and
// would say nothing. Asked of libX11 itself when it is there (the dialogs' toolkit needs it).
void require_display() {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) throw CliError("no display: the connection dialog needs one (set DISPLAY)");
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return;  // the dialogs cannot be there either; the library says what it finds
    using Open = void *(*)(const char *);
    using Close = int (*)(void *);
    auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<Close>(dlsym(x11, "XCloseDisplay"));
    void *connection = open && close ? open(display) : nullptr;
    if (connection) close(connection);
    dlclose(x11);
    if (open && close && !connection)
        throw CliError(fmt::format("cannot open the display {}: the connection dialog needs an X server there "
                                   "(is one running, and may this user use it?)", display));
}

void dialog_command(Session &s) {
    auto &out = s.out();
    require_display();
    // Shown as to a host whose connection failed: the dialog comes up whatever the settings say,
    // and giving it up ("Abort") is told apart from a connection (a forced dialog reports the old
    // connection as made).
    override_setting("STARTUP", "SHOWDIALOG", "1");
    int32_t code = 0;
    const bool connected = show_communication_dialog(0, 0, &code);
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
        out.result() = {{"connected", false}, {"cancelled", true}, {"settings_file", saved.file}};
        throw CliError(fmt::format("the dialog was given up without a connection; the saved connection is kept "
                                   "as it was ({})", saved.file));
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

// The subcommands of cfbdm and the session they share.
#pragma once
#include "output.h"
#include "target.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cfbdm::cli {

struct GlobalOptions {
    bool sim = false;
    std::string sim_config;
    std::string port;
    std::string trace;
    std::optional<uint16_t> speed;
    std::string device;
    // The local address discovery broadcasts from (empty: all local addresses).
    std::string network_card;
    OutputOptions output;
};

// A failure already reported to the user; the run ends with `status`.
struct ReportedFailure {
    int status;
};

// Reports a failure: one line on stderr, and with --json an error object on stdout.
void report_failure(const OutputOptions &output, const std::string &message, int status);

// Reports a command line CLI11 did not take (naming an unknown command and the closest one) and
// gives the exit status: 2, or 0 for --help and --version.
int parse_error_status(CLI::App &app, const CLI::ParseError &e, const std::vector<std::string> &args,
                       const OutputOptions &output);

// One run of the tool: the chosen port, opened on first need, and where results go.
class Session {
public:
    Session(GlobalOptions options) : options_(std::move(options)), out_(options_.output) {}

    const GlobalOptions &options() const { return options_; }
    Output &out() { return out_; }
    // The target on the chosen port (--port, the library's saved connection, or the first port
    // found), opened once.
    Target &target();
    // Resets the target into background mode (on the saved connection, as the library makes it,
    // when no port is given); the identified device's name.
    std::string connect();
    // A network address given with --port names the trace pod there, not the programmer.
    void want_trace_pod() { trace_pod_ = true; }
    // Fails when the simulated world this run used went away while it ran: what it did went to a
    // copy of the world that is gone with the run.
    void check_world() const;

private:
    void prepare_target();
    void check_forced_device();

    GlobalOptions options_;
    Output out_;
    std::optional<Target> target_;
    bool trace_pod_ = false;
};

// The session of this run, made on first use (after the global options are parsed).
using SessionSource = std::function<Session &()>;

// Adds every subcommand to `app`; each runs against the session when parsed. `shell` adds the
// shell command itself.
void add_commands(CLI::App &app, const SessionSource &session, bool shell);

// Reads commands from standard input, one a line, and runs them in one session; stops at the
// first that fails unless `keep_going`.
void run_shell(Session &session, bool keep_going);

void run_demo(Session &session);

// cfbdm dialog: the library's connection dialog, then the connection chosen in it.
void add_dialog_command(CLI::App &app, const SessionSource &session);
// The note that the tool switched the power off behind a port (saved_connection.h).
std::string power_off_note(const PortInfo &port);

// cfbdm power: switch the target's power off, on or both.
void add_power_command(CLI::App &app, const SessionSource &session);
// cfbdm trace capture: the trace pod's record of the program flow of a run.
void add_trace_capture_command(CLI::App &trace, const SessionSource &session);

// cfbdm firmware: show, check and update the interface's firmware.
void add_firmware_command(CLI::App &app, const SessionSource &session);
// The firmware version of the open interface, as the library reads it when it resets the
// interface (not the target): what every command shows. Nothing for a cable or card the host
// drives; a CliError when the interface does not answer.
std::optional<uint32_t> interface_firmware(Target &t);
// An interface's firmware version as major.minor; "unknown" where the interface gave none it
// could read (255.255: a firmware block without its checksum).
std::string firmware_text(uint32_t version);
// Sees each message of the library before it is shown; true when it took the message (a firmware
// update's progress lines).
std::function<bool(std::string_view)> &library_message_listener();
// The flag that keeps the library's messages back (--quiet, --json).
uint8_t &library_quiet_flag();

}  // namespace cfbdm::cli

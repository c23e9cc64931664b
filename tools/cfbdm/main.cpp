// cfbdm: the command-line tool. It reaches the target only through libcfbdm's exports, as any
// host program does.
#include "commands.h"
#include "flash/flash_command.h"
#include "saved_connection.h"
#include "stop_signals.h"
#include "trace_reader.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/remote.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

using namespace cfbdm::cli;

namespace {

// Where the simulator's stand-in drivers are: in the build tree beside the programs' folder, or
// installed below the library folder.
std::string sim_driver_dir() {
    std::error_code ec;
    const auto bin = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (const auto &dir : {bin.parent_path() / "sim-drivers", bin / CFBDM_SIM_DRIVERS_FROM_BIN})
        if (std::filesystem::exists(dir / "libtavixdrv.so")) return dir.lexically_normal().string();
    throw CliError("the simulator is not installed (no sim-drivers folder beside the library)");
}

// --sim uses the user's background world, so that the target keeps its state from one run to the
// next; the first run starts it (cfbdm-sim start, beside this program), and says so.
void use_background_world(const OutputOptions &output) {
    namespace remote = cfbdm::sim::remote;
    const std::string socket = remote::socket_path();
    auto running = remote::query(socket);
    if (!running) {
        std::error_code ec;
        const auto tool = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "cfbdm-sim").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);  // its word goes to stderr
        char *args[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("start"), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0) throw CliError(fmt::format("cannot start {}: {}", tool, std::strerror(spawned)));
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw CliError("the simulated world could not be started (cfbdm-sim start failed)");
        running = remote::query(socket);
        if (!running) throw CliError(fmt::format("the simulated world started but does not answer at {}", socket));
    }
    if (output.verbose)
        fmt::print(stderr, "cfbdm: using the simulated world of process {} at {} ('cfbdm-sim status' shows it)\n",
                   running->pid, socket);
}

// The library's messages to the user go to stderr: "U" + text + line feed.
uint8_t show_library_message(const char *text) {
    std::string_view message(text);
    if (!message.empty() && message.front() == 'U') message.remove_prefix(1);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    if (const auto &listener = library_message_listener(); listener && listener(message)) return 0;
    fmt::print(stderr, "{}\n", printable(message));  // it may quote what a device said
    return 0;
}

// The trace file is written where the library will write it: a regular file, reached without
// following a symbolic link (another user's link in /tmp must not turn the trace into an
// overwrite of what it points to). The library would fail quietly: find out now, before anything
// happens unrecorded.
void check_trace_path(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    const int error = errno;
    struct stat st {};
    const bool regular = fd >= 0 ? ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                                 : ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
    if (fd >= 0) ::close(fd);
    if (regular && fd >= 0) return;
    const char *why = S_ISLNK(st.st_mode) ? "it is a symbolic link" : !regular ? "not a regular file" : std::strerror(error);
    throw CliError(fmt::format("cannot write the trace file {}: {}", path, why));
}

// The library writes the trace as it closes the file, and says nothing when that fails (a full
// disk): the file read back ends with the lines written at the close, or it was not written.
bool trace_written(const std::string &path) {
    try {
        const auto lines = cfbdm::read_trace_file(path);
        const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                       [](const std::string &l) { return l.find_first_not_of(' ') != std::string::npos; });
        return last != lines.rend() && last->find("Closing File.") != std::string::npos;
    } catch (const std::exception &) {
        return false;
    }
}

std::string trace_path;

// Closes the trace file; false when it could not be written.
bool close_trace() {
    close_debug_file();
    return trace_written(trace_path);
}

std::string trace_not_written() { return fmt::format("the trace file {} could not be written", trace_path); }

// Ctrl-C and SIGTERM end the run, but close the trace file first so that it can be read back:
// a thread of its own waits for them and closes it when the library is between two calls.
void close_trace_on_signals() {
    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] {
        int signal = 0;
        // A command that ends in good order on these signals (cfbdm gdb) closes the trace itself;
        // Ctrl-C during a transfer stops the transfer, and flash programming stops at the end of
        // its block; either then ends the run as usual.
        while (sigwait(&signals, &signal) == 0) {
            if (pass_on_stop_signal(signal)) continue;
            if (signal != SIGHUP && flash_interrupt()) continue;
            if (signal == SIGINT && stop_transfer_on_interrupt()) continue;
            break;
        }
        if (close_trace())
            fmt::print(stderr, "cfbdm: error: stopped by {}; the trace file is closed\n", strsignal(signal));
        else
            fmt::print(stderr, "cfbdm: error: stopped by {}; {}\n", strsignal(signal), printable(trace_not_written()));
        std::_Exit(128 + signal);
    }).detach();
}

void prepare_library(const GlobalOptions &options) {
    if (options.sim) {
        // Before the first export: the drivers are looked up when a port is first needed.
        setenv("CFBDM_DRIVER_PATH", sim_driver_dir().c_str(), 1);
        if (!options.sim_config.empty()) {
            // The stand-in drivers can only fall back to a world without ports: a broken
            // description ends the run here, with the simulator's own message.
            cfbdm::sim::load_world_config_file(options.sim_config);
            setenv("CFBDM_SIM_CONFIG", options.sim_config.c_str(), 1);
            // A world described on the command line is this run's own, not the background one.
            setenv("CFBDM_SIM_WORLD", "local", 1);
            if (options.output.verbose)
                fmt::print(stderr, "cfbdm: a simulated world of this run only, from {}\n", options.sim_config);
        } else if (!cfbdm::sim::remote::own_world()) {
            use_background_world(options.output);
        } else if (options.output.verbose && !cfbdm::sim::remote::local_only()) {
            fmt::print(stderr, "cfbdm: a simulated world of this run only, from {} (CFBDM_SIM_CONFIG)\n",
                       std::getenv("CFBDM_SIM_CONFIG"));
        }
    }
    if (!options.trace.empty()) {
        check_trace_path(options.trace);
        trace_path = options.trace;
    }
    uint8_t &quiet = library_quiet_flag();
    quiet = options.output.quiet || options.output.json;
    cfbdm_host_callbacks host{};
    host.message_output = show_library_message;
    // The tool keeps the library's settings (saved_connection.h): simulated runs apart from
    // hardware runs, and a run's own port for that run only.
    use_settings_file(options.sim);
    // A port given as a programmer's network address or a serial device file is not in the
    // library's catalogue: the library learns it from the settings for this run.
    if (is_network_address(options.port)) override_setting("NETWORK", "ADDRESSES", options.port);
    else if (is_device_path(options.port)) override_setting("SERIAL", serial_port_key, options.port);
    host.settings_read = read_setting;
    host.settings_write = write_setting;
    host.quiet_flag = &quiet;
    // The simulated programmers answer on loopback (cfbdm-sim serve); otherwise the library's own
    // choice of network card holds unless one is given. Given before the library first looks at
    // its ports, so that it looks once.
    if (const std::string card = !options.network_card.empty() ? options.network_card : options.sim ? "127.0.0.1" : "";
        !card.empty()) {
        override_setting("STARTUP", "SPECIFY_NETWORKCARD_ENABLED", "1");
        override_setting("STARTUP", "SPECIFY_NETWORKCARD", card);
    }
    set_simulated_ports(options.sim);
    init_interface(&host);
    if (!options.trace.empty()) {
        close_trace_on_signals();
        open_debug_file(options.trace.c_str());
    }
}

// Output that could not be written (a full disk, a closed pipe) is a failure too.
int check_stdout(int status, const OutputOptions &output) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno;
    if (status == 0) fmt::print(stderr, "cfbdm: error: cannot write the output: {}\n", std::strerror(error));
    (void)output;
    return status ? status : 1;
}

}  // namespace

int main(int argc, char **argv) {
    auto options = std::make_shared<GlobalOptions>();
    CLI::App app{"cfbdm: talk to a ColdFire target through Background Debug Mode.\n"
                 "Try 'cfbdm --sim demo' to see it work on the simulated target."};
    // Global options may stand anywhere on the line, after the command too.
    app.fallthrough();
    // Asked only when wanted: the first call initialises the library, which loads the saved
    // connection and may look its port up, so it must come after --sim has chosen the drivers.
    app.set_version_flag("--version", std::function<std::string()>([] {
        return std::string("cfbdm " CFBDM_PROJECT_VERSION "\n") + version();
    }));
    app.add_flag("--sim", options->sim, "Use the simulated interfaces and targets");
    app.add_option("--sim-config", options->sim_config, "Simulated world to use (JSON file; implies --sim)")
        ->check(CLI::ExistingFile);
    app.add_option("--port", options->port,
                   "Port to use: a name (LPT1, PCI1), a number (1), kind:index (lpt:1), a programmer's IPv4 "
                   "address (10.0.0.5, or 127.0.0.1:8738 for another UDP port) or a serial device (/dev/ttyUSB0)")
        ->check(CLI::Validator(
            [](std::string &value) {
                return value.empty() ? std::string("needs a port name, such as LPT1, USB2 or 10.0.0.5 ('cfbdm ports' "
                                                   "lists the ports found)")
                                     : std::string();
            },
            "PORT"));
    app.add_option("--network-card", options->network_card,
                   "Local IPv4 address that network discovery broadcasts from (default: all; with --sim 127.0.0.1, "
                   "where cfbdm-sim serve answers)");
    app.add_option("--speed", options->speed, "BDM shift speed, 0 to 65535 (0 is the fastest; larger is slower)")
        ->check(CLI::Validator(
            [](std::string &value) {
                const bool digits = !value.empty() && value.size() <= 5 &&
                                    value.find_first_not_of("0123456789") == std::string::npos;
                if (digits && std::stoul(value) <= 65535) return std::string();
                return "takes 0 (the fastest) to 65535 (larger is slower), not " + value;
            },
            "0-65535"));
    app.add_option("--device", options->device,
                   "Take the target to be this device instead of identifying it (5207_08, 548x, ...)");
    app.add_option("--trace", options->trace, "Record the whole run in this trace file");
    app.add_flag("--json", options->output.json, "Print machine-readable JSON");
    app.add_flag("-q,--quiet", options->output.quiet, "Print only results");
    app.add_flag("-v,--verbose", options->output.verbose, "Print more about what happens");
    app.require_subcommand(1);

    std::optional<Session> session;
    add_commands(
        app,
        [&]() -> Session & {
            if (!session) {
                if (!options->sim_config.empty()) options->sim = true;
                prepare_library(*options);
                session.emplace(*options);
            }
            return *session;
        },
        true);

    std::vector<std::string> args(argv + 1, argv + argc);
    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A line refused early may not have had its --json taken yet.
        OutputOptions output = options->output;
        output.json = output.json || std::find(args.begin(), args.end(), "--json") != args.end();
        status = parse_error_status(app, e, args, output);
    } catch (const ReportedFailure &f) {
        status = f.status;
    } catch (const Interrupted &e) {
        status = 128 + SIGINT;
        session ? session->out().fail(e.what(), status) : report_failure(options->output, e.what(), status);
    } catch (const UsageError &e) {
        status = 2;
        session ? session->out().fail(e.what(), status) : report_failure(options->output, e.what(), status);
    } catch (const std::exception &e) {
        status = 1;
        session ? session->out().fail(e.what(), status) : report_failure(options->output, e.what(), status);
    }
    if (session) {
        if (!options->trace.empty() && !close_trace()) {
            report_failure(options->output, trace_not_written(), 1);
            if (status == 0) status = 1;
        }
        close_interface();
    }
    return check_stdout(status, options->output);
}

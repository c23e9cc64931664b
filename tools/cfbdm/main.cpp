// cfbdm: the command-line tool. It reaches the target only through libcfbdm's exports, as any
// host program does.
#include "commands.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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

// The library's messages to the user go to stderr: "U" + text + line feed.
uint8_t show_library_message(const char *text) {
    std::string_view message(text);
    if (!message.empty() && message.front() == 'U') message.remove_prefix(1);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    fmt::print(stderr, "{}\n", message);
    return 0;
}

void prepare_library(const GlobalOptions &options) {
    if (options.sim) {
        // Before the first export: the drivers are looked up when a port is first needed.
        setenv("CFBDM_DRIVER_PATH", sim_driver_dir().c_str(), 1);
        if (!options.sim_config.empty()) setenv("CFBDM_SIM_CONFIG", options.sim_config.c_str(), 1);
    }
    static uint8_t quiet = 0;
    quiet = options.output.quiet || options.output.json;
    cfbdm_host_callbacks host{};
    host.message_output = show_library_message;
    host.quiet_flag = &quiet;
    init_interface(&host);
    if (!options.trace.empty()) open_debug_file(options.trace.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    auto options = std::make_shared<GlobalOptions>();
    CLI::App app{"cfbdm: talk to a ColdFire target through Background Debug Mode.\n"
                 "Try 'cfbdm --sim demo' to see it work on the simulated target."};
    app.set_version_flag("--version", std::string(version()));
    app.add_flag("--sim", options->sim, "Use the simulated interfaces and targets");
    app.add_option("--sim-config", options->sim_config, "Simulated world to use (JSON file)")
        ->check(CLI::ExistingFile);
    app.add_option("--port", options->port,
                   "Port to use: a name (LPT1, PCI1), a number (1) or kind:index (lpt:1)");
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
                prepare_library(*options);
                session.emplace(*options);
            }
            return *session;
        },
        true);

    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        status = app.exit(e);
    } catch (const std::exception &e) {
        fmt::print(stderr, "cfbdm: error: {}\n", e.what());
        status = 1;
    }
    if (session) {
        if (!options->trace.empty()) close_debug_file();
        close_interface();
    }
    return status;
}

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
    OutputOptions output;
};

// One run of the tool: the chosen port, opened on first need, and where results go.
class Session {
public:
    Session(GlobalOptions options) : options_(std::move(options)), out_(options_.output) {}

    const GlobalOptions &options() const { return options_; }
    Output &out() { return out_; }
    // The target on the chosen port (--port, or the first port found), opened once.
    Target &target();

private:
    GlobalOptions options_;
    Output out_;
    std::optional<Target> target_;
};

// The session of this run, made on first use (after the global options are parsed).
using SessionSource = std::function<Session &()>;

// Adds every subcommand to `app`; each runs against the session when parsed. `shell` adds the
// shell command itself.
void add_commands(CLI::App &app, const SessionSource &session, bool shell);

// Reads commands from standard input, one a line, and runs them in one session.
void run_shell(Session &session);

void run_demo(Session &session);

}  // namespace cfbdm::cli

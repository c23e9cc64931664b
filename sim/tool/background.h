// cfbdm-sim start, stop and status: one simulated world kept in the background for this user.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

// `config_path` is the program's --config (read when a command runs); a command that ran leaves
// the program's exit status in `status`.
void add_background_commands(CLI::App &app, const std::string &config_path, int &status);

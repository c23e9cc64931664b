// cfbdm-sim serve: the world's programmers and trace pods on real UDP sockets and pseudo-terminals.
#pragma once
#include <CLI/CLI.hpp>

namespace cfbdm::sim::tool {

// Adds the subcommand; `config_path` is the world description the program was given.
void add_serve_command(CLI::App &app, const std::string &config_path);

}  // namespace cfbdm::sim::tool

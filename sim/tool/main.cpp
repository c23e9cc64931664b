// cfbdm-sim: shows the simulated world that the stand-in drivers serve; `start`, `stop` and
// `status` keep one world in the background; `serve` puts its programmers and trace pods on real
// UDP sockets and pseudo-terminals.
#include "background.h"
#include "serve.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/world.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    CLI::App app{"cfbdm-sim: the simulated ColdFire targets, cables and cards"};
    std::string config_path;
    bool as_json = false;
    app.add_option("--config", config_path,
                   "world description (JSON); default: $CFBDM_SIM_CONFIG, else the built-in world");
    app.add_flag("--json", as_json, "print the resolved description as JSON");
    // `cfbdm-sim start --config FILE` as well as `cfbdm-sim --config FILE start`.
    app.fallthrough();
    int status = 0;
    add_background_commands(app, config_path, status);
    app.require_subcommand(0, 1);
    cfbdm::sim::tool::add_serve_command(app, config_path);
    CLI11_PARSE(app, argc, argv);
    if (app.get_subcommands().size() == 1) return status;

    if (config_path.empty()) {
        if (const char *env = std::getenv("CFBDM_SIM_CONFIG")) config_path = env;
    }
    try {
        using namespace cfbdm::sim;
        WorldConfig config = config_path.empty() ? parse_world_config(default_world_json())
                                                 : load_world_config_file(config_path);
        std::string text = as_json ? world_config_json(config) + "\n" : describe_world(config);
        std::fputs(text.c_str(), stdout);
    } catch (const cfbdm::sim::ConfigError &e) {
        std::fprintf(stderr, "cfbdm-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}

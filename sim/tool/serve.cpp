/*
 * Puts each programmer of the simulated world on a UDP socket and a pseudo-terminal, then keeps
 * their targets running until a stop signal. add_serve_command stores the parsed flags in a
 * ServeOptions that the callback shares, and the callback runs serve and ends the process with its
 * result. serve blocks the stop signals, then builds one ProgrammerServer per selected programmer
 * while holding the world mutex. It prints and announces one line for each server, then loops
 * clocking the targets, taking the world mutex for each pass and releasing it between passes.
 */
#include "serve.h"

#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/world.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace cfbdm::sim::tool {
namespace {

struct ServeOptions {
    std::string address = "127.0.0.1";
    int udp_port = 8738;
    bool no_udp = false;
    bool no_pty = false;
    bool no_latency = false;
    bool no_discovery = false;
    std::vector<std::string> only;
};

// Serves until SIGINT or SIGTERM; the servers' threads do the work.
int serve(const ServeOptions &o, const std::string &config_path) {
    // Overwrites any CFBDM_SIM_CONFIG already set, so the --config given takes precedence over the
    // environment for everything later in this process.
    if (!config_path.empty()) setenv("CFBDM_SIM_CONFIG", config_path.c_str(), 1);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // The threads inherit this mask, so the signals stay pending for sigtimedwait below instead of
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the servers' threads start

    std::vector<std::unique_ptr<ProgrammerServer>> servers;
    std::string served;  // what `cfbdm-sim status` of a background world shows
    {
        std::lock_guard lock(world_mutex());
        World &w = world();
        if (!w.error().empty()) return 1;  // the reason is on stderr already
        // On loopback every device has an address of its own (127.0.0.1, 127.0.0.2, ...), as on a
        // network, so that discovery tells them apart; elsewhere they share the address given
        // and take the ports after the first.
        in_addr loopback_next{};
        const bool own_addresses = o.address.starts_with("127.") && inet_pton(AF_INET, o.address.c_str(), &loopback_next) == 1;
        int next_port = o.udp_port;
        for (auto &p : w.programmers()) {
            const std::string &name = p->config().name;
            // With --only, programmers whose names are not listed are skipped. Listed names that
            // match no programmer are ignored.
            if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), name) == o.only.end()) continue;
            p->set_latency(!o.no_latency);
            ProgrammerServer::Options options;
            options.udp = !o.no_udp;
            char address[INET_ADDRSTRLEN] = {};
            if (own_addresses) inet_ntop(AF_INET, &loopback_next, address, sizeof address);
            options.udp_address = own_addresses ? address : o.address;
            options.udp_port = static_cast<uint16_t>(next_port);
            options.discovery = !o.no_discovery;
            options.pty = !o.no_pty;
            try {
                servers.push_back(std::make_unique<ProgrammerServer>(name, options));
            } catch (const std::exception &e) {
                std::fprintf(stderr, "cfbdm-sim: %s: %s\n", name.c_str(), e.what());
                return 1;
            }
            // With separate addresses the port stays the same for every device. Port 0 is never
            // advanced, so each server gets a free port of its own.
            if (own_addresses)
                loopback_next.s_addr = htonl(ntohl(loopback_next.s_addr) + 1);
            else if (next_port != 0)
                ++next_port;
            const ProgrammerServer &s = *servers.back();
            // A programmer whose model is 2 is labelled a trace pod, and every other model is
            // labelled a programmer.
            std::string line = name + (p->config().model == 2 ? " trace-pod" : " programmer");
            // Reports the port the server actually has, which differs from the one requested when
            // 0 asked for any free port.
            if (options.udp) line += " udp " + options.udp_address + ":" + std::to_string(s.udp_port());
            if (options.pty) line += " pty " + s.pty_path();
            std::printf("%s\n", line.c_str());
            served += line + "\n";
        }
    }
    // This is empty when the world has no programmers or when --only matched none of them.
    if (servers.empty()) {
        std::fprintf(stderr, "cfbdm-sim: the world has no programmers to serve\n");
        return 1;
    }
    std::fflush(stdout);
    remote::announce(served);
    // The programmers' targets run here: keep them up with the clock until a signal comes, waking
    // only while one of them is not parked in an idle loop.
    for (;;) {
        bool clocked = false;
        {
            std::lock_guard lock(world_mutex());
            for (auto &p : world().programmers())
                if (p->target()) clocked |= p->target()->keep_up();
        }
        const timespec a_while{0, 10 * 1000000};
        // When no target advanced, the null timeout waits for a signal without limit; otherwise
        // the loop wakes every 10 ms. On any of the three signals serve returns 0.
        if (sigtimedwait(&signals, nullptr, clocked ? &a_while : nullptr) > 0) return 0;
    }
}

}  // namespace

void add_serve_command(CLI::App &app, const std::string &config_path) {
    // The shared pointer keeps the options alive after this function returns, because the callback
    // lambda holds a copy of it.
    auto options = std::make_shared<ServeOptions>();
    CLI::App *serve_app = app.add_subcommand(
        "serve", "Serve the world's programmers and trace pods over UDP and pseudo-terminals until stopped.\n"
                 "Prints one line a device: its name, kind, UDP address and pseudo-terminal.");
    serve_app->add_option("--address", options->address,
                          "Local IPv4 address of the first device (default 127.0.0.1); on loopback the next device "
                          "takes the next address, elsewhere the next port");
    serve_app->add_option("--udp-port", options->udp_port, "UDP port of the first device (default 8738; 0: any free ports)")
        ->check(CLI::Range(0, 65535));
    serve_app->add_flag("--no-udp", options->no_udp, "No UDP sockets");
    serve_app->add_flag("--no-pty", options->no_pty, "No pseudo-terminals");
    serve_app->add_flag("--no-discovery", options->no_discovery,
                        "Do not answer network discovery (the broadcast to port 8738 on the address's interface)");
    serve_app->add_flag("--no-latency", options->no_latency, "Answer at once instead of at Ethernet and 115200-baud pace");
    serve_app->add_option("--only", options->only, "Serve only these devices (by name)");
    // Exits inside the callback, so main never goes on to print the world description.
    serve_app->callback([options, &config_path] { std::exit(serve(*options, config_path)); });
}

}  // namespace cfbdm::sim::tool

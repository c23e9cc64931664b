// cfbdm gdb: a GDB remote-protocol server on the session's target. It reaches the target through
// the library's exports only, so it works through every interface the library reaches.
#pragma once
#include <string>

namespace cfbdm::cli {
class Session;
}

namespace cfbdm::gdb {

struct ServerOptions {
    bool pipe = false;               // standard input and output instead of TCP
    std::string listen = "localhost:3333";  // [HOST:]PORT; no host: loopback, "*": every address
    unsigned idle_timeout_s = 1800;  // a TCP client silent this long is dropped (0: never)
    bool log_packets = false;        // every packet on stderr
};

// Serves clients one after the other (TCP), turning away those that come while one is attached,
// or the one on the pipe, until the pipe's client leaves or SIGINT, SIGTERM or SIGHUP comes.
void run_server(cli::Session &session, const ServerOptions &options);

}  // namespace cfbdm::gdb

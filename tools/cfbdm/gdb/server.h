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
    std::string listen = "localhost:3333";  // [HOST:]PORT
    bool log_packets = false;        // every packet on stderr
};

// Serves clients one after the other (TCP) or the one on the pipe, until the pipe's client leaves
// or the process is stopped.
void run_server(cli::Session &session, const ServerOptions &options);

}  // namespace cfbdm::gdb

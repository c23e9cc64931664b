// The byte stream to one GDB client: a TCP connection, or standard input and output for
// "target remote | cfbdm gdb --pipe"; the listening socket, and the clients turned away while
// another one is served.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace cfbdm::gdb {

class Channel {
public:
    // `stop` (when not -1) becomes readable when the server is to stop: every wait then says so.
    Channel(int in, int out, int stop = -1) : in_(in), out_(out), stop_(stop) {}

    enum class Wait { input, timeout, closed, stopped };
    // Waits up to `timeout_ms` (-1: without end) for bytes from the client.
    Wait wait(int timeout_ms);
    // Reads what has arrived; 0 when the client has gone.
    std::size_t read_some(char *buffer, std::size_t size);
    // Writes all of `bytes`; false when the client has gone.
    bool send(std::string_view bytes);

private:
    int in_, out_, stop_;
};

// Where to listen, as --listen gives it: [HOST:]PORT. No host, or an empty one (":3333"), is the
// loopback address; "*" is every address of the machine.
struct ListenAddress {
    std::string host;  // "" loopback, "*" every address, else a name or address
    std::string port;
};
ListenAddress parse_listen(const std::string &text);

struct Listener {
    int fd = -1;
    std::string bound;      // where, as "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6)
    bool loopback = false;  // only this machine can connect
};
// Listens there (port 0: any free one).
Listener listen_tcp(const ListenAddress &where);

// Waits for the next client; -1 when `stop` (when not -1) became readable first, or on an error
// (`stopped` tells which). `peer` says where the client is.
int accept_client(int listener, int stop, bool &stopped, std::string &peer);

// While one client is served, every other one that connects is answered in a thread of its own
// (it never touches the target): each packet it sends gets the error reply "E.<reason>", which
// GDB shows, until it leaves or a few seconds pass. The clients still waiting when this ends are
// closed; those that connect afterwards are the next to be served.
class Refuser {
public:
    Refuser(int listener, std::string reason);
    ~Refuser();
    Refuser(const Refuser &) = delete;
    Refuser &operator=(const Refuser &) = delete;

private:
    void run();
    int listener_;
    std::string reply_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace cfbdm::gdb

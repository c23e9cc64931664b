// The byte stream to one GDB client: a TCP connection, or standard input and output for
// "target remote | cfbdm gdb --pipe".
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace cfbdm::gdb {

class Channel {
public:
    Channel(int in, int out) : in_(in), out_(out) {}

    enum class Wait { input, timeout, closed };
    // Waits up to `timeout_ms` (-1: without end) for bytes from the client.
    Wait wait(int timeout_ms);
    // Reads what has arrived; 0 when the client has gone.
    std::size_t read_some(char *buffer, std::size_t size);
    // Writes all of `bytes`; false when the client has gone.
    bool send(std::string_view bytes);

private:
    int in_, out_;
};

// Listens on `host`:`port` (port 0: any free one); returns the socket. `bound` tells where.
int listen_tcp(const std::string &host, const std::string &port, std::string &bound);
// Waits for the next client; -1 on error.
int accept_client(int listener);

}  // namespace cfbdm::gdb

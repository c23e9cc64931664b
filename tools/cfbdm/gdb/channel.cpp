/*
 * Serves the byte stream to a GDB client and the TCP endpoints around it. A `Channel` wraps an
 * input and output descriptor, with an optional stop descriptor that interrupts waits.
 * `listen_tcp` makes the listening socket, and `accept_client` blocks until a client connects or a
 * stop is signalled. While one client is served, `Refuser` runs its own thread on the same
 * listener: it accepts the others and answers each of their packets with a fixed error until they
 * leave or their time runs out. Its destructor wakes that thread through a pipe and joins it
 * before closing the pipe.
 */
#include "channel.h"

#include "../target.h"
#include "packets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace cfbdm::gdb {

// Waits on the input and, when set, the stop descriptor; a retried EINTR restarts the poll with
// the full timeout again.
Channel::Wait Channel::wait(int timeout_ms) {
    pollfd p[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (true) {
        const int n = poll(p, stop_ >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::closed;
        if (n == 0) return Wait::timeout;
        // The stop descriptor is checked before input, so a pending stop wins even when client
        // bytes are also ready.
        if (stop_ >= 0 && p[1].revents) return Wait::stopped;
        // A hang-up with bytes still buffered is read first; read_some then sees the end.
        return (p[0].revents & (POLLIN | POLLHUP)) ? Wait::input : Wait::closed;
    }
}

// A read error and end of stream both give 0, so callers treat either as the client having gone.
std::size_t Channel::read_some(char *buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(in_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

// Writes can be partial, so it loops until every byte is out; a zero-byte write counts as a gone
// client, like an error.
bool Channel::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(out_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Splits at the last colon so that bracketed IPv6 hosts keep their inner colons: "[::1]:3333"
// gives host "::1" and port "3333", "3333" gives host "" and port "3333", and ":3333" also gives
// an empty host.
ListenAddress parse_listen(const std::string &text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return {"", text};
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, text.substr(colon + 1)};
}

namespace {

// "ADDRESS:PORT" of a socket address; whether it is this machine's loopback address.
std::string describe(const sockaddr_storage &address, bool *loopback) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (loopback) {
            const uint8_t *b = v6->sin6_addr.s6_addr;
            *loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && b[12] == 127);
        }
        return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
    }
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    if (loopback) *loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
}

}  // namespace

Listener listen_tcp(const ListenAddress &where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const char *node = where.host.c_str();
    if (where.host.empty()) {
        node = "127.0.0.1";
    } else if (where.host == "*") {
        node = nullptr;  // with AI_PASSIVE: the wildcard address
        hints.ai_flags = AI_PASSIVE;
    }
    // The text used in error messages, which names the loopback address when no host was given.
    const std::string shown = where.host.empty() ? std::string("127.0.0.1") : where.host;
    addrinfo *found = nullptr;
    if (int e = getaddrinfo(node, where.port.c_str(), &hints, &found); e != 0)
        throw cli::CliError(fmt::format("cannot listen on {}:{}: {}", shown, where.port, gai_strerror(e)));
    int fd = -1;
    std::string why = "no address";
    // Tries each resolved address in turn and keeps the first that both binds and listens; `why`
    // holds the last failure for the error message.
    for (addrinfo *a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        // SO_REUSEADDR lets a restarted server bind the port while connections from the previous
        // run are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 4) == 0) break;
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) throw cli::CliError(fmt::format("cannot listen on {}:{}: {}", shown, where.port, why));
    Listener l;
    l.fd = fd;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Reads back the address actually bound, so a request for port 0 reports the port the system
    // chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    l.bound = describe(address, &l.loopback);
    return l;
}

int accept_client(int listener, int stop, bool &stopped, std::string &peer) {
    stopped = false;
    pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    while (true) {
        const int n = poll(p, stop >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (stop >= 0 && p[1].revents) {
            stopped = true;
            return -1;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
        // Connections that vanish before being accepted, and interrupted calls, are retried
        // instead of ending the wait.
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)) continue;
        if (fd < 0) return -1;
        int on = 1;
        // TCP_NODELAY sends the protocol's short packets and acknowledgements at once instead of
        // holding them back to coalesce.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A client whose machine went away (and so never closes) frees the server within minutes.
        int idle = 60, interval = 10, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // With these values a silent peer is probed after 60 idle seconds, then every 10 seconds,
        // and dropped after 3 unanswered probes, about 90 seconds in all.
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        peer = describe(address, nullptr);
        return fd;
    }
}

// The error reply is framed once here, and each refused packet then reuses it.
Refuser::Refuser(int listener, std::string reason) : listener_(listener), reply_(frame("E." + reason)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) throw cli::CliError("cannot make a pipe");
    thread_ = std::thread([this] { run(); });
}

Refuser::~Refuser() {
    const char byte = 0;
    // The single byte makes the pipe readable, which ends the loop in `run`; the pipe is closed
    // only after the join so the thread never polls a closed descriptor.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
}

void Refuser::run() {
    using Clock = std::chrono::steady_clock;
    // GDB reads its first answers only after it has sent a packet (it drops what came before), so
    // each client is answered packet by packet; a few at a time, for a few seconds each.
    constexpr std::size_t most = 8;
    constexpr auto linger = std::chrono::seconds(5);
    struct Waiting {
        int fd;
        Clock::time_point until;
        PacketReader reader;
    };
    std::vector<Waiting> waiting;
    while (true) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0},
                                   {listener_, static_cast<short>(waiting.size() < most ? POLLIN : 0), 0}};
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto &w : waiting) {
            fds.push_back({w.fd, POLLIN, 0});
            // The one is added because the cast truncates: 1500.3 ms left gives 1501, so the poll
            // wakes after the deadline instead of just before it and spinning. Past deadlines are
            // clamped to 0, and with nobody waiting the timeout stays -1 (no limit).
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.until - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        const int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        // The wake pipe ends the loop, and the clients still waiting are closed after it.
        if (n > 0 && fds[0].revents) break;
        for (std::size_t i = 0; n > 0 && i < waiting.size(); ++i) {
            auto &w = waiting[i];
            // Entries 0 and 1 of `fds` are the wake pipe and the listener, so waiting client i
            // sits at i + 2.
            if (!fds[i + 2].revents) continue;
            char buffer[1024];
            const ssize_t got = recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // The minimum time point is never later than `after`, so the sweep below closes
                // this client in the same pass.
                w.until = Clock::time_point::min();  // gone: close it below
                continue;
            }
            for (ssize_t k = 0; k < got; ++k) {
                const auto event = w.reader.feed(buffer[k]);
                std::string answer;
                // A complete or oversized packet is acknowledged with "+" and answered with the
                // error; a bad checksum gets "-", asking GDB to resend. MSG_NOSIGNAL avoids
                // SIGPIPE from a client that has gone, and MSG_DONTWAIT keeps a stalled client
                // from blocking the others.
                if (event == PacketReader::Event::packet || event == PacketReader::Event::oversized) answer = "+" + reply_;
                if (event == PacketReader::Event::bad_checksum) answer = "-";
                if (!answer.empty()) (void)::send(w.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            // Accepted sockets are non-blocking, matching the non-blocking receives above.
            const int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                fmt::print(stderr, "cfbdm gdb: turned away a client from {}: another client is attached\n",
                           describe(address, nullptr));
                waiting.push_back({fd, Clock::now() + linger, {}});
            }
        }
        const auto after = Clock::now();
        // Removes and closes every client whose linger time has passed or that was marked as gone.
        std::erase_if(waiting, [&](const Waiting &w) {
            if (w.until > after) return false;
            close(w.fd);
            return true;
        });
    }
    for (const auto &w : waiting) close(w.fd);
}

}  // namespace cfbdm::gdb

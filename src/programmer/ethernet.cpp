/*
 * Owns the process's one UDP socket, kept in a heap-allocated Endpoint that the_endpoint() builds
 * on first call. bind_endpoint closes any current socket and opens a new one on the first free
 * port of the local range. create_endpoint and endpoint_active make that first bind lazily, once,
 * on all local addresses. Sends and receives share the descriptor, and receive_datagram polls
 * against a steady-clock deadline. close_endpoint must come before release_at_unload, which frees
 * the Endpoint itself.
 */
#include "programmer/ethernet.h"

#include "core/trace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cfbdm::programmer::ethernet {
namespace {

// With base_port 4369 the range is 4370..4468, so up to 99 endpoints can share one local address.
constexpr uint16_t first_local_port = base_port + 1;
constexpr uint16_t last_local_port = base_port + 99;

struct Endpoint {
    int fd = -1;
    // Set by the first bind attempt whether or not it succeeds; create_endpoint tests it, so a
    // failed first bind is never retried on its own.
    bool tried = false;
    uint16_t port = 0;
    std::string bound_address;
};
// Created on first use, which is the library's load (before this file's dynamic initialisers may
// have run), and freed by the unload after static destructors may have run.
Endpoint *endpoint_storage = nullptr;
Endpoint &the_endpoint() {
    if (!endpoint_storage) endpoint_storage = new Endpoint;
    return *endpoint_storage;
}

using Clock = std::chrono::steady_clock;

bool parse_ipv4(const std::string &text, in_addr &out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

// A socket on the first free port of the range at `address`; -1 with errno when none is free.
int open_on_range(const in_addr &address, uint16_t &port) {
    // Each port gets a fresh socket, because a socket whose bind failed is closed. Only EADDRINUSE
    // moves on to the next port; any other error ends the search at once.
    for (uint16_t p = first_local_port; p <= last_local_port; ++p) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(p);
        local.sin_addr = address;
        if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) {
            port = p;
            return fd;
        }
        const int error = errno;
        close(fd);
        if (error != EADDRINUSE) {
            errno = error;
            return -1;
        }
    }
    errno = EADDRINUSE;
    return -1;
}

}  // namespace

// The current socket is closed before the address is checked, so a bad address or a full range
// leaves the endpoint inactive rather than still on its old address.
bool bind_endpoint(std::string_view local_address) {
    the_endpoint().tried = true;
    const std::string address(local_address);
    trace_line("Attempting network bind to :" + address);
    close_endpoint();
    the_endpoint().tried = true;
    in_addr local{};
    local.s_addr = htonl(INADDR_ANY);
    // An empty text keeps INADDR_ANY; a non-empty one must be a dotted-quad IPv4 address, so host
    // names are refused.
    if (!address.empty() && !parse_ipv4(address, local)) {
        trace_line("IP Bind Exception :not an IPv4 address: " + address);
        return false;
    }
    uint16_t port = 0;
    const int fd = open_on_range(local, port);
    if (fd < 0) {
        trace_line(std::string("IP Bind Exception :") + std::strerror(errno));
        return false;
    }
    the_endpoint().fd = fd;
    the_endpoint().port = port;
    the_endpoint().bound_address = address;
    tracef("VUR/PROG successfully set IP to :{} port:{}", address, port);
    return true;
}

void create_endpoint() {
    if (!the_endpoint().tried) bind_endpoint("");
}

bool endpoint_exists() { return the_endpoint().tried; }

bool endpoint_active() {
    create_endpoint();
    return the_endpoint().fd >= 0;
}

uint16_t local_port() { return the_endpoint().fd >= 0 ? the_endpoint().port : 0; }

const std::string &last_bound_address() { return the_endpoint().bound_address; }

// tried stays set and bound_address is kept, so after this nothing rebinds by itself; only
// bind_endpoint opens a socket again.
void close_endpoint() {
    if (the_endpoint().fd >= 0) close(the_endpoint().fd);
    the_endpoint().fd = -1;
    the_endpoint().port = 0;
}

void set_broadcast(bool on) {
    if (!endpoint_active()) return;
    const int value = on ? 1 : 0;
    setsockopt(the_endpoint().fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof value);
}

bool send_datagram(const std::string &address, uint16_t port, std::span<const uint8_t> bytes) {
    if (!endpoint_active()) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (!parse_ipv4(address, peer.sin_addr) || port == 0) return false;
    const ssize_t sent = sendto(the_endpoint().fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    return sent == static_cast<ssize_t>(bytes.size());
}

// The buffer is larger than max_datagram, and MSG_TRUNC makes recvfrom return the datagram's full
// length. An oversized datagram is therefore recognised by n and skipped, not taken cut short.
bool receive_datagram(uint32_t wait_ms, Datagram &out) {
    if (!endpoint_active()) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    static std::vector<uint8_t> buffer(65536);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{the_endpoint().fd, POLLIN, 0};
        // The time left is recomputed on each pass and floored at zero, so a pass after the
        // deadline polls once without blocking and then returns.
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = recvfrom(the_endpoint().fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n < 0) {
            // An ICMP port-unreachable from an earlier send shows here; it is not a datagram.
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (static_cast<std::size_t>(n) > max_datagram || from.sin_family != AF_INET) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        out.bytes.assign(buffer.begin(), buffer.begin() + n);
        out.address = text;
        out.port = ntohs(from.sin_port);
        return true;
    }
}

void discard_received() {
    if (the_endpoint().fd < 0) return;
    // Bounded, so that a sender that never stops cannot hold the caller here.
    static std::vector<uint8_t> buffer(max_datagram);
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = recv(the_endpoint().fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        // Stops at the first error other than EINTR or ECONNREFUSED, normally EAGAIN once the
        // queue is empty. A refused-connection report from an earlier send is consumed, and the
        // draining goes on.
        if (n < 0 && errno != EINTR && errno != ECONNREFUSED) return;
    }
}

// Frees the Endpoint without closing its descriptor; a later the_endpoint() call would allocate a
// fresh, untried one.
void release_at_unload() {
    delete endpoint_storage;
    endpoint_storage = nullptr;
}

}  // namespace cfbdm::programmer::ethernet

// The persistent world's messages on its Unix stream socket: a 32-bit length (native order, both
// ends are on one machine), then the body. Requests begin with an Op, replies with a Reply.
#pragma once
#include <cerrno>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace cfbdm::sim::wire {

enum class Op : uint8_t { hello = 1, status = 2, stop = 3, hold = 4, give_back = 5, call = 6, announce = 7 };
enum class Reply : uint8_t { ok = 0, busy = 1, missing = 2, error = 3 };

// A whole target's memory can be large, but not larger than this.
inline constexpr uint32_t max_message = 1u << 30;

inline bool write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Blocking: the client's side, and the server's for the small replies it writes at once.
inline bool send_message(int fd, std::span<const uint8_t> body) {
    const auto n = static_cast<uint32_t>(body.size());
    return write_all(fd, reinterpret_cast<const uint8_t *>(&n), sizeof n) && write_all(fd, body.data(), body.size());
}

// Waits at most timeout_ms for each piece; nothing on time-out, a closed socket or a bad length.
inline std::optional<std::vector<uint8_t>> receive_message(int fd, int timeout_ms) {
    auto read_all = [&](uint8_t *p, std::size_t n) {
        while (n > 0) {
            pollfd pfd{fd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t r = ::recv(fd, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    };
    uint32_t n = 0;
    if (!read_all(reinterpret_cast<uint8_t *>(&n), sizeof n) || n == 0 || n > max_message) return std::nullopt;
    std::vector<uint8_t> body(n);
    if (!read_all(body.data(), n)) return std::nullopt;
    return body;
}

}  // namespace cfbdm::sim::wire

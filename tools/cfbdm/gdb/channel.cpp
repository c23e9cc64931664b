#include "channel.h"

#include "../target.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cfbdm::gdb {

Channel::Wait Channel::wait(int timeout_ms) {
    pollfd p{in_, POLLIN, 0};
    while (true) {
        const int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::closed;
        if (n == 0) return Wait::timeout;
        // A hang-up with bytes still buffered is read first; read_some then sees the end.
        return (p.revents & (POLLIN | POLLHUP)) ? Wait::input : Wait::closed;
    }
}

std::size_t Channel::read_some(char *buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(in_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
}

bool Channel::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(out_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int listen_tcp(const std::string &host, const std::string &port, std::string &bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (int e = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); e != 0)
        throw cli::CliError(fmt::format("cannot listen on {}:{}: {}", host, port, gai_strerror(e)));
    int fd = -1;
    std::string why = "no address";
    for (addrinfo *a = found; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0) break;
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) throw cli::CliError(fmt::format("cannot listen on {}:{}: {}", host, port, why));
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t actual = 0;
    if (address.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        actual = ntohs(v6->sin6_port);
        bound = fmt::format("[{}]:{}", text, actual);
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        actual = ntohs(v4->sin_port);
        bound = fmt::format("{}:{}", text, actual);
    }
    return fd;
}

int accept_client(int listener) {
    while (true) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (fd >= 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return fd;
    }
}

}  // namespace cfbdm::gdb

// A network of the test's own: the process moves into a fresh network namespace whose loopback is
// up, so that broadcasts and simulated devices on 127.x addresses meet nothing of the machine's
// network and no other test running beside it. Needs root (CAP_SYS_ADMIN); where that is missing
// the caller skips with the reason.
//
// Broadcasts travel over loopback: a socket bound to 127.0.0.1 sends 255.255.255.255 out of the
// loopback interface, and with `default_route` a socket bound to all addresses does too (without
// it the namespace has no route for them, like a machine without a network).
#pragma once
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cfbdm::test {

// Empty on success, else why the namespace could not be made.
inline std::string enter_private_network(bool default_route) {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string error;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) != 0))
        error = std::string("cannot bring loopback up: ") + std::strerror(errno);
    if (error.empty() && default_route) {
        rtentry route{};
        auto *any = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
        any->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(&route.rt_genmask)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(&route.rt_gateway)->sin_family = AF_INET;
        route.rt_flags = RTF_UP;
        char device[] = "lo";
        route.rt_dev = device;
        if (ioctl(fd, SIOCADDRT, &route) != 0) error = std::string("cannot add the default route: ") + std::strerror(errno);
    }
    close(fd);
    return error;
}

}  // namespace cfbdm::test

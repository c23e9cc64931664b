/*
 * Serves one simulated programmer, looked up in the world by name, over a UDP socket, an optional
 * broadcast-discovery listener and an optional pseudo-terminal, all polled by one background
 * thread. The constructor starts that thread last, and the destructor stops it through a pipe.
 * Datagrams and serial frames are decoded and logged in bounded histories that other threads copy
 * under record_mutex_. They are executed on the programmer under the world mutex, where its fault
 * counters decide what is dropped, refused, duplicated or corrupted. Replies are built under that
 * lock but sent only after it is released, at deadlines modelled from arrival time, latency, line
 * rate and an extra slow delay.
 */
#include "cfbdm_sim/programmer_server.h"

#include "cfbdm_sim/world.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace cfbdm::sim {
namespace {

using Clock = std::chrono::steady_clock;
// Each history (datagrams and serial frames) keeps at most this many entries; remember() drops the
// oldest to make room.
constexpr std::size_t kept = 256;
// Opcodes are the first two bytes of a datagram, big-endian; only data and take-control commands
// are served, while acknowledgements and refusals go out under the ack and NAK codes.
constexpr uint16_t op_data = 3, op_ack = 4, op_nak = 6, op_take_control = 7;

// Sleeps most of a wait and spins its end: a sleep alone ends up to a tenth of a millisecond late,
// which would add to every modelled round trip.
void wait_until(Clock::time_point when) {
    constexpr auto spin = std::chrono::microseconds(150);
    // When less than the spin margin remains, the sleep is skipped and the whole wait is spun.
    if (Clock::now() + spin < when) std::this_thread::sleep_until(when - spin);
    while (Clock::now() < when) {
    }
}

// Appends the text for the current errno, so it must be called right after the failing system
// call.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Binds an IPv4 datagram socket to address and port, where port 0 lets the kernel choose; returns
// -1 with errno set on failure.
int udp_socket(const std::string &address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        // close() may change errno, so it is saved first; inet_pton rejecting the text need not
        // set errno, so a 0 becomes EINVAL and fail() still reports a reason.
        const int error = errno;
        close(fd);
        errno = error ? error : EINVAL;
        return -1;
    }
    return fd;
}

// The listener of the broadcast, shared by every simulated device of the host: bound to the
// broadcast address, so that it never takes a device's own datagrams.
int discovery_socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // SO_REUSEADDR lets several simulated devices on one host bind the same broadcast port;
    // IP_PKTINFO makes recvmsg report the arrival interface, which on_datagram filters on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The index of the interface whose network holds `address`; 0 for the wildcard or none.
unsigned interface_of(const std::string &address) {
    in_addr wanted{};
    // An unparsable address or the wildcard means no interface filter.
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1 || wanted.s_addr == htonl(INADDR_ANY)) return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    // Stops at the first IPv4 entry whose network contains the address; entries without an address
    // or netmask, and other families, are skipped.
    for (ifaddrs *i = list; i && !index; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        const auto addr = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        const auto mask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        // Matches when the wanted address and the interface address agree in every bit the netmask
        // keeps.
        if ((addr & mask) == (wanted.s_addr & mask)) index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

// One datagram and the interface it came in on.
ssize_t receive(int fd, std::vector<uint8_t> &in, sockaddr_in &from, unsigned &interface) {
    iovec io{in.data(), in.size()};
    // Room for exactly one in_pktinfo control message, aligned as cmsghdr needs.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Nonblocking, so a wakeup with nothing to read returns -1 instead of stalling the server
    // thread.
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    // Reset before the error return; stays 0 when no IP_PKTINFO message arrives, as on a socket
    // that did not enable it.
    interface = 0;
    if (n < 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            interface = static_cast<unsigned>(reinterpret_cast<const in_pktinfo *>(CMSG_DATA(c))->ipi_ifindex);
    return n;
}

// Reads back the bound port, which differs from the requested one when 0 was asked for.
uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    return ntohs(a.sin_port);
}

// Keeps the newest kept entries: when full, the oldest goes before the new one is appended.
void remember(std::deque<std::vector<uint8_t>> &log, std::vector<uint8_t> bytes) {
    if (log.size() == kept) log.pop_front();
    log.push_back(std::move(bytes));
}

// CRC-8 with polynomial 0x07, initial value 0, most significant bit first and no final XOR.
uint8_t crc8(const uint8_t *p, std::size_t n) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Advances past partial writes; EAGAIN or EINTR wait up to a second for the master to take more.
void write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, 1000) <= 0) return;  // nobody reads the line: the rest is lost
        } else {
            return;
        }
    }
}

// One queued datagram: the socket it leaves from and its bytes.
struct Send {
    int fd;
    std::vector<uint8_t> bytes;
};

}  // namespace

ProgrammerServer::ProgrammerServer(std::string programmer_name, Options options) : name_(std::move(programmer_name)) {
    try {
        // The wake pipe comes first: run() always polls its read end, and the destructor writes to
        // it to stop the thread.
        if (pipe2(wake_fd_, O_CLOEXEC) != 0) fail("pipe");
        if (options.udp) {
            udp_fd_ = udp_socket(options.udp_address, options.udp_port);
            if (udp_fd_ < 0) fail("UDP " + options.udp_address + ":" + std::to_string(options.udp_port));
            // Records the port actually bound, so a requested port 0 reports the kernel's choice.
            udp_port_ = port_of(udp_fd_);
            // Another address of the same host sends the foreign replies (the whole of 127/8 is
            // loopback); elsewhere another port has to do.
            if (options.udp_address.starts_with("127.")) foreign_fd_ = udp_socket("127.0.0.2", 0);
            if (foreign_fd_ < 0) foreign_fd_ = udp_socket(options.udp_address, 0);
            if (options.discovery) {
                discovery_fd_ = discovery_socket(options.discovery_port);
                // A failed discovery socket is not thrown: its descriptor stays negative and poll
                // skips that entry.
                discovery_interface_ = interface_of(options.udp_address);
            }
        }
        if (options.pty) {
            char path[256] = {};
            if (openpty(&master_fd_, &slave_fd_, path, nullptr, nullptr) != 0) fail("openpty");
            pty_path_ = path;
            termios t{};
            tcgetattr(slave_fd_, &t);
            // Raw mode on the slave so the line discipline passes every byte, including line ends
            // and control characters, unchanged.
            cfmakeraw(&t);
            tcsetattr(slave_fd_, TCSANOW, &t);
            // A nonblocking master lets on_serial's read and write_all see EAGAIN instead of
            // blocking the thread.
            fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
            fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
            fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
        }
        // Started last, so the thread sees every descriptor already set; if starting it throws,
        // the catch below still closes them.
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // Closes each non-negative descriptor before rethrowing.
        for (int fd : {udp_fd_, foreign_fd_, discovery_fd_, master_fd_, slave_fd_, wake_fd_[0], wake_fd_[1]})
            if (fd >= 0) close(fd);
        throw;
    }
}

ProgrammerServer::~ProgrammerServer() {
    const char stop = 1;
    // Any byte makes the wake pipe readable and run() returns; the join precedes the closes so the
    // thread never polls a closed descriptor.
    [[maybe_unused]] auto n = write(wake_fd_[1], &stop, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {udp_fd_, foreign_fd_, discovery_fd_, master_fd_, slave_fd_, wake_fd_[0], wake_fd_[1]})
        if (fd >= 0) close(fd);
}

// Copied under record_mutex_ because the server thread appends concurrently; oldest first.
std::vector<std::vector<uint8_t>> ProgrammerServer::datagrams() const {
    std::lock_guard lock(record_mutex_);
    return {datagrams_.begin(), datagrams_.end()};
}

std::vector<std::vector<uint8_t>> ProgrammerServer::serial_frames() const {
    std::lock_guard lock(record_mutex_);
    return {frames_.begin(), frames_.end()};
}

void ProgrammerServer::run() {
    for (;;) {
        // Rebuilt each turn; an entry whose descriptor is negative (UDP or pty off, discovery
        // unavailable) is ignored by poll.
        pollfd fds[4] = {{wake_fd_[0], POLLIN, 0}, {udp_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0},
                         {discovery_fd_, POLLIN, 0}};
        const int r = poll(fds, 4, -1);
        if (r < 0 && errno == EINTR) continue;
        // Any event on the wake pipe, a hang-up included, ends the thread, and so does a poll
        // error other than EINTR.
        if (r < 0 || fds[0].revents) return;
        if (fds[1].revents & POLLIN) on_datagram(udp_fd_);
        if (fds[2].revents & POLLIN) on_serial();
        if (fds[3].revents & POLLIN) on_datagram(discovery_fd_);
    }
}

// Commands to the device's own address, and broadcasts; the answers go out from its own address.
void ProgrammerServer::on_datagram(int fd) {
    // 65536 bytes hold any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> in(65536);
    sockaddr_in from{};
    unsigned interface = 0;
    const ssize_t n = receive(fd, in, from, interface);
    // The modelled round trip runs from the arrival: the programmer works on the command meanwhile.
    const auto start = Clock::now();
    if (n < 0) return;
    // A broadcast arriving on another interface than the one holding the UDP address is ignored;
    // with index 0 every broadcast is taken.
    if (fd == discovery_fd_ && discovery_interface_ != 0 && interface != discovery_interface_) return;
    in.resize(static_cast<std::size_t>(n));
    {
        std::lock_guard lock(record_mutex_);
        // Every datagram past the interface filter is logged, before faults and size checks, even
        // those later ignored.
        remember(datagrams_, in);
    }
    std::vector<Send> sends;
    std::chrono::microseconds before_ack{0}, before_data{0};
    uint32_t slow_ms = 0;
    {
        // Faults and programmer state change only under the world lock; replies are only queued
        // here and sent after the lock goes, so the modelled waits never hold the world.
        std::lock_guard lock(world_mutex());
        Programmer *p = world().programmer(name_);
        if (!p) return;
        ProgrammerFaults &f = p->faults();
        if (f.silent || p->absent()) return;
        // Each dropped datagram consumes one count and gets neither an ack nor execution.
        if (f.drop_datagrams > 0) {
            --f.drop_datagrams;
            return;
        }
        // At least the four header bytes and a command byte.
        if (in.size() < 5) return;
        const uint16_t op = static_cast<uint16_t>(in[0] << 8 | in[1]);
        if (op != op_data && op != op_take_control) return;
        const uint8_t b0 = in[2], b1 = in[3];
        auto header = [&](uint16_t code, uint16_t block) {
            return std::vector<uint8_t>{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                                        static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
        };
        const uint16_t block = static_cast<uint16_t>(b0 << 8 | b1);
        // While another controller holds the programmer, data commands get a NAK with their block
        // and are not run; a take-control command clears the hold and is then acknowledged and
        // executed like data.
        if (f.held_by_other && op == op_data) {
            sends.push_back({udp_fd_, header(op_nak, block)});
        } else {
            if (op == op_take_control) f.held_by_other = false;
            if (f.drop_acks > 0)
                --f.drop_acks;
            else
                sends.push_back({udp_fd_, header(op_ack, block)});
            // A command sent again (its acknowledgement was lost) is answered again, not run twice.
            if (in != last_datagram_) {
                // The comparison covers the whole datagram, block number included, so the same
                // command under a new block runs again.
                auto reply = p->execute(in[4], std::span(in).subspan(5));
                p->take_absence();  // nothing to unplug on the network
                last_datagram_ = in;
                last_had_reply_ = reply.has_value();
                last_reply_ = reply ? std::move(*reply) : std::vector<uint8_t>{};
            }
            // The reply datagram is the data opcode, the command's block, two zero bytes, then the
            // reply; a command without a reply gets only its ack.
            if (last_had_reply_) {
                std::vector<uint8_t> data = header(op_data, block);
                data.push_back(0);
                data.push_back(0);
                data.insert(data.end(), last_reply_.begin(), last_reply_.end());
                if (f.drop_replies > 0) {
                    --f.drop_replies;
                } else {
                    // Queue order is stale copy, foreign copy, real reply, duplicate; the stale
                    // copy carries block minus one (block 0 wraps to 65535) and ends after the two
                    // zero bytes and one marker byte.
                    if (f.stale_replies > 0) {
                        --f.stale_replies;
                        auto stale = data;
                        const uint16_t before = static_cast<uint16_t>(block - 1);
                        stale[2] = static_cast<uint8_t>(before >> 8);
                        stale[3] = static_cast<uint8_t>(before);
                        stale.resize(6);
                        stale.push_back(0xBA);  // not the reply
                        sends.push_back({udp_fd_, stale});
                    }
                    // The foreign copy keeps the right block but leaves from foreign_fd_, another
                    // address or port; its count is not consumed when no such socket exists.
                    if (f.foreign_replies > 0 && foreign_fd_ >= 0) {
                        --f.foreign_replies;
                        auto foreign = data;
                        foreign.resize(6);
                        foreign.push_back(0xFA);
                        sends.push_back({foreign_fd_, foreign});
                    }
                    sends.push_back({udp_fd_, data});
                    if (f.duplicate_replies > 0) {
                        --f.duplicate_replies;
                        sends.push_back({udp_fd_, data});
                    }
                }
            }
        }
        // Copied out so the waits below run without the lock.
        slow_ms = f.slow_ms;
        if (p->latency()) {
            // 100 Mbit/s: 80 ns a byte, on top of the one-way latency each way.
            const uint32_t one_way = p->config().ethernet_latency_us;
            // Integer microseconds: with a one-way latency of 50 µs, a 105-byte command waits 2*50
            // + 840/100 = 108 µs, and a 20-byte reply adds (20+6)*8/100 = 2 µs.
            before_ack = std::chrono::microseconds(2 * one_way + in.size() * 8 / 100);
            before_data = std::chrono::microseconds((last_reply_.size() + 6) * 8 / 100);
        }
    }
    // The first queued datagram (ack, NAK, or whatever faults left first) leaves at start +
    // before_ack; every later one shares start + before_ack + before_data + slow_ms, so they leave
    // back to back.
    bool first = true;
    for (const Send &s : sends) {
        wait_until(start + before_ack + (first ? std::chrono::microseconds(0) : before_data) +
                                      std::chrono::milliseconds(first ? 0 : slow_ms));
        first = false;
        // Everything goes to the sender's address, from the main UDP socket except the foreign
        // copy.
        sendto(s.fd, s.bytes.data(), s.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    }
}

void ProgrammerServer::on_serial() {
    uint8_t buffer[4096];
    // The master is nonblocking, so -1 with EAGAIN also lands in the branch below.
    const ssize_t n = read(master_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        // No host has the line open: wait a little rather than spin on the hang-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    // A frame's line time counts from its first byte, so the clock starts when bytes arrive into
    // an empty buffer.
    if (serial_in_.empty()) frame_started_ = Clock::now();
    serial_in_.insert(serial_in_.end(), buffer, buffer + n);
    while (!serial_in_.empty()) {
        // A nonzero first byte counts the bytes after it; a zero is followed by a big-endian
        // 16-bit count that includes those two bytes; either way the frame is count + 1 bytes and
        // ends with its CRC.
        std::size_t length = serial_in_[0];
        std::size_t minimum = 2;
        if (length == 0) {
            if (serial_in_.size() < 3) return;
            length = static_cast<std::size_t>(serial_in_[1] << 8 | serial_in_[2]);
            minimum = 4;
        }
        // Resynchronizes one byte at a time: a short frame needs at least a command and a CRC (2),
        // a long one also its two count bytes (4).
        if (length < minimum) {  // no frame starts here
            serial_in_.erase(serial_in_.begin());
            continue;
        }
        // Incomplete frame: the bytes stay buffered until more input comes.
        if (serial_in_.size() < length + 1) return;
        std::vector<uint8_t> frame(serial_in_.begin(), serial_in_.begin() + static_cast<std::ptrdiff_t>(length + 1));
        serial_in_.erase(serial_in_.begin(), serial_in_.begin() + static_cast<std::ptrdiff_t>(length + 1));
        serve_frame(frame, frame_started_);
        // A frame already buffered behind this one counts its line time from now.
        frame_started_ = Clock::now();
    }
}

void ProgrammerServer::serve_frame(const std::vector<uint8_t> &frame, Clock::time_point started) {
    {
        std::lock_guard lock(record_mutex_);
        remember(frames_, frame);
    }
    // Offset of the command byte: after the single count byte, or after the zero and the two count
    // bytes.
    const std::size_t body = frame[0] == 0 ? 3 : 1;
    const std::size_t length = frame.size() - 1;
    // The CRC covers command and payload, not the count: for {3, c, x, k} it is taken over {c, x}
    // and compared with k; on_serial's minimum keeps length - body at least 1.
    if (crc8(frame.data() + body, length - body) != frame.back()) return;  // garbled: no answer
    std::vector<uint8_t> out;
    std::size_t cut = 0;
    uint32_t slow_ms = 0;
    std::chrono::microseconds line_time{0};
    {
        std::lock_guard lock(world_mutex());
        Programmer *p = world().programmer(name_);
        if (!p) return;
        ProgrammerFaults &f = p->faults();
        if (f.silent || p->absent()) return;
        // The payload runs from after the command to before the CRC: {x} in the frame {3, c, x,
        // k}.
        auto reply = p->execute(frame[body], std::span(frame).subspan(body + 1, length - body - 1));
        p->take_absence();
        if (!reply) return;
        if (f.drop_replies > 0) {
            --f.drop_replies;
            return;
        }
        // Replies up to 255 bytes get a one-byte count, larger ones a zero and a big-endian 16-bit
        // count; an empty reply becomes three zero bytes, and no CRC is appended.
        if (reply->size() <= 255) {
            out.push_back(static_cast<uint8_t>(reply->size()));
            if (reply->empty()) out.insert(out.end(), {0, 0});
        } else {
            out = {0, static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
        }
        out.insert(out.end(), reply->begin(), reply->end());
        cut = out.size();
        if (f.line_errors > 0) {
            --f.line_errors;
            cut = out.size() / 2;  // the line breaks off in the middle of the reply
        }
        slow_ms = f.slow_ms;
        // Ten bits a byte at the line's rate, for the command and its reply.
        if (p->latency() && p->config().baud)
            line_time = std::chrono::microseconds((frame.size() + out.size()) * 10'000'000ull / p->config().baud);
    }
    // Waits from the frame's first byte: a 4-byte command and a 6-byte answer at 115200 baud take
    // 10 * 10'000'000 / 115200 = 868 µs, plus slow_ms.
    wait_until(started + line_time + std::chrono::milliseconds(slow_ms));
    // Only the first cut bytes are written; after a line error the rest is never sent.
    write_all(master_fd_, out.data(), cut);
}

}  // namespace cfbdm::sim

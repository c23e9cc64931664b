#include "cfbdm_sim/world_server.h"

#include "cfbdm_sim/pod_link_calls.h"
#include "cfbdm_sim/remote.h"
#include "remote_wire.h"
#include "usb_remote_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <cctype>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace cfbdm::sim {
namespace {

using remote::Kind;
using wire::Op;
using wire::Reply;

// How often the server brings running cores up to the wall clock while one of them is not parked
// in an idle loop (when all are, it sleeps until a request comes).
constexpr int keep_up_ms = 10;
// A peer that sends requests and does not read the replies is not answered further once this
// much waits for it (nor read from: its requests wait in the socket); one reply may be larger.
constexpr std::size_t max_pending_out = 4u << 20;
// What is read from a peer ahead of its requests being answered: a whole message at most, and
// a read's worth.
constexpr std::size_t max_pending_in = wire::max_message + sizeof(uint32_t) + 65536;
// When accept fails for want of descriptors or memory, the listener rests this long (the
// connection waits in the backlog) instead of waking the loop again at once.
constexpr int accept_pause_ms = 100;

std::map<std::string, RemoteCall> &calls() {
    static std::map<std::string, RemoteCall> table;
    return table;
}

std::mutex &calls_mutex() {
    static std::mutex m;
    return m;
}

struct Peer {
    int fd = -1;
    pid_t pid = 0;
    std::string program = "?";
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    std::size_t sent = 0;
    std::string serving;  // what it announced (`cfbdm-sim serve`: a line a device)
    std::size_t pending_out() const { return out.size() - sent; }
};

// A program that ended may not have been noticed yet: its end of the socket is closed.
bool still_connected(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

const char *run_state(const Target *t) {
    if (!t) return "no target";
    switch (t->state()) {
    case RunState::running: return "running";
    case RunState::halted: return "halted";
    case RunState::in_reset: return "in reset";
    case RunState::unpowered: return "power off";
    }
    return "?";
}

class Server {
public:
    explicit Server(std::string origin) : origin_(std::move(origin)), since_(std::time(nullptr)) {}
    void run(int listen_fd, int stop_fd);

private:
    void accept_peer(int listen_fd);
    bool take_input(Peer &p);  // false: the peer went away
    bool answer_requests(Peer &p);  // false: a request that cannot be framed
    bool flush(Peer &p);
    bool serve_peer(Peer &p, short revents);  // false: the peer is to be dropped
    void handle(Peer &p, std::span<const uint8_t> body);
    void answer_hold(Peer &p, StateReader &r, StateWriter &w);
    void answer_give_back(Peer &p, StateReader &r, StateWriter &w);
    void answer_call(Peer &p, StateReader &r, StateWriter &w);
    void drop(int fd);
    std::string status_text();
    std::string holder_of(Kind kind, int number);
    bool keep_up();

    std::string origin_;
    std::time_t since_;
    std::map<int, Peer> peers_;
    std::map<std::pair<Kind, int>, int> holders_;  // interface -> the fd of the peer holding it
    std::map<std::pair<int, int>, std::deque<uint8_t>> identities_;  // (peer fd, USB pod) -> its identity frame
    bool stopping_ = false;
    std::chrono::steady_clock::time_point accept_resumes_{};
};

void Server::accept_peer(int listen_fd) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // The connection stays pending and poll would report it again at once: rest instead.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (accept_resumes_ == std::chrono::steady_clock::time_point{})
                std::fprintf(stderr, "cfbdm-sim: cannot accept a connection: %s\n", std::strerror(errno));
            accept_resumes_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_pause_ms);
        }
        return;
    }
    accept_resumes_ = {};
    ucred cred{};
    socklen_t len = sizeof cred;
    // The socket's folder is the user's own; this keeps out anyone who got a descriptor anyway.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        std::fprintf(stderr, "cfbdm-sim: refused a connection from user %u\n", static_cast<unsigned>(cred.uid));
        ::close(fd);
        return;
    }
    Peer p;
    p.fd = fd;
    p.pid = cred.pid;
    peers_[fd] = std::move(p);
}

bool Server::take_input(Peer &p) {
    uint8_t buffer[65536];
    while (p.in.size() < max_pending_in) {
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            p.in.insert(p.in.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;  // closed or failed
    }
    return true;
}

// Answers the whole requests that arrived, as long as the peer takes its replies.
bool Server::answer_requests(Peer &p) {
    std::size_t at = 0;
    while (p.in.size() - at >= sizeof(uint32_t) && p.pending_out() < max_pending_out) {
        uint32_t n = 0;
        std::memcpy(&n, p.in.data() + at, sizeof n);
        if (n == 0 || n > wire::max_message) return false;
        if (p.in.size() - at - sizeof n < n) break;
        handle(p, std::span<const uint8_t>(p.in.data() + at + sizeof n, n));
        at += sizeof n + n;
    }
    p.in.erase(p.in.begin(), p.in.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool Server::serve_peer(Peer &p, short revents) {
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && p.pending_out() < max_pending_out && !take_input(p)) return false;
    for (;;) {
        if (!answer_requests(p) || !flush(p)) return false;
        // Requests held back while the replies piled up are answered once they have gone.
        uint32_t n = 0;
        if (p.pending_out() >= max_pending_out || p.in.size() < sizeof n) return true;
        std::memcpy(&n, p.in.data(), sizeof n);
        if (p.in.size() - sizeof n < n) return true;
    }
}

bool Server::flush(Peer &p) {
    while (p.sent < p.out.size()) {
        const ssize_t n = ::send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_NOSIGNAL);
        if (n > 0) {
            p.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    p.out.clear();
    p.sent = 0;
    return true;
}

void Server::handle(Peer &p, std::span<const uint8_t> body) {
    StateReader r(body);
    StateWriter w;
    try {
        switch (r.get<Op>()) {
        case Op::hello:
            p.pid = r.get<int32_t>();
            p.program = r.text();
            w.put(Reply::ok);
            w.put<int32_t>(::getpid());
            w.text(world_config_json(world().config()));
            break;
        case Op::status:
            w.put(Reply::ok);
            w.put<int32_t>(::getpid());
            w.text(status_text());
            break;
        case Op::stop: {
            // The programs using the world would go on against a copy of it and lose what they do:
            // the world ends under them only when asked to with force.
            const auto rest = r.rest();
            const bool force = !rest.empty() && rest[0] != 0;
            std::string attached;
            for (const auto &[fd, peer] : peers_)
                if (fd != p.fd && peer.program != "?" && still_connected(fd))
                    attached += fmt::format("{}process {} ({})", attached.empty() ? "" : ", ", peer.pid, peer.program);
            if (!attached.empty() && !force) {
                w.put(Reply::busy);
                w.text(attached);
                break;
            }
            w.put(Reply::ok);
            stopping_ = true;
            std::fprintf(stderr, "cfbdm-sim: stopped by process %d (%s)%s\n", p.pid, p.program.c_str(),
                         attached.empty() ? "" : fmt::format(" while {} used it", attached).c_str());
            break;
        }
        case Op::announce:
            p.serving = r.text();
            w.put(Reply::ok);
            break;
        case Op::hold: answer_hold(p, r, w); break;
        case Op::give_back: answer_give_back(p, r, w); break;
        case Op::call: answer_call(p, r, w); break;
        default: throw StateError("unknown request");
        }
    } catch (const std::exception &e) {
        w = StateWriter();
        w.put(Reply::error);
        w.text(e.what());
    }
    const auto n = static_cast<uint32_t>(w.data().size());
    const auto *len = reinterpret_cast<const uint8_t *>(&n);
    p.out.insert(p.out.end(), len, len + sizeof n);
    p.out.insert(p.out.end(), w.data().begin(), w.data().end());
}

template <class F>
bool with_interface(Kind kind, int number, F use) {
    World &w = world();
    if (kind == Kind::cable) {
        if (Cable *c = w.lpt(number)) return use(*c), true;
    } else if (kind == Kind::card) {
        if (PciCard *c = w.card(number)) return use(*c), true;
    }
    return false;
}

bool is_pod(Kind kind) { return kind != Kind::cable && kind != Kind::card; }

bool pod_exists(Kind kind, int index) {
    World &w = world();
    const auto n = static_cast<std::size_t>(index);
    switch (kind) {
    case Kind::usb_pod: return index >= 0 && n < w.usb_devices().size();
    case Kind::ftdi_pod: return index >= 0 && n < w.ftdi_pods().size();
    case Kind::osbdm_pod: return index >= 0 && n < w.osbdm_pods().size();
    default: return false;
    }
}

std::string interface_name(Kind kind, int number) {
    switch (kind) {
    case Kind::cable: return fmt::format("LPT{}", number);
    case Kind::card: return fmt::format("PCI{}", number);
    case Kind::usb_pod: return fmt::format("USB{}", number + 1);
    case Kind::ftdi_pod: return fmt::format("FTDI{}", number + 1);
    case Kind::osbdm_pod: return fmt::format("OSBDM{}", number + 1);
    }
    return "?";
}

// A USB pod that another process has still tells anyone who it is (the identity request), so that
// every process lists the pods in the same places and a pod's place never goes to another pod;
// everything else only its holder gets. The answer to a caller that is not the holder, or nothing
// when the call is not about the identity; `pending` keeps the identity frame for that caller's
// next reads.
std::optional<std::vector<uint8_t>> identity_for_others(World &w, const std::string &name, std::span<const uint8_t> data,
                                                        std::deque<uint8_t> &pending) {
    try {
        StateReader in(data);
        const auto index = in.get<uint64_t>();
        in.get<uint64_t>();  // the arrival: a device that went away answers nothing either way
        if (index >= w.usb_devices().size() || !w.usb_devices()[index]->attached()) return std::nullopt;
        const UsbDevice &d = *w.usb_devices()[index];
        StateWriter out;
        if (name == "usb.ready") {
            out.put(true);
            out.put<int64_t>(UsbDevice::Clock::now().time_since_epoch().count());
            return out.data();
        }
        const bool read = in.get<bool>();
        const auto size = in.get<uint32_t>();
        if (!read) {
            std::vector<uint8_t> frame(size);
            in.bytes(frame.data(), size);
            const bool tagged = size >= 6 && ((frame[0] == 0xAA && frame[1] == 0x55) || (frame[0] == 0xAB && frame[1] == 0x56));
            if (!tagged || frame[2] != 0 || frame[3] != 2 || frame[4] != 0x01 || frame[5] != 0x0B) return std::nullopt;
            std::string id = d.config().identity.substr(0, 1276);
            const bool is_long = id.size() > 252;
            std::vector<uint8_t> reply(is_long ? 1280 : 256, 0);
            reply[0] = is_long ? 0x88 : 0x99;
            reply[1] = is_long ? 0xA5 : 0x66;
            reply[2] = static_cast<uint8_t>(id.size() >> 8);
            reply[3] = static_cast<uint8_t>(id.size());
            std::copy(id.begin(), id.end(), reply.begin() + 4);
            pending.assign(reply.begin(), reply.end());
            out.put(UsbResult::ok);
            out.put<uint64_t>(size);
            return out.data();
        }
        if (pending.empty()) return std::nullopt;
        const std::size_t n = std::min<std::size_t>(size, pending.size());
        std::vector<uint8_t> bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        out.put(n < size ? UsbResult::short_transfer : UsbResult::ok);
        out.put<uint64_t>(n);
        out.bytes(bytes.data(), n);
        return out.data();
    } catch (const StateError &) {
        return std::nullopt;
    }
}

// The pod a call works on (its index comes first in the call's data), or nothing for a call on
// the world as a whole (the lists).
std::optional<std::pair<Kind, int>> pod_of_call(const std::string &name, std::span<const uint8_t> data) {
    try {
        StateReader in(data);
        if (name == "usb.ready" || name == "usb.transfer")
            return std::make_pair(Kind::usb_pod, static_cast<int>(in.get<uint64_t>()));
        if (name.starts_with("ftdi.") && name != "ftdi.list")
            return std::make_pair(Kind::ftdi_pod, static_cast<int>(in.get<uint32_t>()));
        if (name == "osbdm.run") return std::make_pair(Kind::osbdm_pod, static_cast<int>(in.get<uint32_t>()));
    } catch (const StateError &) {
    }
    return std::nullopt;
}

void Server::answer_hold(Peer &p, StateReader &r, StateWriter &w) {
    const auto kind = r.get<Kind>();
    const auto number = r.get<int32_t>();
    const auto key = std::make_pair(kind, number);
    std::lock_guard lock(world_mutex());
    if (auto it = holders_.find(key); it != holders_.end() && it->second != p.fd) {
        const Peer &holder = peers_.at(it->second);
        w.put(Reply::busy);
        w.put<int32_t>(holder.pid);
        w.text(holder.program);
        return;
    }
    StateWriter state;
    // A pod stays in the world and is only locked; a cable or card moves to the holder.
    if (is_pod(kind) ? !pod_exists(kind, number) : !with_interface(kind, number, [&](auto &i) { i.save(state); })) {
        w.put(Reply::missing);
        return;
    }
    holders_[key] = p.fd;
    w.put(Reply::ok);
    w.bytes(state.data().data(), state.data().size());
}

void Server::answer_give_back(Peer &p, StateReader &r, StateWriter &w) {
    const auto kind = r.get<Kind>();
    const auto number = r.get<int32_t>();
    const auto key = std::make_pair(kind, number);
    auto it = holders_.find(key);
    if (it == holders_.end() || it->second != p.fd) throw StateError("that interface is not held by this process");
    holders_.erase(it);
    if (is_pod(kind)) {
        w.put(Reply::ok);
        return;
    }
    std::lock_guard lock(world_mutex());
    // What does not fit leaves the interface as it was when it was taken.
    with_interface(kind, number, [&](auto &i) {
        StateWriter before;
        i.save(before);
        try {
            i.restore(r);
        } catch (const StateError &) {
            StateReader again(before.data());
            i.restore(again);
            throw;
        }
    });
    w.put(Reply::ok);
}

void Server::answer_call(Peer &p, StateReader &r, StateWriter &w) {
    const std::string name = r.text();
    const auto data = r.rest();
    StateReader args(data);
    // A pod another process locked is that process's alone, as a claimed USB device is.
    if (const auto pod = pod_of_call(name, data))
        if (auto it = holders_.find(*pod); it != holders_.end() && it->second != p.fd) {
            if (pod->first == Kind::usb_pod) {
                std::lock_guard lock(world_mutex());
                if (auto reply = identity_for_others(world(), name, data, identities_[{p.fd, pod->second}])) {
                    w.put(Reply::ok);
                    w.bytes(reply->data(), reply->size());
                    return;
                }
            }
            const Peer &holder = peers_.at(it->second);
            throw StateError(fmt::format("{} is in use by process {} ({})", interface_name(pod->first, pod->second),
                                         holder.pid, holder.program));
        }
    RemoteCall call;
    {
        std::lock_guard lock(calls_mutex());
        auto it = calls().find(name);
        if (it == calls().end()) throw StateError(fmt::format("no such operation '{}'", name));
        call = it->second;
    }
    std::lock_guard lock(world_mutex());
    std::vector<uint8_t> result = call(world(), args);
    w.put(Reply::ok);
    w.bytes(result.data(), result.size());
}

void Server::drop(int fd) {
    auto it = peers_.find(fd);
    if (it == peers_.end()) return;
    for (auto h = holders_.begin(); h != holders_.end();) {
        if (h->second != fd) {
            ++h;
            continue;
        }
        if (!is_pod(h->first.first))
            std::fprintf(stderr, "cfbdm-sim: process %d (%s) ended without giving back %s; it stays as it was\n",
                         it->second.pid, it->second.program.c_str(), interface_name(h->first.first, h->first.second).c_str());
        h = holders_.erase(h);
    }
    for (auto i = identities_.begin(); i != identities_.end();) i = i->first.first == fd ? identities_.erase(i) : std::next(i);
    ::close(fd);
    peers_.erase(it);
}

std::string Server::holder_of(Kind kind, int number) {
    auto it = holders_.find({kind, number});
    if (it == holders_.end()) return {};
    const Peer &p = peers_.at(it->second);
    return fmt::format("in use by process {} ({})", p.pid, p.program);
}

// Held interfaces run in the process holding them; the rest here.
bool Server::keep_up() {
    std::lock_guard lock(world_mutex());
    World &w = world();
    std::set<const Target *> held;
    for (const auto &[key, fd] : holders_) {
        if (key.first == Kind::cable) {
            if (Cable *c = w.lpt(key.second)) held.insert(c->target());
        } else if (PciCard *c = w.card(key.second)) {
            held.insert(c->target());
        }
    }
    return w.keep_up([&](const Target &t) { return held.count(&t) != 0; });
}

// Whether the library lists a pod, as `cfbdm ports` finds them: FTDI pods whose serial begins with
// TAVIX4 and whose description begins with "Tavix Cold" (in any letter case), the USB kit's
// devices that say they are pods, open-source pods in debug mode; unplugged ones are not there.
bool starts_with_nocase(const std::string &text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The second field of a USB identity ("Tavix,USB-QN-CF REV C,SIM000001"): what the device is.
std::string identity_model(const std::string &identity) {
    const auto first = identity.find(',');
    if (first == std::string::npos) return {};
    return identity.substr(first + 1, identity.find(',', first + 1) - first - 1);
}

std::string Server::status_text() {
    keep_up();
    std::lock_guard lock(world_mutex());
    World &w = world();
    char since[32] = {};
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", std::localtime(&since_));
    std::string text = fmt::format("world: {}, since {}\n", origin_, since);
    // One line an interface: its port as `cfbdm ports` names it, the target, its profile and
    // state, and what the interface is.
    const auto line = [&](const std::string &port, Target *t, const std::string &state, const std::string &what) {
        text += fmt::format("{:<13}{:<8} {:<10} {:<11} {}\n", port, t ? t->name() : "-", t ? t->config().profile : "-",
                            state, what);
    };
    for (const auto &c : w.cables()) {
        const std::string held = holder_of(Kind::cable, c->number());
        Target *t = c->target();
        line(fmt::format("LPT{}  0x{:03X}", c->number(), c->base()), t, held.empty() ? run_state(t) : "held",
             held.empty() ? "parallel-port cable" : "parallel-port cable, " + held);
    }
    for (const auto &c : w.cards()) {
        const std::string held = holder_of(Kind::card, c->number());
        Target *t = c->target();
        line(fmt::format("PCI{}", c->number()), t, held.empty() ? run_state(t) : "held",
             held.empty() ? "PCI card" : "PCI card, " + held);
    }
    // The USB pod ports: the FTDI pods, the kit's pods, the open-source pods, at most 19.
    int usb = 0;
    const auto pod_port = [&](bool listed) { return listed && usb < 19 ? fmt::format("USB{}", ++usb) : std::string("-"); };
    for (std::size_t i = 0; i < w.ftdi_pods().size(); ++i) {
        const auto &p = w.ftdi_pods()[i];
        const auto &c = p->config();
        const bool ours = starts_with_nocase(c.serial, "TAVIX4") && starts_with_nocase(c.description, "Tavix Cold");
        const std::string held = holder_of(Kind::ftdi_pod, static_cast<int>(i));
        const std::string port = pod_port(p->attached() && ours);
        line(port, p->target(), !held.empty() ? "held" : p->attached() ? run_state(p->target()) : "unplugged",
             fmt::format("FTDI pod {} ({}){}{}", c.serial, c.name, ours ? "" : ", not one the library lists",
                         held.empty() ? "" : ", " + held));
    }
    for (std::size_t i = 0; i < w.usb_devices().size(); ++i) {
        const auto &d = w.usb_devices()[i];
        // The kit's programmers and trace pods are listed with the others below.
        if (!starts_with_nocase(identity_model(d->config().identity), "USB-QN-CF")) continue;
        const std::string held = holder_of(Kind::usb_pod, static_cast<int>(i));
        const std::string port = pod_port(d->attached());
        line(port, d->target(), !held.empty() ? "held" : d->attached() ? run_state(d->target()) : "detached",
             fmt::format("USB pod {} ({}){}", d->config().serial, d->config().name, held.empty() ? "" : ", " + held));
    }
    for (std::size_t i = 0; i < w.osbdm_pods().size(); ++i) {
        const auto &p = w.osbdm_pods()[i];
        const std::string held = holder_of(Kind::osbdm_pod, static_cast<int>(i));
        const std::string port = pod_port(p->attached() && !p->in_boot_loader());
        line(port, p->target(),
             !held.empty()          ? "held"
             : !p->attached()       ? "unplugged"
             : p->in_boot_loader()  ? "boot loader"
                                    : run_state(p->target()),
             fmt::format("open-source pod ({}){}", p->config().name, held.empty() ? "" : ", " + held));
    }
    // Programmers and trace pods go by their names; on USB also by their place in their own list.
    int usb_programmers = 0, usb_trace_pods = 0;
    for (const auto &p : w.programmers()) {
        const auto &c = p->config();
        const bool trace = c.model == 2;
        std::string what = fmt::format("{} (type {}, {})", trace ? "trace pod" : "programmer", c.model, c.serial);
        if (c.usb) what += fmt::format(", on USB as USB{}", trace ? ++usb_trace_pods : ++usb_programmers);
        std::string served;
        for (const auto &[fd, peer] : peers_) {
            std::istringstream lines(peer.serving);
            for (std::string l; std::getline(lines, l);)
                if (l.rfind(c.name + " ", 0) == 0)
                    served = fmt::format("served by cfbdm-sim serve (process {}):{}", peer.pid,
                                         l.substr(l.find(' ', c.name.size() + 1)));
        }
        line(c.name, p->target(), served.empty() ? run_state(p->target()) : "served", served.empty() ? what : what + "; " + served);
    }
    std::size_t programs = 0;
    for (const auto &[fd, p] : peers_) programs += p.program != "?";  // not the ones only asking this
    text += fmt::format("programs attached: {}\n", programs);
    return text;
}

void Server::run(int listen_fd, int stop_fd) {
    for (;;) {
        bool pending = false;
        for (auto &[fd, p] : peers_) pending |= !p.out.empty();
        if (stopping_ && !pending) return;
        std::vector<pollfd> fds;
        int timeout = stopping_ ? 1000 : -1;
        if (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= accept_resumes_) {
                fds.push_back({listen_fd, POLLIN, 0});
            } else {
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(accept_resumes_ - now).count());
            }
        }
        if (stop_fd >= 0) fds.push_back({stop_fd, POLLIN, 0});
        for (auto &[fd, p] : peers_) {
            // A peer with replies piling up is not read from until they have gone.
            const bool reading = p.pending_out() < max_pending_out && p.in.size() < max_pending_in;
            fds.push_back({fd, static_cast<short>((reading ? POLLIN : 0) | (p.out.empty() ? 0 : POLLOUT)), 0});
        }
        if (keep_up() && !stopping_ && (timeout < 0 || timeout > keep_up_ms)) timeout = keep_up_ms;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready == 0 && stopping_)) return;  // stopping, and a peer does not take its last reply
        if (ready == 0) continue;  // time to keep up with the clock, or the listener's rest is over
        std::vector<int> gone;
        for (const pollfd &f : fds) {
            if (!f.revents) continue;
            if (f.fd == listen_fd) {
                accept_peer(listen_fd);
            } else if (f.fd == stop_fd) {
                std::fprintf(stderr, "cfbdm-sim: stopped by a signal\n");
                return;
            } else if (!serve_peer(peers_.at(f.fd), f.revents)) {
                gone.push_back(f.fd);
            }
        }
        for (int fd : gone) drop(fd);
    }
}

}  // namespace

void register_call(const std::string &name, RemoteCall call) {
    std::lock_guard lock(calls_mutex());
    calls()[name] = std::move(call);
}

void serve_world(int listen_fd, int stop_fd, const std::string &origin) {
    register_usb_calls();
    register_pod_link_calls();
    Server(origin).run(listen_fd, stop_fd);
}

}  // namespace cfbdm::sim

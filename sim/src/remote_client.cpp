/*
 * Connects a process to a persistent simulated world over a Unix stream socket, or settles on a
 * world of its own. The first call to attached() decides once, under the client mutex: unless
 * own_world() holds, it connects to socket_path(), says hello with its pid and program name, and
 * keeps the world's pid and configuration. hold() then reserves an interface with the world and,
 * for cables and cards, restores their state into this process's mirror world; give_back(),
 * let_go(), release_all() and detach() hand interfaces back, sending cable and card state with
 * them. Requests go out one at a time under the client mutex, and a failed exchange marks the
 * client gone for good.
 */
#include "cfbdm_sim/remote.h"

#include "cfbdm_sim/state_io.h"
#include "cfbdm_sim/pod_links.h"
#include "cfbdm_sim/world.h"
#include "remote_wire.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace cfbdm::sim::remote {
namespace {

using wire::Op;
using wire::Reply;

// A world that does not answer within this time is taken to be gone.
constexpr int reply_timeout_ms = 20000;
// How long a process waits for an interface that another one holds before it gives up.
constexpr auto hold_patience = std::chrono::seconds(3);

// Returns a connected descriptor or -1; the path plus its terminating zero must fit sun_path.
int connect_to(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Only a world of this user: a socket someone else put there is not ours to talk to.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        std::fprintf(stderr, "cfbdm-sim: %s belongs to another user; not used\n", path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its reply; nothing if sending fails or any piece of the reply takes longer than
// reply_timeout_ms.
std::optional<std::vector<uint8_t>> exchange(int fd, std::span<const uint8_t> request) {
    if (!wire::send_message(fd, request)) return std::nullopt;
    return wire::receive_message(fd, reply_timeout_ms);
}

// Reads the kernel's name for this process, at most 63 bytes; empty when the file cannot be read.
std::string program_name() {
    char name[64] = {};
    const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        // Only a final newline is cut; any other last byte stays.
        if (n > 0) name[n - 1] = name[n - 1] == '\n' ? '\0' : name[n - 1];
    }
    return name;
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::cable: return "LPT";
    case Kind::card: return "PCI";
    case Kind::usb_pod: return "USB";
    case Kind::ftdi_pod: return "FTDI";
    case Kind::osbdm_pod: return "OSBDM";
    }
    return "?";
}

// Cables and cards are the non-pod kinds; every other Kind is a pod.
bool is_pod(Kind kind) { return kind != Kind::cable && kind != Kind::card; }

// How messages name an interface: LPT1, PCI1; a pod (by index from 0) by its name in the world,
// which the programs' own port names do not give ("the simulated pod usb1").
std::string interface_name(Kind kind, int number) {
    // Cables and cards keep their number as given: cable 1 is LPT1.
    if (!is_pod(kind)) return fmt::format("{}{}", kind_name(kind), number);
    std::string name;
    // Any exception while looking in the world leaves the name empty, which falls back below.
    try {
        World &w = world();
        const auto i = static_cast<std::size_t>(number);
        if (kind == Kind::usb_pod && i < w.usb_devices().size()) name = w.usb_devices()[i]->config().name;
        if (kind == Kind::ftdi_pod && i < w.ftdi_pods().size()) name = w.ftdi_pods()[i]->config().name;
        if (kind == Kind::osbdm_pod && i < w.osbdm_pods().size()) name = w.osbdm_pods()[i]->config().name;
    } catch (...) {
    }
    // The fallback counts from 1: USB pod 0 without a configured name reads "the simulated pod
    // USB1".
    return "the simulated pod " + (name.empty() ? fmt::format("{}{}", kind_name(kind), number + 1) : name);
}

struct Client {
    std::mutex mutex;  // one request at a time on the socket
    // Read without the mutex by attached() and attached_already(); stored with release order after
    // attached, pid and config, so a reader that sees true also sees them.
    std::atomic<bool> decided{false};
    bool attached = false;
    bool gone = false;  // the world went away, or this process detached
    int fd = -1;
    pid_t pid = 0;
    std::string config;
    // Interfaces this process holds, and those the world refused once, which hold() never asks for
    // again.
    std::set<std::pair<Kind, int>> held, refused;
    // Refusal messages for refusals(), in the order they happened.
    std::vector<std::string> refusals;

    void decide();
    void lost();
    std::optional<std::vector<uint8_t>> request(std::span<const uint8_t> body);
    bool give_back(Kind kind, int number);
};

// Never destroyed: the mirror world gives its interfaces back from its own destructor, whatever
// the order in which the process's statics go.
Client &client() {
    static auto *c = new Client;
    return *c;
}

// Rechecks decided under the mutex, so two threads that both saw false connect only once.
void Client::decide() {
    std::lock_guard lock(mutex);
    if (decided.load(std::memory_order_acquire)) return;
    // With a world of its own the process never connects, and attached stays false.
    if (!own_world()) {
        const std::string path = socket_path();
        fd = connect_to(path);
        if (fd >= 0) {
            StateWriter w;
            w.put(Op::hello);
            w.put<int32_t>(::getpid());
            w.text(program_name());
            // An ok answer to hello carries the world's pid and its configuration text.
            auto reply = exchange(fd, w.data());
            try {
                if (!reply) throw StateError("no answer");
                StateReader r(*reply);
                if (r.get<Reply>() != Reply::ok) throw StateError("refused");
                pid = r.get<int32_t>();
                config = r.text();
                attached = true;
            } catch (const std::exception &) {
                std::fprintf(stderr, "cfbdm-sim: the simulated world at %s does not answer; using a world of this process\n",
                             path.c_str());
                ::close(fd);
                fd = -1;
            }
        } else if (const char *named = std::getenv("CFBDM_SIM_WORLD"); named && *named) {
            std::fprintf(stderr, "cfbdm-sim: no simulated world runs at %s; using a world of this process\n", named);
        }
    }
    decided.store(true, std::memory_order_release);
}

// Reports only the first loss, and only for an attached client; closing the socket makes later
// requests fail at once.
void Client::lost() {
    if (!gone && attached) std::fprintf(stderr, "cfbdm-sim: the simulated world went away\n");
    gone = true;
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Callers hold mutex; once gone, returns nothing without touching the socket, and a failed
// exchange makes the client gone.
std::optional<std::vector<uint8_t>> Client::request(std::span<const uint8_t> body) {
    if (gone || fd < 0) return std::nullopt;
    auto reply = exchange(fd, body);
    if (!reply) lost();
    return reply;
}

// Caller holds mutex; a cable's or card's mirror state follows the header so the world takes it
// back, while a pod sends only kind and number; true only for an ok reply.
bool Client::give_back(Kind kind, int number) {
    StateWriter w;
    w.put(Op::give_back);
    w.put(kind);
    w.put<int32_t>(number);
    World &mirror = world();
    if (kind == Kind::cable) {
        if (Cable *c = mirror.lpt(number)) c->save(w);
    } else if (kind == Kind::card) {
        if (PciCard *c = mirror.card(number)) c->save(w);
    }
    auto reply = request(w.data());
    return reply && !reply->empty() && static_cast<Reply>((*reply)[0]) == Reply::ok;
}

// Without deciding: a process that never used the world does not connect on its way out.
bool attached_already() {
    Client &c = client();
    return c.decided.load(std::memory_order_acquire) && c.attached;
}

}  // namespace

// XDG_RUNTIME_DIR is used only when absolute; otherwise a per-user directory under /tmp named by
// uid.
std::string world_dir() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/cfbdm-sim";
    return fmt::format("/tmp/cfbdm-sim-{}", ::getuid());
}

std::string socket_path() {
    const char *named = std::getenv("CFBDM_SIM_WORLD");
    // "local" is not a path: it selects a world of this process, as local_only() reports.
    if (named && *named && std::string_view(named) != "local") return named;
    return world_dir() + "/world.sock";
}

bool local_only() {
    const char *named = std::getenv("CFBDM_SIM_WORLD");
    return named && std::string_view(named) == "local";
}

// A world of its own when CFBDM_SIM_WORLD is "local", or when a configuration is given and no
// world is named: CONFIG set with WORLD unset means own world, both set means connect.
bool own_world() {
    if (local_only()) return true;
    const char *named = std::getenv("CFBDM_SIM_WORLD");
    const char *config = std::getenv("CFBDM_SIM_CONFIG");
    return config && *config && !(named && *named);
}

// Uses its own short connection, not the client's, closed before parsing; any failure or non-ok
// reply gives nothing.
std::optional<Status> query(const std::string &socket) {
    const int fd = connect_to(socket);
    if (fd < 0) return std::nullopt;
    StateWriter w;
    w.put(Op::status);
    auto reply = exchange(fd, w.data());
    ::close(fd);
    try {
        if (!reply) return std::nullopt;
        StateReader r(*reply);
        if (r.get<Reply>() != Reply::ok) return std::nullopt;
        Status s;
        s.pid = r.get<int32_t>();
        s.text = r.text();
        return s;
    } catch (const StateError &) {
        return std::nullopt;
    }
}

// answered is set once any reply arrives; stopped only for ok; a busy reply lists the programs; a
// malformed reply leaves stopped false.
StopAnswer request_stop(const std::string &socket, bool force) {
    StopAnswer answer;
    const int fd = connect_to(socket);
    if (fd < 0) return answer;
    StateWriter w;
    w.put(Op::stop);
    w.put<uint8_t>(force ? 1 : 0);
    auto reply = exchange(fd, w.data());
    ::close(fd);
    if (!reply) return answer;
    answer.answered = true;
    try {
        StateReader r(*reply);
        const auto result = r.get<Reply>();
        answer.stopped = result == Reply::ok;
        if (result == Reply::busy) answer.programs = r.text();
    } catch (const StateError &) {
    }
    return answer;
}

// Only pods are given back here; cables and cards stay held until release_all() or detach();
// nothing is sent for an interface not held.
void let_go(Kind kind, int number) {
    if (!attached_already() || !is_pod(kind)) return;
    Client &c = client();
    std::lock_guard lock(c.mutex);
    if (c.held.erase({kind, number})) c.give_back(kind, number);
}

std::vector<std::string> refusals() {
    Client &c = client();
    std::lock_guard lock(c.mutex);
    return c.refusals;
}

bool world_went_away() {
    if (!attached_already()) return false;
    Client &c = client();
    std::lock_guard lock(c.mutex);
    if (c.gone) return true;
    // The world never writes unasked: anything to read, or the end of the stream, means it closed.
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) c.lost();
    return c.gone;
}

// The first call decides; later calls read the decision without the lock.
bool attached() {
    Client &c = client();
    if (!c.decided.load(std::memory_order_acquire)) c.decide();
    return c.attached;
}

pid_t attached_pid() { return attached() ? client().pid : 0; }

std::string attached_config() { return attached() ? client().config : std::string(); }

// Already held gives true without asking; an earlier refusal or a lost world gives false at once.
bool hold(Kind kind, int number) {
    if (!attached()) return false;
    Client &c = client();
    std::lock_guard lock(c.mutex);
    const auto key = std::make_pair(kind, number);
    if (c.held.count(key)) return true;
    if (c.gone || c.refused.count(key)) return false;
    StateWriter w;
    w.put(Op::hold);
    w.put(kind);
    w.put<int32_t>(number);
    // Pods are refused at the first busy answer; cables and cards retry every 20 ms for up to
    // hold_patience.
    const auto give_up = std::chrono::steady_clock::now() + (is_pod(kind) ? std::chrono::seconds(0) : hold_patience);
    for (;;) {
        auto reply = c.request(w.data());
        // The failed exchange has already marked the client gone; the key is not added to refused.
        if (!reply) return false;
        try {
            StateReader r(*reply);
            const auto answer = r.get<Reply>();
            if (answer == Reply::ok) {
                // An ok reply for a cable or card continues with its saved state, which this
                // process's mirror world takes over.
                World &mirror = world();
                if (kind == Kind::cable) {
                    if (Cable *cable = mirror.lpt(number)) cable->restore(r);
                } else if (kind == Kind::card) {
                    if (PciCard *card = mirror.card(number)) card->restore(r);
                }
                c.held.insert(key);
                return true;
            }
            if (answer == Reply::busy && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (answer == Reply::busy) {
                // Past patience, the busy reply names the holding process and its program.
                const auto holder = r.get<int32_t>();
                const std::string program = r.text();
                c.refusals.push_back(fmt::format("{} is in use by process {} ({})", interface_name(kind, number), holder, program));
                std::fprintf(stderr, "cfbdm-sim: %s\n", c.refusals.back().c_str());
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "cfbdm-sim: %s could not be taken over: %s\n", interface_name(kind, number).c_str(), e.what());
        }
        // Busy, missing, error or unparsable: the refusal stands for the rest of the process.
        c.refused.insert(key);
        return false;
    }
}

// Takes the world mutex before the client mutex; every held interface is given back whatever the
// world answers, and all are forgotten.
void release_all() {
    if (!attached_already()) return;
    std::lock_guard world_lock(world_mutex());
    Client &c = client();
    std::lock_guard lock(c.mutex);
    for (const auto &[kind, number] : c.held) c.give_back(kind, number);
    c.held.clear();
}

// Afterwards gone keeps later requests off the socket while attached stays true, so
// world_went_away() reports true.
void detach() {
    if (!attached_already()) return;
    std::lock_guard world_lock(world_mutex());
    release_all();
    Client &c = client();
    std::lock_guard lock(c.mutex);
    c.gone = true;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// True only for an ok reply.
bool announce(std::string_view text) {
    if (!attached()) return false;
    Client &c = client();
    std::lock_guard lock(c.mutex);
    StateWriter w;
    w.put(Op::announce);
    w.text(text);
    auto reply = c.request(w.data());
    return reply && !reply->empty() && static_cast<Reply>((*reply)[0]) == Reply::ok;
}

// Throws RemoteError when no world is attached, when the reply is missing or empty, or with the
// world's text for a non-ok reply; otherwise returns the bytes after the reply code.
std::vector<uint8_t> call(std::string_view name, std::span<const uint8_t> payload) {
    if (!attached()) throw RemoteError("no simulated world is attached");
    Client &c = client();
    std::lock_guard lock(c.mutex);
    StateWriter w;
    w.put(Op::call);
    w.text(name);
    w.bytes(payload.data(), payload.size());
    auto reply = c.request(w.data());
    if (!reply || reply->empty()) throw RemoteError("the simulated world went away");
    StateReader r(*reply);
    if (r.get<Reply>() != Reply::ok) throw RemoteError(fmt::format("{}: {}", name, r.text()));
    auto rest = r.rest();
    return {rest.begin(), rest.end()};
}

}  // namespace cfbdm::sim::remote

/*
 * Builds the simulated world from a configuration and keeps one process-wide instance of it. The
 * constructor turns each configured cable, PCI card, USB pod, programmer, FTDI pod and open-source
 * pod into an owned object, and the lookup methods find them by number, port, region value or
 * name. Every replacement of the instance goes through replace() under world_mutex(), which
 * releases held interfaces, swaps in the new world and publishes its pointer in
 * detail::current_world. first_world() builds the instance lazily, load_world() and reset_world()
 * replace it, and WorldMutex's slow path waits on a futex.
 */
#include "cfbdm_sim/world.h"

#include "cfbdm_sim/remote.h"

#include <atomic>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace cfbdm::sim {
namespace {

// Yields null when the configuration names no target, so the interface has nothing behind it.
std::unique_ptr<Target> make_target(const std::optional<TargetConfig> &config, uint32_t per_access) {
    return config ? std::make_unique<Target>(*config, per_access) : nullptr;
}

// Attached to a persistent world, the interfaces this process took over go back before its
// mirror of that world goes.
struct Instance {
    std::unique_ptr<World> world;
    ~Instance() {
        if (world) remote::detach();
    }
};

std::unique_ptr<World> &instance() {
    // A function-local static, so the world is built only on first use, and its destructor runs at
    // process exit.
    static Instance holder;
    return holder.world;
}


// Under world_mutex(): the new world takes the place of the old one before the old one goes.
void replace(std::unique_ptr<World> fresh) {
    // Releases happen against the old world, before the swap, and only when an old world exists.
    if (instance()) remote::release_all();
    instance().swap(fresh);
    // The old world now sits in `fresh` and is destroyed when this function returns, still under
    // the lock.
    detail::current_world.store(instance().get(), std::memory_order_release);
}

// Sources are tried in order: the config of an attached server, then the file named by
// CFBDM_SIM_CONFIG (ignored when empty), then the built-in default JSON.
std::unique_ptr<World> from_environment() {
    const char *path = std::getenv("CFBDM_SIM_CONFIG");
    try {
        if (remote::attached()) return std::make_unique<World>(parse_world_config(remote::attached_config()));
        if (path && *path) return std::make_unique<World>(load_world_config_file(path));
        return std::make_unique<World>(parse_world_config(default_world_json()));
    } catch (const ConfigError &e) {
        // A config error is printed once per process, however many times the world is rebuilt;
        // each failure still yields a broken world that carries the message.
        static std::once_flag reported;
        std::call_once(reported, [&] { std::fprintf(stderr, "cfbdm-sim: %s\n", e.what()); });
        return World::broken(e.what());
    }
}

// Every target without a rate of its own takes the world's.
void give_rates(WorldConfig &c) {
    const auto give = [&](std::optional<TargetConfig> &t) {
        if (t && !t->instructions_per_second) t->instructions_per_second = c.instructions_per_second;
    };
    for (auto &l : c.lpt) give(l.target);
    for (auto &p : c.pci) give(p.target);
    for (auto &u : c.usb_pods) give(u.target);
    for (auto &p : c.programmers) give(p.target);
    for (auto &f : c.ftdi_pods) give(f.target);
    for (auto &o : c.osbdm_pods) give(o.target);
}

}  // namespace

World::World(WorldConfig config) : config_(std::move(config)) {
    give_rates(config_);
    for (const LptConfig &l : config_.lpt) {
        cables_.push_back(std::make_unique<Cable>(l.number, l.base,
                                                  make_target(l.target, config_.instructions_per_access)));
    }
    for (std::size_t i = 0; i < config_.pci.size(); ++i) {
        const PciConfig &c = config_.pci[i];
        cards_.push_back(std::make_unique<PciCard>(static_cast<int>(i + 1), c,
                                                   make_target(c.target, config_.instructions_per_access)));
    }
    for (std::size_t i = 0; i < config_.usb_pods.size(); ++i) {
        // Numbers start at 1 in config order; programmer carriers appended below continue the
        // count.
        usb_devices_.push_back(std::make_unique<UsbDevice>(static_cast<int>(i + 1), config_.usb_pods[i],
                                                           config_.instructions_per_access));
    }
    for (std::size_t i = 0; i < config_.programmers.size(); ++i) {
        const ProgrammerConfig &p = config_.programmers[i];
        programmers_.push_back(std::make_unique<Programmer>(static_cast<int>(i + 1), p, config_.instructions_per_access));
        if (!p.usb) continue;
        // On USB the programmer answers the identity request itself: its identification.
        UsbPodConfig carrier;
        carrier.name = p.name;
        carrier.serial = p.serial;
        carrier.identity = programmers_.back()->identification();
        carrier.latency_us = 1000;
        // The carrier gets no target of its own; it is given the programmer, which this world also
        // owns.
        usb_devices_.push_back(std::make_unique<UsbDevice>(static_cast<int>(usb_devices_.size() + 1), carrier,
                                                           config_.instructions_per_access, programmers_.back().get()));
    }
    for (std::size_t i = 0; i < config_.ftdi_pods.size(); ++i)
        ftdi_pods_.push_back(std::make_unique<FtdiPod>(static_cast<int>(i + 1), config_.ftdi_pods[i],
                                                       config_.instructions_per_access));
    for (std::size_t i = 0; i < config_.osbdm_pods.size(); ++i)
        osbdm_pods_.push_back(std::make_unique<OsbdmPod>(static_cast<int>(i + 1), config_.osbdm_pods[i],
                                                         config_.instructions_per_access));
}

Programmer *World::programmer(std::string_view name) {
    for (auto &p : programmers_)
        if (p->config().name == name) return p.get();
    return nullptr;
}

std::unique_ptr<World> World::broken(std::string error) {
    auto w = std::make_unique<World>(WorldConfig{});
    w->error_ = std::move(error);
    return w;
}

World::~World() = default;

Cable *World::lpt(int number) {
    for (auto &c : cables_) {
        if (c->number() == number) return c.get();
    }
    return nullptr;
}

Cable *World::find_cable(uint16_t port) {
    for (auto &c : cables_) {
        // Each hit is remembered in last_cable_; a miss leaves the previous value in place.
        if (c->owns(port)) return last_cable_ = c.get();
    }
    return nullptr;
}

PciCard *World::card(int number) {
    // Numbers are 1-based: with two cards, card(2) is cards_[1], while card(0) and card(3) yield
    // null.
    return number >= 1 && static_cast<std::size_t>(number) <= cards_.size() ? cards_[number - 1].get()
                                                                              : nullptr;
}

PciCard *World::card_by_region(uint32_t value, int &region) {
    for (auto &c : cards_) {
        // Regions 1 to 4 of each card are checked in order; the first match wins, and `region` is
        // written only on a match.
        for (int r = 1; r <= 4; ++r) {
            if (c->region_value(r) == value) {
                region = r;
                return c.get();
            }
        }
    }
    return nullptr;
}

// Cables are searched first, then cards, USB devices, FTDI pods and open-source pods; the first
// target with the name wins, and programmers are not searched.
Target *World::target(std::string_view name) {
    for (auto &c : cables_) {
        if (c->target() && c->target()->name() == name) return c->target();
    }
    for (auto &c : cards_) {
        if (c->target() && c->target()->name() == name) return c->target();
    }
    for (auto &d : usb_devices_) {
        if (d->target() && d->target()->name() == name) return d->target();
    }
    for (auto &d : ftdi_pods_)
        if (d->target() && d->target()->name() == name) return d->target();
    for (auto &d : osbdm_pods_)
        if (d->target() && d->target()->name() == name) return d->target();
    return nullptr;
}

bool World::keep_up(const std::function<bool(const Target &)> &skip) {
    bool needed = false;
    const auto one = [&](Target *t) {
        // `|=` does not stop early, so every target that is not skipped is brought up to date even
        // after one reports it is needed.
        if (t && !(skip && skip(*t))) needed |= t->keep_up();
    };
    for (auto &c : cables_) one(c->target());
    for (auto &c : cards_) one(c->target());
    for (auto &d : usb_devices_) one(d->target());
    for (auto &p : programmers_) one(p->target());
    for (auto &d : ftdi_pods_) one(d->target());
    for (auto &d : osbdm_pods_) one(d->target());
    return needed;
}

FtdiPod *World::ftdi_pod(std::string_view name) {
    for (auto &d : ftdi_pods_)
        if (d->config().name == name) return d.get();
    return nullptr;
}

OsbdmPod *World::osbdm_pod(std::string_view name) {
    for (auto &d : osbdm_pods_)
        if (d->config().name == name) return d.get();
    return nullptr;
}

UsbDevice *World::usb_device(std::string_view name) {
    for (auto &d : usb_devices_) {
        if (d->config().name == name) return d.get();
    }
    return nullptr;
}

namespace detail {
WorldMutex the_world_mutex;  // constant-initialised: usable from any constructor
}  // namespace detail

void WorldMutex::wait_for_it() {
    // Counting itself first, before trying the word, lets the unlocking side see that someone may
    // be waiting.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    int expected = 0;
    while (!state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        // A failed compare_exchange_weak overwrites `expected` with the current value, so it is
        // set back to 0 before the next try.
        expected = 0;
        const timespec a_while{0, 1000000};
        // Sleeps only while the word still holds 1, and for at most 1 ms, so a missed wake costs a
        // millisecond rather than a hang.
        syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAIT_PRIVATE, 1, &a_while, nullptr, 0);
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void WorldMutex::wake_one() {
    syscall(SYS_futex, reinterpret_cast<int *>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace detail {
std::atomic<World *> current_world{nullptr};

World &first_world() {
    std::lock_guard lock(world_mutex());
    // Checked under the lock, so threads that race here build only one world between them.
    if (!instance()) replace(from_environment());
    return *instance();
}
}  // namespace detail

void load_world(std::string_view json) { load_world(parse_world_config(json)); }

void load_world(WorldConfig config) {
    // The new world is built before the lock is taken, so its construction does not hold up other
    // users of the world.
    auto fresh = std::make_unique<World>(std::move(config));
    std::lock_guard lock(world_mutex());
    replace(std::move(fresh));
}

void reset_world() {
    std::lock_guard lock(world_mutex());
    replace(from_environment());
}

}  // namespace cfbdm::sim

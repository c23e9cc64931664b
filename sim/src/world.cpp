#include "cfbdm_sim/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cfbdm::sim {
namespace {

std::unique_ptr<Target> make_target(const std::optional<TargetConfig> &config, uint32_t per_access) {
    return config ? std::make_unique<Target>(*config, per_access) : nullptr;
}

std::unique_ptr<World> &instance() {
    static std::unique_ptr<World> world;
    return world;
}

// The world in use, read without the lock: drivers hold world_mutex() already when they ask, and
// it is written only under that lock.
std::atomic<World *> current{nullptr};

// Under world_mutex(): the new world takes the place of the old one before the old one goes.
void replace(std::unique_ptr<World> fresh) {
    instance().swap(fresh);
    current.store(instance().get(), std::memory_order_release);
}

std::unique_ptr<World> from_environment() {
    const char *path = std::getenv("CFBDM_SIM_CONFIG");
    try {
        if (path && *path) return std::make_unique<World>(load_world_config_file(path));
        return std::make_unique<World>(parse_world_config(default_world_json()));
    } catch (const ConfigError &e) {
        static std::once_flag reported;
        std::call_once(reported, [&] { std::fprintf(stderr, "cfbdm-sim: %s\n", e.what()); });
        return World::broken(e.what());
    }
}

}  // namespace

World::World(WorldConfig config) : config_(std::move(config)) {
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
        usb_devices_.push_back(std::make_unique<UsbDevice>(static_cast<int>(i + 1), config_.usb_pods[i],
                                                           config_.instructions_per_access));
    }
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

Cable *World::cable_at(uint16_t port) {
    // A host talks to one cable at a time: the list is searched only when it moves to another.
    if (last_cable_ && last_cable_->owns(port)) return last_cable_;
    for (auto &c : cables_) {
        if (c->owns(port)) return last_cable_ = c.get();
    }
    return nullptr;
}

PciCard *World::card(int number) {
    return number >= 1 && static_cast<std::size_t>(number) <= cards_.size() ? cards_[number - 1].get()
                                                                              : nullptr;
}

PciCard *World::card_by_region(uint32_t value, int &region) {
    for (auto &c : cards_) {
        for (int r = 1; r <= 4; ++r) {
            if (c->region_value(r) == value) {
                region = r;
                return c.get();
            }
        }
    }
    return nullptr;
}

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
    return nullptr;
}

UsbDevice *World::usb_device(std::string_view name) {
    for (auto &d : usb_devices_) {
        if (d->config().name == name) return d.get();
    }
    return nullptr;
}

std::recursive_mutex &world_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

World &world() {
    if (World *w = current.load(std::memory_order_acquire)) return *w;
    std::lock_guard lock(world_mutex());
    if (!instance()) replace(from_environment());
    return *instance();
}

void load_world(std::string_view json) { load_world(parse_world_config(json)); }

void load_world(WorldConfig config) {
    auto fresh = std::make_unique<World>(std::move(config));
    std::lock_guard lock(world_mutex());
    replace(std::move(fresh));
}

void reset_world() {
    std::lock_guard lock(world_mutex());
    replace(from_environment());
}

}  // namespace cfbdm::sim

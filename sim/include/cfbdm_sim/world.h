// The simulated world: one per process, shared by every stand-in driver and by the tests that
// drive or break it. It is built on first use from the file named by CFBDM_SIM_CONFIG, or from the
// default world when that is not set. A description that cannot be used gives a world with no
// ports at all; its error() says why, and the message goes to stderr once.
//
// Drivers look the world up on every call (never keep pointers into it), and hold world_mutex()
// while they use it: tests may replace the world between calls.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/cable.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/pci_card.h"
#include "cfbdm_sim/programmer.h"
#include "cfbdm_sim/pod_links.h"
#include "cfbdm_sim/target.h"
#include "cfbdm_sim/usb_device.h"

#include <functional>
#include <memory>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API World {
public:
    explicit World(WorldConfig config);
    static std::unique_ptr<World> broken(std::string error);
    ~World();

    const WorldConfig &config() const { return config_; }
    const std::string &error() const { return error_; }  // empty unless the description was bad

    // Fixed when the world is built.
    const std::vector<std::unique_ptr<Cable>> &cables() const { return cables_; }
    std::vector<std::unique_ptr<PciCard>> &cards() { return cards_; }
    std::vector<std::unique_ptr<UsbDevice>> &usb_devices() { return usb_devices_; }
    UsbDevice *usb_device(std::string_view name);  // by its name ("usb1", ...), or null
    std::vector<std::unique_ptr<Programmer>> &programmers() { return programmers_; }
    Programmer *programmer(std::string_view name);  // by its name ("prog1", ...), or null
    std::vector<std::unique_ptr<FtdiPod>> &ftdi_pods() { return ftdi_pods_; }
    std::vector<std::unique_ptr<OsbdmPod>> &osbdm_pods() { return osbdm_pods_; }
    FtdiPod *ftdi_pod(std::string_view name);    // by its name ("ftdi1", ...), or null
    OsbdmPod *osbdm_pod(std::string_view name);  // by its name ("osbdm1", ...), or null
    Cable *lpt(int number);           // LPTn, or null
    // The cable owning this port, or null. A host talks to one cable at a time: the list is
    // searched only when it moves to another.
    Cable *cable_at(uint16_t port) {
        return last_cable_ && last_cable_->owns(port) ? last_cable_ : find_cable(port);
    }
    PciCard *card(int number);        // card 1-6, or null
    // The card and region (1-4) of a region value a driver reported, or null.
    PciCard *card_by_region(uint32_t value, int &region);
    Target *target(std::string_view name);  // by its name ("lpt1", "pci1", ...), or null
    // Brings every running core up to the wall clock (Target::keep_up()), but those `skip` names;
    // true while one of them needs the clock to go on being served. Under world_mutex().
    bool keep_up(const std::function<bool(const Target &)> &skip = {});

private:
    Cable *find_cable(uint16_t port);

    WorldConfig config_;
    std::string error_;
    std::vector<std::unique_ptr<Cable>> cables_;
    std::vector<std::unique_ptr<PciCard>> cards_;
    std::vector<std::unique_ptr<UsbDevice>> usb_devices_;
    std::vector<std::unique_ptr<Programmer>> programmers_;
    std::vector<std::unique_ptr<FtdiPod>> ftdi_pods_;
    std::vector<std::unique_ptr<OsbdmPod>> osbdm_pods_;
    Cable *last_cable_ = nullptr;  // the cable cable_at() found last
};

// The world's lock: recursive, and cheap when a thread takes it again and again, as the stand-in
// port driver does on every port access: one atomic exchange to take it, plain stores to give it
// back. A thread that has to wait sleeps in the kernel; the rare wake-up that crosses a release
// is caught by its looking again every millisecond.
class CFBDM_SIM_API WorldMutex {
public:
    void lock() {
        const uintptr_t self = thread_tag();
        // Only this thread ever stores its own tag here, so a stale read never matches it.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) wait_for_it();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    bool try_lock() {
        const uintptr_t self = thread_tag();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(0, std::memory_order_relaxed);
        state_.store(0, std::memory_order_release);
        if (waiters_.load(std::memory_order_relaxed) > 0) wake_one();
    }

private:
    // The same for a thread in every library of the process, and cheap to get.
    static uintptr_t thread_tag() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
        return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
        return static_cast<uintptr_t>(pthread_self());
#endif
    }
    void wait_for_it();
    void wake_one();

    std::atomic<int> state_{0};  // 0 free, 1 taken
    std::atomic<int> waiters_{0};
    std::atomic<uintptr_t> owner_{0};
    unsigned depth_ = 0;  // touched by the owner only
};

namespace detail {
CFBDM_SIM_API extern WorldMutex the_world_mutex;
}  // namespace detail

inline WorldMutex &world_mutex() { return detail::the_world_mutex; }

namespace detail {
// The world in use, read without the lock: it is written only under world_mutex(), and callers
// that use the world hold that.
CFBDM_SIM_API extern std::atomic<World *> current_world;
CFBDM_SIM_API World &first_world();
}  // namespace detail

// The world, built on first use.
inline World &world() {
    World *w = detail::current_world.load(std::memory_order_acquire);
    return w ? *w : detail::first_world();
}

// Replace the world; the ones taking a description throw ConfigError and keep the old world.
CFBDM_SIM_API void load_world(std::string_view json);
CFBDM_SIM_API void load_world(WorldConfig config);
CFBDM_SIM_API void reset_world();  // as on first use: CFBDM_SIM_CONFIG or the default

// The world as readable text, for people.
CFBDM_SIM_API std::string describe_world(const WorldConfig &config);

}  // namespace cfbdm::sim

// The simulator's stand-in for the USB kit (libzeraverozed2.so): the kit's C functions, served by
// the simulated world's USB devices.
//
// Each instance runs a thread of its own that watches the world's devices, as a hotplug thread
// does: a device that is (or comes back) on the bus is announced with the attach callback and a
// fresh handle, one that goes away with the detach callback. WDU_Init returns once the thread has
// announced the devices present then, so the library need not wait for them (WDU_CfbdmAnnouncesAtInit). Handles live until WDU_Uninit; the
// handle of a device that went away stays dead even after the device comes back.
//
// Every simulated device matches whatever vendor the match table names. A read waits for the
// device's link latency (outside the world's lock); a read that finds nothing answers the
// time-out status at once instead of sleeping through the time-out.
#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/usb_remote.h"
#include "cfbdm_sim/world.h"
#include "usbkit/wdu_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#define WDU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cfbdm::sim;
using Clock = std::chrono::steady_clock;

constexpr auto watch_period = std::chrono::milliseconds(5);

struct Instance;

struct Handle {
    Instance *instance;
    std::size_t device;   // index into the world's USB devices
    uint64_t generation;  // the device's arrival this handle belongs to
    bool refused = false;  // taken, but another process of the persistent world has the device
};

struct Instance {
    WDU_EVENT_TABLE events{};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool first_look_done = false;
    std::vector<std::unique_ptr<Handle>> handles;  // kept until the instance ends
    std::map<std::size_t, Handle *> announced;     // devices the callbacks know, by index
    std::set<std::size_t> locked;                  // devices taken here, locked in the persistent world
    std::thread watcher;

    void watch();
    void look_once();
};

// What the watcher saw of one device.
struct Seen {
    std::size_t index;
    bool present;
    uint64_t generation;
    WDU_DEVICE_INFO info;
};

std::vector<Seen> look_at_world() {
    std::vector<Seen> seen;
    try {
        if (remote::attached()) {
            const auto devices = usb_remote::list();
            for (std::size_t i = 0; i < devices.size(); ++i) {
                const usb_remote::DeviceInfo &d = devices[i];
                WDU_DEVICE_INFO info{};
                info.product_id = d.product_id;
                info.release = d.release;
                info.interface_number = d.interface_number;
                seen.push_back({i, d.present, d.generation, info});
            }
            return seen;
        }
        std::lock_guard lock(world_mutex());
        auto &devices = world().usb_devices();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            UsbDevice &d = *devices[i];
            WDU_DEVICE_INFO info{};
            info.product_id = d.config().product_id;
            info.release = d.config().release;
            info.interface_number = d.interface_number();
            seen.push_back({i, d.attached(), d.generation(), info});
        }
    } catch (...) {
    }
    return seen;
}

void Instance::look_once() {
    for (const Seen &s : look_at_world()) {
        Handle *known = nullptr;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            auto it = announced.find(s.index);
            if (it != announced.end()) known = it->second;
        }
        if (known && (!s.present || known->generation != s.generation)) {
            {
                std::lock_guard lock(mutex);
                announced.erase(s.index);
            }
            if (events.detach) events.detach(known, events.user_data);
            known = nullptr;
        }
        if (!known && s.present) {
            Handle *h = nullptr;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                handles.push_back(std::make_unique<Handle>(Handle{this, s.index, s.generation}));
                h = handles.back().get();
                announced[s.index] = h;
            }
            WDU_DEVICE_INFO info = s.info;
            // A device the caller takes is its process's alone, as a claimed USB device is: in a
            // persistent world it is locked there, and one that another process has is refused.
            if (events.attach && events.attach(h, &info, events.user_data) && remote::attached()) {
                const bool ours = remote::hold(remote::Kind::usb_pod, static_cast<int>(s.index));
                std::lock_guard lock(mutex);
                if (ours) locked.insert(s.index);
                else h->refused = true;
            }
        }
    }
}

void Instance::watch() {
    for (;;) {
        look_once();
        std::unique_lock lock(mutex);
        if (!first_look_done) {
            first_look_done = true;
            wake.notify_all();
        }
        if (wake.wait_for(lock, watch_period, [this] { return stopping; })) return;
    }
}

// The device behind a live handle, with the world locked by the caller; null when it went away.
UsbDevice *device_of(const Handle *h) {
    auto &devices = world().usb_devices();
    if (!h || h->device >= devices.size()) return nullptr;
    UsbDevice *d = devices[h->device].get();
    return d->attached() && d->generation() == h->generation ? d : nullptr;
}

// The same for a device of a persistent world: what the server says of it now.
std::optional<usb_remote::DeviceInfo> remote_device_of(const Handle *h) {
    if (!h) return std::nullopt;
    const auto devices = usb_remote::list();
    if (h->device >= devices.size()) return std::nullopt;
    const usb_remote::DeviceInfo &d = devices[h->device];
    if (!d.present || d.generation != h->generation) return std::nullopt;
    return d;
}

uint32_t status_of(UsbResult r) {
    switch (r) {
    case UsbResult::ok:
    case UsbResult::short_transfer: return WDU_STATUS_SUCCESS;  // the count tells
    case UsbResult::timeout: return WDU_STATUS_TIMEOUT;
    case UsbResult::gone: return WDU_STATUS_DEVICE_GONE;
    case UsbResult::refused: return WDU_STATUS_IO_ERROR;
    }
    return WDU_STATUS_IO_ERROR;
}

// Sleeps most of a short wait and spins its end, so that a 1 ms round trip stays close to 1 ms.
void wait_until(Clock::time_point when) {
    constexpr auto spin = std::chrono::microseconds(150);
    if (Clock::now() + spin < when) std::this_thread::sleep_until(when - spin);
    while (Clock::now() < when) {
    }
}

}  // namespace

WDU_EXPORT uint32_t WDU_Init(WDU_DRIVER_HANDLE *driver, const WDU_MATCH_TABLE *match, uint32_t match_count,
                             const WDU_EVENT_TABLE *events, const char *, uint32_t) {
    if (!driver || !events || (match_count && !match)) return WDU_STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    auto *instance = new (std::nothrow) Instance;
    if (!instance) return WDU_STATUS_IO_ERROR;
    instance->events = *events;
    try {
        instance->watcher = std::thread([instance] { instance->watch(); });
    } catch (...) {
        delete instance;
        return WDU_STATUS_IO_ERROR;
    }
    {
        std::unique_lock lock(instance->mutex);
        instance->wake.wait(lock, [instance] { return instance->first_look_done; });
    }
    *driver = instance;
    return WDU_STATUS_SUCCESS;
}

WDU_EXPORT int WDU_CfbdmAnnouncesAtInit(void) { return 1; }

WDU_EXPORT void WDU_Uninit(WDU_DRIVER_HANDLE driver) {
    auto *instance = static_cast<Instance *>(driver);
    if (!instance) return;
    {
        std::lock_guard lock(instance->mutex);
        instance->stopping = true;
    }
    instance->wake.notify_all();
    if (instance->watcher.joinable()) instance->watcher.join();
    for (std::size_t index : instance->locked) remote::let_go(remote::Kind::usb_pod, static_cast<int>(index));
    delete instance;
}

WDU_EXPORT uint32_t WDU_SetInterface(WDU_DEVICE_HANDLE device, uint32_t interface_number, uint32_t alternate) {
    if (remote::attached()) {
        try {
            auto d = remote_device_of(static_cast<Handle *>(device));
            if (!d) return WDU_STATUS_DEVICE_GONE;
            return interface_number == d->interface_number && alternate == 0 ? WDU_STATUS_SUCCESS
                                                                            : WDU_STATUS_INVALID_PARAMETER;
        } catch (...) {
            return WDU_STATUS_DEVICE_GONE;
        }
    }
    std::lock_guard lock(world_mutex());
    UsbDevice *d = device_of(static_cast<Handle *>(device));
    if (!d) return WDU_STATUS_DEVICE_GONE;
    return interface_number == d->interface_number() && alternate == 0 ? WDU_STATUS_SUCCESS
                                                                         : WDU_STATUS_INVALID_PARAMETER;
}

WDU_EXPORT uint32_t WDU_ResetPipe(WDU_DEVICE_HANDLE device, uint32_t pipe) {
    if (remote::attached()) {
        try {
            if (!remote_device_of(static_cast<Handle *>(device))) return WDU_STATUS_DEVICE_GONE;
        } catch (...) {
            return WDU_STATUS_DEVICE_GONE;
        }
    } else {
        std::lock_guard lock(world_mutex());
        if (!device_of(static_cast<Handle *>(device))) return WDU_STATUS_DEVICE_GONE;
    }
    if (pipe != usb_pipe_out && pipe != usb_pipe_in) return WDU_STATUS_INVALID_PARAMETER;
    return WDU_STATUS_SUCCESS;
}

WDU_EXPORT uint32_t WDU_TransferBulk(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t,
                                     void *buffer, uint32_t size, uint32_t *transferred, uint32_t) {
    if (transferred) *transferred = 0;
    if (!buffer && size) return WDU_STATUS_INVALID_PARAMETER;
    if (pipe != (read ? usb_pipe_in : usb_pipe_out)) return WDU_STATUS_INVALID_PARAMETER;
    auto *h = static_cast<Handle *>(device);
    if (!h) return WDU_STATUS_DEVICE_GONE;
    if (h->refused) return WDU_STATUS_TIMEOUT;  // nothing comes from a device another process has
    auto *bytes = static_cast<uint8_t *>(buffer);
    if (remote::attached()) {
        try {
            if (read) {
                auto ready = usb_remote::reply_ready_at(h->device, h->generation);
                if (!ready) return WDU_STATUS_DEVICE_GONE;
                wait_until(*ready);
            }
            std::size_t done = 0;
            const UsbResult r = usb_remote::transfer(h->device, h->generation, read, {bytes, size}, done);
            if (transferred) *transferred = static_cast<uint32_t>(done);
            return status_of(r);
        } catch (...) {
            return WDU_STATUS_DEVICE_GONE;
        }
    }
    try {
        if (read) {
            Clock::time_point ready{};
            {
                std::lock_guard lock(world_mutex());
                UsbDevice *d = device_of(h);
                if (!d) return WDU_STATUS_DEVICE_GONE;
                ready = d->reply_ready_at();
            }
            wait_until(ready);
        }
        std::lock_guard lock(world_mutex());
        UsbDevice *d = device_of(h);
        if (!d) return WDU_STATUS_DEVICE_GONE;
        std::size_t done = 0;
        const UsbResult r = read ? d->read({bytes, size}, done) : d->write({bytes, size}, done);
        if (transferred) *transferred = static_cast<uint32_t>(done);
        return status_of(r);
    } catch (...) {
        return WDU_STATUS_IO_ERROR;
    }
}

WDU_EXPORT const char *Stat2Str(uint32_t status) { return wdu_status_text(status); }

WDU_DEFINE_UNSUPPORTED_ENTRY_POINTS(WDU_EXPORT)

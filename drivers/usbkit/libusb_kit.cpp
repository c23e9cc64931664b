// The USB kit over libusb-1.0 (libzeraverozed2.so, beside libcfbdm.so).
//
// Each instance has a libusb context and a thread of its own. The thread learns of devices from
// libusb's hotplug events where the platform has them, and otherwise by listing the bus twice a
// second; it opens each device of the wanted vendor and announces it with the attach callback,
// and announces a device that left with the detach callback. Callbacks run on that thread only,
// never inside libusb's own event callback, so that they may make transfers.
//
// Access: the user needs the right to open the device node; share/cfbdm/udev/ carries a rules
// file that grants it to the users at the seat.
#include "usbkit/wdu_api.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// C linkage plus default visibility keeps each entry point findable by its plain name, even when
// the kit is built with symbols hidden by default.
#define WDU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Used only when hotplug is unavailable: the bus is listed again at most every 500 ms.
constexpr auto poll_period = std::chrono::milliseconds(500);
// Bounds each event wait or sleep of the thread, so a set `stopping` and queued hotplug events are
// seen within about 50 ms. With polling, a listing therefore follows the previous one after
// roughly 500 to 550 ms plus the listing's own time.
constexpr int event_timeout_ms = 50;

struct Instance;

// The object behind a WDU_DEVICE_HANDLE. Entries stay allocated until WDU_Uninit, even after the
// device leaves, so a handle the caller keeps stays a valid pointer that live() rejects.
struct Device {
    Instance *instance = nullptr;
    libusb_device *device = nullptr;  // referenced while the handle lives
    libusb_device_handle *handle = nullptr;
    int claimed = -1;                 // the claimed interface, -1 for none
    // Atomic because WDU_TransferBulk sets it on a caller's thread while the instance thread reads
    // and sets it.
    std::atomic<bool> gone{false};
};

// The object behind a WDU_DRIVER_HANDLE, created by WDU_Init and deleted by WDU_Uninit.
struct Instance {
    libusb_context *context = nullptr;
    WDU_EVENT_TABLE events{};
    WDU_MATCH_TABLE match{};
    // Meaningful only while has_hotplug is true; WDU_Uninit deregisters it before joining the
    // thread.
    libusb_hotplug_callback_handle hotplug = 0;
    bool has_hotplug = false;
    std::thread thread;
    // Set by WDU_Uninit; the thread's loop ends once it sees it.
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // guards `arrived`, `left`
    std::vector<libusb_device *> arrived, left;  // from the hotplug callback, referenced

    // Entries are never removed before WDU_Uninit. A device that leaves and returns gets a new
    // entry, and the old one stays marked gone.
    std::vector<std::unique_ptr<Device>> devices;  // thread-owned until the instance ends

    void run();
    void poll_bus();
    void announce_arrival(libusb_device *device);
    void announce_departure(libusb_device *device);
    bool matches(libusb_device *device, libusb_device_descriptor &descriptor) const;
};

// Every libusb code not listed, including a stalled pipe, becomes WDU_STATUS_IO_ERROR.
uint32_t status_of(int error) {
    switch (error) {
    case LIBUSB_SUCCESS: return WDU_STATUS_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT: return WDU_STATUS_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE: return WDU_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_INVALID_PARAM: return WDU_STATUS_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED: return WDU_STATUS_NOT_SUPPORTED;
    case LIBUSB_ERROR_BUSY: return WDU_STATUS_BUSY;
    case LIBUSB_ERROR_OVERFLOW: return WDU_STATUS_SHORT_TRANSFER;
    default: return WDU_STATUS_IO_ERROR;
    }
}

// Also fills `descriptor` for the caller. Only the first match-table entry is kept (see WDU_Init);
// product_id 0 accepts any product of the vendor.
bool Instance::matches(libusb_device *device, libusb_device_descriptor &descriptor) const {
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return descriptor.idVendor == match.vendor_id && (match.product_id == 0 || descriptor.idProduct == match.product_id);
}

// The interface number of the first interface's active (here: first) alternate setting.
uint8_t interface_number_of(libusb_device *device) {
    libusb_config_descriptor *config = nullptr;
    // Falls back to configuration 0 when no active configuration can be read. If both fail, the
    // caller gets 255, the value the device info uses for none.
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        return 255;
    // 255 also stands when the configuration has no interface or no alternate setting.
    uint8_t number = 255;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
        number = config->interface[0].altsetting[0].bInterfaceNumber;
    libusb_free_config_descriptor(config);
    return number;
}

// The order matters. The entry is pushed into `devices` before the attach callback runs, so live()
// already accepts its handle when the callback makes transfers. A device that matches but is
// already known and not gone is skipped.
void Instance::announce_arrival(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    if (!matches(device, descriptor)) return;
    for (const auto &d : devices)
        if (d->device == device && !d->gone) return;  // known already
    auto entry = std::make_unique<Device>();
    entry->instance = this;
    // No reference has been taken yet, so dropping the entry here leaks nothing. With polling, a
    // device that failed to open is tried again on each listing; with hotplug, only on its next
    // arrival event.
    if (libusb_open(device, &entry->handle) != 0) return;  // no access: the user sees no device
    // Lets a later claim succeed while a kernel driver is bound to the interface; libusb detaches
    // it on claim and reattaches it on release.
    libusb_set_auto_detach_kernel_driver(entry->handle, 1);
    // This reference keeps the libusb_device alive after the device list is freed. Its pointer is
    // the identity poll_bus and announce_departure compare; WDU_Uninit drops it.
    entry->device = libusb_ref_device(device);
    Device *d = entry.get();
    devices.push_back(std::move(entry));
    WDU_DEVICE_INFO info{};
    info.vendor_id = descriptor.idVendor;
    info.product_id = descriptor.idProduct;
    info.release = descriptor.bcdDevice;
    info.interface_number = interface_number_of(device);
    if (events.attach) events.attach(d, &info, events.user_data);
}

// `gone` is set before the detach callback, so live() rejects the handle during and after the
// callback. An entry already marked gone, including one a failed transfer marked, gets no detach
// call here.
void Instance::announce_departure(libusb_device *device) {
    for (const auto &d : devices) {
        if (d->device != device || d->gone) continue;
        d->gone = true;
        if (events.detach) events.detach(d.get(), events.user_data);
    }
}

// Without hotplug: compare the bus with what was announced.
void Instance::poll_bus() {
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    // A failed listing skips this round; the next try comes after poll_period.
    if (n < 0) return;
    std::vector<libusb_device *> present(list, list + n);
    for (const auto &d : devices)
        if (!d->gone && std::find(present.begin(), present.end(), d->device) == present.end())
            announce_departure(d->device);
    for (libusb_device *device : present) announce_arrival(device);
    // Frees the list and drops its references; devices held in `devices` keep their own reference
    // from announce_arrival.
    libusb_free_device_list(list, 1);
}

// The first poll happens at once, because next_poll starts at now.
void Instance::run() {
    auto next_poll = std::chrono::steady_clock::now();
    while (!stopping) {
        if (has_hotplug) {
            timeval tv{0, event_timeout_ms * 1000};
            libusb_handle_events_timeout_completed(context, &tv, nullptr);
            // The queues are swapped out under the lock and handled without it, so on_hotplug only
            // waits for the swap and never for a callback. Departures are handled before arrivals,
            // so an entry that left is marked gone before new arrivals are compared with the list.
            std::vector<libusb_device *> in, out;
            {
                std::lock_guard lock(mutex);
                in.swap(arrived);
                out.swap(left);
            }
            for (libusb_device *device : out) {
                announce_departure(device);
                // Drops the reference on_hotplug took; each queued device holds exactly one.
                libusb_unref_device(device);
            }
            for (libusb_device *device : in) {
                // Once stopping, arrivals are no longer announced, but their reference is still
                // dropped.
                if (!stopping) announce_arrival(device);
                libusb_unref_device(device);
            }
        } else {
            if (std::chrono::steady_clock::now() >= next_poll) {
                poll_bus();
                // The next time is taken after the listing, so a slow listing pushes the next one
                // back.
                next_poll = std::chrono::steady_clock::now() + poll_period;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(event_timeout_ms));
        }
    }
}

// libusb's hotplug callback: only note the event; the instance's thread acts on it.
int LIBUSB_CALL on_hotplug(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *user_data) {
    auto *instance = static_cast<Instance *>(user_data);
    std::lock_guard lock(instance->mutex);
    (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? instance->arrived : instance->left)
        .push_back(libusb_ref_device(device));
    return 0;
}

// Gives nullptr for a null handle, an entry without an open handle, or a device marked gone; each
// device entry point then answers WDU_STATUS_DEVICE_GONE.
Device *live(WDU_DEVICE_HANDLE handle) {
    auto *d = static_cast<Device *>(handle);
    return d && d->handle && !d->gone ? d : nullptr;
}

}  // namespace

// Only match[0] is used, and the license and options arguments are ignored. *driver stays null on
// every failure.
WDU_EXPORT uint32_t WDU_Init(WDU_DRIVER_HANDLE *driver, const WDU_MATCH_TABLE *match, uint32_t match_count,
                             const WDU_EVENT_TABLE *events, const char *, uint32_t) {
    if (!driver || !events || !match || match_count == 0) return WDU_STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    auto instance = std::make_unique<Instance>();
    instance->events = *events;
    instance->match = match[0];
    // On failure the unique_ptr frees the instance before anything else was set up.
    if (const int e = libusb_init(&instance->context); e != 0) return status_of(e);
    instance->has_hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (instance->has_hotplug) {
        const int product = match[0].product_id ? match[0].product_id : LIBUSB_HOTPLUG_MATCH_ANY;
        const int e = libusb_hotplug_register_callback(
            instance->context,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_ENUMERATE, match[0].vendor_id, product, LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug,
            instance.get(), &instance->hotplug);
        // A failed registration falls back to listing the bus every poll_period.
        if (e != 0) instance->has_hotplug = false;
    }
    // Thread creation can throw; catching here keeps any exception from crossing the C boundary.
    try {
        Instance *raw = instance.get();
        // The thread captures the raw pointer because ownership passes to the caller only after
        // the thread exists; the Instance does not move, so the pointer stays valid.
        instance->thread = std::thread([raw] { raw->run(); });
    } catch (...) {
        libusb_exit(instance->context);
        return WDU_STATUS_IO_ERROR;
    }
    *driver = instance.release();
    return WDU_STATUS_SUCCESS;
}

// The order matters. Stopping and deregistering end new events, and the join guarantees no
// callback runs after return. Only then are handles torn down per device: interface released,
// handle closed, device reference dropped. Devices still queued lose their reference, the context
// ends last, and every handle becomes invalid.
WDU_EXPORT void WDU_Uninit(WDU_DRIVER_HANDLE driver) {
    auto *instance = static_cast<Instance *>(driver);
    if (!instance) return;
    instance->stopping = true;
    if (instance->has_hotplug) libusb_hotplug_deregister_callback(instance->context, instance->hotplug);
    if (instance->thread.joinable()) instance->thread.join();
    for (auto &d : instance->devices) {
        if (d->claimed >= 0) libusb_release_interface(d->handle, d->claimed);
        if (d->handle) libusb_close(d->handle);
        if (d->device) libusb_unref_device(d->device);
    }
    for (libusb_device *device : instance->arrived) libusb_unref_device(device);
    for (libusb_device *device : instance->left) libusb_unref_device(device);
    libusb_exit(instance->context);
    delete instance;
}

// Example: with interface 0 claimed, a call for 1 claims 1, releases 0 and records 1. If claiming
// 1 fails, 0 stays claimed. A call for the already claimed number only changes its alternate
// setting.
WDU_EXPORT uint32_t WDU_SetInterface(WDU_DEVICE_HANDLE device, uint32_t interface_number, uint32_t alternate) {
    Device *d = live(device);
    if (!d) return WDU_STATUS_DEVICE_GONE;
    const int number = static_cast<int>(interface_number);
    if (d->claimed != number) {
        if (const int e = libusb_claim_interface(d->handle, number); e != 0) return status_of(e);
        if (d->claimed >= 0) libusb_release_interface(d->handle, d->claimed);
        d->claimed = number;
    }
    return status_of(libusb_set_interface_alt_setting(d->handle, number, static_cast<int>(alternate)));
}

// `pipe` is the endpoint address; only its low 8 bits reach libusb.
WDU_EXPORT uint32_t WDU_ResetPipe(WDU_DEVICE_HANDLE device, uint32_t pipe) {
    Device *d = live(device);
    if (!d) return WDU_STATUS_DEVICE_GONE;
    return status_of(libusb_clear_halt(d->handle, static_cast<unsigned char>(pipe)));
}

// `transferred` is cleared first, so it is 0 on every early return. The options argument is
// ignored. A timeout_ms of 0 means no time limit in libusb.
WDU_EXPORT uint32_t WDU_TransferBulk(WDU_DEVICE_HANDLE device, uint32_t pipe, uint32_t read, uint32_t,
                                     void *buffer, uint32_t size, uint32_t *transferred, uint32_t timeout_ms) {
    if (transferred) *transferred = 0;
    Device *d = live(device);
    if (!d) return WDU_STATUS_DEVICE_GONE;
    // Bit 7 of the endpoint address marks an IN endpoint and must agree with `read`. Example: pipe
    // 0x81 with read 1 passes, while pipe 0x02 with read 1 is rejected.
    if ((!buffer && size) || ((pipe & 0x80) != 0) != (read != 0)) return WDU_STATUS_INVALID_PARAMETER;
    int done = 0;
    const int e = libusb_bulk_transfer(d->handle, static_cast<unsigned char>(pipe), static_cast<unsigned char *>(buffer),
                                       static_cast<int>(size), &done, timeout_ms);
    // The count is reported even when the transfer failed, such as the bytes moved before a
    // timeout.
    if (transferred) *transferred = static_cast<uint32_t>(std::max(done, 0));
    // Later calls on this handle then fail at once through live() with WDU_STATUS_DEVICE_GONE.
    if (e == LIBUSB_ERROR_NO_DEVICE) d->gone = true;
    return status_of(e);
}

// The texts are string literals, so the pointer never needs freeing. Unknown codes get
// "Unrecognized error code".
WDU_EXPORT const char *Stat2Str(uint32_t status) { return wdu_status_text(status); }

// Defines each remaining required entry point as returning WDU_STATUS_NOT_SUPPORTED, so the
// library's binding by name finds the full set.
WDU_DEFINE_UNSUPPORTED_ENTRY_POINTS(WDU_EXPORT)

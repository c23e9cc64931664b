// The simulator's stand-in for the FTDI driver library (libtavixusbv1.so): the D2XX functions the
// FTDI pod link binds, served by the simulated world's FTDI pods.
//
// Handles are checked against the ones this library gave out; a handle outlives its pod (the world
// may be replaced, the pod unplugged) and then every call on it fails with FT_IO_ERROR. A read
// waits, outside the world's lock, until the bytes it asks for have arrived or its time-out ends.
#include "cfbdm_sim/world.h"
#include "ftdi/ftd2xx_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#define FT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cfbdm::sim;
using Clock = std::chrono::steady_clock;

struct Handle {
    FtdiPod *pod;  // checked against the world before every use
    uint32_t read_timeout_ms = 5000;
    uint32_t write_timeout_ms = 5000;
};

std::mutex handles_mutex;
std::set<Handle *> handles;

bool valid(Handle *h) {
    std::lock_guard lock(handles_mutex);
    return h && handles.count(h);
}

// The pods a host can see, in the library's order: those still plugged in.
std::vector<FtdiPod *> listed_pods() {
    std::vector<FtdiPod *> pods;
    for (auto &p : world().ftdi_pods())
        if (p->attached()) pods.push_back(p.get());
    return pods;
}

// The pod behind a handle, with the world locked by the caller; null when it is gone.
FtdiPod *pod_of(Handle *h) {
    for (auto &p : world().ftdi_pods())
        if (p.get() == h->pod) return p->attached() ? p.get() : nullptr;
    return nullptr;
}

// Runs `body` on the handle's pod under the world's lock.
template <class Body>
FT_STATUS with_pod(FT_HANDLE handle, Body body) {
    auto *h = static_cast<Handle *>(handle);
    if (!valid(h)) return FT_INVALID_HANDLE;
    try {
        std::lock_guard lock(world_mutex());
        FtdiPod *pod = pod_of(h);
        if (!pod) return FT_IO_ERROR;
        return body(*pod, *h);
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

FT_STATUS open_pod(FtdiPod *pod, FT_HANDLE *handle) {
    if (!pod) return FT_DEVICE_NOT_FOUND;
    auto *h = new (std::nothrow) Handle{pod};
    if (!h) return FT_INSUFFICIENT_RESOURCES;
    std::lock_guard lock(handles_mutex);
    handles.insert(h);
    *handle = h;
    return FT_OK;
}

void copy_text(char *destination, std::size_t size, const std::string &text) {
    if (!destination || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(destination, text.data(), n);
    destination[n] = 0;
}

// Sleeps most of a short wait and spins its end, so that a 1 ms round trip stays close to 1 ms.
void wait_until(Clock::time_point when) {
    constexpr auto spin = std::chrono::microseconds(150);
    if (Clock::now() + spin < when) std::this_thread::sleep_until(when - spin);
    while (Clock::now() < when) {
    }
}

}  // namespace

FT_EXPORT FT_STATUS FT_ListDevices(void *argument1, void *argument2, uint32_t flags) {
    try {
        std::lock_guard lock(world_mutex());
        const auto pods = listed_pods();
        if (flags & FT_LIST_NUMBER_ONLY) {
            if (!argument1) return FT_INVALID_PARAMETER;
            *static_cast<uint32_t *>(argument1) = static_cast<uint32_t>(pods.size());
            return FT_OK;
        }
        if (!(flags & FT_LIST_BY_INDEX) || !argument2) return FT_INVALID_PARAMETER;
        const auto index = reinterpret_cast<uintptr_t>(argument1);
        if (index >= pods.size()) return FT_DEVICE_NOT_FOUND;
        const FtdiPodDeviceConfig &c = pods[index]->config();
        if (flags & FT_OPEN_BY_SERIAL_NUMBER)
            copy_text(static_cast<char *>(argument2), FT_LIST_TEXT_SIZE, c.serial);
        else if (flags & FT_OPEN_BY_DESCRIPTION)
            copy_text(static_cast<char *>(argument2), FT_LIST_TEXT_SIZE, c.description);
        else
            return FT_INVALID_PARAMETER;
        return FT_OK;
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

FT_EXPORT FT_STATUS FT_Open(int device_number, FT_HANDLE *handle) {
    if (!handle) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    std::lock_guard lock(world_mutex());
    const auto pods = listed_pods();
    return open_pod(device_number >= 0 && static_cast<std::size_t>(device_number) < pods.size() ? pods[device_number]
                                                                                                : nullptr,
                    handle);
}

FT_EXPORT FT_STATUS FT_OpenEx(void *argument, uint32_t flags, FT_HANDLE *handle) {
    if (!handle || !argument) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    const std::string wanted(static_cast<const char *>(argument));
    std::lock_guard lock(world_mutex());
    for (FtdiPod *pod : listed_pods()) {
        const FtdiPodDeviceConfig &c = pod->config();
        if ((flags == FT_OPEN_BY_SERIAL_NUMBER && c.serial == wanted) ||
            (flags == FT_OPEN_BY_DESCRIPTION && c.description == wanted))
            return open_pod(pod, handle);
    }
    return flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION ? FT_DEVICE_NOT_FOUND
                                                                                 : FT_INVALID_PARAMETER;
}

FT_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    {
        std::lock_guard lock(handles_mutex);
        if (!h || !handles.erase(h)) return FT_INVALID_HANDLE;
    }
    delete h;
    return FT_OK;
}

FT_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, uint32_t to_read, uint32_t *returned) {
    if (returned) *returned = 0;
    if (!buffer && to_read) return FT_INVALID_PARAMETER;
    auto *h = static_cast<Handle *>(handle);
    if (!valid(h)) return FT_INVALID_HANDLE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(h->read_timeout_ms);
    for (;;) {
        std::optional<Clock::time_point> when;
        bool done = false;
        const FT_STATUS status = with_pod(handle, [&](FtdiPod &pod, Handle &) {
            const auto now = Clock::now();
            if (pod.ready_bytes(now) >= to_read || now >= deadline) {
                const std::size_t n = pod.read({static_cast<uint8_t *>(buffer), to_read}, now);
                if (returned) *returned = static_cast<uint32_t>(n);
                done = true;
            } else {
                when = pod.ready_at(to_read);
            }
            return FT_OK;
        });
        if (status != FT_OK || done) return status;
        // Nothing else sends this pod anything: what is not on its way by now comes only after
        // the time-out.
        wait_until(std::min(when.value_or(deadline), deadline));
    }
}

FT_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void *buffer, uint32_t to_write, uint32_t *written) {
    if (written) *written = 0;
    if (!buffer && to_write) return FT_INVALID_PARAMETER;
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        pod.write({static_cast<const uint8_t *>(buffer), to_write});
        if (!pod.attached()) return FT_IO_ERROR;  // it went away with this packet
        if (written) *written = to_write;
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t *rx_bytes) {
    if (!rx_bytes) return FT_INVALID_PARAMETER;
    *rx_bytes = 0;
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        *rx_bytes = static_cast<uint32_t>(pod.ready_bytes(Clock::now()));
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    return with_pod(handle, [&](FtdiPod &, Handle &h) {
        h.read_timeout_ms = read_ms;
        h.write_timeout_ms = write_ms;
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        pod.set_latency_timer(ms);
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return with_pod(handle, [](FtdiPod &pod, Handle &) {
        pod.purge_receive();
        pod.purge_transmit();
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        if (mask & FT_PURGE_RX) pod.purge_receive();
        if (mask & FT_PURGE_TX) pod.purge_transmit();
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t *data, uint32_t length, uint32_t *read) {
    if (read) *read = 0;
    if (!data && length) return FT_INVALID_PARAMETER;
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        const auto n = std::min<std::size_t>(length, pod.user_area().size());
        std::copy_n(pod.user_area().begin(), n, data);
        if (read) *read = static_cast<uint32_t>(n);
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, uint8_t *data, uint32_t length) {
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        if ((!data && length) || length > pod.user_area().size()) return FT_INVALID_PARAMETER;
        std::copy_n(data, length, pod.user_area().begin());
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA *data) {
    if (!data) return FT_INVALID_PARAMETER;
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        data->signature1 = 0;
        data->signature2 = 0xFFFFFFFF;
        data->version = 2;
        data->vendor_id = 0x0403;
        data->product_id = 0x6001;
        copy_text(data->manufacturer, 32, "Tavix");
        copy_text(data->manufacturer_id, 16, "TX");
        copy_text(data->description, 64, pod.config().description);
        copy_text(data->serial_number, 16, pod.config().serial);
        data->max_power = 100;
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA *data) {
    if (!data) return FT_INVALID_PARAMETER;
    return with_pod(handle, [&](FtdiPod &pod, Handle &) {
        const auto text = [](const char *t, std::size_t max, const std::string &old) {
            return t ? std::string(t, strnlen(t, max)) : old;
        };
        pod.set_identity(text(data->serial_number, 15, pod.config().serial),
                         text(data->description, 63, pod.config().description));
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t *status) {
    if (!status) return FT_INVALID_PARAMETER;
    return with_pod(handle, [&](FtdiPod &, Handle &) {
        *status = 0x30;  // CTS and DSR: a pod is always ready
        return FT_OK;
    });
}

// Settings a byte pipe to a pod does not use: accepted on a live handle.
#define FT_ACCEPT(name, parameters)                                                          \
    FT_EXPORT FT_STATUS name parameters {                                                    \
        return with_pod(handle, [](FtdiPod &, Handle &) { return FT_STATUS{FT_OK}; });       \
    }
FT_ACCEPT(FT_SetBaudRate, (FT_HANDLE handle, uint32_t))
FT_ACCEPT(FT_SetDataCharacteristics, (FT_HANDLE handle, uint8_t, uint8_t, uint8_t))
FT_ACCEPT(FT_SetFlowControl, (FT_HANDLE handle, uint16_t, uint8_t, uint8_t))
FT_ACCEPT(FT_SetDtr, (FT_HANDLE handle))
FT_ACCEPT(FT_ClrDtr, (FT_HANDLE handle))
FT_ACCEPT(FT_SetRts, (FT_HANDLE handle))
FT_ACCEPT(FT_ClrRts, (FT_HANDLE handle))
FT_ACCEPT(FT_SetChars, (FT_HANDLE handle, uint8_t, uint8_t, uint8_t, uint8_t))

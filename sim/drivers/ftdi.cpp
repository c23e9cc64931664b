// The simulator's stand-in for the FTDI driver library (libtavixusbv1.so): the D2XX functions the
// FTDI pod link binds, served by the simulated world's FTDI pods (pod_link_calls.h: this process's
// world, or the persistent one).
//
// Handles are checked against the ones this library gave out; a handle outlives its pod (the world
// may be replaced, the pod unplugged) and then every call on it fails with FT_IO_ERROR.
//
// As the D2XX driver does, each handle keeps a receive queue on this side: the bytes that have
// arrived are moved into it in one call on the world, and the queue status and reads are served from
// it. The world also says when its next bytes arrive, so that nobody asks it again before then: a
// reply is read two bytes at a time and waited for by polling the queue status, and neither may cost
// a call on the world (a round trip to the background world's server) each time. A read waits,
// outside the world's lock, until the bytes it asks for have arrived or its time-out ends.
#include "cfbdm_sim/pod_link_calls.h"
#include "cfbdm_sim/remote.h"
#include "ftdi/ftd2xx_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#define FT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cfbdm::sim;
using Clock = ftdi_calls::Clock;
constexpr uint32_t ftdi_user_area_size = 64;

struct Handle {
    PodRef pod;
    bool locked = false;  // in the persistent world, for this process
    uint32_t read_timeout_ms = 5000;
    uint32_t write_timeout_ms = 5000;
    std::deque<uint8_t> received;
    // What the world last said about its next bytes; unknown again after a write or a purge.
    bool schedule_known = false;
    std::optional<Clock::time_point> next;
};

std::mutex handles_mutex;
std::set<Handle *> handles;

bool valid(Handle *h) {
    std::lock_guard lock(handles_mutex);
    return h && handles.count(h);
}

// Runs `body` on a live handle: FT_IO_ERROR when it reports the pod gone.
template <class Body>
FT_STATUS with_handle(FT_HANDLE handle, Body body) {
    auto *h = static_cast<Handle *>(handle);
    if (!valid(h)) return FT_INVALID_HANDLE;
    try {
        return body(*h) ? FT_STATUS{FT_OK} : FT_STATUS{FT_IO_ERROR};
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

FT_STATUS open_pod(const ftdi_calls::Listed *pod, FT_HANDLE *handle) {
    if (!pod) return FT_DEVICE_NOT_FOUND;
    // An open pod is its process's alone: in a persistent world it is locked there.
    const bool locks = remote::attached();
    if (locks && !remote::hold(remote::Kind::ftdi_pod, static_cast<int>(pod->ref.index))) return FT_DEVICE_NOT_OPENED;
    auto *h = new (std::nothrow) Handle;
    if (!h) {
        if (locks) remote::let_go(remote::Kind::ftdi_pod, static_cast<int>(pod->ref.index));
        return FT_INSUFFICIENT_RESOURCES;
    }
    h->pod = pod->ref;
    h->locked = locks;
    std::lock_guard lock(handles_mutex);
    handles.insert(h);
    *handle = h;
    return FT_OK;
}

// Moves what has arrived from the pod into the handle's queue, asking the world only when something
// may have arrived since it was last asked (or, with nothing queued or expected, whether the pod is
// still there). False: the pod is gone.
bool refresh(Handle &h) {
    const bool nothing_new = h.schedule_known && (!h.next || Clock::now() < *h.next);
    if (nothing_new && (!h.received.empty() || h.next)) return true;
    auto arrived = ftdi_calls::take(h.pod);
    if (!arrived) return false;
    h.received.insert(h.received.end(), arrived->bytes.begin(), arrived->bytes.end());
    h.next = arrived->next;
    h.schedule_known = true;
    return true;
}

void forget_received(Handle &h) {
    h.received.clear();
    h.schedule_known = false;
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
        const auto pods = ftdi_calls::list();
        if (flags & FT_LIST_NUMBER_ONLY) {
            if (!argument1) return FT_INVALID_PARAMETER;
            *static_cast<uint32_t *>(argument1) = static_cast<uint32_t>(pods.size());
            return FT_OK;
        }
        if (!(flags & FT_LIST_BY_INDEX) || !argument2) return FT_INVALID_PARAMETER;
        const auto index = reinterpret_cast<uintptr_t>(argument1);
        if (index >= pods.size()) return FT_DEVICE_NOT_FOUND;
        if (flags & FT_OPEN_BY_SERIAL_NUMBER)
            copy_text(static_cast<char *>(argument2), FT_LIST_TEXT_SIZE, pods[index].serial);
        else if (flags & FT_OPEN_BY_DESCRIPTION)
            copy_text(static_cast<char *>(argument2), FT_LIST_TEXT_SIZE, pods[index].description);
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
    try {
        const auto pods = ftdi_calls::list();
        const bool listed = device_number >= 0 && static_cast<std::size_t>(device_number) < pods.size();
        return open_pod(listed ? &pods[static_cast<std::size_t>(device_number)] : nullptr, handle);
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

FT_EXPORT FT_STATUS FT_OpenEx(void *argument, uint32_t flags, FT_HANDLE *handle) {
    if (!handle || !argument) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION) return FT_INVALID_PARAMETER;
    const std::string wanted(static_cast<const char *>(argument));
    try {
        for (const ftdi_calls::Listed &pod : ftdi_calls::list())
            if ((flags == FT_OPEN_BY_SERIAL_NUMBER ? pod.serial : pod.description) == wanted)
                return open_pod(&pod, handle);
        return FT_DEVICE_NOT_FOUND;
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

FT_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    {
        std::lock_guard lock(handles_mutex);
        if (!h || !handles.erase(h)) return FT_INVALID_HANDLE;
    }
    if (h->locked) remote::let_go(remote::Kind::ftdi_pod, static_cast<int>(h->pod.index));
    delete h;
    return FT_OK;
}

FT_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, uint32_t to_read, uint32_t *returned) {
    if (returned) *returned = 0;
    if (!buffer && to_read) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(h.read_timeout_ms);
        for (;;) {
            if (!refresh(h)) return false;
            if (h.received.size() >= to_read || Clock::now() >= deadline) break;
            // Nothing else sends this pod anything: what is not on its way by now comes only after
            // the time-out.
            wait_until(std::min(h.next.value_or(deadline), deadline));
        }
        const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(to_read, h.received.size()));
        std::copy_n(h.received.begin(), n, static_cast<uint8_t *>(buffer));
        h.received.erase(h.received.begin(), h.received.begin() + n);
        if (returned) *returned = static_cast<uint32_t>(n);
        return true;
    });
}

FT_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void *buffer, uint32_t to_write, uint32_t *written) {
    if (written) *written = 0;
    if (!buffer && to_write) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        // False too when it went away with this packet.
        h.schedule_known = false;
        if (!ftdi_calls::write(h.pod, {static_cast<const uint8_t *>(buffer), to_write})) return false;
        if (written) *written = to_write;
        return true;
    });
}

FT_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t *rx_bytes) {
    if (!rx_bytes) return FT_INVALID_PARAMETER;
    *rx_bytes = 0;
    return with_handle(handle, [&](Handle &h) {
        if (!refresh(h)) return false;
        *rx_bytes = static_cast<uint32_t>(h.received.size());
        return true;
    });
}

FT_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    return with_handle(handle, [&](Handle &h) {
        if (!ftdi_calls::alive(h.pod)) return false;
        h.read_timeout_ms = read_ms;
        h.write_timeout_ms = write_ms;
        return true;
    });
}

FT_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    return with_handle(handle, [&](Handle &h) { return ftdi_calls::set_latency_timer(h.pod, ms); });
}

FT_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return with_handle(handle, [](Handle &h) {
        forget_received(h);
        return ftdi_calls::purge(h.pod, true, true);
    });
}

FT_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    return with_handle(handle, [&](Handle &h) {
        if (mask & FT_PURGE_RX) forget_received(h);
        return ftdi_calls::purge(h.pod, mask & FT_PURGE_RX, mask & FT_PURGE_TX);
    });
}

FT_EXPORT FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t *data, uint32_t length, uint32_t *read) {
    if (read) *read = 0;
    if (!data && length) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        const auto area = ftdi_calls::user_area(h.pod);
        if (!area) return false;
        const auto n = std::min<std::size_t>(length, area->size());
        std::copy_n(area->begin(), n, data);
        if (read) *read = static_cast<uint32_t>(n);
        return true;
    });
}

FT_EXPORT FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, uint8_t *data, uint32_t length) {
    if ((!data && length) || length > ftdi_user_area_size) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) { return ftdi_calls::set_user_area(h.pod, {data, length}); });
}

FT_EXPORT FT_STATUS FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA *data) {
    if (!data) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        const auto id = ftdi_calls::identity(h.pod);
        if (!id) return false;
        data->signature1 = 0;
        data->signature2 = 0xFFFFFFFF;
        data->version = 2;
        data->vendor_id = 0x0403;
        data->product_id = 0x6001;
        copy_text(data->manufacturer, 32, "Tavix");
        copy_text(data->manufacturer_id, 16, "TX");
        copy_text(data->description, 64, id->description);
        copy_text(data->serial_number, 16, id->serial);
        data->max_power = 100;
        return true;
    });
}

FT_EXPORT FT_STATUS FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA *data) {
    if (!data) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        auto id = ftdi_calls::identity(h.pod);
        if (!id) return false;
        if (data->serial_number) id->serial.assign(data->serial_number, strnlen(data->serial_number, 15));
        if (data->description) id->description.assign(data->description, strnlen(data->description, 63));
        return ftdi_calls::set_identity(h.pod, *id);
    });
}

FT_EXPORT FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t *status) {
    if (!status) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        *status = 0x30;  // CTS and DSR: a pod is always ready
        return ftdi_calls::alive(h.pod);
    });
}

// Settings a byte pipe to a pod does not use: accepted on a live handle.
#define FT_ACCEPT(name, parameters)                                                          \
    FT_EXPORT FT_STATUS name parameters {                                                    \
        return with_handle(handle, [](Handle &h) { return ftdi_calls::alive(h.pod); });      \
    }
FT_ACCEPT(FT_SetBaudRate, (FT_HANDLE handle, uint32_t))
FT_ACCEPT(FT_SetDataCharacteristics, (FT_HANDLE handle, uint8_t, uint8_t, uint8_t))
FT_ACCEPT(FT_SetFlowControl, (FT_HANDLE handle, uint16_t, uint8_t, uint8_t))
FT_ACCEPT(FT_SetDtr, (FT_HANDLE handle))
FT_ACCEPT(FT_ClrDtr, (FT_HANDLE handle))
FT_ACCEPT(FT_SetRts, (FT_HANDLE handle))
FT_ACCEPT(FT_ClrRts, (FT_HANDLE handle))
FT_ACCEPT(FT_SetChars, (FT_HANDLE handle, uint8_t, uint8_t, uint8_t, uint8_t))

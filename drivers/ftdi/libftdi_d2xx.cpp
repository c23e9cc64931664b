// The FTDI driver library over libftdi1: the D2XX functions the FTDI pod link binds, for the FTDI
// chips libftdi1 finds (its standard vendor and product ids).
//
// D2XX keeps a receive queue and lets a read wait for its time-out; libftdi1 hands over what the
// chip has sent so far. Each handle therefore keeps the bytes read ahead of the caller: the queue
// status reads what has arrived into it, and a read polls until it holds enough or the time-out
// passes (the chip answers a poll at least every latency-timer period, so the polls pace
// themselves). The queue status asks the chip only while the queue is empty: a pod's reply is
// taken two bytes at a time, each after a queue status, and a poll that finds the chip with nothing
// more to send lasts a latency-timer period. The EEPROM's user area and programming the EEPROM are not offered: nothing in
// libcfbdm writes a pod's EEPROM, and a wrong write can leave a pod unusable.
#include "ftdi/ftd2xx_api.h"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// FT_EXPORT gives each D2XX entry point C linkage and default visibility, so the pod link can bind
// it by its plain name even when the rest of the library is built with hidden symbols.
#define FT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Each poll sets this as the bulk read time-out, so one poll against a silent chip lasts about
// this long. FT_Read checks its own deadline only between polls, so a read can run past its
// time-out by up to one poll.
constexpr int poll_timeout_ms = 20;  // one bulk read while polling the queue

// One open chip. It holds the libftdi1 context, which the handle owns and FT_Close frees, the two
// time-outs FT_SetTimeouts stores, and the bytes read from the chip but not yet handed to the
// caller, oldest first.
struct Handle {
    ftdi_context *context = nullptr;
    uint32_t read_timeout_ms = 0;  // 0: wait for as long as it takes, as D2XX does
    // Copied into the context's write time-out before every FT_Write, because the context field is
    // an int and may hold a different value.
    uint32_t write_timeout_ms = 5000;
    // poll appends at the back and FT_Read takes from the front. FT_Purge with the receive flag
    // and FT_ResetDevice empty it without handing the bytes to anyone.
    std::deque<uint8_t> received;
};

// Guards only the set of handles. A handle's queue and context are used without a lock once
// valid() has returned the handle.
std::mutex handles_mutex;
// Every handle FT_Open or FT_OpenEx gave out and FT_Close has not yet taken back. An FT_HANDLE is
// a Handle pointer, and any value not in this set gets FT_INVALID_HANDLE before it is
// dereferenced.
std::set<Handle *> handles;

// Returns the pointer only if it is non-null and registered, checked under the lock; otherwise
// returns null.
Handle *valid(FT_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    std::lock_guard lock(handles_mutex);
    return h && handles.count(h) ? h : nullptr;
}

// The chips libftdi1 finds, listed once per call.
class DeviceList {
public:
    // Vendor and product 0 make ftdi_usb_find_all search libftdi1's default ids. A null context,
    // or a negative libftdi1 result, leaves count_ negative, so ok() is false and size() is 0.
    explicit DeviceList(ftdi_context *context) : context_(context) {
        count_ = context ? ftdi_usb_find_all(context, &list_, 0, 0) : -1;
    }
    ~DeviceList() {
        // list_ is non-null only when find_all filled it in, so the list is freed exactly once.
        if (list_) ftdi_list_free(&list_);
    }
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    bool ok() const { return count_ >= 0; }
    std::size_t size() const { return count_ > 0 ? static_cast<std::size_t>(count_) : 0; }
    // Walks the linked list index steps, and an index past the end returns null. The returned
    // device belongs to this list, so callers use it only while the list is still alive.
    libusb_device *at(std::size_t index) const {
        ftdi_device_list *entry = list_;
        for (std::size_t i = 0; entry && i < index; ++i) entry = entry->next;
        return entry ? entry->dev : nullptr;
    }
    // The description and serial number the chip reports; false when it cannot be asked.
    bool strings(std::size_t index, std::string &description, std::string &serial) const {
        // Sized like the D2XX list text, so whatever fits here also fits copy_text's destination.
        char d[FT_LIST_TEXT_SIZE] = {}, s[FT_LIST_TEXT_SIZE] = {};
        libusb_device *dev = at(index);
        // Passing null with length 0 skips the manufacturer string. Any libftdi1 failure returns
        // false and leaves both output strings untouched.
        if (!dev || ftdi_usb_get_strings(context_, dev, nullptr, 0, d, sizeof d, s, sizeof s) < 0) return false;
        description = d;
        serial = s;
        return true;
    }

private:
    // Borrowed. In every caller the owning Context is declared before the list, so the context
    // outlives the list.
    ftdi_context *context_;
    ftdi_device_list *list_ = nullptr;
    int count_ = -1;
};

// Owns a fresh libftdi1 context for one call and frees it on every return path. The exception is
// when release() hands it to a new Handle, which then owns it until FT_Close.
struct Context {
    ftdi_context *context = ftdi_new();
    ~Context() {
        if (context) ftdi_free(context);
    }
    // Leaves null behind, so the destructor has nothing left to free.
    ftdi_context *release() { return std::exchange(context, nullptr); }
};

// Copies at most FT_LIST_TEXT_SIZE-1 bytes and always writes the terminator. A longer string is
// cut off, and the destination must hold FT_LIST_TEXT_SIZE bytes.
void copy_text(void *destination, const std::string &text) {
    auto *d = static_cast<char *>(destination);
    const std::size_t n = std::min<std::size_t>(text.size(), FT_LIST_TEXT_SIZE - 1);
    std::memcpy(d, text.data(), n);
    d[n] = 0;
}

// Writes *handle and registers a Handle only on success. On any failure nothing is registered, and
// the caller's Context still owns the context.
FT_STATUS open_device(ftdi_context *context, libusb_device *dev, FT_HANDLE *handle) {
    if (!dev) return FT_DEVICE_NOT_FOUND;
    if (ftdi_usb_open_dev(context, dev) < 0) return FT_DEVICE_NOT_OPENED;
    auto *h = new (std::nothrow) Handle;
    if (!h) {
        // Closes the device that was just opened, so the caller's Context frees a context with no
        // open device.
        ftdi_usb_close(context);
        return FT_INSUFFICIENT_RESOURCES;
    }
    h->context = context;
    std::lock_guard lock(handles_mutex);
    handles.insert(h);
    *handle = h;
    return FT_OK;
}

// Moves what the chip has sent into the handle's queue; false on a USB error.
bool poll(Handle &h) {
    unsigned char chunk[4096];
    // Set on every poll, so every bulk read this library makes waits at most poll_timeout_ms,
    // whatever else the context held.
    h.context->usb_read_timeout = poll_timeout_ms;
    // A return of 0, meaning the chip had nothing to send, still counts as success and adds
    // nothing to the queue.
    const int n = ftdi_read_data(h.context, chunk, sizeof chunk);
    if (n < 0) return false;
    h.received.insert(h.received.end(), chunk, chunk + n);
    return true;
}

// Runs `body` on a live handle.
template <class Body>
FT_STATUS with_handle(FT_HANDLE handle, Body body) {
    // Every per-handle entry point passes through here, so an unknown handle is rejected before
    // the body touches anything. The body's status becomes the call's result.
    Handle *h = valid(handle);
    if (!h) return FT_INVALID_HANDLE;
    return body(*h);
}

// Any negative libftdi1 return becomes FT_IO_ERROR; zero and positive returns become FT_OK.
FT_STATUS result(int libftdi_result) { return libftdi_result < 0 ? FT_IO_ERROR : FT_OK; }

}  // namespace

// Each call enumerates afresh with its own context. With FT_LIST_NUMBER_ONLY, argument1 receives
// the chip count. Otherwise FT_LIST_BY_INDEX must be set, argument1 carries the index as its
// pointer value, and argument2 receives the chip's serial number or description.
FT_EXPORT FT_STATUS FT_ListDevices(void *argument1, void *argument2, uint32_t flags) {
    Context c;
    if (!c.context) return FT_INSUFFICIENT_RESOURCES;
    DeviceList list(c.context);
    if (flags & FT_LIST_NUMBER_ONLY) {
        if (!argument1) return FT_INVALID_PARAMETER;
        *static_cast<uint32_t *>(argument1) = 0;
        if (!list.ok()) return FT_IO_ERROR;
        *static_cast<uint32_t *>(argument1) = static_cast<uint32_t>(list.size());
        return FT_OK;
    }
    if (!(flags & FT_LIST_BY_INDEX) || !argument2) return FT_INVALID_PARAMETER;
    if (!list.ok()) return FT_IO_ERROR;
    // The index is the pointer's own value, not something it points to: a pointer value of 2 asks
    // for the third chip.
    const auto index = reinterpret_cast<uintptr_t>(argument1);
    if (index >= list.size()) return FT_DEVICE_NOT_FOUND;
    std::string description, serial;
    // A chip that is listed but cannot report its strings gives FT_DEVICE_NOT_OPENED rather than
    // FT_DEVICE_NOT_FOUND.
    if (!list.strings(index, description, serial)) return FT_DEVICE_NOT_OPENED;
    // When both flags are set, the serial number wins.
    if (flags & FT_OPEN_BY_SERIAL_NUMBER)
        copy_text(argument2, serial);
    else if (flags & FT_OPEN_BY_DESCRIPTION)
        copy_text(argument2, description);
    else
        return FT_INVALID_PARAMETER;
    return FT_OK;
}

// device_number indexes a fresh enumeration. An index past the end gives FT_DEVICE_NOT_FOUND, and
// a chip that is listed but fails to open gives FT_DEVICE_NOT_OPENED.
FT_EXPORT FT_STATUS FT_Open(int device_number, FT_HANDLE *handle) {
    if (!handle || device_number < 0) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    Context c;
    if (!c.context) return FT_INSUFFICIENT_RESOURCES;
    libusb_device *dev = nullptr;
    {
        // The list is scoped to this block and freed before returning, while c frees the context
        // unless it was released.
        DeviceList list(c.context);
        dev = list.at(static_cast<std::size_t>(device_number));
        if (dev && open_device(c.context, dev, handle) == FT_OK) {
            // Ownership of the context passes to the new Handle. Without this, the Context
            // destructor would free a context the handle still uses.
            c.release();
            return FT_OK;
        }
    }
    // dev is only compared with null here, after the list that owned it is gone.
    return dev ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
}

FT_EXPORT FT_STATUS FT_OpenEx(void *argument, uint32_t flags, FT_HANDLE *handle) {
    if (!handle || !argument) return FT_INVALID_PARAMETER;
    // flags must be exactly one of the two values; a combination of flags is rejected.
    if (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    // argument is read as a NUL-terminated string.
    const std::string wanted(static_cast<const char *>(argument));
    Context c;
    if (!c.context) return FT_INSUFFICIENT_RESOURCES;
    DeviceList list(c.context);
    if (!list.ok()) return FT_IO_ERROR;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string description, serial;
        if (!list.strings(i, description, serial)) continue;
        // The first chip whose string matches exactly is opened. If that open fails, the failure
        // is returned at once and no later chip is tried.
        if ((flags == FT_OPEN_BY_SERIAL_NUMBER ? serial : description) != wanted) continue;
        const FT_STATUS status = open_device(c.context, list.at(i), handle);
        if (status == FT_OK) c.release();
        return status;
    }
    return FT_DEVICE_NOT_FOUND;
}

// The handle leaves the set under the lock before anything is freed, so closing the same value a
// second time gives FT_INVALID_HANDLE. Bytes still queued are dropped with the handle.
FT_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    {
        std::lock_guard lock(handles_mutex);
        if (!h || !handles.erase(h)) return FT_INVALID_HANDLE;
    }
    ftdi_usb_close(h->context);
    ftdi_free(h->context);
    delete h;
    return FT_OK;
}

// Polls until the queue holds to_read bytes or the deadline passes, then hands over at most
// to_read bytes from the front; any extra bytes stay queued. A time-out is not an error: with a
// 100 ms time-out and 3 bytes asked for, if only 1 arrives the call returns FT_OK with *returned
// set to 1.
FT_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void *buffer, uint32_t to_read, uint32_t *returned) {
    // Cleared first, so every failure path reports 0 bytes read.
    if (returned) *returned = 0;
    if (!buffer && to_read) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        // With a time-out of 0 the loop ends only when enough bytes are queued or a poll fails.
        const bool forever = h.read_timeout_ms == 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(h.read_timeout_ms);
        // Bytes already queued count first. If the queue already holds to_read bytes, or to_read
        // is 0, no USB read happens at all.
        while (h.received.size() < to_read && (forever || Clock::now() < deadline))
            if (!poll(h)) return FT_IO_ERROR;
        const std::size_t n = std::min<std::size_t>(to_read, h.received.size());
        std::copy_n(h.received.begin(), n, static_cast<uint8_t *>(buffer));
        h.received.erase(h.received.begin(), h.received.begin() + static_cast<std::ptrdiff_t>(n));
        if (returned) *returned = static_cast<uint32_t>(n);
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, void *buffer, uint32_t to_write, uint32_t *written) {
    if (written) *written = 0;
    if (!buffer && to_write) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        // Clamped so the int field cannot overflow: 0xFFFFFFFF becomes INT32_MAX.
        h.context->usb_write_timeout = static_cast<int>(std::min<uint32_t>(h.write_timeout_ms, INT32_MAX));
        const int n = ftdi_write_data(h.context, static_cast<const unsigned char *>(buffer), static_cast<int>(to_write));
        if (n < 0) return FT_IO_ERROR;
        if (written) *written = static_cast<uint32_t>(n);
        return FT_OK;
    });
}

// The chip is asked only while the queue is empty. While bytes are already queued, newer bytes on
// the chip are not counted until the queue has been drained.
FT_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, uint32_t *rx_bytes) {
    if (!rx_bytes) return FT_INVALID_PARAMETER;
    *rx_bytes = 0;
    return with_handle(handle, [&](Handle &h) {
        if (h.received.empty() && !poll(h)) return FT_IO_ERROR;
        *rx_bytes = static_cast<uint32_t>(h.received.size());
        return FT_OK;
    });
}

// Only stored here. FT_Read uses the read time-out for its deadline, and FT_Write applies the
// write time-out to the context on each call.
FT_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, uint32_t read_ms, uint32_t write_ms) {
    return with_handle(handle, [&](Handle &h) {
        h.read_timeout_ms = read_ms;
        h.write_timeout_ms = write_ms;
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, uint8_t ms) {
    return with_handle(handle, [&](Handle &h) {
        // A latency of 0 is rejected before the chip is asked.
        return ms == 0 ? FT_INVALID_PARAMETER : result(ftdi_set_latency_timer(h.context, ms));
    });
}

FT_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    // The queue is cleared before the reset, and even if the reset fails, so no byte received
    // before the reset is ever returned.
    return with_handle(handle, [](Handle &h) {
        h.received.clear();
        return result(ftdi_usb_reset(h.context));
    });
}

FT_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, uint32_t mask) {
    return with_handle(handle, [&](Handle &h) {
        // Receive is purged first, in both the queue and the chip. A failure there returns before
        // any transmit purge.
        if (mask & FT_PURGE_RX) {
            h.received.clear();
            if (ftdi_tciflush(h.context) < 0) return FT_IO_ERROR;
        }
        if ((mask & FT_PURGE_TX) && ftdi_tcoflush(h.context) < 0) return FT_IO_ERROR;
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE handle, uint32_t baud) {
    return with_handle(handle, [&](Handle &h) {
        // The range check comes before the cast to int. If libftdi1 rejects a rate, the call also
        // reports FT_INVALID_BAUD_RATE rather than FT_IO_ERROR.
        if (baud == 0 || baud > INT32_MAX) return FT_INVALID_BAUD_RATE;
        return ftdi_set_baudrate(h.context, static_cast<int>(baud)) < 0 ? FT_INVALID_BAUD_RATE : FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, uint8_t bits, uint8_t stop_bits, uint8_t parity) {
    return with_handle(handle, [&](Handle &h) {
        // The D2XX codes are libftdi1's: 7 or 8 bits, stop bits 0 (one) or 2 (two), parity 0-4.
        if ((bits != 7 && bits != 8) || (stop_bits != 0 && stop_bits != 2) || parity > 4) return FT_INVALID_PARAMETER;
        // The casts are sound only because the values were checked against libftdi1's codes just
        // above.
        return result(ftdi_set_line_property(h.context, static_cast<ftdi_bits_type>(bits),
                                             static_cast<ftdi_stopbits_type>(stop_bits),
                                             static_cast<ftdi_parity_type>(parity)));
    });
}

// mode goes to libftdi1 unchanged, and the XON and XOFF characters are ignored.
FT_EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE handle, uint16_t mode, uint8_t, uint8_t) {
    return with_handle(handle, [&](Handle &h) { return result(ftdi_setflowctrl(h.context, mode)); });
}

// This function and the three after it each raise (1) or drop (0) one modem control line through
// libftdi1.
FT_EXPORT FT_STATUS FT_SetDtr(FT_HANDLE handle) {
    return with_handle(handle, [](Handle &h) { return result(ftdi_setdtr(h.context, 1)); });
}
FT_EXPORT FT_STATUS FT_ClrDtr(FT_HANDLE handle) {
    return with_handle(handle, [](Handle &h) { return result(ftdi_setdtr(h.context, 0)); });
}
FT_EXPORT FT_STATUS FT_SetRts(FT_HANDLE handle) {
    return with_handle(handle, [](Handle &h) { return result(ftdi_setrts(h.context, 1)); });
}
FT_EXPORT FT_STATUS FT_ClrRts(FT_HANDLE handle) {
    return with_handle(handle, [](Handle &h) { return result(ftdi_setrts(h.context, 0)); });
}

FT_EXPORT FT_STATUS FT_GetModemStatus(FT_HANDLE handle, uint32_t *status) {
    if (!status) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        unsigned short s = 0;
        // *status is written only when the poll succeeds.
        if (ftdi_poll_modem_status(h.context, &s) < 0) return FT_IO_ERROR;
        *status = s;  // modem status in the low byte, line status above it, as D2XX has them
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_SetChars(FT_HANDLE handle, uint8_t event, uint8_t event_on, uint8_t error, uint8_t error_on) {
    return with_handle(handle, [&](Handle &h) {
        // The event character is set first; if that fails, the error character is not set.
        if (ftdi_set_event_char(h.context, event, event_on) < 0) return FT_IO_ERROR;
        return result(ftdi_set_error_char(h.context, error, error_on));
    });
}

FT_EXPORT FT_STATUS FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA *data) {
    if (!data) return FT_INVALID_PARAMETER;
    return with_handle(handle, [&](Handle &h) {
        // The EEPROM image is read into the context and decoded there, and every value below is
        // taken from that decoded image.
        if (ftdi_read_eeprom(h.context) < 0 || ftdi_eeprom_decode(h.context, 0) < 0) return FT_EEPROM_READ_FAILED;
        char manufacturer[32] = {}, product[64] = {}, serial[16] = {};
        if (ftdi_eeprom_get_strings(h.context, manufacturer, sizeof manufacturer, product, sizeof product, serial,
                                    sizeof serial) < 0)
            return FT_EEPROM_READ_FAILED;
        int vendor = 0, product_id = 0, power = 0;
        // These three results are not checked, so a value that cannot be read stays 0.
        ftdi_get_eeprom_value(h.context, VENDOR_ID, &vendor);
        ftdi_get_eeprom_value(h.context, PRODUCT_ID, &product_id);
        ftdi_get_eeprom_value(h.context, MAX_POWER, &power);
        // The signatures and version are fixed values written here, not values read from the chip.
        data->signature1 = 0;
        data->signature2 = 0xFFFFFFFF;
        data->version = 2;
        data->vendor_id = static_cast<uint16_t>(vendor);
        data->product_id = static_cast<uint16_t>(product_id);
        // Skips a null destination, copies at most size-1 bytes and terminates the string. The
        // sizes 32, 64 and 16 match the local buffers.
        const auto copy = [](char *to, std::size_t size, const char *from) {
            if (!to) return;
            const std::size_t n = strnlen(from, size - 1);
            std::memcpy(to, from, n);
            to[n] = 0;
        };
        copy(data->manufacturer, 32, manufacturer);
        // A manufacturer id buffer, if the caller gave one, receives an empty string.
        if (data->manufacturer_id) data->manufacturer_id[0] = 0;
        copy(data->description, 64, product);
        copy(data->serial_number, 16, serial);
        data->max_power = static_cast<uint16_t>(power);
        return FT_OK;
    });
}

FT_EXPORT FT_STATUS FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA *) {
    // The handle is still checked, so an unknown handle gives FT_INVALID_HANDLE before
    // FT_NOT_SUPPORTED.
    return with_handle(handle, [](Handle &) { return FT_NOT_SUPPORTED; });
}

FT_EXPORT FT_STATUS FT_EE_UARead(FT_HANDLE handle, uint8_t *, uint32_t, uint32_t *read) {
    // *read is zeroed even when the handle turns out to be invalid.
    if (read) *read = 0;
    return with_handle(handle, [](Handle &) { return FT_NOT_SUPPORTED; });
}

FT_EXPORT FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, uint8_t *, uint32_t) {
    return with_handle(handle, [](Handle &) { return FT_NOT_SUPPORTED; });
}

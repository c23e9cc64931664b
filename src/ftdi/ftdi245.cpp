/*
 * Drives the FTDI-based pods as a plain byte pipe. The FTDI driver library is loaded on demand and
 * its functions bound into an Api table. Attached devices whose serial and description start with
 * the expected prefixes are listed as pods, and one of them at a time is opened by serial number.
 * All state sits in one heap-allocated LinkState reached through link_state(). Every driver call
 * passes through call(), which answers status_not_loaded until a complete binding succeeded. Calls
 * go in this order: enumerate (which loads the library once), open by 1-based index, then reset,
 * read and write through the DeviceLink wrappers, and finally close or unload.
 */
#include "ftdi/ftdi245.h"

#include "core/clock.h"
#include "core/host.h"
#include "core/trace.h"
#include "ftdi/ftd2xx_api.h"
#include "platform/driver_library.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace cfbdm::ftdi {
namespace {

constexpr const char *driver_name = "TAVIXUSBV1.dll";
constexpr std::string_view serial_prefix = "TAVIX4";
constexpr std::string_view description_prefix = "Tavix Cold";
// Matching devices beyond the 19th are dropped. Serials are cut to 49 characters both when they
// are listed and when a pod is opened.
constexpr int32_t max_pods = 19;
constexpr std::size_t max_open_serial = 49;
constexpr uint32_t timeout_ms = 3000;  // writes; reads until the protocol gives a packet's wait
constexpr uint8_t latency_timer_ms = 1;

// One pointer per function in CFBDM_FTD2XX_FUNCTIONS; all of them are null until a load binds
// every one.
struct Api {
#define CFBDM_FTDI_POINTER(name, parameters) FT_STATUS(*name) parameters = nullptr;
    CFBDM_FTD2XX_FUNCTIONS(CFBDM_FTDI_POINTER)
#undef CFBDM_FTDI_POINTER
};

struct Pod {
    std::string serial, description;
};

struct LinkState {
    platform::DriverLibrary library;
    Api api;
    // `loaded` is true only after every function bound. `load_attempted` stays true after a failed
    // load, so enumeration never tries the load again by itself.
    bool loaded = false;
    bool load_attempted = false;
    bool enumerated = false;
    std::vector<Pod> pods;
    FT_HANDLE handle = nullptr;
    bool device_open = false;
    uint32_t last_status = 0;
    uint32_t bytes_waiting = 0;
    // The read time-out last sent to the driver; link_write calls FT_SetTimeouts only when a
    // packet's wait differs from it.
    uint32_t read_timeout_ms = timeout_ms;
};

// Never destroyed by the statics' teardown: the library's unload closes a pod still open through
// it, and at exit that unload may come after this file's statics are gone.
LinkState *link_storage = new LinkState;

// This dereferences link_storage, so nothing in this file may run after ftdi_release_at_unload has
// set it to null.
LinkState &link_state() { return *link_storage; }

// Every FTDI call goes through here: status 7 while the library is not loaded.
template <class Fn, class... A>
uint32_t call(Fn *Api::*function, A... args) {
    LinkState &s = link_state();
    if (!s.loaded) return status_not_loaded;
    // Only the not-loaded case is decided here; the driver's status is returned for the caller to
    // judge.
    return (s.api.*function)(args...);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    // Only the prefix's length of `text` is compared, after tolower on both sides. For example,
    // "abcDEF" matches the prefix "ABC", and a text shorter than its prefix never matches.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A text FT_ListDevices gives for device k; false when the call fails.
bool list_text(uint32_t k, uint32_t what, std::string &text) {
    std::array<char, FT_LIST_TEXT_SIZE> buffer{};
    // With FT_LIST_BY_INDEX the driver takes the index itself in the pointer argument, so k is
    // cast to a pointer rather than passed by address.
    const uint32_t status = call(&Api::FT_ListDevices, reinterpret_cast<void *>(static_cast<uintptr_t>(k)),
                                 static_cast<void *>(buffer.data()), FT_LIST_BY_INDEX | what);
    if (status != FT_OK) return false;
    // The last byte is forced to a terminator, so assign stops inside the buffer even when the
    // driver filled it completely.
    buffer.back() = 0;
    text.assign(buffer.data());
    if (text.size() > max_open_serial) text.resize(max_open_serial);
    return true;
}

// The protocol's device link.
void link_reset() {
    // The 200 ms pause follows the reset even when no pod is open, since ftdi_reset then returns
    // at once.
    ftdi_reset();
    clock::delay_in_milliseconds(200);
}
uint32_t link_pending() { return ftdi_pending(); }
// The driver's read blocks until the bytes are there or its time-out ends: waiting for a reply
// costs no polling.
uint32_t link_read(std::span<uint8_t> into) { return ftdi_read(into); }
void link_write(std::span<const uint8_t> packet, uint32_t wait_ms) {
    // The reply's reads wait as long as the packet may take; the driver is told only of a change.
    LinkState &s = link_state();
    // The time-out changes only on an open device with a new wait. If FT_SetTimeouts fails, the
    // remembered value stays, so the next packet tries again. The write time-out stays at 3000 ms.
    if (s.device_open && wait_ms != s.read_timeout_ms &&
        call(&Api::FT_SetTimeouts, s.handle, wait_ms, timeout_ms) == FT_OK)
        s.read_timeout_ms = wait_ms;
    ftdi_write(packet);
}
uint32_t link_error() { return ftdi_status(); }

// The wrappers are listed in the order of DeviceLink's fields: reset, pending, read, write, error.
const DeviceLink device_link{link_reset, link_pending, link_read, link_write, link_error};

}  // namespace

void ftdi_load_library() {
    LinkState &s = link_state();
    // Unloading first closes any open pod and clears the bound pointers, so a failed reload leaves
    // `loaded` false.
    ftdi_unload_library();
    s.load_attempted = true;
    platform::DriverLibrary library(driver_name);
    if (!library.loaded()) {
        tracef("{} not loaded: {}", platform::driver_file_name(driver_name), library.error());
        return;
    }
    Api api;
    bool complete = true;
// Every missing function gets its own report before the load gives up; an incomplete binding never
// reaches the shared state.
#define CFBDM_FTDI_BIND(name, parameters)                           \
    if (!library.bind(api.name, #name)) {                           \
        complete = false;                                           \
        report_message(#name " not found in Tavix USB-FTDI DLL.");  \
    }
    CFBDM_FTD2XX_FUNCTIONS(CFBDM_FTDI_BIND)
#undef CFBDM_FTDI_BIND
    if (!complete) return;
    s.library = std::move(library);
    s.api = api;
    s.loaded = true;
}

void ftdi_unload_library() {
    LinkState &s = link_state();
    ftdi_close();
    // ftdi_close has to run while `loaded` is still true; otherwise call() would skip FT_Close and
    // merely answer status 7.
    s.loaded = false;
    s.api = {};
    s.library.close();
}

void ftdi_release_at_unload() {
    // After this, every function here that reaches link_state() would dereference null.
    delete link_storage;
    link_storage = nullptr;
}

bool ftdi_library_loaded() { return link_state().loaded; }

void ftdi_enumerate() {
    LinkState &s = link_state();
    // `enumerated` is set first, so ftdi_pod_count does not enumerate again even when loading or
    // listing fails.
    s.enumerated = true;
    // The pod list is rebuilt below, so the open pod is closed before its index loses its meaning.
    ftdi_close();
    s.pods.clear();
    // Loaded when first needed rather than with this library: a host sets the driver path
    // (CFBDM_DRIVER_PATH) before its first call, not before it is loaded.
    if (!s.load_attempted) ftdi_load_library();
    if (!s.loaded) return;
    uint32_t number = 0;
    if (call(&Api::FT_ListDevices, static_cast<void *>(&number), static_cast<void *>(nullptr), FT_LIST_NUMBER_ONLY) !=
        FT_OK)
        return;
    for (uint32_t k = 0; k < number; ++k) {
        Pod pod;
        // A device is skipped when either text cannot be read or lacks its prefix; skipped devices
        // take none of the 19 places.
        if (!list_text(k, FT_OPEN_BY_SERIAL_NUMBER, pod.serial) || !starts_with_nocase(pod.serial, serial_prefix))
            continue;
        if (!list_text(k, FT_OPEN_BY_DESCRIPTION, pod.description) ||
            !starts_with_nocase(pod.description, description_prefix))
            continue;
        if (static_cast<int32_t>(s.pods.size()) < max_pods) s.pods.push_back(std::move(pod));
    }
}

int32_t ftdi_pod_count() {
    if (!link_state().enumerated) ftdi_enumerate();
    return static_cast<int32_t>(link_state().pods.size());
}

std::string ftdi_pod_serial(int32_t index) {
    const auto &pods = link_state().pods;
    // Indices are 1-based: index 1 gives pods[0], while 0 or count+1 gives an empty string.
    return index >= 1 && index <= static_cast<int32_t>(pods.size()) ? pods[index - 1].serial : std::string();
}

std::string ftdi_pod_description(int32_t index) {
    const auto &pods = link_state().pods;
    return index >= 1 && index <= static_cast<int32_t>(pods.size()) ? pods[index - 1].description : std::string();
}

bool ftdi_open(int32_t index) {
    LinkState &s = link_state();
    // Only an index in the current list opens. The list is not refreshed here, so ftdi_enumerate
    // or ftdi_pod_count must have run first.
    if (index < 1 || index > static_cast<int32_t>(s.pods.size())) return false;
    ftdi_close();
    std::string serial = s.pods[index - 1].serial.substr(0, max_open_serial);
    FT_HANDLE handle = nullptr;
    // A failed open leaves its status in last_status for ftdi_status and keeps no handle.
    s.last_status = call(&Api::FT_OpenEx, static_cast<void *>(serial.data()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
    if (s.last_status != FT_OK) return false;
    s.handle = handle;
    // The results of the time-out and latency calls are not checked; the pod counts as open once
    // FT_OpenEx has succeeded.
    call(&Api::FT_SetTimeouts, handle, timeout_ms, timeout_ms);
    s.read_timeout_ms = timeout_ms;
    call(&Api::FT_SetLatencyTimer, handle, latency_timer_ms);
    s.device_open = true;
    return true;
}

void ftdi_close() {
    LinkState &s = link_state();
    if (!s.device_open) return;
    s.last_status = call(&Api::FT_Close, s.handle);
    s.handle = nullptr;
    s.device_open = false;
}

bool ftdi_device_open() { return link_state().device_open; }

void ftdi_reset() {
    LinkState &s = link_state();
    if (!s.device_open) return;
    // Each status overwrites the one before it, so after a reset last_status holds the TX purge's
    // result only.
    s.last_status = call(&Api::FT_ResetDevice, s.handle);
    s.last_status = call(&Api::FT_Purge, s.handle, FT_PURGE_RX);
    s.last_status = call(&Api::FT_Purge, s.handle, FT_PURGE_TX);
    uint8_t byte = 0;
    uint32_t count = 0;
    // Neither the byte read nor the call's status is kept; last_status is left as the purge set
    // it.
    call(&Api::FT_EE_UARead, s.handle, &byte, uint32_t{1}, &count);
}

uint32_t ftdi_pending() {
    LinkState &s = link_state();
    uint32_t waiting = 0;
    s.last_status = call(&Api::FT_GetQueueStatus, s.handle, &waiting);
    // A failed query reports 0 bytes waiting rather than a stale count.
    s.bytes_waiting = s.last_status == FT_OK ? waiting : 0;
    return s.bytes_waiting;
}

uint32_t ftdi_read(std::span<uint8_t> destination) {
    LinkState &s = link_state();
    uint32_t count = 0;
    s.last_status = call(&Api::FT_Read, s.handle, static_cast<void *>(destination.data()),
                         static_cast<uint32_t>(destination.size()), &count);
    // The count is clamped to the destination's size, so a caller may use it as a length into
    // `destination`.
    return std::min<uint32_t>(count, static_cast<uint32_t>(destination.size()));
}

uint32_t ftdi_write(std::span<const uint8_t> bytes) {
    LinkState &s = link_state();
    uint32_t count = 0;
    // The driver's write takes a non-const buffer; it does not change it.
    s.last_status = call(&Api::FT_Write, s.handle, const_cast<void *>(static_cast<const void *>(bytes.data())),
                         static_cast<uint32_t>(bytes.size()), &count);
    // This is the count the driver reports as written, which may be less than bytes.size().
    return count;
}

uint32_t ftdi_status() { return link_state().last_status; }

const DeviceLink &ftdi_device_link() { return device_link; }

}  // namespace cfbdm::ftdi

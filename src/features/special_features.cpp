/*
 * Dispatches the special-feature export by code. Each code either sets or reads an engine option
 * through the host's data pointer, answers a device or pod query, or, while a trace pod is
 * attached, forwards to the trace capture functions. The data pointer is read and written as cells
 * of the width each code expects: one byte for options, 32 bits for counts and indices, and a
 * pointer for device names, which live in one shared buffer. Most codes answer false for a null
 * pointer or the wrong direction; the two pod queries write their answer yet return false.
 */
#include "features/special_features.h"

#include "bdm/devices.h"
#include "core/library_state.h"
#include "features/trace_capture.h"
#include "pods/pod_protocol.h"

#include <cfbdm/cfbdm.h>

#include <cstring>
#include <string>

namespace cfbdm {
namespace {

enum Code : uint32_t {
    freeze_by_csr = 0x40000002,
    device_count_query = 0x40000010,
    device_name_query = 0x40000011,
    detected_device = 0x40000012,
    forced_device_option = 0x40000013,
    setup_after_detect_option = 0x40000014,
    csr_sticky = 0x40000020,
    trace_mode = 0x40000200,
    trace_available = 0x40000201,
    trace_accept = 0x40000202,
    trace_read = 0x40000203,
    library_pod_query = 0x77000001,
    trace_pod_query = 0x77000002,
    accepted = 0x77000100,
    zero_answer = 0x77000101,
};

// The buffer device names are handed out in; the next query overwrites it.
char device_name_buffer[256];

// memcpy lets the host's pointer be unaligned.
template <class T>
T read_cell(const void *data) {
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <class T>
void write_cell(void *data, T value) {
    std::memcpy(data, &value, sizeof value);
}

// A byte option: set from or copied to the host's byte.
bool byte_option(bool set, void *data, bool &option) {
    // Setting takes any nonzero byte as true; reading writes 1 or 0.
    if (!data) return false;
    if (set)
        option = read_cell<uint8_t>(data) != 0;
    else
        write_cell<uint8_t>(data, option ? 1 : 0);
    return true;
}

bool name_of_device(void *data) {
    const auto name = bdm::device_name(read_cell<uint32_t>(data));
    // The engine's "No Such Device" answer is shown to the host as "Invalid Device Number".
    const auto text = name == "No Such Device" ? std::string_view("Invalid Device Number") : name;
    const auto n = std::min(text.size(), sizeof device_name_buffer - 1);
    std::memcpy(device_name_buffer, text.data(), n);
    device_name_buffer[n] = '\0';
    // The pointer is written over the cell that held the 32-bit index, so the host's cell must
    // have room for a pointer.
    write_cell<const char *>(data, device_name_buffer);
    return true;
}

bool trace_pod_attached() {
    // A trace pod means transport kind 2 with programmer family 1.
    return library_state.transport_kind == 2 && library_state.programmer_family == 1;
}

bool trace_feature(uint32_t code, bool set, void *data) {
    switch (code) {
    case trace_mode:
        if (!set || !data) return false;
        if (read_cell<uint32_t>(data) == 1)
            features::trace_start();
        else
            features::trace_stop();
        return true;
    case trace_available:
        if (set || !data) return false;
        write_cell<uint32_t>(data, features::trace_available());
        return true;
    // trace_accept succeeds only as a set and reads no data.
    case trace_accept: return set;
    case trace_read: {
        if (set || !data) return false;
        const auto request = read_cell<cfbdm_trace_read>(data);
        // A count of zero may come with a null buffer.
        if (request.count > 0 && !request.buffer) return false;
        features::trace_read(std::span(static_cast<uint8_t *>(request.buffer), request.count));
        return true;
    }
    default: return false;
    }
}

}  // namespace

void power_off_on_close() {
    const auto &st = library_state;
    if (!st.use_vorlanpro_relays || !st.vorlanpro_poweroffonexit) return;
    if (st.interface_responding == 0 || !st.port_open) return;
    const bool usb_pod = st.transport_kind == 1 && st.pod_subkind == 1;
    // Power goes off for transport kind 2, or for a USB pod of subkind 1 that is a mini pod or
    // model 2.
    if (st.transport_kind == 2 || (usb_pod && (st.pod_mini || st.pod_model == 2))) pods::target_power_off();
}

bool run_special_feature(uint32_t code, bool set, void *data) {
    auto &st = library_state;
    switch (code) {
    case freeze_by_csr: return byte_option(set, data, st.freeze_by_debug_module);
    case setup_after_detect_option: return byte_option(set, data, st.setup_after_detect);
    case csr_sticky: {
        const bool done = byte_option(set, data, st.csr_sticky_option);
        // Turning the sticky option off also drops any stored halt bits.
        if (done && !st.csr_sticky_option) st.csr_sticky_bits = 0;
        return done;
    }
    case device_count_query:
        if (set || !data) return false;
        write_cell<uint32_t>(data, bdm::device_count);
        return true;
    case device_name_query:
        if (set || !data) return false;
        return name_of_device(data);
    case detected_device:
        if (set || !data) return false;
        write_cell<uint32_t>(data, st.device_index);
        return true;
    case forced_device_option:
        if (!data) return false;
        if (!set) {
            write_cell<uint32_t>(data, st.forced_device);
            return true;
        }
        // Set reads a byte, while get writes 32 bits. Indices at or above device_count are refused
        // and leave the option unchanged.
        if (read_cell<uint8_t>(data) >= bdm::device_count) return false;
        st.forced_device = read_cell<uint8_t>(data);
        return true;
    case trace_mode:
    case trace_available:
    case trace_accept:
    case trace_read: return trace_pod_attached() && trace_feature(code, set, data);
    case library_pod_query:
        // Answers 0 for transport kind 1 with pod subkind 2, and 1 otherwise; the return value is
        // false either way.
        if (data) write_cell<uint8_t>(data, st.transport_kind == 1 && st.pod_subkind == 2 ? 0 : 1);
        return false;
    case trace_pod_query:
        if (data) write_cell<uint8_t>(data, trace_pod_attached() ? 1 : 0);
        return false;
    case accepted: return true;
    case zero_answer:
        if (!data) return false;
        write_cell<uint8_t>(data, 0);
        return true;
    default: return false;
    }
}

}  // namespace cfbdm

// Exports: library, version and diagnostics.
#include "core/host.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/version.h"
#include "exports/frame.h"
#include "features/special_features.h"
#include "firmware/firmware_update.h"
#include "osbdm/osbdm_header.h"
#include "pods/pod_protocol.h"
#include "ports/port_open.h"
#include "ui/connection_settings.h"
#include "usb/wdusb_main.h"

#include <cfbdm/cfbdm.h>

#include <cstring>
#include <string>

using namespace cfbdm;

namespace {
const std::string &full_version_text() {
    static const std::string text = std::string("ColdFire Interface Libraries Version ")
                                        .append(version_text)
                                        .append(" (")
                                        .append(project_address)
                                        .append(")");
    return text;
}

// The firmware check of a folder: the firmware floor answers it, above the special features.
constexpr uint32_t firmware_check_code = 0x77000010;

// Answers only reads: a set request, null data, a null folder or an empty report gives false and
// leaves data as it was. The record is copied in and out with memcpy, so data needs no alignment,
// and the report lives in a static so that record.report stays valid after return, until the next
// check replaces it.
bool firmware_check(uint8_t set, void *data) {
    if (set || !data) return false;
    cfbdm_firmware_check record;
    std::memcpy(&record, data, sizeof record);
    if (!record.folder) return false;
    static std::string report;
    report = firmware::firmware_check_report(host_text(record.folder));
    if (report.empty()) return false;
    record.report = report.c_str();
    std::memcpy(data, &record, sizeof record);
    return true;
}

}  // namespace

extern "C" {

uint16_t get_dll_version(void) {
    return unlocked_frame([] { return version_number(version_text); });
}

const char *version(void) {
    return unlocked_frame([] { return full_version_text().c_str(); }, static_cast<const char *>(nullptr));
}

bool init_interface(const cfbdm_host_callbacks *callbacks) {
    return standard_frame([&] {
        TraceScope scope("init_interface");
        // Null callbacks install nothing, but the connection settings are loaded either way.
        if (callbacks != nullptr) install_host_callbacks(*callbacks);
        ui::load_connection_settings();
        return true;
    });
}

void close_interface(void) {
    detail::guarded([] {
        // Order matters: the port closes before the OSBDM library is unloaded and USB shut down,
        // and the trace file closes last, after every earlier step has had the chance to trace.
        LibraryLock lock;
        // A pod that does not answer the power-off must not keep the port and the trace file
        // open: the close goes on.
        detail::guarded([] { power_off_on_close(); });
        ensure_initialised();
        close_port_internal();
        osbdm::external_unload_osbdm_library();
        usb::usb_shutdown();
        close_trace_file();
    });
}

void open_debug_file(const char *path) {
    standard_frame([&] { open_trace_file(host_text(path)); });
}

void close_debug_file(void) {
    standard_frame([] { close_trace_file(); });
}

uint8_t check_critical_error(void) {
    return standard_frame([] {
        TraceScope scope("check_critical_error");
        uint8_t result = error_interface_lost;
        // If this block throws, result keeps error_interface_lost.
        detail::guarded([&] {
            auto &st = library_state;
            // On transports 1 and 2 a silent interface outranks a bus error, which then waits for
            // a later call; a bus error is marked reported so it is returned only once.
            if ((st.transport_kind == 1 || st.transport_kind == 2) && st.interface_responding == 0)
                st.error_flags |= error_interface_lost;
            else if (st.buss_error.unreported()) {
                st.error_flags |= error_bus;
                st.buss_error.mark_reported();
            }
            result = st.error_flags;
            // Flags are cleared once read, so each one reaches the host once.
            st.error_flags = 0;
        });
        tracef("  Result=${}", hex8(result));
        return result;
    });
}

bool buss_error_value(void) {
    // Unlocked reads of fields that a running locked export may be changing.
    return unlocked_frame([] { return bool(library_state.buss_error); });
}

uint32_t data_from_cpu_value(void) {
    return unlocked_frame([] { return library_state.data_from_cpu; });
}

// A plain field access: no lock, no initialisation.
uint16_t get_cable_version(void) { return pods::cable_version(); }

bool special_features(uint32_t code, uint8_t set, void *data) {
    return reporting_frame("Warning - Exception Occured. (Tavix.438)", [=] {
        // The firmware check is answered here and never reaches the special features.
        return code == firmware_check_code ? firmware_check(set, data) : run_special_feature(code, set != 0, data);
    });
}

// Kept for hosts that call them; they have no effect in this library and no frame.
void set_vorlanpromax_power_options_during_reset(void) {}
void vorlanpromax_turn_power_off(void) {}
void vorlanpromax_turn_power_on(void) {}
void drive_bgnd_low(void) {}
void drive_bgnd_tristate(void) {}
// Returns 0 without measuring anything.
uint32_t do_sync_return_frequency(void) { return 0; }

}  // extern "C"

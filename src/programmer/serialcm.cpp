/*
 * Loads the serial driver library on first use, resolves its entry points into one table, and
 * wraps each call, so that while the library is not bound every wrapper does nothing and returns a
 * neutral value. All state sits in one heap Link that outlives static destruction until
 * release_at_unload. A failed bind or an unload marks the library unavailable, and bind() does not
 * load it again after that. RTS and DTR levels set before binding are held, and open_port applies
 * them once the port is initialised.
 */
#include "programmer/serialcm.h"

#include "core/clock.h"
#include "core/library_state.h"
#include "core/settings.h"
#include "core/trace.h"
#include "platform/driver_library.h"
#include "serialcm/serialcm_api.h"

#include <optional>
#include <utility>

namespace cfbdm::programmer::serial {
namespace {

constexpr const char *library_name = "tavix_serialcm2.dll";

// One function pointer per SERIALCM_ENTRY_POINTS entry, all null by default; resetting to
// EntryPoints{} drops every pointer into a library that is being closed.
struct EntryPoints {
#define SERIALCM_POINTER(ret, name, args) ret(*name) args = nullptr;
    SERIALCM_ENTRY_POINTS(SERIALCM_POINTER)
#undef SERIALCM_POINTER
    void (*set_comport_device)(uint16_t, const char *) = nullptr;  // ours; optional
};

struct Link {
    platform::DriverLibrary library;
    bool bound = false;
    bool unavailable = false;
    EntryPoints entry;
    // Levels requested while unbound; open_port applies each one once and clears it.
    std::optional<bool> pending_rts, pending_dtr;
};
// Never destroyed: the library's unload closes a port still open through it, after the
// destructors of this file's statics may already have run.
Link *const link_storage = new Link;
Link &link = *link_storage;

bool resolve_all() {
    link.entry = EntryPoints{};
    bool all = true;
// The bind is evaluated before `&& all`, so every entry point is still tried after one fails, and
// `all` only records whether each one succeeded.
#define SERIALCM_BIND(ret, name, args) all = link.library.bind(link.entry.name, #name) && all;
    SERIALCM_ENTRY_POINTS(SERIALCM_BIND)
#undef SERIALCM_BIND
    link.library.bind(link.entry.set_comport_device, "set_comport_device");
    return all;
}

const char *truth(bool level) { return level ? "TRUE" : "FALSE"; }

}  // namespace

bool bind() {
    if (link.bound) return true;
    if (link.unavailable) return false;
    link.library = platform::DriverLibrary(library_name);
    if (link.library.loaded() && resolve_all()) {
        link.bound = true;
        return true;
    }
    tracef("Serial driver library {} not usable{}", platform::driver_file_name(library_name),
           link.library.loaded() ? ": an entry point is missing" : "");
    // On failure the library is closed and the table cleared, so no pointer into an unloaded
    // module remains; `unavailable` then stops later calls from retrying.
    link.library.close();
    link.entry = EntryPoints{};
    link.unavailable = true;
    return false;
}

bool bound() { return link.bound; }
bool unavailable() { return link.unavailable; }

void unload() {
    // IsComPortOpen is only called while bound, when its pointer is set; the port is closed before
    // the library goes.
    if (link.bound && link.entry.IsComPortOpen()) link.entry.DonePort();
    link.library.close();
    link.entry = EntryPoints{};
    link.bound = false;
    link.unavailable = true;
}

std::string device_path(uint16_t com) {
    const std::string configured = GET_INI_STRING(library_state.settings_file_name, "SERIAL",
                                                  "COM" + std::to_string(com), "");
    if (!configured.empty()) return configured;
    // Example: COM3 with no [SERIAL] COM3 entry gives /dev/ttyS2; COM0 also gives /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(com > 0 ? com - 1 : 0);
}

void open_port(uint16_t com, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits,
               uint16_t receive_size, uint16_t send_size) {
    if (!bind()) return;
    if (link.entry.set_comport_device) link.entry.set_comport_device(com, device_path(com).c_str());
    // The port is initialised without driving RTS or DTR; only afterwards are the held levels
    // applied.
    link.entry.InitPortDontSetDTRRTS(com, baud, parity, data_bits, stop_bits, receive_size, send_size);
    if (auto rts = std::exchange(link.pending_rts, std::nullopt)) set_rts(*rts);
    if (auto dtr = std::exchange(link.pending_dtr, std::nullopt)) set_dtr(*dtr);
}

void close_port() {
    if (link.bound) link.entry.DonePort();
}

bool is_open() { return link.bound && link.entry.IsComPortOpen(); }

// `byte` starts at 0 and stays 0 when unbound, so only line_status tells a received zero from
// none.
uint8_t read_byte(uint16_t ticks) {
    if (!link.bound) return 0;
    const bool tracing = trace_enabled();
    const uint64_t start = tracing ? clock::microseconds() : 0;
    uint8_t byte = 0;
    link.entry.GetCharTimeout(&byte, ticks);
    if (tracing) {
        tracef("SERIAL GETCHARTIMEOUT = {}", hex2(byte));
        line_status();
        tracef("Function Execution Time = {}", clock::microseconds() - start);
    }
    return byte;
}

void write_byte(uint8_t byte) {
    if (!link.bound) return;
    link.entry.Putchar(byte);
    if (trace_enabled()) {
        tracef("SERIAL PUTCHAR = {}", hex2(byte));
        line_status();
    }
}

// Both report true while unbound, so a caller waiting for the output to empty stops waiting.
bool transmitter_empty() { return !link.bound || link.entry.CheckTE(); }
bool output_drained() { return !link.bound || link.entry.transmitter_empty(); }
bool char_ready() { return link.bound && link.entry.charready(); }
void discard_input() {
    if (link.bound) link.entry.flushinbuffer();
}
void discard_output() {
    if (link.bound) link.entry.flushoutbuffer();
}

void set_rts(bool level) {
    if (!link.bound) {
        link.pending_rts = level;
        return;
    }
    link.entry.Setrts(level);
    if (trace_enabled()) {
        trace_line(std::string("SERIAL SETRTS = ") + truth(level));
        line_status();
    }
}

void set_dtr(bool level) {
    if (!link.bound) {
        link.pending_dtr = level;
        return;
    }
    link.entry.Setdtr(level);
    if (trace_enabled()) {
        trace_line(std::string("SERIAL SETDTR = ") + truth(level));
        line_status();
    }
}

void process() {
    if (link.bound) link.entry.DoProcessCommunications();
}

int32_t line_status() {
    if (!link.bound) return 0;
    const int32_t status = link.entry.AsyncStatus();
    tracef("SERIAL Status={}", status);
    return status;
}

// Frees the Link itself; `link` refers to freed storage afterwards, so no wrapper may run after
// this.
void release_at_unload() { delete link_storage; }

}  // namespace cfbdm::programmer::serial

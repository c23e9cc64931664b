/*
 * Binds a pod driver library's functions, either found on disk and loaded or handed in as a table,
 * then lists the attached USB debug pods, opens one by name and carries command packets, memory
 * blocks and boot-loader flash operations to it. All state sits in one heap-held Binding reached
 * through b(): the bound function table, the open flag, the last status, the device list and a
 * shared 66-byte buffer that holds both the outgoing command and the library's reply. The expected
 * call order is external_load_osbdm_library (or osbdm_use_functions), then
 * osbdm_enumerate_usb_devices, then osbdm_open_device, then traffic, then osbdm_close_device and
 * external_unload_osbdm_library. The DeviceLink returned at the end wraps osbdm_sendpacket and
 * osbdm_receivepacket as reset, pending, read, write and error operations over a small receive
 * store.
 */
#include "osbdm/osbdm_header.h"

#include "core/host.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "link/pod_primitives.h"
#include "osbdm/osbdm_api.h"
#include "platform/driver_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

namespace cfbdm::osbdm {
namespace {

// Passed through platform::driver_file_name to get the on-disk name that is searched for in each
// driver directory.
constexpr const char *driver_name = "TAVIXOSBDMV1.DLL";
constexpr const char *usb_library = "libusb-0.1.so.4";
// An init count above this is treated as bogus, and the pod list is then left empty.
constexpr int32_t max_pods = 19;
// osbdm_open_device closes any pod reporting another target type, and architecture_name maps this
// value to the first table entry.
constexpr uint8_t expected_target_type = 0;  // ColdFire V2/V3/V4
constexpr std::string_view plain_description = "Embedded OSBDM/OSJTAG Device";
// Contains "Bootloader", which osbdm_open_device finds by an upper-cased search and then refuses
// to open.
constexpr std::string_view bootloader_description = "Embedded OSBDM/OSJTAG Device - Bootloader Mode";

using Api = Functions;

// One listed pod. Description and alternate start equal, name is "SER" plus the 1-based index in
// two hex digits (10 gives "SER0A"), and version stays zeroed unless it could be read.
struct Device {
    std::string description, alternate, name;
    VersionRecord version;
};

// Shared state for the whole file; loaded means the api table may be called.
struct Binding {
    platform::DriverLibrary library;
    Api api;
    bool loaded = false;
    // Set by either loader even when loading fails, so callers can tell "never tried" from "tried
    // and failed".
    bool load_attempted = false;
    bool device_open = false;
    // Status of the last library call, where 0 means success; osbdm_close_device skips its
    // farewell packets unless this is 0.
    uint8_t last_error_status = 0;
    // Set whenever a listed, non-bootloader pod was chosen, even if opening it failed, so the
    // bootloader reopen can find it again.
    std::string last_opened_name;
    VersionRecord version;
    // Outgoing code at byte 1 with parameters from byte 2. After a send, a 0xEE marker sits at
    // byte 1 with the reply after it. osbdm_get_version also reads its eight version bytes from
    // bytes 2 to 9.
    std::array<uint8_t, 66> buffer{};
    // Parameter count on the way into the exchange call and reply size on the way out, plus one
    // for the marker after success.
    uint32_t reply_length = 0;
    std::vector<Device> devices;
    // The device link's receive store: the acknowledge and reply of the last packet.
    std::array<uint8_t, 66> store{};
    // link_pending is store_length minus store_position; both are zeroed whenever a new packet is
    // written.
    uint32_t store_length = 0, store_position = 0;
};

// Never destroyed by the statics' teardown: the library's unload closes a pod still open through
// it, and at exit that unload may come after this file's statics are gone.
Binding *binding_storage = new Binding;

// Must not be called after osbdm_release_at_unload, which nulls the pointer.
Binding &b() { return *binding_storage; }

const char *truth(bool value) { return value ? "TRUE" : "FALSE"; }

// The unsigned char parameter keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// A message the user has to read; without a dialog it goes to the trace and the host's output.
void message_box(std::string_view text) { report_message(text); }

// Every operation ends with these two lines, so the status shown is whatever the last library call
// left.
void status_lines(bool result) {
    tracef("osbdm_last_error_status = {}", hex8(b().last_error_status));
    tracef("Result is {}", truth(result));
}

// Closes any previous library first, so calling it again replaces rather than stacks bindings.
// Each function named in CFBDM_OSBDM_FUNCTIONS is bound by its own symbol name. A missing symbol
// clears loaded but binding goes on, so every missing name is traced. The partial table is still
// stored, but loaded stays false, which keeps callers off it.
bool load_osbdm_library(const std::string &path) {
    TraceScope scope("load_osbdm_library({}) - (internal)", path);
    Binding &s = b();
    s.library.close();
    s.loaded = false;
    errno = 0;
    s.library = platform::DriverLibrary::at(path);
    if (s.library.loaded()) {
        s.loaded = true;
        Api api;
#define CFBDM_OSBDM_BIND(result, name, parameters)                                                        \
    if (s.library.bind(api.name, #name)) {                                                                \
        tracef("link_function_to_dll : {} linked properly.", #name);                                      \
    } else {                                                                                              \
        s.loaded = false;                                                                                 \
        tracef("link_function_to_dll : DLL Load ERROR : {} not assigned({}).", #name, ENOENT);            \
    }
        CFBDM_OSBDM_FUNCTIONS(CFBDM_OSBDM_BIND)
#undef CFBDM_OSBDM_BIND
        s.api = api;
    } else {
        // Only the library's own error number is traced; errno is not consulted.
        tracef("Error {} while loading library : {}", s.library.error_number(), path);
    }
    tracef("Result is {}", truth(s.loaded));
    return s.loaded;
}

// Clears the table and the open flag without calling the library's close, so
// external_unload_osbdm_library closes the pod first.
void unload_osbdm_library() {
    TraceScope scope("unload_osbdm_library - called");
    Binding &s = b();
    if (s.library.loaded()) {
        trace_line("freelibrary called.");
        s.library.close();
    }
    s.api = {};
    s.loaded = false;
    s.device_open = false;
}

// The link's receive store and its five operations.
void clear_store() { b().store_length = b().store_position = 0; }

// Re-initialises the pod hardware and drops any unread reply bytes.
void link_reset() {
    osbdm_reset_device();
    clear_store();
}
uint32_t link_pending() { return b().store_length - b().store_position; }
// Copies at most what is pending: with store_length 6, position 4 and an 8-byte span it copies 2
// bytes and returns 2.
uint32_t link_read(std::span<uint8_t> into) {
    Binding &s = b();
    const uint32_t n = std::min(link_pending(), static_cast<uint32_t>(into.size()));
    std::copy_n(s.store.begin() + s.store_position, n, into.begin());
    s.store_position += n;
    return n;
}
// The first four packet bytes are dropped and the rest goes out as the payload; the second
// argument is ignored. The store is cleared first, so a refused or failed send leaves nothing to
// read. A 7-byte packet {h,h,h,h,7,code,p} sends {7,code,p}.
void link_write(std::span<const uint8_t> packet, uint32_t) {
    Binding &s = b();
    clear_store();
    if (packet.size() < 4 || !osbdm_sendpacket(packet.subspan(4))) return;
    uint32_t length = 0;
    if (osbdm_receivepacket(s.store, length)) s.store_length = length;
}
uint32_t link_error() { return b().last_error_status; }

const DeviceLink device_link{link_reset, link_pending, link_read, link_write, link_error};

// Whitelist of command codes osbdm_sendpacket lets through; any other code is rejected as illegal
// before the library is called.
bool accepted_code(uint8_t code) {
    switch (code) {
    case 0: case 1: case 2: case 3: case 10:
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case 25: case 26: case 27: case 30: case 31: case 51: case 52: case 170: return true;
    default: return false;
    }
}

// Indexes are 1-based; 0 or anything past the list gives nullptr, and the accessors below then
// return empty values.
const Device *device(int32_t index) {
    const auto &d = b().devices;
    return index >= 1 && index <= static_cast<int32_t>(d.size()) ? &d[index - 1] : nullptr;
}

// Runs `body` as a boot-loader operation: its start line, or the not-loaded line.
template <class Body>
bool bootloader_operation(const std::string &name, Body body) {
    tracef("{} - start", name);
    if (!b().loaded) {
        tracef("{} - ERROR - the library is not loaded. 35789.", name);
        return false;
    }
    // The body sets last_error_status for status_lines to show, except the close body, whose trace
    // repeats the earlier status.
    const bool result = body();
    status_lines(result);
    return result;
}

}  // namespace

// Indexes the table by target type; 6 and any value from 10 up give "CoreTypeUnknown".
const char *architecture_name(uint8_t target_type) {
    static constexpr const char *names[] = {"CFV234", "CFV1",            "S08",     "RS08",    "S12",
                                            "DSC",    "CoreTypeUnknown", "Kinetis", "Qorivva", "S12Z"};
    return target_type < std::size(names) ? names[target_type] : "CoreTypeUnknown";
}

// When nothing is bound yet, the USB library is opened and closed at once only to prove it exists;
// without it no driver load is tried. When a library is already bound, the probe is skipped but
// the driver is loaded again. Each search directory is tried in turn, and the first existing file
// that binds wins. Failing that, the bare file name is left to the dynamic loader's own search.
void external_load_osbdm_library() {
    Binding &s = b();
    s.load_attempted = true;
    TraceScope scope("external_load_osbdm_library");
    if (!s.loaded) {
        trace_line("Loading libusb dll (libusb0.dll)...");
        void *usb = dlopen(usb_library, RTLD_NOW | RTLD_LOCAL);
        if (!usb) {
            trace_line("ERROR Loading libusb dll (libusb0.dll)...");
            return;
        }
        trace_line("OK!");
        trace_line("Unloading libusb dll");
        dlclose(usb);
    }
    const std::string file = platform::driver_file_name(driver_name);
    for (const std::string &dir : platform::driver_search_dirs()) {
        const std::string path = dir + "/" + file;
        if (access(path.c_str(), F_OK) == 0 && load_osbdm_library(path)) return;
    }
    if (!load_osbdm_library(file)) trace_line("Unable to load OSBDMDRIVER : TAVIXOSBDMV1.DLL");
}

// Any loaded library is closed and the caller's table is used instead. The library handle stays
// empty, so a later unload only clears the table.
void osbdm_use_functions(const Functions &functions) {
    Binding &s = b();
    unload_osbdm_library();
    s.load_attempted = true;
    s.api = functions;
    s.loaded = true;
}

// Closes the pod while the library is still bound, so the close sequence can still reach it.
void external_unload_osbdm_library() {
    TraceScope scope("external_unload_osbdm_library");
    osbdm_close_device();
    unload_osbdm_library();
}

void osbdm_release_at_unload() {
    delete binding_storage;
    binding_storage = nullptr;
}

bool osbdm_load_attempted() { return b().load_attempted; }
bool osbdm_library_loaded() { return b().loaded; }

// The list is cleared first, so an unloaded library leaves no pods. The sequence is an init and
// close, a bootloader probe on index 0, then a second init for the real count. Each pod is opened
// by 0-based index to read its version and then closed. With two pods and a pod in bootloader mode
// the list is SER01, SER02 and then the bootloader entry with an empty name. s.version is left
// holding the last pod read.
void osbdm_enumerate_usb_devices() {
    Binding &s = b();
    s.devices.clear();
    if (!s.loaded) {
        trace_line("osbdm_enumerate_usb_devices Early Exit - DLL is not loaded.");
        return;
    }
    TraceScope scope("osbdm_enumerate_usb_devices");
    s.api.osbdm_init();
    s.api.osbdm_close();
    // A zero return means some pod answered in bootloader mode; it is closed again before
    // counting.
    const bool bootloader = s.api.osbdm_bootloader_open_device(0) == 0;
    if (bootloader) s.api.osbdm_close();
    int32_t n = s.api.osbdm_init();
    tracef("osbdmdll_osbdm_init called. internal_num_osbdm_devices = {}", n);
    if (n > max_pods) {
        n = 0;
        trace_line("internal_num_osbdm_devices forced to 0.");
    }
    for (int32_t k = 1; k <= n; ++k) {
        Device d{std::string(plain_description), std::string(plain_description), fmt::format("SER{:02X}", k), {}};
        s.last_error_status = s.api.osbdm_open(static_cast<uint8_t>(k - 1));
        // Short-circuits, so the version is read only from an opened pod, and the architecture is
        // named only for types below 10.
        if (s.last_error_status == 0 && osbdm_get_version() && s.version.target_type() < 10) {
            d.description = d.alternate =
                fmt::format("Embedded {} OSBDM/OSJTAG Device", architecture_name(s.version.target_type()));
            d.version = s.version;
        }
        s.api.osbdm_close();
        s.devices.push_back(std::move(d));
    }
    if (bootloader) {
        s.devices.push_back({std::string(bootloader_description), std::string(bootloader_description), "", {}});
        s.api.osbdm_close();
    }
}

int32_t osbdm_device_count() { return static_cast<int32_t>(b().devices.size()); }

std::string osbdm_device_description(int32_t index) {
    const Device *d = device(index);
    return d ? d->description : std::string();
}
std::string osbdm_device_alternate_description(int32_t index) {
    const Device *d = device(index);
    return d ? d->alternate : std::string();
}
std::string osbdm_device_name(int32_t index) {
    const Device *d = device(index);
    return d ? d->name : std::string();
}
VersionRecord osbdm_device_version(int32_t index) {
    const Device *d = device(index);
    return d ? d->version : VersionRecord{};
}

// The buffer is zeroed first, so a failed call copies zeros into s.version, which is overwritten
// either way. Bytes 2 to 9 are copied in the order the trace labels them.
bool osbdm_get_version() {
    Binding &s = b();
    TraceScope scope("osbdm_get_version");
    s.buffer.fill(0);
    const bool result = s.loaded && s.api.osbdm_get_version(s.buffer.data()) == 0;
    std::copy_n(s.buffer.begin() + 2, 8, s.version.bytes.begin());
    static constexpr const char *fields[] = {"osbdm_VERSION_HW = ",    "osbdm_VERSION_SW = ",
                                             "osbdm_BUILD_VER = ",     "osbdm_TARGET_TYPE = ",
                                             "osbdm_FIRMWARE_TYPE = ", "osbdm_BUILD_VER_REV = ",
                                             "osbdm_BOARD_ID = ",      "osbdm_OSBDM_ID = "};
    for (std::size_t i = 0; i < 8; ++i) tracef("{}{}", fields[i], s.version.bytes[i]);
    tracef("Result is {}", truth(result));
    return result;
}

const VersionRecord &osbdm_version() { return b().version; }
uint8_t osbdm_last_error_status() { return b().last_error_status; }
bool osbdm_device_open() { return b().device_open; }

// Any open pod is closed first. The first entry whose description, alternate or name equals the
// argument is chosen. An empty name opens the only pod when exactly one is listed.
bool osbdm_open_device(const std::string &name) {
    Binding &s = b();
    TraceScope scope("osbdm_open_device({}) - start", name);
    if (!s.loaded) {
        trace_line("osbdm_open_device - ERROR - the library is not loaded. 35789.");
        return false;
    }
    trace_line("osbdm_open_device - mid");
    osbdm_close_device();
    int32_t found = 0;
    for (int32_t i = 1; i <= osbdm_device_count() && found == 0; ++i) {
        const Device &d = s.devices[i - 1];
        tracef("looping looking for {} : {},{},{}", name, d.description, d.alternate, d.name);
        if (d.description == name || d.alternate == name || d.name == name) {
            found = i;
            tracef("osbdm_open_device({}) - found device", name);
        }
    }
    if (found == 0 && name.empty() && osbdm_device_count() == 1) found = 1;
    if (found == 0) {
        tracef("osbdm_open_device({}) - not found!", name);
        return false;
    }
    if (upper(s.devices[found - 1].alternate).find("BOOTLOADER") != std::string::npos) {
        message_box("Error - The OSBDM/OSJTAG is currently in bootloader mode. Remove the bootloader jumper on the "
                    "IRQ line, plug and unplug the board with the OSBDM/OSJTAG circuit, and retry the connection.");
        return false;
    }
    // The list is 1-based, while the library takes a 0-based index.
    s.last_error_status = s.api.osbdm_open(static_cast<uint8_t>(found - 1));
    const bool opened = s.last_error_status == 0;
    // The hardware-init status replaces last_error_status but does not change opened. A failed
    // init therefore still counts as open, yet it makes osbdm_close_device skip its farewell
    // packets.
    if (opened) s.last_error_status = s.api.osbdm_init_hardware();
    bool result = opened;
    s.device_open = opened;
    tracef("osbdm_open_device({}) - end = {}", name, truth(opened));
    if (opened) {
        if (!osbdm_get_version()) {
            result = false;
        } else if (s.version.target_type() != expected_target_type) {
            // Odd firmware types add "Embedded" to the message; types of 10 and up close the pod
            // with no message.
            if (s.version.target_type() < 10)
                message_box(fmt::format("Error - The OSBDM/OSJTAG is the wrong debug architecture({}-{}). ",
                                        architecture_name(s.version.target_type()),
                                        s.version.firmware_type() % 2 ? "Embedded" : ""));
            osbdm_close_device();
            result = false;
        }
    } else {
        trace_line("ERROR - Unable to access OSBDM/OSJTAG hardware. Check permissions.");
    }
    s.last_opened_name = name;
    status_lines(result);
    return result;
}

// Does nothing without a library. When no pod is open it only clears the status. The byte 7 and
// standard command 51 are sent before the library's close, and only while the status is clean, the
// port is open and the interface is responding.
void osbdm_close_device() {
    Binding &s = b();
    if (!s.loaded) return;
    if (!s.device_open) {
        s.last_error_status = 0;
        trace_line("osbdm_close_device - ignored, device not open");
        return;
    }
    TraceScope scope("osbdm_close_device - start");
    const auto &st = library_state;
    if (s.last_error_status == 0 && st.port_open && st.interface_responding != 0) {
        pod_primitives().send8(7);
        pod_primitives().send_cmd_std(51);
    }
    s.api.osbdm_close();
    s.last_error_status = 0;
    s.device_open = false;
    trace_line("osbdm_close_device - end");
    status_lines(true);
}

void osbdm_reset_device() {
    Binding &s = b();
    if (!s.loaded) return;
    TraceScope scope("osbdm_reset_device");
    s.last_error_status = s.api.osbdm_init_hardware();
    status_lines(s.last_error_status == 0);
}

// Byte 0 must be 7 and byte 1 an accepted code. The header bytes and reply length are reset before
// these checks, so a refused packet leaves no stale reply. With {7,16,a,b}, buffer[1] is 16 and
// buffer[2..3] holds a,b, and reply_length goes in as 2. If the library returns 3 bytes, it
// becomes 4 once the 0xEE marker is counted.
bool osbdm_sendpacket(std::span<const uint8_t> payload) {
    Binding &s = b();
    const std::size_t length = payload.size();
    if (!s.loaded) {
        tracef("osbdm_sendpacket({}) Early Exit - DLL is not loaded.", length);
        return false;
    }
    if (length > max_payload) {
        tracef("OSBDM_sendpacket: Error... OSBDM packet too large {} bytes", length);
        return false;
    }
    std::fill_n(s.buffer.begin(), 5, uint8_t{0});
    s.reply_length = 0;
    if (length < 2 || payload[0] != 7 || !accepted_code(payload[1])) {
        trace_line("ERROR - Command is OSBDM_ILLEGAL.");
        return false;
    }
    // The code and its parameters; nothing past the payload is handed on.
    std::copy(payload.begin() + 1, payload.end(), s.buffer.begin() + 1);
    s.reply_length = static_cast<uint32_t>(length - 2);
    s.last_error_status = s.api.osbdmAPI_exchange_special_feature_command(s.buffer[1], &s.reply_length, s.buffer.data() + 2);
    if (s.last_error_status != 0) {
        // A failed exchange leaves a zero-length reply, so receive then yields nothing.
        s.buffer[1] = 0;
        s.reply_length = 0;
        return false;
    }
    s.buffer[1] = 0xEE;
    ++s.reply_length;
    return true;
}

// Copies the marker and reply from buffer[1]. Replies of 58 bytes or more, or larger than the
// destination, are refused with a length of 0. reply_length is not consumed, so calling again
// returns the same reply.
bool osbdm_receivepacket(std::span<uint8_t> destination, uint32_t &length) {
    Binding &s = b();
    length = 0;
    if (!s.loaded) {
        trace_line("osbdm_receivepacket Early Exit - DLL is not loaded.");
        return false;
    }
    if (s.reply_length >= 58 || s.reply_length > destination.size()) {
        tracef("OSBDM_receivepacket: Error... incoming OSBDM packet too large {} bytes", s.reply_length);
        return false;
    }
    length = s.reply_length;
    std::copy_n(s.buffer.begin() + 1, length, destination.begin());
    return true;
}

bool osbdm_do_write_block(uint8_t memory_type, uint8_t width, uint32_t address, uint32_t count, const uint8_t *data) {
    Binding &s = b();
    if (!s.loaded) {
        trace_line("osbdm_do_write_block - exit - osbdm library is not loaded");
        return false;
    }
    // The library's block call takes a non-const pointer; it only reads the data.
    s.last_error_status = s.api.osbdm_write_block(memory_type, width, address, const_cast<uint8_t *>(data), count);
    return s.last_error_status == 0;
}

bool osbdm_do_read_block(uint8_t memory_type, uint8_t width, uint32_t address, uint32_t count, uint8_t *data) {
    Binding &s = b();
    if (!s.loaded) {
        trace_line("osbdm_do_read_block - exit - osbdm library is not loaded");
        return false;
    }
    s.last_error_status = s.api.osbdm_read_block(memory_type, width, address, data, count);
    return s.last_error_status == 0;
}

// Whatever is open is closed, then pod 0 is opened in bootloader mode; device_open is left as it
// was.
bool osbdm_bootloader_open_device_in_bootloader_mode() {
    return bootloader_operation("osbdm_bootloader_open_device_in_bootloader_mode", [] {
        b().api.osbdm_close();
        b().last_error_status = b().api.osbdm_bootloader_open_device(0);
        return b().last_error_status == 0;
    });
}

// Rebuilds the list, then opens by the last name given to osbdm_open_device; an empty name still
// works when exactly one pod is listed.
bool osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode() {
    return bootloader_operation("osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode", [] {
        b().api.osbdm_close();
        osbdm_enumerate_usb_devices();
        return osbdm_open_device(b().last_opened_name);
    });
}

bool osbdm_bootloader_erase_flash_block(uint32_t first, uint32_t second) {
    return bootloader_operation(fmt::format("osbdm_bootloader_erase_flash_block({}:{})", hex8(first), hex8(second)), [&] {
        b().last_error_status = b().api.osbdm_bootloader_erase_flash_block(first, second);
        return b().last_error_status == 0;
    });
}

bool osbdm_bootloader_program_flash_block(uint32_t first, uint32_t second, const uint8_t *data) {
    return bootloader_operation(fmt::format("osbdm_bootloader_program_flash_block({}:{})", hex8(first), hex8(second)), [&] {
        b().last_error_status = b().api.osbdm_bootloader_program_flash_block(first, second, const_cast<uint8_t *>(data));
        return b().last_error_status == 0;
    });
}

bool osbdm_bootloader_verify_flash_block(uint32_t first, uint32_t second, const uint8_t *data) {
    return bootloader_operation(fmt::format("osbdm_bootloader_verify_flash_block({}:{})", hex8(first), hex8(second)), [&] {
        b().last_error_status = b().api.osbdm_bootloader_verify_flash_block(first, second, const_cast<uint8_t *>(data));
        return b().last_error_status == 0;
    });
}

// Always reports true, whatever the library's close did.
void osbdm_bootloader_close_device() {
    bootloader_operation("osbdm_bootloader_close_device", [] {
        b().api.osbdm_close();
        return true;
    });
}

// The pattern is chosen from s.version, which holds the last pod read by opening or listing.
// Target 0 with a nonzero firmware type gives the embedded image, types 2 and 3 with osbdm id 6
// are unsupported, and types 6 and above 9 are unsupported.
std::string osbdm_firmware_image_name() {
    const VersionRecord &v = b().version;
    switch (v.target_type()) {
    case 0: return v.firmware_type() != 0 ? "osbdmens_embedded_cfv234.*" : "osbdmens_generic_cfv234.*";
    case 1: return "osbdmens_cfv1.*";
    case 2: return v.osbdm_id() == 6 ? "Architecture_Not_Supported.*" : "osbdmens_s08.*";
    case 3: return v.osbdm_id() == 6 ? "Architecture_Not_Supported.*" : "osbdmens_rs08.*";
    case 4: return "osbdmens_s12.*";
    case 5: return "osbdmens_dsc.*";
    case 7: return "osbdmens_arm.*";
    case 8: return "osbdmens_eppc.*";
    case 9: return "osbdmens_s12z.*";
    default: return "Architecture_Not_Supported.*";
    }
}

const DeviceLink &osbdm_device_link() { return device_link; }

}  // namespace cfbdm::osbdm

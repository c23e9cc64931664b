/*
 * Drives bulk-pipe devices through a USB kit library loaded at run time. usb_load_kit binds the
 * kit; usb_enumerate starts a driver instance with no wanted name, so the kit's attach callback
 * only lists matching devices; usb_open_by_name restarts the instance with a wanted name, so the
 * callback also claims that device. The file-level inst and its Context are shared between callers
 * and the kit's thread: atomics carry the flags and the mutex guards the texts, table and attach
 * log. Frames go through transfer, which retries and may re-open a device that went away, and each
 * call leaves its status for usb_last_status.
 */
#include "usb/wdusb_main.h"

#include "usb/usb_frames.h"

#include "core/clock.h"
#include "core/trace.h"
#include "platform/driver_library.h"
#include "usbkit/wdu_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifndef CFBDM_USB_VENDOR_ID
// Can be overridden at build time; it is the only vendor the instance's match table accepts.
#define CFBDM_USB_VENDOR_ID 0x2504
#endif

namespace cfbdm::usb {
namespace {

constexpr std::size_t chunk = frame_chunk;
constexpr std::size_t header = frame_header;
constexpr std::size_t short_payload = chunk - header;     // 252
constexpr std::size_t long_payload = long_frame - header;  // 1276
// The most devices one instance start lists; on_attach drops any further ones.
constexpr std::size_t table_size = 19;
// Only the first ten attach times of an instance start are kept for the trace.
constexpr std::size_t attach_log_size = 10;
constexpr uint32_t identity_timeout_ms = 250;
// Writes use pipe_out and reads use pipe_in; both are reset before a device is asked for its
// identity.
constexpr uint8_t pipe_out = 0x02, pipe_in = 0x81;

// ---- Kit binding ----

struct Api {
    decltype(&WDU_Init) init = nullptr;
    decltype(&WDU_Uninit) uninit = nullptr;
    decltype(&WDU_SetInterface) set_interface = nullptr;
    decltype(&WDU_ResetPipe) reset_pipe = nullptr;
    decltype(&WDU_TransferBulk) transfer_bulk = nullptr;
    decltype(&Stat2Str) stat2str = nullptr;
    // When it is bound and returns 1, instance start and close skip their fixed sleeps.
    decltype(&WDU_CfbdmAnnouncesAtInit) announces_at_init = nullptr;  // optional
};

// Every one of these must be there, though the layer calls only the few in Api.
constexpr std::array required_names = {
    "Stat2Str", "EventRegister", "EventUnregister", "EventAlloc", "EventFree", "EventDup", "WDU_Init",
    "WDU_Uninit", "WDU_GetDeviceInfo", "WDU_SetInterface", "WDU_ResetPipe", "WDU_ResetDevice",
    "WDU_Wakeup", "WDU_Transfer", "WDU_HaltTransfer", "WDU_TransferDefaultPipe", "WDU_TransferBulk",
    "WDU_TransferIsoch", "WDU_TransferInterrupt", "ThreadStart", "ThreadWait", "ThreadStop",
    "OsEventCreate", "OsEventClose", "OsEventWait", "OsEventSignal", "FreeDllPtr",
};

// loaded becomes true only after every required name resolved and the six non-optional Api members
// bound; api is reset whenever loaded is cleared.
struct Kit {
    platform::DriverLibrary library;
    bool loaded = false;
    Api api;
    // The path, or else the platform file name, of the last library tried; traced when the kit or
    // an instance fails to start.
    std::string last_tried;
};

Kit kit;

// The waits of an instance start and close give the kit's thread time to announce the devices and
// to end; a kit that has done both by the time its call returns needs none of them.
bool kit_announces_at_init() { return kit.api.announces_at_init && kit.api.announces_at_init() == 1; }
// Set when the layer's statics go, for an unload that reaches usb_shutdown after them.
bool torn_down = false;

// ---- Instance ----

// Handed to the kit as the callbacks' user data.
struct Context {
    // A device with a product id of 0x80 to 0x8F must attach on interface 2; any other must attach
    // on this one.
    uint32_t expected_interface = 0;
    // The alternate setting used when claiming the wanted device.
    uint32_t alternate = 0;
    // The claimed device, which transfers use. on_detach clears it, and on_attach ignores new
    // devices while it is set.
    std::atomic<WDU_DEVICE_HANDLE> device{nullptr};
    // The status of the last claim; instance_start sets the settle delay only while it is 0.
    std::atomic<uint32_t> claim_status{0};
};

struct Instance {
    // Non-null only between a successful kit init and instance_close; frame reads and writes
    // refuse to run without it.
    WDU_DRIVER_HANDLE driver = nullptr;
    // False while enumerating, when the callback only lists; true while opening by name, when it
    // also claims.
    std::atomic<bool> open_mode{false};
    // Set by on_attach when the wanted name attaches; cleared by instance_close.
    std::atomic<bool> device_open{false};
    std::atomic<WDU_DEVICE_HANDLE> open_handle{nullptr};
    // 0xFFFF while no device is open; together with release it picks whole or split long
    // transfers.
    std::atomic<uint16_t> product_id{0xFFFF};
    std::atomic<uint16_t> release{0};
    // Set by on_detach for the open device; wait_while_detached gives it time to return.
    std::atomic<bool> detached{false};
    std::atomic<bool> attach_running{false};
    // Sleep at the start of each attach callback before the identity is asked; 1000 ms after a
    // start that claimed nothing or claimed successfully.
    std::atomic<uint32_t> settle_delay_ms{0};
    std::atomic<uint32_t> last_status{0};
    // Set at the end of every attach callback; read and cleared through usb_attach_flag.
    std::atomic<bool> attach_flag{false};
    // Allows transfer to re-open the device. A successful open sets it; usb_close and a failed
    // re-open clear it.
    bool reopen_armed = false;
    uint64_t reopens = 0;
    bool port_open = false;
    uint32_t write_timeout_ms = 5000;
    Context context;

    // Written by the attach callback while the caller waits; guarded for the texts' sake.
    std::mutex mutex;
    // The name on_attach claims in open mode.
    std::string wanted_name;
    std::string open_device_name;
    // The name transfer re-opens under. instance_close clears it, so transfer copies it out first
    // and restores it after a successful re-open.
    std::string remembered_name;
    std::vector<uint64_t> attach_log;
    // Serial, identity and name of every distinct device seen, at most table_size; cleared only by
    // a start that is not in open mode.
    std::vector<ListedDevice> table;

    // Defined after the kit, so gone before it: the kit's thread stops before the kit unloads.
    ~Instance() {
        // Set first, so that a later usb_shutdown returns at once.
        torn_down = true;
        if (driver && kit.loaded) kit.api.uninit(driver);
        driver = nullptr;
    }
};

Instance inst;
// One list per DeviceList value, refilled by each usb_enumerate.
std::array<std::vector<ListedDevice>, 4> lists;

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Falls back to an empty text when the kit maps a status to null.
std::string status_text(uint32_t status) {
    if (kit.loaded && kit.api.stat2str) {
        const char *t = kit.api.stat2str(status);
        return t ? t : "";
    }
    return "Kit not loaded";
}

// These devices take the 1024 bytes after a long frame's first chunk in one transfer; others take
// them as four 256-byte parts. Example: product 5 gives one part; product 20 with release 0x0900
// gives four.
bool whole_transfers(uint16_t product_id, uint16_t release) {
    return (product_id >= 1 && product_id <= 8) || (product_id >= 136 && product_id <= 141) ||
           (release >= 0x0910 && release <= 0x0939);
}

// Releases in this range write frames with the variant tag pair.
bool release_variant(uint16_t release) { return release >= 0x0910 && release <= 0x0939; }

// Without a loaded kit or a device it returns WDU_STATUS_NO_DEVICE without calling the kit, with
// transferred set to 0.
uint32_t bulk(WDU_DEVICE_HANDLE device, uint8_t pipe, bool read, uint8_t *buffer, std::size_t size,
              uint32_t &transferred, uint32_t timeout_ms) {
    transferred = 0;
    if (!kit.loaded || !device) return WDU_STATUS_NO_DEVICE;
    return kit.api.transfer_bulk(device, pipe, read ? 1 : 0, 0, buffer, static_cast<uint32_t>(size), &transferred,
                                 timeout_ms);
}

// transfer re-opens through this, which is defined further down.
bool open_attempts(const std::string &name);

// Every frame transfer: retried until the caller's time-out, re-opening the device once if it went
// away during the transfer. A time-out is not retried.
uint32_t transfer(bool read, uint8_t *buffer, std::size_t size, uint32_t &transferred, uint32_t timeout_ms,
                  bool may_reopen = true) {
    const uint64_t start = clock::microseconds();
    // Microseconds between retries, growing by 10 each try: 100, 110, 120 and so on. With a 5000
    // ms time-out, retrying stops once 5 s have passed since the first try.
    int32_t step = 100;
    const uint8_t pipe = read ? pipe_in : pipe_out;
    uint32_t status = bulk(inst.context.device, pipe, read, buffer, size, transferred, timeout_ms);
    if (status != 0 && status != status_timeout) {
        std::string remembered;
        {
            std::lock_guard lock(inst.mutex);
            remembered = inst.remembered_name;
        }
        // A re-open needs all of these: the caller allowed it, it is armed, the kit reported the
        // device gone, a device was open, and a name is remembered.
        if (may_reopen && inst.reopen_armed && status == status_device_gone && inst.device_open && !remembered.empty()) {
            trace_line("Attempting to re-open the device...");
            // The caller's buffer is kept aside and put back after the re-open.
            std::vector<uint8_t> aside(buffer, buffer + size);
            const bool reopened = open_attempts(remembered);
            if (reopened) {
                ++inst.reopens;
                std::lock_guard lock(inst.mutex);
                inst.remembered_name = remembered;
            }
            std::copy(aside.begin(), aside.end(), buffer);
            tracef("Result = {}", reopened ? "TRUE" : "FALSE");
            // A failed re-open disarms further re-opens until the next successful open.
            inst.reopen_armed = reopened;
        }
        for (;;) {
            clock::delay_in_microseconds(step);
            step += 10;
            status = bulk(inst.context.device, pipe, read, buffer, size, transferred, timeout_ms);
            // Success and a time-out end the retries; any other status retries until the time-out
            // has passed.
            if (status == 0 || status == status_timeout) break;
            if (clock::microseconds() - start > uint64_t{timeout_ms} * 1000) break;
        }
    }
    inst.last_status = status;
    return status;
}

// A device that the kit reported gone gets up to 1.5 s to come back before a transfer.
void wait_while_detached() {
    // Polls 15 times every 100 ms, then clears the flag whether or not the device came back.
    if (!inst.device_open || !inst.detached) return;
    for (int i = 0; i < 15 && inst.detached; ++i) sleep_ms(100);
    inst.detached = false;
}

// ---- Callbacks (kit thread) ----

// Asks a device for its identity with a short frame and reads the answer, long replies included.
std::string ask_identity(WDU_DEVICE_HANDLE device, uint16_t product_id, uint16_t release) {
    std::array<uint8_t, long_frame> frame{};
    // A short request frame with a 2-byte payload, padded to one 256-byte chunk.
    frame[0] = 0xAA, frame[1] = 0x55, frame[2] = 0, frame[3] = 2, frame[4] = 0x01, frame[5] = 0x0B;
    uint32_t n = 0;
    // Any failed transfer or short first read gives an empty identity, so on_attach keeps its
    // default.
    if (bulk(device, pipe_out, false, frame.data(), chunk, n, identity_timeout_ms) != 0) return {};
    frame.fill(0);
    if (bulk(device, pipe_in, true, frame.data(), chunk, n, identity_timeout_ms) != 0 || n != chunk) return {};
    std::size_t got = chunk;
    if (long_frame_tag(frame)) {
        const std::size_t parts = whole_transfers(product_id, release) ? 1 : 4;
        for (std::size_t i = 0; i < parts; ++i) {
            // (1280 - 256) / parts: one 1024-byte read, or four of 256.
            const std::size_t size = (long_frame - chunk) / parts;
            if (bulk(device, pipe_in, true, frame.data() + got, size, n, identity_timeout_ms) != 0) return {};
            got += n;
        }
    } else if (!short_frame_tag(frame)) {
        return {};
    }
    // got is at least 256, so the clamped payload is always present; a declared length past what
    // arrived is cut to it.
    const auto payload = frame_payload(std::span(frame).first(got), true);
    // Identities are kept to at most 255 characters.
    return cut(std::string(payload->begin(), payload->end()), 255);
}

int on_attach(WDU_DEVICE_HANDLE device, const WDU_DEVICE_INFO *info, void *user_data) {
    auto *context = static_cast<Context *>(user_data);
    inst.attach_running = true;
    // The destructor runs on every return path, so attach_running is cleared and attach_flag set
    // however the callback ends.
    struct Done {
        ~Done() {
            inst.attach_running = false;
            inst.attach_flag = true;
        }
    } done;
    {
        std::lock_guard lock(inst.mutex);
        if (inst.attach_log.size() < attach_log_size) inst.attach_log.push_back(clock::microseconds());
    }
    // Without device info, product and release read 0 and the interface reads 255, which no
    // expected interface matches.
    const uint16_t product = info ? info->product_id : 0;
    const uint16_t release = info ? info->release : 0;
    const uint8_t interface_number = info ? info->interface_number : 255;
    const bool interface_ok = product >= 0x80 && product <= 0x8F ? interface_number == 2
                                                                 : interface_number == context->expected_interface;
    // A device is ignored while another is claimed.
    if (!interface_ok || context->device.load() != nullptr) return 0;
    if (const uint32_t settle = inst.settle_delay_ms) sleep_ms(settle);

    char handle_text[9];
    // Eight upper-case hex digits plus the terminator fill the 9 bytes; only the low 32 bits of
    // the handle are shown.
    std::snprintf(handle_text, sizeof handle_text, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)));
    // The default identity has the handle text as field 3, so device_names gives it as serial and
    // name.
    std::string identity = std::string("Tavix,UNKNOWN,") + handle_text + ",,,,,";
    DeviceNames names{cut(handle_text, 50), cut(handle_text, 50)};
    // The identity is asked only after the interface is set and both pipes reset; otherwise both
    // names stay the handle text.
    if (kit.api.set_interface(device, interface_number, 0) == 0 && kit.api.reset_pipe(device, pipe_out) == 0 &&
        kit.api.reset_pipe(device, pipe_in) == 0) {
        if (std::string answer = ask_identity(device, product, release); !answer.empty()) identity = answer;
        names = device_names(identity, handle_text);
    }
    const std::string &serial = names.serial, &name = names.name;

    std::lock_guard lock(inst.mutex);
    // While the open device is detached, no device is added to the table.
    if (!(inst.device_open && inst.detached)) {
        // A device counts as known only when serial, identity and name all match an entry.
        const bool known = std::any_of(inst.table.begin(), inst.table.end(), [&](const ListedDevice &e) {
            return e.serial == serial && e.identity == identity && e.name == name;
        });
        if (!known && inst.table.size() < table_size) inst.table.push_back({serial, identity, name});
    }
    // Only open mode with a matching name goes on to claim.
    if (!inst.open_mode || name != inst.wanted_name) return 0;
    context->device = device;
    // The claim uses the alternate setting; a failed claim gives the handle back.
    const uint32_t claim = kit.api.set_interface(device, interface_number, context->alternate);
    context->claim_status = claim;
    if (claim != 0) context->device = nullptr;
    inst.device_open = true;
    inst.open_handle = device;
    inst.product_id = product;
    inst.release = release;
    inst.open_device_name = name;
    inst.detached = false;
    // 1 tells the kit the device was claimed.
    return claim == 0 ? 1 : 0;
}

void on_detach(WDU_DEVICE_HANDLE device, void *user_data) {
    auto *context = static_cast<Context *>(user_data);
    // The claimed handle is dropped for any detach; detached is set only when the open device
    // left.
    context->device = nullptr;
    if (inst.device_open && device == inst.open_handle.load()) inst.detached = true;
}

// ---- Instance start and close ----

void instance_close() {
    {
        std::lock_guard lock(inst.mutex);
        // Clearing remembered_name here is why transfer saves it before re-opening.
        inst.remembered_name.clear();
        inst.open_device_name.clear();
    }
    const bool started = inst.driver != nullptr;
    if (started) {
        if (kit.loaded) kit.api.uninit(inst.driver);
        inst.driver = nullptr;
    }
    inst.context.device = nullptr;
    inst.context.claim_status = 0;
    // Gives the kit's thread 10 ms to end unless the kit has already finished within its uninit
    // call.
    if (started && !kit_announces_at_init()) sleep_ms(10);
    inst.device_open = false;
    inst.open_handle = nullptr;
    inst.product_id = 0xFFFF;
    inst.release = 0;
    inst.detached = false;
}

void instance_start() {
    // A fresh start waits for no settle delay and has no claimed device.
    inst.settle_delay_ms = 0;
    inst.context.device = nullptr;
    inst.context.claim_status = 0;
    if (!inst.open_mode) {
        std::lock_guard lock(inst.mutex);
        // Only enumeration rebuilds the table; an open keeps the one usb_open_by_name checked.
        inst.table.clear();
    }
    inst.attach_running = false;
    // A single entry matches every product of the vendor.
    const WDU_MATCH_TABLE match{CFBDM_USB_VENDOR_ID, 0};
    const WDU_EVENT_TABLE events{on_attach, on_detach, nullptr, &inst.context};
    uint32_t status = status_kit_missing;
    {
        std::lock_guard lock(inst.mutex);
        inst.attach_log.clear();
    }
    if (kit.loaded) status = kit.api.init(&inst.driver, &match, 1, &events, "", 1);
    // On failure driver stays null, so frame reads and writes refuse, and the status is kept for
    // usb_last_status.
    if (status != 0) {
        inst.driver = nullptr;
        tracef("Notice - Vorlan USB driver did not initialize. ({})", hex8(status));
        tracef("       - Library={}", kit.last_tried);
        inst.last_status = status;
        return;
    }
    const uint64_t start = clock::microseconds();
    const bool announced = kit_announces_at_init();
    if (inst.open_mode) {
        // A device that was there is open already when the kit announced it at init; one that
        // comes back only now (after a detach) is still waited for.
        if (!(announced && inst.device_open)) {
            sleep_ms(25);
            for (int i = 0; i < 20; ++i)
                if (!inst.device_open) sleep_ms(25);
        }
    } else if (!announced) {
        // Without an announcing kit, an enumeration waits 250 ms for the attach callbacks.
        sleep_ms(250);
    }
    if (announced) {
        while (inst.attach_running) sleep_ms(1);  // the callback of a device that came late
    } else {
        // Waits until no callback has been running across a 100 ms pause, so one that starts late
        // is also waited for.
        do {
            while (inst.attach_running) sleep_ms(100);
            sleep_ms(100);
        } while (inst.attach_running);
    }
    if (trace_enabled()) {
        std::vector<uint64_t> log;
        {
            std::lock_guard lock(inst.mutex);
            log = inst.attach_log;
        }
        for (std::size_t i = 0; i < log.size(); ++i)
            tracef("Device {} Attached in {}uS", i, log[i] > start ? log[i] - start : start - log[i]);
    }
    const uint32_t last = inst.last_status;
    // A failed open-mode start only traces; otherwise a start with no failed claim makes the next
    // attach callbacks settle 1 s.
    if (last != 0 && inst.open_mode) {
        if (last == status_timeout) {
            trace_line("Timeout expired for connection with the device.");
            trace_line("Check that the device is connected and try again.");
        } else {
            tracef("main: OsEventWait() failed on event ${:x}: error ${:x} (\"{}\")", 0, last, status_text(last));
        }
    } else if (inst.context.claim_status == 0) {
        inst.settle_delay_ms = 1000;
    }
}

// Open-by-name steps 3 and 4: up to seven instance starts.
bool open_attempts(const std::string &name) {
    static constexpr const char *failures[] = {"Failed 1st Open.", "Failed 2st Open.", "Failed 3rd Open.",
                                               "Failed 4th Open.", "Failed 5th Open.", "Failed 6th Open."};
    // At most seven starts, each after a full close; the first six failures are traced.
    for (int attempt = 0; attempt < 7; ++attempt) {
        instance_close();
        {
            std::lock_guard lock(inst.mutex);
            inst.wanted_name = name;
        }
        inst.open_mode = true;
        instance_start();
        if (inst.device_open) break;
        if (attempt < 6) trace_line(failures[attempt]);
    }
    if (!inst.device_open) return false;
    {
        std::lock_guard lock(inst.mutex);
        // Only a successful open remembers the name and arms re-opening.
        inst.remembered_name = name;
    }
    inst.reopen_armed = true;
    inst.port_open = true;
    return true;
}

}  // namespace

void usb_load_kit() {
    // Any earlier kit is dropped before the files are tried in order; the first one that is
    // complete wins.
    kit.library.close();
    kit.loaded = false;
    kit.api = {};
    for (const char *file : {"ZERAVEROZED2.DLL", "TAVIXUSBMGR.DLL"}) {
        platform::DriverLibrary lib(file);
        kit.last_tried = lib.path().empty() ? platform::driver_file_name(file) : lib.path();
        if (!lib.loaded()) continue;
        // Every name in required_names must resolve, and then the six members must bind; otherwise
        // the next file is tried.
        bool complete = std::all_of(required_names.begin(), required_names.end(),
                                    [&](const char *n) { return lib.symbol(n) != nullptr; });
        Api api;
        complete = complete && lib.bind(api.init, "WDU_Init") && lib.bind(api.uninit, "WDU_Uninit") &&
                   lib.bind(api.set_interface, "WDU_SetInterface") && lib.bind(api.reset_pipe, "WDU_ResetPipe") &&
                   lib.bind(api.transfer_bulk, "WDU_TransferBulk") && lib.bind(api.stat2str, "Stat2Str");
        if (!complete) continue;
        // The optional symbol may be missing; its member then stays null.
        lib.bind(api.announces_at_init, "WDU_CfbdmAnnouncesAtInit");
        kit.library = std::move(lib);
        kit.api = api;
        kit.loaded = true;
        break;
    }
    if (!kit.loaded) tracef("USB kit not loaded ({})", kit.last_tried);
    inst.context.device = nullptr;
    inst.context.claim_status = 0;
}

void usb_enumerate() {
    // Enumeration closes any open device first.
    usb_close();
    inst.open_mode = false;
    instance_start();
    std::vector<ListedDevice> sorted;
    {
        std::lock_guard lock(inst.mutex);
        sorted = inst.table;
    }
    if (trace_enabled()) {
        for (std::size_t i = 0; i < sorted.size(); ++i)
            tracef("Windriver:{} : {}  ,  {}  ,  {}", i, sorted[i].serial, sorted[i].identity, sorted[i].name);
        tracef("WinDriver USB Devices Enumerated = {}", sorted.size());
    }
    // Sorts ascending by serial string. Example: serials "B7" and "A2" end as "A2", "B7".
    for (std::size_t i = 0; i < sorted.size(); ++i)
        for (std::size_t j = i + 1; j < sorted.size(); ++j)
            if (sorted[i].serial > sorted[j].serial) std::swap(sorted[i], sorted[j]);
    tracef("INTERNAL_WDUSB_NUMDEVICES = {} : ", sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        tracef("{} : {}  ,  {}  ,  {}", i, sorted[i].serial, sorted[i].identity, sorted[i].name);
    for (auto &l : lists) l.clear();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const ListedDevice &e = sorted[i];
        // The model is field 2 of the identity, trimmed; a model no rule takes is only counted as
        // unknown.
        const auto rule = rule_for(trim(field(e.identity, 2)));
        if (!rule) continue;
        lists[static_cast<std::size_t>(rule->list)].push_back(e);
        // The rule with no label, the FX models, adds the device without a trace line.
        if (rule->label)
            tracef("{}{}{}{}:{}:'{}'", rule->prefix, i, rule->label, e.serial, e.name, e.identity);
    }
    const auto count = [](DeviceList l) { return lists[static_cast<std::size_t>(l)].size(); };
    const std::size_t known = count(DeviceList::pod) + count(DeviceList::programmer) +
                              count(DeviceList::trace_pod) + count(DeviceList::opensda);
    tracef("TOTAL USB Devices Enumerated = {}", sorted.size());
    tracef("TOTAL USB Vorlan = {}", count(DeviceList::programmer));
    tracef("TOTAL USB Sentrel = {}", count(DeviceList::trace_pod));
    tracef("TOTAL USB Quenlo = {}", count(DeviceList::pod));
    tracef("TOTAL USB OpenSDA = {}", count(DeviceList::opensda));
    // The devices no list took; none can be counted twice, since each goes to at most one list.
    tracef("TOTAL UNKNOWN = {}", sorted.size() - known);
}

int32_t usb_device_count(DeviceList list) {
    return static_cast<int32_t>(lists[static_cast<std::size_t>(list)].size());
}

const ListedDevice *usb_device(DeviceList list, int32_t index) {
    const auto &l = lists[static_cast<std::size_t>(list)];
    // The index is 1-based; 0, negative or past-the-end indexes give null.
    if (index < 1 || static_cast<std::size_t>(index) > l.size()) return nullptr;
    return &l[static_cast<std::size_t>(index - 1)];
}

bool usb_open_by_name(const std::string &name) {
    usb_close();
    bool held = false;
    {
        std::lock_guard lock(inst.mutex);
        // Only names in the table of the last enumeration can be opened.
        held = std::any_of(inst.table.begin(), inst.table.end(), [&](const ListedDevice &e) { return e.name == name; });
    }
    if (!held) return false;
    return open_attempts(name);
}

void usb_close() {
    inst.reopen_armed = false;
    instance_close();
    inst.port_open = false;
}

bool usb_port_open() { return inst.port_open; }

bool usb_write_frame(std::span<const uint8_t> payload) {
    // Needs a started instance, an open device and at least one byte.
    if (!inst.driver || !inst.device_open || payload.empty()) return false;
    wait_while_detached();
    const bool variant = release_variant(inst.release);
    // More than 252 bytes makes a long frame, and at most 1276 are sent. Example: 300 bytes give
    // length bytes 01 2C in a zero-padded 1280-byte frame.
    const bool is_long = payload.size() > short_payload;
    const std::size_t n = std::min(payload.size(), long_payload);
    std::array<uint8_t, long_frame> frame{};
    frame[0] = is_long ? (variant ? 0xBC : 0xBB) : (variant ? 0xAB : 0xAA);
    frame[1] = is_long ? (variant ? 0x67 : 0x66) : (variant ? 0x56 : 0x55);
    frame[2] = static_cast<uint8_t>(n >> 8);
    frame[3] = static_cast<uint8_t>(n);
    std::copy_n(payload.begin(), n, frame.begin() + header);
    uint32_t status = 0, transferred = 0;
    bool ok = true;
    if (!is_long) {
        ok = transfer(false, frame.data(), chunk, transferred, inst.write_timeout_ms) == 0;
        status = inst.last_status;
    } else if (whole_transfers(inst.product_id, inst.release)) {
        ok = transfer(false, frame.data(), long_frame, transferred, inst.write_timeout_ms) == 0;
        status = inst.last_status;
    } else {
        // Five 256-byte pieces. A failed piece does not stop the rest unless it timed out, and the
        // last failing status is kept.
        for (std::size_t part = 0; part < long_frame / chunk; ++part) {
            const uint32_t s = transfer(false, frame.data() + part * chunk, chunk, transferred, inst.write_timeout_ms);
            if (s != 0) {
                ok = false;
                status = s;
            }
            if (s == status_timeout) break;
        }
        inst.last_status = status;
    }
    if (!ok) {
        tracef("Write : ReadWritePipesMenu: WDU_Transfer() failed: error ${:x}", status);
        tracef("Write : (\"{}\")", status_text(status));
    }
    return ok;
}

bool usb_read_frame(std::span<uint8_t> destination, uint32_t &length, uint32_t wait_ms) {
    length = 0;
    if (!inst.driver || !inst.device_open) return false;
    wait_while_detached();
    std::array<uint8_t, long_frame> frame{};
    uint32_t transferred = 0;
    const uint32_t status = transfer(true, frame.data(), chunk, transferred, wait_ms);
    if (status != 0) {
        tracef("Read : ReadWritePipesMenu: WDU_Transfer() failed: error ${:x}", status);
        tracef("Read : (\"{}\")", status_text(status));
        return false;
    }
    // A first chunk shorter than 256 bytes is refused.
    if (transferred != chunk) return false;
    std::size_t received = chunk;
    if (long_frame_tag(frame)) {
        const std::size_t parts = whole_transfers(inst.product_id, inst.release) ? 1 : 4;
        const std::size_t size = (long_frame - chunk) / parts;
        for (std::size_t part = 0; part < parts; ++part) {
            if (transfer(true, frame.data() + received, size, transferred, wait_ms) != 0) return false;
            received += transferred;
        }
        // A long frame must arrive whole, 1280 bytes.
        if (received != long_frame) return false;
    } else if (!short_frame_tag(frame)) {
        return false;
    }
    // Without clamping, a declared length past the bytes received refuses the frame, as does a
    // payload larger than destination.
    const auto payload = frame_payload(std::span(frame).first(received), false);
    if (!payload || payload->size() > destination.size()) return false;
    std::copy(payload->begin(), payload->end(), destination.begin());
    length = static_cast<uint32_t>(payload->size());
    return true;
}

bool usb_read_block(std::span<uint8_t> destination, uint32_t wait_ms) {
    if (!inst.driver || !inst.device_open) return false;
    // Big pieces first; a host that cannot take them gets smaller ones, from the start again.
    for (const std::size_t piece : {std::size_t{16384}, std::size_t{4096}, std::size_t{1024}}) {
        std::size_t received = 0;
        uint32_t status = 0;
        while (received < destination.size()) {
            uint32_t transferred = 0;
            const std::size_t n = std::min(piece, destination.size() - received);
            status = bulk(inst.context.device, pipe_in, true, destination.data() + received, n, transferred, wait_ms);
            received += transferred;
            if (status != 0 || transferred == 0) break;
        }
        inst.last_status = status;
        // A smaller piece is tried only when the kit refused the size before any byte arrived; any
        // other outcome is final.
        if (status == status_too_large && received == 0) continue;
        return status == 0 && received == destination.size();
    }
    return false;
}

uint32_t usb_last_status() { return inst.last_status; }
void usb_clear_status() { inst.last_status = 0; }
uint64_t usb_reopen_count() { return inst.reopens; }

void usb_shutdown() {
    // After the statics are gone this does nothing, since the Instance destructor has already
    // uninitialised the driver.
    if (torn_down) return;
    instance_close();
    inst.port_open = false;
    inst.reopen_armed = false;
    kit.library.close();
    kit.loaded = false;
    kit.api = {};
}

uint32_t usb_write_timeout() { return inst.write_timeout_ms; }
// Used by every frame write that follows, including its retries.
void set_usb_write_timeout(uint32_t ms) { inst.write_timeout_ms = ms; }

bool usb_attach_flag() { return inst.attach_flag; }
void clear_usb_attach_flag() { inst.attach_flag = false; }

}  // namespace cfbdm::usb

/*
 * Decides whether a firmware file in a folder is newer than what the connected interface runs and,
 * in update mode, writes it through the classic pod sequence, the open-source pod's sequence, the
 * universal bootloader sequence or the programmer paths. check_folder picks the path from the
 * transport and the info-query capability. Each path builds Decision records through decide, which
 * compares the newest matching file's version with the compared version and with earlier attempts.
 * One shared UpdateContext holds the re-entry flag, the cancellation that lasts for the library's
 * lifetime and the chosen file. After a sequence ends well, the interface is restarted and its
 * version is checked against the file's.
 */
#include "firmware/firmware_update.h"

#include "core/clock.h"
#include "core/host.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_sequences.h"
#include "firmware/programmer_update.h"
#include "firmware/update_attempts.h"
#include "loaders/image_store.h"
#include "osbdm/osbdm_header.h"
#include "platform/driver_library.h"
#include "pod_firmware/bootloader_scramble.h"
#include "pods/pod_protocol.h"
#include "ports/port_open.h"
#include "programmer/sapinterface.h"
#include "usb/wdusb_main.h"

#include <fmt/ranges.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace cfbdm::firmware {

using pods::READ_CABLE_WORD;
using pods::RECV16;
using pods::RESET_CABLE;
using pods::cable_version;
using pods::pending_reply_bytes;
using pods::query_pod_info;
using pods::recv8;
using pods::send8;
using pods::send_cmd_channel;
using pods::send_cmd_std;
using pods::send_cmd_wait;
using loaders::ImageRun;
using loaders::crc32_update;
using loaders::crc8_update;
using loaders::image_store_runs;

namespace {

auto &st = library_state;

// ---- The update context ----

struct UpdateContext {
    // Guards against re-entry; check_and_update_firmware and check_firmware_folder set it and
    // clear it through their Done guards.
    bool running = false;
    // Set by run_with_retries on a No or a declined instruction; every later
    // check_and_update_firmware call then returns at once.
    bool cancelled = false;
    bool updated = false;
    // The cable version read at the start of a check; classic_path replaces it with the compared
    // version, which is 0 for firmware of another architecture.
    uint16_t current_version = 0;
    uint16_t found_version = 0;
    std::string found_file;
    // Kept so the retry question can quote the line that reported the failure.
    std::string last_status;
    int retries_answered = 0;  // the headless window's answers in this update
    bool restarted = false;    // the interface was restarted after the last sequence (its version checked)
};
UpdateContext ctx;

// ---- The window ----

void headless_status(std::string_view line) { report_message(line); }
void headless_finish(bool success) {
    report_message(success ? "Firmware update successful." : "Firmware update failed.");
}
// Nobody is there to answer: retry a failed update twice, which a passing fault (a lost packet,
// a page that did not erase) needs, but never loop on one that keeps failing.
bool headless_ask_retry(std::string_view question) {
    report_message(question);
    // The counter is reset per run_with_retries, so the first two questions get yes and the third
    // gets no: a failing sequence runs at most three times.
    return ++ctx.retries_answered <= 2;
}
void headless_tell(std::string_view text) { report_message(text); }
// The instruction is passed on; whether it was followed shows in the check that comes after it.
bool headless_ask_ok_cancel(std::string_view text) {
    report_message(text);
    // Always true, so the headless window never declines an instruction.
    return true;
}

// The versions are in the trace already.
void headless_begin(const UpdateWindowTexts &) {}

const UpdateWindow headless{headless_status, headless_finish,        headless_ask_retry,
                            headless_tell,   headless_ask_ok_cancel, headless_begin};
// The view's window while one is installed, else the headless one.
const UpdateWindow &window() {
    // The installed window is looked up on every call, so installing or removing a view takes
    // effect from the next line shown.
    const UpdateWindow *view = ui::installed_update_window();
    return view ? *view : headless;
}

void status(std::string_view line) {
    // Stored before display, so the retry question can quote it even if the window has changed.
    ctx.last_status = line;
    window().status(line);
}

void finish(bool success) {
    trace_line(success ? "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS" : "ASKUPDATE_BDMQUENLO : CABLE_FAILURE");
    window().finish(success);
}

// version_text pads the minor part (1234 gives "12.34", 105 gives "1.05"); short_version_text does
// not (105 gives "1.5").
std::string version_text(uint16_t v) { return fmt::format("{}.{:02}", v / 100, v % 100); }
std::string short_version_text(uint32_t v) { return fmt::format("{}.{}", v / 100, v % 100); }
// A version as the user reads it. Versions run to 99.99; anything above (255.255, a firmware block
// without its checksum) was not read from a version.
std::string shown_version(uint16_t v) { return v < 10000 ? version_text(v) : "unknown"; }
// What the interface reports now, as get_cable_version gives it; a minor part beyond two digits
// says that no version was read.
uint16_t reported_version() { return st.interface_minor > 99 ? 0xFFFF : cable_version(); }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// This file sets the flag to 0xFFFF before fresh exchanges and treats zero as an interface that
// stopped answering.
bool responding() { return st.interface_responding != 0; }

// ---- The search ----

using Found = update::Found;

// The regular files of a folder that match a pattern, in the order of their names, each with the
// version its name gives (0: none).
std::vector<Found> matching_files(const std::string &folder, const std::string &pattern) {
    std::vector<Found> files;
    // An empty folder or pattern gives no files without touching the file system.
    if (folder.empty() || pattern.empty()) return files;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return files;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    // The directory listing's order is not fixed, so sorting gives the same choice among equal
    // versions on every run.
    std::sort(names.begin(), names.end());  // the listing's order, made the same on every run
    for (const std::string &name : names) {
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        const std::string path = folder + "/" + name;
        struct stat s {};
        // stat follows links; anything that is not a regular file, or that cannot be stat'ed, is
        // skipped.
        if (::stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
        files.push_back({update_file_version(name), path});
    }
    return files;
}

// The newest of them; a tie keeps the first.
Found newest_of(const std::vector<Found> &files) {
    // best starts at version 0, so a file without a version is never chosen; the strict comparison
    // keeps the first of equal versions in name order.
    Found best;
    for (const Found &f : files)
        if (f.version > best.version) best = f;
    if (best.version) tracef("Firmware file found: {} (version {})", best.file, best.version);
    return best;
}

Found search(const std::string &folder, const std::string &pattern) { return newest_of(matching_files(folder, pattern)); }

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
std::string file_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Lists the files of every pattern, without duplicate paths and sorted by path, then gives a
// verdict on the newest file of the first pattern that has a versioned file, not the newest file
// overall. Example: compared 120 and newest 121 give take, unless an earlier attempt with this
// file and this reported version is remembered, which gives tried.
Decision decide(const std::string &folder, std::initializer_list<std::string> patterns, uint16_t compared, Decision d) {
    d.compared = compared;
    d.patterns.assign(patterns.begin(), patterns.end());
    std::size_t index = 0;
    for (const std::string &pattern : patterns) {
        auto files = matching_files(folder, pattern);
        const Found newest = newest_of(files);
        for (Found &f : files)
            if (std::none_of(d.files.begin(), d.files.end(), [&](const Found &g) { return g.file == f.file; }))
                d.files.push_back(std::move(f));
        if (newest.version && !d.newest.version) {
            d.newest = newest;
            d.from_pattern = index;
        }
        ++index;
    }
    std::sort(d.files.begin(), d.files.end(), [](const Found &a, const Found &b) { return a.file < b.file; });
    using V = Decision::Verdict;
    if (!d.newest.version) {
        d.verdict = V::no_file;
    } else if (!d.forced && d.newest.version <= compared) {
        d.verdict = V::not_newer;
    } else if (const auto earlier = earlier_attempt(d.newest.file, d.reported)) {
        d.verdict = V::tried;
        d.tried_result = *earlier;
    } else {
        d.verdict = V::take;
    }
    return d;
}

void tell_skipped(const Decision &d) {
    // Only a tried verdict is reported; the other skips stay silent here.
    if (d.verdict != Decision::Verdict::tried) return;
    report_message(fmt::format("Firmware update skipped: {} ({}) was written to this interface before, and it then "
                               "reported {}; it is tried again when the file changes.",
                               file_name(d.newest.file), version_text(d.newest.version), shown_version(d.tried_result)));
}

// ---- Pod commands of the update ----

void command(std::initializer_list<uint8_t> bytes, uint32_t wait_ms = 1250) {
    // Every byte but the last goes out with send8, and the last one sends the packet and waits;
    // the list must not be empty.
    const auto last = bytes.end() - 1;
    for (auto b = bytes.begin(); b != last; ++b) send8(*b);
    send_cmd_wait(*last, wait_ms);
}

// Reads `n` bytes of the pod's own memory (n even, at most 64).
std::vector<uint8_t> read_pod_memory(uint16_t address, uint8_t n) {
    // Packet: 4, address high and low bytes, with n as the last byte.
    send8(4);
    send8(static_cast<uint8_t>(address >> 8));
    send8(static_cast<uint8_t>(address));
    send_cmd_std(n);
    std::vector<uint8_t> out;
    // Each reply word gives two bytes, high byte first; an odd n would bring back one byte too
    // many.
    for (unsigned i = 0; i < n; i += 2) {
        const uint16_t w = RECV16();
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

bool digit(int c) { return c >= '0' && c <= '9'; }

// Version digits as a pod keeps them, "M.mm"; bytes that hold no version (a block written with
// something else) read "unknown", never as the bytes themselves.
std::string version_chars(const std::vector<uint8_t> &bytes) {
    // Four bytes such as "1.23": a digit, any printable separator, then two digits.
    const bool version = bytes.size() == 4 && digit(bytes[0]) && bytes[1] >= 0x20 && bytes[1] < 0x7F && digit(bytes[2]) &&
                         digit(bytes[3]);
    return version ? std::string(bytes.begin(), bytes.end()) : "unknown";
}

// ---- Classic sequence (USB pods, update kind 1) ----

constexpr uint32_t classic_window = 0xF8000, classic_size = 0x4000;
// The pod shows the window from 0x4000, so read_window reads 0x4000..0x7FFF in 256 reads of 64
// bytes.
constexpr uint16_t pod_view = 0x4000;  // where the pod shows the window in its own memory

bool fx_pod() { return st.pod_subkind == 1 && st.pod_model == 2; }

std::string rom_versions() {
    // The copy at 0x4058 is labelled the updated version, and the one at 0xC058 the original.
    return "Quenlo Cable Rom Versions - " + version_chars(read_pod_memory(0x4058, 4)) + "(Updated)/" +
           version_chars(read_pod_memory(0xC058, 4)) + "(Original)";
}

// The running firmware's version, from the two reply words of b + 14.
std::optional<std::string> running_version(uint8_t b) {
    command({7, static_cast<uint8_t>(b + 14)});
    const uint16_t first = RECV16(), second = RECV16();
    if (!responding()) return std::nullopt;
    // The major digit is the first word's high byte and the minor digits are the second word's two
    // bytes; 0x31.. and 0x3235 give "1.25".
    if (!digit(first >> 8) || !digit(second >> 8) || !digit(second & 0xFF)) return "unknown";
    return fmt::format("{}.{}{}", (first >> 8) - 48, (second >> 8) - 48, (second & 0xFF) - 48);
}

uint16_t classic_write(uint8_t b, uint32_t address, std::span<const uint8_t> data) {
    // Layout: 7, b + 10, 0, the length (high, low), the 24-bit address (high first), then the
    // data.
    std::vector<uint8_t> packet{7,
                                static_cast<uint8_t>(b + 10),
                                0,
                                static_cast<uint8_t>(data.size() >> 8),
                                static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 16),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address)};
    packet.insert(packet.end(), data.begin(), data.end());
    for (std::size_t i = 0; i + 1 < packet.size(); ++i) send8(packet[i]);
    send_cmd_std(packet.back());
    const uint16_t reply = RECV16();
    // A lost interface returns 0xFFFF, which every caller treats as a failure because it is not
    // zero.
    return responding() ? reply : 0xFFFF;
}

void reconnect() {
    // The flag is set to responding before the reset so that later exchanges can clear it again.
    st.interface_responding = 0xFFFF;
    RESET_CABLE();
}

std::vector<uint8_t> read_window() {
    std::vector<uint8_t> flash;
    for (uint32_t a = 0; a < classic_size; a += 64) {
        const auto block = read_pod_memory(static_cast<uint16_t>(pod_view + a), 64);
        flash.insert(flash.end(), block.begin(), block.end());
    }
    return flash;
}

bool classic_sequence() {
    const uint8_t b = st.update_code_base;
    // Interfaces of subkind 1 get 2000 ms to settle after a boot or reset command, all others 50
    // ms.
    const uint32_t settle = st.pod_subkind == 1 ? 2000 : 50;
    status("Booting Quenlo to original firmware (please wait) ... ");
    reconnect();
    command({7, static_cast<uint8_t>(b + 15)});
    sleep_ms(settle);
    const auto v = responding() ? running_version(b) : std::nullopt;
    if (!v) {
        status("Error. Check Port, Power, and Connections.");
        return false;
    }
    status("Success. Version is " + *v + ".");
    status(rom_versions());
    status(" ");
    status("Loading new Firmware data ...");
    if (!read_firmware_file(ctx.found_file, FileMode::plain)) {
        status("Cant find Update file.");
        return false;
    }
    status("Success.");

    status("Erasing MCU Firmware \"update\" block ... ");
    // Commands 133 and 134 bracket every erase and write group; 134 is also sent on the failure
    // paths inside a group.
    command({7, 133});
    // Pages 64..95 are erased one at a time, each with up to three tries; after a failed try the
    // cable is reset and 133 is sent again before the next.
    for (uint16_t page = 64; page <= 95; ++page) {
        uint16_t reply = 0;
        bool erased = false;
        for (int attempt = 0; attempt < 3 && !erased; ++attempt) {
            command({7, static_cast<uint8_t>(b + 11), 0, static_cast<uint8_t>(page)}, 2000);
            reply = RECV16();
            erased = responding() && reply == 0;
            if (!erased) {
                reconnect();
                command({7, 133});
            }
        }
        if (!erased) {
            command({7, 134});
            status("Flash Erase Failed. Result = $" + fmt::format("{}", hex4(reply)));
            return false;
        }
    }
    command({7, 134});
    status("Success.");
    // The reply must be 0 and the interface still answering.
    command({7, static_cast<uint8_t>(b + 12), 0, 64, 0, 15, 128, 0});
    if (RECV16() != 0 || !responding()) {
        status("Flash Erase Failed.");
        return false;
    }
    status("Flash Erase Success.");

    // The image covers 0xF8000..0xFBFFF, erased bytes elsewhere; any run outside it fails the
    // update, except the FX pod's logic design.
    std::vector<uint8_t> image(classic_size, 0xFF);
    for (const ImageRun &run : image_store_runs()) {
        // The FX pod's file also holds its logic device's design, written after the firmware.
        if (fx_pod() && run.address >= fx_logic_start && uint64_t{run.address} + run.bytes.size() <= fx_logic_start + fx_logic_size)
            continue;
        if (run.address < classic_window || uint64_t{run.address} + run.bytes.size() > classic_window + classic_size) {
            status("The Update File contains invalid data.");
            return false;
        }
        std::copy(run.bytes.begin(), run.bytes.end(), image.begin() + (run.address - classic_window));
    }

    command({7, 133});
    // All 256 pages of 64 bytes are written, including pages that are only 0xFF.
    for (uint32_t page = 0; page < 256; ++page) {
        const uint16_t reply = classic_write(b, classic_window + page * 64, std::span(image).subspan(page * 64, 64));
        status("Updating Quenlo Firmware ...");
        if (reply != 0) {
            command({7, 134});
            status("Updating Quenlo Firmware : ERROR!!!");
            return false;
        }
    }
    command({7, 134});
    status("Programming MCU Flash ... Success.");

    // The comparison includes the last two bytes, which are still 0xFF in the image because the
    // key is written only after this check.
    if (read_window() != image || !responding()) {
        status("Verifying Firmware : ERROR!!!");
        return false;
    }
    status("Verifying MCU Flash ... ");
    status("Success.");

    status("Programming MCU key in flash ... ");
    command({7, 133});
    const std::array<uint8_t, 2> key{0x88, 0xFF};
    // The key goes into the last two bytes of the window, 0xFBFFE and 0xFBFFF.
    const uint16_t keyed = classic_write(b, classic_window + classic_size - 2, key);
    command({7, 134});
    if (keyed != 0) {
        status("Failure.");
        return false;
    }

    status("Calculating MCU checksum ...");
    const std::vector<uint8_t> flash = read_window();
    uint8_t crc = 0;
    // i starts at 0x3FFE and runs down to 0, so the CRC covers the key byte 0x88 first and then
    // the image downwards, leaving out the last byte that will hold the CRC.
    for (std::size_t i = classic_size - 1; i-- > 0;) crc = crc8_update(crc, std::span(&flash[i], 1));  // key byte down
    status(fmt::format(" (${}) ... Success. ", hex2(crc)));

    status("Programming MCU checksum to flash ... ");
    command({7, 133});
    const std::array<uint8_t, 2> sealed{0x88, crc};
    // This write's reply is not checked; the read-back below decides.
    classic_write(b, classic_window + classic_size - 2, sealed);
    command({7, 134});
    status("Verifying MCU checksum in flash ... ");
    const auto back = read_pod_memory(pod_view + classic_size - 2, 2);
    if (!responding() || back[0] != 0x88 || back[1] != crc) {
        status("Failure.");
        return false;
    }

    status(" ");
    status("Resetting Quenlo to updated firmware ... ");
    // After b + 16 the version must read again; a missing version ends the sequence, while
    // "unknown" passes.
    command({7, static_cast<uint8_t>(b + 16)});
    sleep_ms(settle);
    if (!responding() || !running_version(b)) {
        status("Error. Check LPT/USB port, POWER, Connections.");
        return false;
    }
    status(rom_versions());
    if (!responding()) {
        status("Error. Check LPT/USB port, POWER, Connections.");
        return false;
    }
    // The FX pod's logic device is updated only after its firmware, through b + 31.
    if (fx_pod() && !fx_logic_update(static_cast<uint8_t>(b + 31))) return false;
    status(" ");
    status("All steps completed successfully.");
    return true;
}

// ---- Universal bootloader sequence (USB pods) ----

struct Region {
    int number;
    const char *name;
};

std::mt19937 &random_source() {
    // Seeded once per process.
    static std::mt19937 source{std::random_device{}()};
    return source;
}

// One bootloader command: 7, code, a random value, the payload scrambled with bits 8..15 of it.
// Returns the reply byte (unscrambled when `scrambled_reply`), or nothing when there is none.
std::optional<uint8_t> bootloader_command(uint8_t code, const std::vector<uint8_t> &payload, bool reply,
                                          bool scrambled_reply = true, uint32_t wait_ms = 5000) {
    const auto random = static_cast<uint32_t>(random_source()());
    // Bits 8..15 of the random value key the payload scramble, and each byte is scrambled with its
    // index; the whole value goes out big-endian.
    const auto value = static_cast<uint8_t>(random >> 8);
    std::vector<uint8_t> bytes{7, code, static_cast<uint8_t>(random >> 24), static_cast<uint8_t>(random >> 16),
                               static_cast<uint8_t>(random >> 8), static_cast<uint8_t>(random)};
    for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(bootloader::scramble(payload[i], i, value));
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) send8(bytes[i]);
    // On the programmer link the command travels on channel 26.
    if (st.transport_kind == 2)
        send_cmd_channel(bytes.back(), 26, 0, wait_ms);
    else
        send_cmd_wait(bytes.back(), wait_ms);
    // A command without reply gives 0 for success while the interface still answers.
    if (!reply) return responding() ? std::optional<uint8_t>(0) : std::nullopt;
    const uint8_t r = recv8();
    if (!responding()) return std::nullopt;
    return scrambled_reply ? bootloader::unscramble(r, 0, value) : r;
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// 173 opens and 174 closes a group, both with payload 0xAA; every erase and program in this file
// runs between them.
bool group(bool open) { return bootloader_command(open ? 173 : 174, {0xAA}, false).has_value(); }

bool erase(uint8_t selector, uint32_t address) {
    std::vector<uint8_t> p{selector};
    put32(p, address);
    const auto r = bootloader_command(172, p, true, false);
    return r && *r == 0;
}

bool program(uint8_t selector, uint32_t address, std::span<const uint8_t> data) {
    // A write under 8 bytes fails without being sent.
    if (data.size() < 8) return false;  // the bootloader takes no shorter write
    std::vector<uint8_t> p{selector};
    // Payload: selector, then length and address, both big-endian, then the data.
    put32(p, static_cast<uint32_t>(data.size()));
    put32(p, address);
    p.insert(p.end(), data.begin(), data.end());
    const auto r = bootloader_command(171, p, true);
    return r && *r == 0;
}

bool programmer_link() { return st.transport_kind == 2; }

// Reboots the interface and follows it back: on USB until the USB layer saw it come back (asking
// the user to replug it once), on the other media by reopening its port after `wait_ms`.
bool reboot_with_reattach(uint32_t wait_ms) {
    // The flag is cleared before the reboot command, so only an attach after it counts.
    usb::clear_usb_attach_flag();
    send8(7);
    if (programmer_link())
        send_cmd_channel(161, 26, 0, 100);
    else
        send_cmd_wait(161, 100);
    // The USB path is taken on the pod link and on a programmer in USB mode; otherwise the port is
    // reopened.
    const bool usb_medium = !programmer_link() || programmer::link_state().Commsmode == programmer::Comms_usb;
    bool back = false;
    if (usb_medium) {
        const auto wait_for_attach = [] {
            // Up to 120 polls of 100 ms, 12 seconds, before the user is asked to replug, and
            // another 12 seconds after that.
            for (int i = 0; i < 120 && !usb::usb_attach_flag(); ++i) sleep_ms(100);
            return usb::usb_attach_flag();
        };
        back = wait_for_attach();
        if (!back) {
            window().tell(programmer_link() ? "Please unplug power to the Vorlan hardware, wait 3 seconds, and then "
                                             "reconnect power. Click Ok. "
                                           : "Please unplug the USB cable from the Quenlo hardware, wait 3 seconds, "
                                             "then reconnect the USB cable. Click Ok. ");
            back = wait_for_attach();
        }
    } else {
        const uint16_t port = st.opened_port_number ? st.opened_port_number : st.port_number;
        // Up to five tries, each closing the port, waiting wait_ms and loading the driver again.
        for (int attempt = 0; attempt < 5 && !back; ++attempt) {
            close_port_internal();
            sleep_ms(wait_ms);
            back = LOAD_PORT_DRIVER(port);
        }
    }
    if (back) st.interface_responding = 0xFFFF;
    return back;
}

// Where a region's image goes: its window and the selector its commands carry.
struct RegionWindow {
    uint32_t start, end;
    uint8_t selector;
};

RegionWindow region_window(int region) {
    // Region 3 uses selector 5 and region 5 selector 1, everything else selector 0; region 5's
    // window is separate, and every other window ends just below the checksum record at 0xF8000.
    const uint8_t selector = region == 3 ? 5 : region == 5 ? 1 : 0;
    if (region == 5) return {0x8000000, 0x80F7FFF, selector};
    return {programmer_link() ? 0x88000u : 0x60000u, 0xF7FFF, selector};
}

std::vector<uint8_t> le_bytes(std::initializer_list<uint32_t> values) {
    // Little-endian, unlike put32.
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

bool universal_sequence(const Region &region, const std::string &file) {
    const RegionWindow w = region_window(region.number);
    const uint32_t start = w.start, end = w.end, checks = 0xF8000;
    const uint8_t selector = w.selector;
    const bool emmc = region.number == 5;
    // 56-byte writes for subkind 2 on the pod link, 1200 bytes otherwise.
    const std::size_t page = st.pod_subkind == 2 && !programmer_link() ? 56 : 1200;
    const std::string name = region.name;
    status("Loading srec from " + file);
    if (!read_firmware_file(file, FileMode::strict)) {
        status("Cant find Update file.");
        return false;
    }
    status("Successfully found " + file);
    status("Erasing internal application checksum ... ");
    // The checksum record is erased first (address 1 for region 5); reboot, erase and programming
    // follow only after that.
    if (!(group(true) && erase(selector, emmc ? 1 : checks) && group(false))) {
        status("Error. Check Port, Power, and Connections.");
        return false;
    }
    // Regions 3 and 5 carry on without a reboot.
    if (region.number != 3 && !emmc) {
        status("Rebooting ... ");
        if (!reboot_with_reattach(5000)) {
            status("Error rebooting.");
            return false;
        }
    }
    if (!emmc) {
        status("Erasing " + name + " region ... ");
        bool erased = group(true);
        // 4096-byte steps over the window, stopping at the first failed erase.
        for (uint32_t a = start; erased && a < end; a += 4096) erased = erase(selector, a);
        erased = erased && group(false);
        status("Blank checking " + name + " region ...");
        std::vector<uint8_t> blank{0};
        // Blank check of the whole window: on the pod link, 0xF8000 - 0x60000 = 0x98000 bytes from
        // 0x60000; reply 0 means blank.
        put32(blank, checks - start);
        put32(blank, start);
        const auto is_blank = erased ? bootloader_command(170, blank, true) : std::nullopt;
        if (!is_blank || *is_blank != 0) {
            status("Error during blank check.");
            return false;
        }
    }

    std::vector<uint8_t> image(end + 1 - start, 0xFF);
    std::size_t length = 0;
    for (const ImageRun &run : image_store_runs()) {
        // Unlike the classic sequence, a run outside the window is reported and skipped, not a
        // failure.
        if (run.address < start || run.address > end) {
            status(fmt::format("Address ${} out of range", hex8(run.address)));
            continue;
        }
        const std::size_t offset = run.address - start;
        const std::size_t n = std::min(run.bytes.size(), image.size() - offset);
        std::copy_n(run.bytes.begin(), n, image.begin() + static_cast<std::ptrdiff_t>(offset));
        // length becomes the end offset of the last in-window run in the store's order;
        // programming and the CRC stop there.
        length = offset + n;
    }
    status("Programming " + name + " firmware ...");
    status(fmt::format("Starting to program {}", hex8(start)));
    if (!group(true)) {
        status("Programming " + name + " firmware : ERROR!!!");
        return false;
    }
    // Pages from offset 0 up to length; pages of only 0xFF are skipped, and a failure closes the
    // group before returning.
    for (std::size_t offset = 0; offset < length; offset += page) {
        const std::size_t n = std::min(page, image.size() - offset);
        const auto bytes = std::span(image).subspan(offset, n);
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c == 0xFF; })) continue;
        status(fmt::format("Programming {} firmware ... ${}", name, hex8(start + offset)));
        if (!program(selector, static_cast<uint32_t>(start + offset), bytes) || !responding()) {
            status("Programming " + name + " firmware : ERROR!!!");
            group(false);
            return false;
        }
    }
    group(false);
    // The FX pod's logic is updated only with the application region and only on the pod link,
    // through b + 47.
    if (region.number == 4 && fx_pod() && !programmer_link() &&
        !fx_logic_update(static_cast<uint8_t>(st.update_code_base + 47)))
        return false;

    // A pod checks its whole window at start (the file's bytes, erased flash elsewhere); a
    // programmer the image's own bytes.
    const uint32_t crc = programmer_link() ? crc32_update(0, std::span(image).first(length)) : crc32_update(0, image);
    if (programmer_link()) report_message(fmt::format("CRC = {}, length = {}", hex8(crc), length));
    if (emmc) {
        std::vector<uint8_t> check{selector};
        put32(check, static_cast<uint32_t>(length));
        put32(check, crc);
        // Command 179 sends the selector, length and CRC; a reply of 0 means the read-back
        // matched.
        const auto r = bootloader_command(179, check, true);
        const bool passed = r && *r == 0;
        report_message(passed ? "CRC after reading back from eMMC passed" : "CRC after reading back from eMMC failed");
        if (!passed) return false;
    } else if (!(group(true) && program(selector, checks, le_bytes({crc, static_cast<uint32_t>(length)})) && group(false))) {
        status("Programming " + name + " firmware : ERROR!!!");
        return false;
    }
    status("Rebooting ... ");
    // The final reboot allows 15000 ms per port reopen.
    if (!reboot_with_reattach(15000)) {
        status("Error rebooting.");
        return false;
    }
    status(" ");
    status("All steps completed successfully.");
    return true;
}

// ---- Decisions ----

// The pod answers 7, 163 with 1: its application must be written whatever its version.
bool application_forced() {
    send8(7);
    send_cmd_channel(163, 26, 0, 5000);
    // The flag is reset whatever happened; no pending reply counts as not forced.
    st.interface_responding = 0xFFFF;
    if (pending_reply_bytes() == 0) return false;
    return recv8() == 1;
}

bool contains(const std::string &text, std::string_view part) { return text.find(part) != std::string::npos; }

// The classic pattern of the open USB-kit pod, and whether its firmware is of another architecture.
std::string classic_pattern(bool &other_architecture) {
    other_architecture = false;
    // Subkind 2 takes its pattern from the driver library.
    if (st.pod_subkind == 2) return osbdm::osbdm_firmware_image_name();
    // Only the USB kit reports a description; the FTDI pod's name is no reference design's.
    const std::string d = st.pod_subkind == 1 ? st.pod_description : std::string();
    if (contains(d, "REF")) return "usbqncf20_ref_ens.???";
    if (st.pod_subkind != 1) return "usbqncf_ens.???";
    switch (st.pod_model) {
    // Firmware of another architecture is assumed when the description lacks the model's marker
    // text.
    case 1: other_architecture = !contains(d, "USB-QN-CF"); return "usbqnfs20cfens.???";
    case 2: other_architecture = !contains(d, "CF"); return "usbqnfx20cfens.???";
    default: return "usbqncf20_ens.???";
    }
}

// The interface's picture, by the update kind; a programmer's by its type code.
UpdatePicture update_picture(uint8_t programmer_type = 0) {
    // Transport 0 is the parallel cable, 1 the pod link, and anything else a programmer, told
    // apart by its family and type.
    switch (st.transport_kind) {
    case 0: return UpdatePicture::parallel_cable;
    case 1:
        if (st.pod_subkind == 2) return UpdatePicture::embedded_pod;
        return st.pod_model == 2 ? UpdatePicture::fx_pod : UpdatePicture::usb_pod;
    default:
        if (st.programmer_family == 1) return UpdatePicture::none;
        if (st.programmer_family == 2) return UpdatePicture::embedded_pod;
        return programmer_type == 1 ? UpdatePicture::programmer_max : UpdatePicture::programmer;
    }
}

std::string factory_version_text() {
    const auto digits = read_pod_memory(0xC058, 4);
    if (!digit(digits[0]) || !digit(digits[2]) || !digit(digits[3])) return "unknown";
    auto major = static_cast<uint8_t>(digits[0] - 48);
    auto minor = static_cast<uint8_t>(10 * (digits[2] - 48) + (digits[3] - 48));
    // A factory version 4.x or 5.x with 0xFFFF at 0xFFFE shows as 255.255.
    if ((major == 4 || major == 5) && READ_CABLE_WORD(0xFFFE) == 0xFFFF) major = minor = 255;
    return fmt::format("{}.{}", major, minor);
}

// Restarts the interface after a sequence that ended well (the open-source pod comes back from its
// boot loader through the user's replug first) and reads the version of the decision's role: true
// when it is the file's. Otherwise the failure's status line says what was expected and what the
// interface reports, and an interface that answers with another version has its attempt remembered.
bool restarted_with_the_files_version(const Decision &d) {
    // Set first, so the callers skip their own reconnect.
    ctx.restarted = true;
    if (st.transport_kind == 1 && st.pod_subkind == 2) reopen_embedded_pod();
    reconnect();
    std::optional<uint16_t> now;
    if (responding()) {
        // Classic firmware, and the application on the pod link, read the cable version; other pod
        // regions query pod info (1 for the boot loader); programmer regions read info record 1, 5
        // or 0.
        if (d.region == 0 || (d.region == 4 && !programmer_link()))
            now = reported_version();
        else if (!programmer_link())
            now = static_cast<uint16_t>(query_pod_info(d.region == 1 ? 1 : 0));
        else
            now = static_cast<uint16_t>(pods::read_pod_info_record(d.region == 2 ? 1 : d.region == 5 ? 5 : 0).number);
        // A version read while the interface stopped answering is dropped as no answer.
        if (!responding()) now.reset();
        st.interface_responding = 0xFFFF;
    }
    // An empty optional never equals a version; 0xFFFF (no version read) never passes.
    if (now == d.newest.version && *now != 0xFFFF) return true;
    const std::string expected =
        fmt::format("Version check failed: expected {}{} from {}", d.region ? d.role + " " : "", version_text(d.newest.version),
                    file_name(d.newest.file));
    if (!now) {
        status(expected + ", but the interface does not answer after its restart.");
        return false;
    }
    status(fmt::format("{}, but the interface reports {} after its restart.", expected, shown_version(*now)));
    // Remembered with the version now reported, so decide gives tried for this file until the file
    // or the report changes.
    remember_attempt(d.newest.file, *now);
    return false;
}

// Runs a classic sequence, asking to retry while it fails; the user's No, or a declined
// instruction, cancels every further update of this library lifetime. Nobody answers the headless
// window when the user's part of the update (a jumper, a replug) was not done: asking again would
// only repeat the wait.
void run_with_retries(const std::function<SequenceEnd()> &sequence, const Decision &d) {
    // Resets the headless window's answer count for this sequence.
    ctx.retries_answered = 0;
    for (;;) {
        ctx.restarted = false;
        const SequenceEnd end = sequence();
        if (end == SequenceEnd::success) {
            const bool ok = restarted_with_the_files_version(d);
            finish(ok);
            ctx.updated = ctx.updated || ok;
            return;
        }
        finish(false);
        // In headless mode a not_ready end cancels without asking, since a retry would only repeat
        // the wait.
        const bool nobody_to_act = end == SequenceEnd::not_ready && &window() == &headless;
        if (end == SequenceEnd::declined || nobody_to_act ||
            !window().ask_retry(ctx.last_status + " Firmware update failed. Retry?")) {
            ctx.cancelled = true;
            return;
        }
    }
}

// The decision for the pods' classic firmware.
Decision classic_decision(const std::string &folder) {
    Decision d;
    d.reported = reported_version();
    const std::string pattern = classic_pattern(d.other_architecture);
    // Firmware of another architecture counts as none: any file is newer.
    return decide(folder, {pattern}, d.other_architecture ? 0 : ctx.current_version, d);
}

bool classic_path(const std::string &folder, Mode mode, std::vector<Decision> &decisions) {
    const Decision d = classic_decision(folder);
    decisions.push_back(d);
    if (mode == Mode::check) return false;
    tell_skipped(d);
    if (d.verdict != Decision::Verdict::take) return false;
    // The window shows no current version when the firmware is of another architecture.
    ctx.current_version = d.compared;
    ctx.found_version = d.newest.version;
    ctx.found_file = d.newest.file;
    UpdateWindowTexts texts;
    texts.show_original = st.pod_subkind == 1;
    // The original version is read only from subkind-1 pods that run a known version.
    if (texts.show_original && ctx.current_version != 0) {
        texts.original = factory_version_text();
        tracef("Original Firmware: {}", texts.original);
    }
    texts.current = ctx.current_version ? version_text(ctx.current_version) : "";
    texts.update = version_text(d.newest.version);
    texts.picture = update_picture();
    tracef("Current Firmware: {}", texts.current);
    tracef("Update Firmware: {}", texts.update);
    window().begin(texts);
    if (st.pod_subkind == 2)
        run_with_retries([] { return embedded_pod_sequence(ctx.found_file); }, d);
    else
        update::run_classic(classic_sequence, d);
    // True once an update was attempted, whatever its result.
    return true;
}

bool universal_path(const std::string &folder, Mode mode, std::vector<Decision> &decisions) {
    // Universal files exist only for models 1 and 2.
    const char *boot_pattern = st.pod_model == 1 ? "usbqnfsufbootens.????" : st.pod_model == 2 ? "usbqnfxufbootens.????" : nullptr;
    const char *app_pattern = st.pod_model == 1 ? "usbqnfsufcfens.????" : st.pod_model == 2 ? "usbqnfxufcfens.????" : nullptr;
    if (!boot_pattern) {  // no universal files are made for this pod
        decisions.push_back(Decision::none_made(ctx.current_version));
        return false;
    }
    const uint32_t microboot = query_pod_info(0), bootloader = query_pod_info(1);
    if (mode == Mode::update) {
        report_message("Microboot version is: " + short_version_text(microboot));
        report_message("Bootloader version is: " + short_version_text(bootloader));
        report_message("Internal version is: " + short_version_text(ctx.current_version));
    }
    // Reset after the two queries, before any decision.
    st.interface_responding = 0xFFFF;
    bool ran = false;
    // Each region is decided just before it would run: the application after the boot loader's
    // update, as the pod then answers.
    const auto run = [&](const Decision &d) {
        decisions.push_back(d);
        // In check mode both regions are recorded and nothing runs.
        if (mode == Mode::check) return true;
        tell_skipped(d);
        if (d.verdict != Decision::Verdict::take) return true;
        ran = true;
        return update::universal_region(d);
    };
    Decision boot;
    boot.role = "Bootloader";
    boot.region = 1;
    boot.reported = static_cast<uint16_t>(bootloader);
    // A failed boot-loader update ends the path here and counts as handled; the application is
    // decided only after a boot-loader update that succeeded or was skipped.
    if (!run(decide(folder, {boot_pattern}, static_cast<uint16_t>(bootloader), boot))) return true;
    Decision app;
    app.role = "Application";
    app.region = 4;
    app.reported = reported_version();
    // Read after the boot-loader step, as the pod answers then.
    app.forced = application_forced();
    run(decide(folder, {app_pattern}, ctx.current_version, app));
    return ran;
}

// The check for one folder, in either mode.
bool check_folder(const std::string &folder, Mode mode, std::vector<Decision> &decisions) {
    ctx.current_version = cable_version();
    // Info-query capable interfaces take the universal path; the programmer link has its own pair
    // of functions.
    const bool universal = st.info_query_capable;
    if (st.transport_kind == 2)
        return universal ? firmware::universal_programmer_update(folder, mode, decisions)
                         : firmware::classic_programmer_update(folder, ctx.current_version, mode, decisions);
    return universal ? universal_path(folder, mode, decisions) : classic_path(folder, mode, decisions);
}

// The pods of the direct pod link (the FTDI pod, the USB kit's, the open-source pod) and the
// programmer link. The parallel cable's controller never gets here: RESET_CABLE leaves that cable
// alone.
bool firmware_of_ours() { return (st.transport_kind == 1 && st.pod_subkind <= 2) || st.transport_kind == 2; }

}  // namespace

// Takes the extension after the last dot, with spaces trimmed, as 1 to 5 digits up to 65535:
// "usbqncf20_ens.120" gives 120, while "x.s19" or "x.99999" give 0.
uint16_t update_file_version(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    std::string_view ext = file_name.substr(dot + 1);
    while (!ext.empty() && ext.front() == ' ') ext.remove_prefix(1);
    while (!ext.empty() && ext.back() == ' ') ext.remove_suffix(1);
    if (ext.empty() || ext.size() > 5 || ext.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    const unsigned long v = std::stoul(std::string(ext));
    return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

bool check_and_update_firmware(const std::string &folder) {
    // A running or cancelled update, or an interface of another kind, returns false at once.
    if (ctx.running || ctx.cancelled || !firmware_of_ours()) return false;
    ctx.running = true;
    // Clears the running flag on every exit, exceptions included.
    struct Done {
        ~Done() { ctx.running = false; }
    } done;
    ctx.restarted = false;
    std::vector<Decision> decisions;
    const bool handled = check_folder(folder, Mode::update, decisions);
    // When no restart followed (the update failed, was declined or skipped), the interface is
    // reset here.
    if (handled && !ctx.restarted) {
        // The open-source pod's update ends in the pod's boot loader, with the user asked to
        // replug it: it is opened anew.
        if (st.transport_kind == 1 && st.pod_subkind == 2) reopen_embedded_pod();
        reconnect();
    }
    return handled;
}

std::vector<Decision> check_firmware_folder(const std::string &folder) {
    std::vector<Decision> decisions;
    // The check ignores cancellation but needs an interface that answers.
    if (ctx.running || !firmware_of_ours() || !responding()) return decisions;
    ctx.running = true;
    struct Done {
        ~Done() { ctx.running = false; }
    } done;
    check_folder(folder, Mode::check, decisions);
    st.interface_responding = 0xFFFF;
    return decisions;
}

std::string firmware_check_report(const std::string &folder) {
    // Indexed by the verdict's integer value, so this list must stay in the enum's order.
    static constexpr const char *verdicts[] = {"none", "not-newer", "take", "tried"};
    std::string report;
    for (const Decision &d : check_firmware_folder(folder)) {
        std::string notes = d.other_architecture ? "other-architecture" : "";
        if (d.forced) notes += notes.empty() ? "forced" : ",forced";
        const bool found = d.newest.version != 0;
        // One tab-separated row per decision: role, compared version, verdict, file, version,
        // tried result, notes, patterns.
        report += fmt::format("role\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", d.role, d.compared,
                              verdicts[static_cast<int>(d.verdict)], found ? file_name(d.newest.file) : "",
                              found ? std::to_string(d.newest.version) : "",
                              d.verdict == Decision::Verdict::tried ? std::to_string(d.tried_result) : "", notes,
                              fmt::join(d.patterns, " "));
        for (const Found &f : d.files) report += fmt::format("file\t{}\t{}\n", file_name(f.file), f.version);
    }
    return report;
}

void check_firmware_in_folders() {
    std::vector<std::string> folders;
    // The folder from the environment (when set and not empty) is tried first, then the host
    // program's folder, then the library's; the first folder handled ends the search.
    if (const char *mine = std::getenv("CFBDM_FIRMWARE_DIR"); mine && *mine) folders.emplace_back(mine);
    folders.push_back(platform::host_program_dir());
    folders.push_back(platform::library_dir());
    for (const std::string &folder : folders) {
        bool handled = false;
        try {
            handled = check_and_update_firmware(folder);
        } catch (...) {
            st.interface_responding = 0xFFFF;
        }
        if (handled) return;
    }
}

bool firmware_updated() { return ctx.updated; }

namespace update {

void status(std::string_view line) { firmware::status(line); }
// Lets callers write return fail(...) in a bool function.
bool fail(std::string_view line) {
    firmware::status(line);
    return false;
}
bool ask_ok_cancel(std::string_view text) { return window().ask_ok_cancel(text); }
void finish(bool success) { firmware::finish(success); }
Found search(const std::string &folder, const std::string &pattern) { return firmware::search(folder, pattern); }
Decision decide(const std::string &folder, std::initializer_list<std::string> patterns, uint16_t compared, Decision base) {
    return firmware::decide(folder, patterns, compared, std::move(base));
}
void tell_skipped(const Decision &decision) { firmware::tell_skipped(decision); }

void run_classic(bool (*sequence)(), const Decision &decision) {
    // Maps the classic sequence's bool onto success or failure, so it can never be declined or
    // not_ready.
    run_with_retries([sequence] { return sequence() ? SequenceEnd::success : SequenceEnd::failure; }, decision);
}

void reconnect() { firmware::reconnect(); }
std::string short_version_text(uint32_t version) { return firmware::short_version_text(version); }

void begin(uint16_t current_version, uint16_t update_version, uint8_t programmer_type) {
    UpdateWindowTexts texts;
    texts.current = current_version ? version_text(current_version) : "";
    texts.update = version_text(update_version);
    texts.picture = update_picture(programmer_type);
    tracef("Current Firmware: {}", texts.current);
    tracef("Update Firmware: {}", texts.update);
    window().begin(texts);
}

bool universal_region(const Decision &d) {
    // Indexed by region 1..5; other regions fail before the window opens.
    static constexpr const char *names[] = {"", "Bootloader", "BootloaderPP", "Bootstrap", "Application", "eMMCBoot1"};
    if (d.region < 1 || d.region > 5) return false;
    ctx.found_version = d.newest.version;
    ctx.found_file = d.newest.file;
    UpdateWindowTexts texts;
    texts.current = version_text(d.compared);
    texts.update = version_text(d.newest.version);
    texts.picture = update_picture(1);  // on the programmer link: the type-1 picture
    window().begin(texts);
    ctx.restarted = false;
    // The restart check runs only after the sequence itself succeeded.
    const bool ok = universal_sequence({d.region, names[d.region]}, d.newest.file) && restarted_with_the_files_version(d);
    firmware::finish(ok);
    ctx.updated = ctx.updated || ok;
    return ok;
}

}  // namespace update
bool firmware_update_cancelled() { return ctx.cancelled; }

}  // namespace cfbdm::firmware

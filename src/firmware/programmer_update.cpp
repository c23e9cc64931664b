/*
 * Updates the firmware of an interface on the programmer link from one folder.
 * classic_programmer_update identifies the programmer, picks its file patterns by family and type
 * code and takes its decision from update::decide. On "take" it fills the file-scope plan and
 * hands programmer_sequence to update::run_classic. That sequence runs the two-stage or one-stage
 * path, chosen by which pattern found the file, then the FPGA step; for family 0 the two-stage
 * path may first rewrite the kernels. universal_programmer_update instead decides three regions of
 * the universal bootloader and stops at the first region that fails.
 */
#include "firmware/programmer_update.h"

#include "core/host.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_update.h"
#include "loaders/image_store.h"
#include "pods/pod_protocol.h"
#include "programmer/discovery.h"
#include "programmer/sapinterface.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <tuple>
#include <vector>

namespace cfbdm::firmware {

using programmer::block_write;
using programmer::device_type_code;
using programmer::erase_sector;
using programmer::flash_crc;
using programmer::fpga_update;
using programmer::image_check;
using programmer::programmer_identify;
using programmer::programmer_reset;
using programmer::text_command;
using programmer::unlock_block;
using programmer::update_announce;
using programmer::update_done;
namespace discovery = programmer::discovery;

namespace {

using update::fail;
using update::status;

// Shared library state: the programmer family is read from it, and the universal path writes
// interface_responding.
auto &st = library_state;

// Image addresses of the update files are moved to the programmer's flash by this much.
constexpr uint32_t image_shift = 0x0FF70000;
// main_kernel and one_stage write the sent length and CRC here as two big-endian words;
// primary_kernel overwrites them with 1, 1.
constexpr uint32_t region1_checks = 0xF010FFF8;  // length and CRC of what region 1 holds
// primary_kernel places the ".001" image runs at primary plus their address, and writes that
// image's length and CRC at primary_checks.
constexpr uint32_t primary = 0xF0010000, primary_checks = 0xF003FFF8;
// CRC readbacks start here: main_kernel reads from kernel_data, while primary_kernel and two_stage
// read from primary_data, 1024 bytes past primary.
constexpr uint32_t kernel_data = 0xF0090400, primary_data = primary + 1024;
// main_firmware subtracts its table's size from this address, so the table's last byte sits just
// below it.
constexpr uint32_t table_top = 0xF0110000;
// Milliseconds given to every programmer_reset in this file.
constexpr int32_t settle_ms = 5500;

// The update in progress: where its files are and what the programmer is.
struct Plan {
    std::string file;         // the winning file
    bool two_stage = false;   // it came from pattern C
    // load_kernel appends ".001" or ".002" to this stem.
    std::string kernel_stem;  // full path, without the extension
    // fpga_step reads this to choose the FPGA sub-kind.
    int32_t type_code = 255;
};
// File scope because run_classic takes a sequence with no arguments; classic_programmer_update
// must fill it before calling run_classic.
Plan plan;

// b is the one-stage pattern, c the two-stage one, and kernel the stem of the kernel files.
struct Patterns {
    std::string b, c, kernel;
};

// The update files of the programmer link's interface; none for a type code that has none.
Patterns patterns_for(uint8_t family, int32_t type_code) {
    // The family is checked before the type code. Family 1 has the same b and c patterns, so its
    // file is always found by c and treated as two-stage. Type codes 2 and 3, and negative ones,
    // fall through to the empty set, which classic_programmer_update reads as "none made".
    if (family == 1) return {"sentrelcfen2.???", "sentrelcfen2.???", "sentrelkernelen2"};
    if (family == 2) return {"UNUSED.UUU", "UNUSED.UUU", "UNUSED.UUU"};
    if (type_code == 0) return {"vorlanproens.???", "vorlanproen2.???", "prokernelen2"};
    if (type_code == 1) return {"vorlanmaxens.???", "vorlanmaxen2.???", "maxkernelen2"};
    if (type_code > 3)
        return {fmt::format("vorlansap{}ens.???", type_code), fmt::format("vorlansap{}en2.???", type_code), "sapkernelen2"};
    return {};
}

// Each value becomes four bytes, most significant first: {0x12345678} gives 12 34 56 78, and two
// values give eight bytes.
std::vector<uint8_t> be_bytes(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps bytes above 127 valid arguments for std::toupper.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool identifies() { return programmer_identify() == 0; }

// A reset with the update's settle time; false when the programmer does not identify after it.
bool reset_and_identify() {
    // Identification is tried only when the reset itself returned 0. The status line is the only
    // report, so callers return false without adding a message.
    const bool back = programmer_reset(settle_ms) == 0 && identifies();
    if (!back) status("Failure after resetting device.");
    return back;
}

// The uppercased reply to text command 0x2F; primary_kernel compares it with "INTERMEDIATE" and
// "PRIMARY".
std::string region_name() { return upper(text_command(0x2F, 1, "").text); }

bool erase_sectors(uint8_t first, uint8_t last) {
    // The range is inclusive, so (16, 23) erases eight sectors. The unsigned counter lets a last
    // of 255 still end the loop. The first failing sector stops the loop, and later sectors stay
    // unerased.
    for (unsigned s = first; s <= last; ++s)
        if (!erase_sector(static_cast<uint8_t>(s))) return false;
    return true;
}

// Writes every run of the image store at `place(run address)`, showing `line` after each; the
// byte count and CRC-32 of what was sent.
struct Sent {
    bool ok = true;
    uint32_t count = 0, crc = 0;
};
template <class Place>
Sent write_runs(Place place, const std::string &line) {
    // Runs go out in image-store order. crc32_update carries the CRC from run to run. A failed
    // write returns at once with ok false and the totals so far.
    Sent sent;
    for (const loaders::ImageRun &run : loaders::image_store_runs()) {
        // With a - image_shift, a run at 0xFFF80000 lands at 0xF0010000.
        if (!block_write(place(run.address), run.bytes)) {
            sent.ok = false;
            return sent;
        }
        status(line);
        sent.count += static_cast<uint32_t>(run.bytes.size());
        sent.crc = loaders::crc32_update(sent.crc, run.bytes);
    }
    return sent;
}

bool load_kernel(const char *extension) {
    // With stem "<folder>/prokernelen2", ".002" gives "<folder>/prokernelen2.002". The file is
    // loaded into the image store, which write_runs then sends.
    const std::string file = plan.kernel_stem + extension;
    status("Looking for kernel file: " + file);
    if (!firmware::read_firmware_file(file, firmware::FileMode::plain)) {
        return fail("Error: Required Kernel image does not exist");
    }
    status("Successful");
    return true;
}

// Length and CRC after an image: "Transferred n bytes", or "Failed!" and the sequence goes on.
void write_checks(uint32_t at, const Sent &sent) {
    // A failed checks write is only shown; the caller still goes on to reset and verify the CRC.
    status(block_write(at, be_bytes({sent.count, sent.crc})) ? fmt::format("Transferred {} bytes", sent.count) : "Failed!");
}

bool main_kernel(bool unlock) {
    // Block 3 is unlocked only when the caller asks. After the reset, the flash CRC from
    // kernel_data over the sent byte count must match what was sent.
    if (!load_kernel(".002")) return false;
    status("Erasing main kernel firmware block...  ");
    if (unlock && !unlock_block(3)) return fail("Unable to unlock Intermediate Kernel firmware block.");
    if (!erase_sectors(16, 23)) return fail("Failed Erasing Main Kernel Firmware.");
    status("Done.");
    status("Programming kernel firmware...  ");
    const Sent sent = write_runs([](uint32_t a) { return a - image_shift; }, "Updating main kernel firmware ...");
    if (!sent.ok) return fail("Error occured during programming firmware.");
    status("Done.");
    write_checks(region1_checks, sent);
    status("Reseting device (may take up to 45 seconds).");
    if (!reset_and_identify()) return false;
    uint32_t crc = 0;
    // The readback follows the reset, so the programmer has already identified again. A failed
    // read also fails the step.
    if (!flash_crc(kernel_data, sent.count, crc) || crc != sent.crc) {
        return fail("Failed on verifying the CRC of firmware");
    }
    return true;
}

bool primary_kernel() {
    // This step runs only while the region reads INTERMEDIATE, the state main_kernel's reset is
    // checked against.
    if (region_name() != "INTERMEDIATE") return fail("Failed to program into secondary region, try again.");
    if (!load_kernel(".001")) return false;
    status("Erasing PRIMARY firmware block...  ");
    if (!unlock_block(2)) return fail("Unable to unlock Primary Plus Kernel firmware block.");
    if (!erase_sectors(8, 15)) return fail("Failed Erasing Primary Plus Kernel.");
    status("Done.");
    status("Programming firmware...  ");
    // A run at address 0 lands at 0xF0010000.
    const Sent sent = write_runs([](uint32_t a) { return primary + a; }, "Updating PRIMARY firmware ...");
    if (!sent.ok) return fail("Error occured during programming firmware.");
    status("Done.");
    write_checks(primary_checks, sent);
    uint32_t crc = 0;
    if (!flash_crc(primary_data, sent.count, crc) || crc != sent.crc) {
        return fail("Failed on verifying the CRC of the primary image");
    }
    // Region 1's checks are spoilt, so that the next start runs the new primary kernel.
    if (!unlock_block(4)) return fail("Unable to unlock firmware block.");
    if (!erase_sector(23)) return fail("Unable to erase firmware block.");
    // A failed write here is only shown; the reset and the PRIMARY check that follow decide the
    // result.
    if (!block_write(region1_checks, be_bytes({1, 1}))) status("Failed!");
    status("Reseting device (may take up to 45 seconds).");
    if (!reset_and_identify()) return false;
    if (region_name() != "PRIMARY") return fail("Failed to program into primary region, try again.");
    return true;
}

// The main firmware goes into consecutive device regions, each with its CRC and length in the
// region table below 0xF0110000.
struct DeviceRegion {
    // base and limit bound the flash window. first_address is the image address that maps to base,
    // and next is the address entered in the table.
    uint32_t base, limit;
    uint32_t crc = 0, length = 0, next = 0, first_address = 0;
};

bool main_firmware() {
    status("Looking for update files... ");
    if (!firmware::read_firmware_file(plan.file, firmware::FileMode::plain)) {
        return fail("Unable to locate upgrade firmware files or upgrade firmware files support different format.");
    }
    status("Success.");
    const auto &runs = loaders::image_store_runs();
    // Oversized images are refused before anything is erased, so the flash stays untouched.
    if (std::any_of(runs.begin(), runs.end(), [](const loaders::ImageRun &r) { return r.address > 0xCFDFF; })) {
        return fail("Firmware is too big for current updating mechanism.");
    }
    status("Erasing upgrade firmware block ... ");
    if (!unlock_block(4)) return fail("Can't unlock firmware block.");
    if (!erase_sectors(11, 23)) return fail("Cant Erase Main Kernel Image firmware block.");
    status("Transmitting firmware to target ... ");
    // With first_address 0, a run at 0x1000 lands at 0xF0091000. A run at 0x7FF00 would reach the
    // limit 0xF010FF00, so it and every later run move to the second window, counted from that
    // run's address.
    std::vector<DeviceRegion> regions = {{0xF0090000, 0xF010FF00}, {0xF0040000, 0xF0090000}};
    std::size_t r = 0, sent_runs = 0;
    uint32_t total = 0;
    int shown = -1;
    for (const loaders::ImageRun &run : runs) {
        if (regions[r].base + (run.address - regions[r].first_address) >= regions[r].limit) {
            if (r + 1 >= regions.size()) {  // more than the two regions hold: not an image we can place
                return fail("Firmware is too big for current updating mechanism.");
            }
            regions[r].next = regions[r + 1].base;
            ++r;
            regions[r].first_address = run.address;
        }
        DeviceRegion &region = regions[r];
        if (!block_write(region.base + (run.address - region.first_address), run.bytes)) {
            return fail("Error occured during programming firmware.");
        }
        region.length += static_cast<uint32_t>(run.bytes.size());
        region.crc = loaders::crc32_update(region.crc, run.bytes);
        total += static_cast<uint32_t>(run.bytes.size());
        // With 3 of 8 runs sent, 300 / 8 gives 37. A line appears only when the percentage
        // changes, so many small runs do not repeat it.
        const int percent = static_cast<int>(++sent_runs * 100 / runs.size());
        if (percent != shown) status(fmt::format("Updating main firmware {}%", shown = percent));
    }
    status("Done.");
    uint32_t crc = 0;
    // Region 0 is read back from 1024 bytes past its base.
    if (!flash_crc(regions[0].base + 1024, regions[0].length, crc) || crc != regions[0].crc) return false;
    if (r >= 1 && (!flash_crc(regions[0].next, regions[1].length, crc) || crc != regions[1].crc)) return false;
    std::vector<uint8_t> table;
    // i counts down from r to 0, so the last region's entry comes first and region 0's entry ends
    // at table_top. Each entry is 16 bytes, so two regions write 32 bytes at 0xF010FFE0. Without a
    // switch, region 0's next stays 0.
    for (std::size_t i = r + 1; i-- > 0;) {
        const auto entry = be_bytes({0, regions[i].next, regions[i].length, regions[i].crc});
        table.insert(table.end(), entry.begin(), entry.end());
    }
    if (!block_write(table_top - static_cast<uint32_t>(table.size()), table)) return fail("Failed writing CRC!");
    status(fmt::format("Transferred {} bytes", total));
    status("Reseting device (may take up to 45 seconds).");
    return reset_and_identify();
}

// The kernel versions that come between the old firmware and the two-stage format.
std::array<const char *, 2> intermediate_versions(int32_t type_code) {
    // two_stage compares these with the first four characters of the version text. Type codes
    // other than 0 and 1 share the last pair.
    if (type_code == 0) return {"8.15", "8.16"};
    if (type_code == 1) return {"7.51", "7.52"};
    return {"1.15", "1.16"};
}

bool two_stage() {
    const std::string version = text_command(0x1D, 1, "").text;
    const int32_t type_code = device_type_code();
    // Only family 0 has the kernel stage. For the two listed versions both kernels are rewritten
    // with block 3 unlocked. Other versions at or below the second, compared as text, skip the
    // unlock; higher ones skip the stage.
    if (st.programmer_family == 0) {
        const std::string v = version.substr(0, 4);
        const auto [first, second] = intermediate_versions(type_code);
        bool kernel_ok = true;
        if (v == first || v == second)
            kernel_ok = main_kernel(true) && primary_kernel();
        else if (v <= second)
            kernel_ok = main_kernel(false) && primary_kernel();
        if (!kernel_ok) return false;
    }
    uint32_t length = 0, stored = 0, crc = 0;
    // The manufacturing image must pass its stored CRC before main_firmware erases anything.
    if (!image_check(length, stored) || !flash_crc(primary_data, length, crc) || crc != stored) {
        return fail("Corrupted manufacturing image, please contact Tavix");
    }
    if (!main_firmware()) return false;
    // The programmer must identify once more before update::reconnect counts it as answering.
    if (!identifies()) return fail("Failure after resetting device.");
    update::reconnect();
    return true;
}

bool one_stage() {
    if (!firmware::read_firmware_file(plan.file, firmware::FileMode::plain)) return fail("Cant find Update file.");
    const auto &runs = loaders::image_store_runs();
    // Addresses from 0x80000 up are refused before the erase.
    if (std::any_of(runs.begin(), runs.end(), [](const loaders::ImageRun &r) { return r.address >= 0x80000; })) {
        return fail("Firmware is too big for current updating mechanism.");
    }
    status("Erasing MCU Firmware \"update\" block ... ");
    if (!erase_sectors(16, 23)) return fail("Could not erase upgrade blocks.");
    const Sent sent = write_runs([](uint32_t a) { return a - image_shift; }, "Updating Main Firmware ...");
    if (!sent.ok) return fail("Updating Main Firmware : ERROR!!!");
    status("Programming Checksum/Length ... ");
    // Unlike write_checks, a failed checks write here fails the whole update.
    if (!block_write(region1_checks, be_bytes({sent.count, sent.crc}))) {
        return fail("Error. Check LPT/USB port, POWER, Connections.");
    }
    status(fmt::format("Success. Length = {} bytes, CRC = ${}", sent.count, hex8(sent.crc)));
    status("Reseting device (may take up to 45 seconds).");
    if (!reset_and_identify()) return false;
    update::reconnect();
    return true;
}

bool fpga_step() {
    status("Checking FPGA Version ... ");
    const auto versions = [] {
        // Commands 0x1F and 0x24 return the current and pending design versions; equal texts mean
        // nothing is updated.
        return std::pair{text_command(0x1F, 1, "").text, text_command(0x24, 1, "").text};
    };
    auto [current, pending] = versions();
    status("FPGA Version is " + current);
    if (current == pending) return true;
    status("Updating FPGA version from " + current + " to " + pending + ", please wait up to 60 seconds...");
    // Type codes 11 and 12 take sub-kind 2; every other code takes 1.
    const uint8_t sub_kind = plan.type_code == 11 || plan.type_code == 12 ? 2 : 1;
    if (fpga_update(sub_kind)) {
        if (!reset_and_identify()) return false;
        // The update counts only when, after the reset, the two versions read back equal.
        std::tie(current, pending) = versions();
        if (current == pending) {
            status("Successfully upgraded the FPGA design.");
            return true;
        }
    }
    // Every failure path ends here with a reset whose result is not checked, and returns false.
    status("Failed Updating FPGA design, resetting device.  Please try again.");
    programmer_reset(settle_ms);
    return false;
}

bool programmer_sequence() {
    if (!identifies()) return fail("Error. Check Port, Power, and Connections.");
    status("Loading new Firmware data ...");
    // plan.two_stage holds whether pattern c found the file.
    const bool loaded = plan.two_stage ? two_stage() : one_stage();
    if (!loaded || !fpga_step()) return false;
    status(" ");
    status("All steps completed successfully.");
    return true;
}

discovery::DeviceRecord device_information() {
    discovery::DeviceRecord record;
    // The reply to command 0x20, parsed into a record; classic_programmer_update reads its
    // type_code and text_f.
    discovery::parse_identification_reply(text_command(0x20, 1, "").text, record, false);
    return record;
}

}  // namespace

bool classic_programmer_update(const std::string &folder, uint16_t current_version, Mode mode,
                               std::vector<Decision> &decisions) {
    const discovery::DeviceRecord info = device_information();
    const Patterns patterns = patterns_for(st.programmer_family, info.type_code);
    // An empty b means no files are made for this interface: one "none made" decision, and false
    // because nothing ran.
    if (patterns.b.empty()) {
        decisions.push_back(Decision::none_made(current_version));
        return false;
    }
    Decision d;
    d.reported = current_version;
    // Firmware of another architecture counts as no firmware: any file is newer.
    d.other_architecture = st.programmer_family != 0 && info.text_f != "ColdFire";
    // The two-stage files (pattern C) before the one-stage ones (pattern B).
    d = update::decide(folder, {patterns.c, patterns.b}, d.other_architecture ? 0 : current_version, d);
    decisions.push_back(d);
    // In check mode the decision is only recorded; nothing is told or written.
    if (mode == Mode::check) return false;
    update::tell_skipped(d);
    if (d.verdict != Decision::Verdict::take) return false;
    // The plan is filled only on "take". from_pattern 0 is pattern c, so the two-stage path runs.
    plan = {d.newest.file, d.from_pattern == 0, folder + "/" + patterns.kernel, info.type_code};
    update::begin(d.compared, d.newest.version, static_cast<uint8_t>(info.type_code));
    // For type codes above 3 the run is bracketed by update_announce and update_done, and
    // update_done follows whatever run_classic's outcome.
    const bool announce = info.type_code > 3;
    if (announce) update_announce(static_cast<uint8_t>(info.type_code));
    update::run_classic(programmer_sequence, d);
    if (announce) update_done();
    // True even when the sequence failed, so that the next folder is not tried.
    return true;
}

bool universal_programmer_update(const std::string &folder, Mode mode, std::vector<Decision> &decisions) {
    const int32_t type_code = device_type_code();
    const char *model = type_code == 13 ? "FX" : type_code == 14 ? "LC" : nullptr;
    if (!model) {
        decisions.push_back(Decision::none_made(pods::cable_version()));
        return false;
    }
    using update::short_version_text;
    // Pod info records 0, 1, 4 and 5 are read before any region is written; record 4 is only
    // reported.
    const uint32_t microboot = pods::read_pod_info_record(0).number;
    const uint32_t bootloader = pods::read_pod_info_record(1).number;
    const uint32_t internal = pods::read_pod_info_record(4).number;
    const uint32_t boot1 = pods::read_pod_info_record(5).number;
    if (mode == Mode::update) {
        report_message("MicroBoot version is: " + short_version_text(microboot));
        report_message("BootloaderPP version is: " + short_version_text(bootloader));
        report_message("Internal Application version is: " + short_version_text(internal));
        report_message("External Application version on Boot1 is: " + short_version_text(boot1));
        report_message("External Application version on Boot2 is: n/a at the moment");
    }
    st.interface_responding = 0xFFFF;
    struct Step {
        int region;
        const char *name, *pattern;
        uint32_t version;
    };
    // Regions are taken in this order. Region 4 (Application) is not decided here. Each version is
    // cut to 16 bits for the decision.
    const Step steps[] = {{2, "BootloaderPP", "Vorlan{}univBootPens.????", bootloader},
                          {5, "eMMCBoot1", "Vorlan{}univappens.????", boot1},
                          {3, "Bootstrap", "Vorlan{}univBootSens.????", microboot}};
    bool ran = false;
    for (const Step &step : steps) {
        Decision d;
        d.role = step.name;
        d.region = step.region;
        d.reported = static_cast<uint16_t>(step.version);
        // fmt::runtime is needed because the pattern is not a compile-time format string.
        d = update::decide(folder, {fmt::format(fmt::runtime(step.pattern), model)}, static_cast<uint16_t>(step.version), d);
        decisions.push_back(d);
        if (mode == Mode::check) continue;
        update::tell_skipped(d);
        if (d.verdict != Decision::Verdict::take) continue;
        ran = true;
        // The first region that fails stops the loop, so later regions are not tried; ran is
        // already true.
        if (!update::universal_region(d)) break;
    }
    return ran;
}

}  // namespace cfbdm::firmware

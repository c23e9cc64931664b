/*
 * Identifies the attached ColdFire device through the debug interface and applies setup writes for
 * some devices. check_coldfire_core_version turns the version field of the debug module's CSR into
 * a revision class. Only while no device is detected does it choose one: a forced device, a fixed
 * device for classes 1, 2, 5 and 6, the V4e part number for class 3, or identification words for
 * classes 0 and 4. Because these probes may fault on addresses the device lacks, the error flags
 * and bus-error state are saved on entry and restored once detection and setup end. All state
 * lives in library_state.
 */
#include "bdm/core_detect.h"

#include "bdm/memory.h"
#include "bdm/registers.h"
#include "core/library_state.h"
#include "core/trace.h"

#include <algorithm>
#include <initializer_list>

namespace cfbdm::bdm {
namespace {

auto &st = library_state;

// These are device indices stored in st.device_index and named by device_name.
enum Device : uint8_t {
    mcf5207_08 = 3, mcf5211_12_13 = 4, mcf521xx_5221x = 6, mcf5222x = 7, mcf5223x = 8, mcf5225x = 9,
    mcf5227x = 10, mcf5232_33_34_35 = 11, mcf5270_71 = 16, mcf5280_81_82 = 19, mcf5301x = 20,
    mcf5307 = 21, mcf5327_28_89 = 22, mcf537x_l = 23, mcf5407 = 24, mcf5441x = 25, mcf5445x = 26,
    mcf547x = 27, mcf548x = 28, generic_54xx = 31,
};

constexpr uint32_t mbar = 0x0C0F;  // control register that places the V4e's on-chip peripherals
constexpr uint32_t probe_mbar = 0x20000001;

bool in(uint32_t p, std::initializer_list<uint32_t> set) { return std::find(set.begin(), set.end(), p) != set.end(); }
bool between(uint32_t p, uint32_t low, uint32_t high) { return p >= low && p <= high; }

// Class 3 (V4e): the system-integration unit's part number, behind a temporarily moved MBAR.
uint8_t identify_v4e() {
    uint8_t device = generic_54xx;
    // MBAR must be restored at the end of this function; an early return would leave the
    // peripherals at the probe address.
    const uint32_t saved_mbar = get_control(mbar);
    put_control(mbar, probe_mbar);
    // The mask drops the top four bits. For example, 0x3800C01D becomes 0x800C01D, which is
    // mcf548x. A part number in neither list leaves generic_54xx.
    const uint32_t part = read_data_long(0x20000050) & 0x0FFFFFFF;
    if (in(part, {0x800C01D, 0x800D01D, 0x800E01D, 0x800F01D, 0x801001D, 0x801101D})) device = mcf548x;
    if (in(part, {0x801201D, 0x801301D, 0x801401D, 0x801501D, 0x801601D, 0x801701D})) device = mcf547x;
    for (uint32_t address : {0x20000260u, 0x2000025Cu, 0x20000258u}) write_data_long(address, 0xFF);
    put_control(mbar, saved_mbar);
    return device;
}

// Reads a chip-identification word; false when the read failed. p is the word shifted right by 6.
bool read_part(uint32_t address, uint16_t &word, uint32_t &p) {
    word = read_data_word(address);
    // Dropping the low six bits means a word of 0x0C80 gives p = 50, which device_from_ipsbar maps
    // to mcf5270_71.
    p = word >> 6u;
    // Success is judged by the library's bus-error state after the read.
    return !st.buss_error;
}

uint8_t device_from_ccm(uint32_t p) {  // class 4, identification word at 0xFC0A000A
    if (in(p, {84, 88, 89, 97})) return mcf5327_28_89;
    if (in(p, {68, 69})) return mcf5207_08;
    if (in(p, {101, 104, 105, 107})) return mcf537x_l;
    if (in(p, {108, 110})) return mcf5227x;
    if (between(p, 115, 120) || in(p, {124, 128})) return mcf5301x;
    return device_not_identified;
}

// The first five ranges apply only to revision class 4; the later checks apply to any class. The
// last check looks at the raw word's high byte, so 0x2015 (p = 128) still gives mcf5280_81_82.
uint8_t device_from_ipsbar(uint8_t revision_class, uint16_t word, uint32_t p) {  // word at 0x4011000A
    if (revision_class == 4) {
        if (in(p, {60, 66, 67})) return mcf5211_12_13;
        if (between(p, 85, 88)) return mcf521xx_5221x;
        if (between(p, 80, 83)) return mcf5222x;
        if (between(p, 72, 78)) return mcf5223x;
        if (between(p, 131, 146)) return mcf5225x;
    }
    if (in(p, {45, 47, 48, 49})) return mcf5232_33_34_35;
    if (in(p, {46, 50})) return mcf5270_71;
    if (word >> 8 == 0x20) return mcf5280_81_82;
    return device_not_identified;
}

// Classes 0 and 4: part-number probing, each step only while nothing is identified yet.
uint8_t identify_by_part_number(uint8_t revision_class) {
    uint8_t device = device_not_identified;
    uint16_t word = 0;
    uint32_t p = 0;
    // Class 4 tries the CCM word first and falls back to the IPSBAR word when that read fails or
    // identifies nothing. Class 0 reads only the IPSBAR word.
    if (revision_class == 4 && read_part(0xFC0A000A, word, p)) device = device_from_ccm(p);
    if (device == device_not_identified && read_part(0x4011000A, word, p))
        device = device_from_ipsbar(revision_class, word, p);
    return device;
}

uint8_t identify(uint8_t revision_class) {
    switch (revision_class) {
    case 1: return mcf5307;
    case 2: return mcf5407;
    case 3: return identify_v4e();
    case 5: return mcf5445x;
    case 6: return mcf5441x;
    // debug_revision_class_of yields 0 to 6, so only classes 0 and 4 reach this default.
    default: return identify_by_part_number(revision_class);
    }
}

void set_low_nibble(uint32_t address) {
    // Sets the low four bits and keeps the upper four as read.
    write_data_byte(address, static_cast<uint8_t>(read_data_byte(address) | 0x0F));
}

// Revision class 0 cores need bit 5 of the long at 0x200000C8 (behind MBAR) set; where the long
// write does not take, the byte write does.
void set_up_class0() {
    const uint32_t saved_mbar = get_control(mbar);
    // If reading MBAR faulted, nothing is moved or written.
    if (st.buss_error) return;
    put_control(mbar, probe_mbar);
    constexpr uint32_t address = 0x200000C8;
    // The write happens only when the long reads as zero without a fault. The readback then
    // compares only its low 16 bits with 0x0020.
    if (!st.buss_error && read_data_long(address) == 0 && !st.buss_error) {
        write_data_long(address, 0x20);
        if ((read_data_long(address) & 0xFFFF) != 0x0020)
            write_data_byte(address, static_cast<uint8_t>(read_data_byte(address) | 0x20));
    }
    put_control(mbar, saved_mbar);
}

void set_up_after_detection() {
    // When this flag is clear, no setup write of any kind is made.
    if (!st.setup_after_detect) return;
    if (st.device_index == mcf5211_12_13) set_low_nibble(0x40100051);
    if (in(st.device_index, {mcf521xx_5221x, mcf5222x, mcf5223x, mcf5225x})) set_low_nibble(0x40100074);
    if (st.debug_revision_class == 0) set_up_class0();
}

}  // namespace

uint8_t debug_revision_class_of(uint32_t csr) {
    // The field is CSR bits 20 to 23. For example, 0x00900000 gives field 9, which is class 4, and
    // an unlisted field such as 4 gives class 0.
    switch ((csr >> 20) & 0x0F) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 9: return 4;
    case 11: return 5;
    case 15: return 6;
    default: return 0;
    }
}

void check_coldfire_core_version() {
    trace_line("Entered check_coldfire_core_version");
    // Probing reads addresses that may not exist on this device; its failures are not the host's.
    const uint8_t saved_flags = st.error_flags;
    const BussError saved_buss_error = st.buss_error;
    // The class is refreshed on every call, even after a device has been detected.
    st.debug_revision_class = debug_revision_class_of(read_debug_module(0));
    // Once a device is detected, later calls skip probing and setup.
    if (st.device_detected) return;
    st.device_index = device_not_identified;
    // A nonzero forced device replaces auto-detection, and zero means detect.
    if (const auto forced = static_cast<uint8_t>(st.forced_device)) {
        st.device_index = forced;
        tracef("Forcing device to {}.", device_name(forced));
    } else {
        st.device_index = identify(st.debug_revision_class);
        tracef("Auto-detected device is {}.", device_name(st.device_index));
    }
    st.device_detected = true;
    set_up_after_detection();
    // Restoring after setup also hides faults caused by the setup writes.
    st.error_flags = saved_flags;
    st.buss_error = saved_buss_error;
}

}  // namespace cfbdm::bdm

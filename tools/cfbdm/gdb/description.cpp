/*
 * Builds what GDB is told about a ColdFire target from the library's device index and the debug
 * module's revision. `core_info` assembles the register list, with the GDB number of each entry
 * being its position and `host_number` being the library's numbering. `target_description` and
 * `memory_map_xml` turn that list and the region list from `memory_map` into the XML documents GDB
 * requests.
 */
#include "description.h"

#include "core.h"

#include <fmt/format.h>

#include <algorithm>

namespace cfbdm::gdb {
namespace {

// Control register n is reached as host number `control + n`, so MBAR at 0xC0F is 0x10000C0F.
constexpr uint32_t control = 0x10000000;  // host numbering of control register n

// Device table indices of the library's identification.
enum Device : uint32_t {
    mcf5206 = 1, mcf5206e = 2, mcf5207_08 = 3, mcf5211_12_13 = 4, mcf5214_16 = 5, mcf521xx = 6,
    mcf5222x = 7, mcf5223x = 8, mcf5225x = 9, mcf5227x = 10, mcf5232_35 = 11, mcf5249 = 12,
    mcf5250 = 13, mcf5251 = 14, mcf5253 = 15, mcf5270_71 = 16, mcf5272 = 17, mcf5275 = 18,
    mcf5280_82 = 19, mcf5301x = 20, mcf5307 = 21, mcf5327_29 = 22, mcf537x = 23, mcf5407 = 24,
    mcf5441x = 25, mcf5445x = 26, mcf547x = 27, mcf548x = 28, generic52 = 29, generic53 = 30,
    generic54 = 31,
};

// Maps the device to the BFD architecture name GDB is given; any device not listed gets
// "m68k:isa-aplus".
const char *architecture_of(uint32_t device) {
    switch (device) {
    case mcf5206: case mcf5206e: return "m68k:5206e";
    case mcf5307: return "m68k:5307";
    case mcf5407: return "m68k:5407";
    case mcf547x: return "m68k:547x";
    case mcf548x: return "m68k:548x";
    case generic54: return "m68k:cfv4e";
    case mcf5249: return "m68k:5249";
    case mcf5280_82: return "m68k:528x";
    case generic52: return "m68k:isa-a";
    default: return "m68k:isa-aplus";
    }
}

// Parts whose peripherals sit behind MBAR (control register 0xC0F); the others have RAMBAR.
bool has_mbar(uint32_t device) {
    switch (device) {
    case mcf5206: case mcf5206e: case mcf5249: case mcf5250: case mcf5251: case mcf5253:
    case mcf5272: case mcf5307: case mcf5407: case mcf547x: case mcf548x: case generic52:
    case generic54: return true;
    default: return false;
    }
}

}  // namespace

CoreInfo core_info(uint32_t device_index, uint32_t hrl) {
    CoreInfo c;
    c.version = cli::core_version(device_index);
    c.architecture = architecture_of(device_index);
    static const char *const data_names[] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"};
    static const char *const address_names[] = {"a0", "a1", "a2", "a3", "a4", "a5", "fp", "sp"};
    // Data registers take host numbers 0-7 and address registers 8-15; a6 and a7 are named "fp"
    // and "sp", and a5, fp and sp are typed as data pointers.
    for (uint32_t i = 0; i < 8; ++i) c.registers.push_back({data_names[i], i, "int", "general"});
    for (uint32_t i = 0; i < 8; ++i)
        c.registers.push_back({address_names[i], 8 + i, i >= 5 ? "data_ptr" : "int", "general"});
    // ps is listed before pc to follow GDB's order, although its host number (19) is above pc's
    // (16).
    c.registers.push_back({"ps", 19, "int", "general"});
    c.registers.push_back({"pc", 16, "code_ptr", "general"});
    c.registers.push_back({"vbr", 99, "data_ptr", "system"});
    c.registers.push_back({"cacr", control + 0x002, "int", "system"});
    c.registers.push_back({"acr0", control + 0x004, "int", "system"});
    c.registers.push_back({"acr1", control + 0x005, "int", "system"});
    // Only a version 4 core gets acr2 and acr3, which makes 25 registers instead of 23.
    if (c.version == 4) {
        c.registers.push_back({"acr2", control + 0x006, "int", "system"});
        c.registers.push_back({"acr3", control + 0x007, "int", "system"});
    }
    if (has_mbar(device_index)) {
        c.registers.push_back({"mbar", control + 0xC0F, "data_ptr", "system"});
    } else {
        c.registers.push_back({"rambar", control + 0xC05, "data_ptr", "system"});
    }
    c.cacr_invalidate = cli::cacr_invalidate_bit(c.version);
    // Debug modules from revision D (HRL 3) and B+ (HRL 9) on have PBR1-PBR3 besides PBR.
    c.pc_breakpoints = (hrl == 3 || hrl >= 9) ? 4 : 1;
    return c;
}

std::string target_description(const CoreInfo &core) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n";
    xml += fmt::format("  <architecture>{}</architecture>\n", core.architecture);
    xml += "  <feature name=\"org.gnu.gdb.coldfire.core\">\n";
    for (std::size_t i = 0; i < core.registers.size(); ++i) {
        // The first 18 entries form the core feature; from vbr on they go into a second feature.
        // Every list `core_info` builds has more than 18 entries, so that feature is always opened
        // and the closing tag below ends it.
        if (i == core_register_count) {
            xml += "  </feature>\n  <feature name=\"org.cfbdm.coldfire.control\">\n";
        }
        const auto &r = core.registers[i];
        // regnum is the entry's position in the list, which is how GDB numbers registers in later
        // packets.
        xml += fmt::format("    <reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"{}\" group=\"{}\"/>\n",
                           r.name, i, r.type, r.group);
    }
    xml += "  </feature>\n</target>\n";
    return xml;
}

std::vector<MemoryRegion> memory_map(uint32_t device) {
    // The boot flash of the part, or of the evaluation board where the part has none inside.
    uint64_t flash = 0;
    switch (device) {
    case mcf5207_08: case mcf5227x: case mcf5327_29: case mcf537x: case mcf5301x: case mcf5307:
    // The shifts give sizes in bytes: 2 << 20 is 2 MiB, and 256 << 10 is 256 KiB (0x40000).
    case mcf5407: case mcf5445x: case mcf5441x: flash = 2 << 20; break;
    case mcf5206: case mcf5206e: case generic52: flash = 1 << 20; break;
    case mcf5211_12_13: case mcf5222x: case mcf5223x: flash = 256 << 10; break;
    case mcf521xx: flash = 128 << 10; break;
    case mcf5225x: case mcf5280_82: flash = 512 << 10; break;
    default: break;
    }
    std::vector<MemoryRegion> map;
    // The flash region is marked rom with block size 0, so it is listed as "rom" and not as
    // programmable flash.
    if (flash) map.push_back({0, flash, true});
    // Everything else may hold RAM or peripherals; the target answers a bus error where nothing is.
    map.push_back({static_cast<uint32_t>(flash), (uint64_t{1} << 32) - flash, false});
    return map;
}

std::string memory_map_xml(const std::vector<MemoryRegion> &regions) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const auto &r : regions) {
        // A nonzero block size marks flash the server can program, so it is written with its
        // blocksize property; the others are plain rom or ram.
        if (r.flash_block) {
            xml += fmt::format("  <memory type=\"flash\" start=\"0x{:x}\" length=\"0x{:x}\">\n"
                               "    <property name=\"blocksize\">0x{:x}</property>\n  </memory>\n",
                               r.start, r.length, r.flash_block);
        } else {
            xml += fmt::format("  <memory type=\"{}\" start=\"0x{:x}\" length=\"0x{:x}\"/>\n",
                               r.rom ? "rom" : "ram", r.start, r.length);
        }
    }
    xml += "</memory-map>\n";
    return xml;
}

}  // namespace cfbdm::gdb

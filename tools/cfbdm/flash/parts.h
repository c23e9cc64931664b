// The flash device table: every value the flash programmer and the simulated boards need per part,
// each with where it came from. The programmer finds a connected part's flash here (the on-chip
// flash module's size, pages and timing; the external flash's chip select), and the simulator
// builds its boards from the same rows, so that the two cannot drift apart. Values that vary by
// part or were not confirmed are marked `Source::facts_check` or `Source::board`: look there first
// when a real board disagrees.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cfbdm::flash {

enum class Source : uint8_t {
    facts,        // the flash facts sheet, from the parts' register headers and reference material
    facts_check,  // the facts sheet, a value it marks as varying by part or unconfirmed
    board,        // the evaluation board as this project models it (check against the board's manual)
    sim,          // what the simulator's profile of the part shows (identification numbers)
};
std::string_view source_text(Source source);

template <class T>
struct Fact {
    T value{};
    Source source = Source::facts;
};

// The ColdFire Flash Module of a part with on-chip flash.
struct OnChipFlash {
    Fact<uint32_t> size;              // bytes of the array
    Fact<uint32_t> page;              // the logical page one page erase clears
    Fact<uint32_t> ipsbar;            // where IPSBAR stands after reset
    Fact<uint32_t> registers;         // the module's registers, from IPSBAR
    Fact<uint32_t> backdoor;          // the array for program and erase, from IPSBAR
    Fact<uint32_t> flashbar;          // the value FLASHBAR (control register 0xC04) is given: base | valid
    Fact<uint32_t> protection_sectors;  // CFMPROT bits; each protects size / this many bytes
    Fact<uint64_t> program_ns;        // one longword, typical
    Fact<uint64_t> page_erase_ns;     // typical
    Fact<uint64_t> mass_erase_ns;     // typical
};

// A CFI NOR flash on the board's chip select 0; its size and sectors come from its CFI query.
struct ExternalFlash {
    Fact<uint32_t> base;   // where chip select 0 puts it
    Fact<uint32_t> width;  // bus width in bytes (2: x16)
    std::string_view chip;  // the chip on the simulated board (a row of nor_chips())
};

struct Part {
    std::string_view device;   // the library's device name the part identifies as ("5225x")
    std::string_view name;     // "MCF52259"
    std::string_view profile;  // the simulator's profile of the part ("mcf52259")
    // The part number in the chip identification register (CIR >> 6) that tells the members of a
    // family apart; nullopt where the device name alone decides.
    std::optional<Fact<uint16_t>> cir_part;
    Fact<uint32_t> cir;  // where the chip identification register is read (0: none)
    Fact<uint32_t> system_clock;  // Hz, the board's default
    Fact<uint32_t> sram;          // internal SRAM, for the programming routine
    Fact<uint32_t> sram_size;
    // RAMBAR (control register 0xC05) as a debugger sets it before using the SRAM; 0: the SRAM
    // needs no set-up.
    Fact<uint32_t> rambar;
    std::optional<OnChipFlash> on_chip;
    std::optional<ExternalFlash> external;
};

// A NOR flash chip as the simulated boards carry it (the programmer reads all of this from the
// chip's own autoselect and CFI answers, never from here).
struct NorRegion {
    uint32_t count, size;  // blocks of `size` bytes
};
struct NorChip {
    std::string_view name;
    uint16_t maker, device;  // autoselect words 0 and 1
    uint32_t size;
    std::vector<NorRegion> regions;  // in address order
    bool top_boot;
    Fact<uint64_t> word_program_ns;
    Fact<uint64_t> sector_erase_ns;
    Fact<uint64_t> chip_erase_ns;
    Source source;  // of the geometry and identification
};

std::span<const Part> parts();
// The row of a device name and, in a family, its part number; null when none fits.
const Part *find_part(std::string_view device, std::optional<uint16_t> cir_part);
// Every row of a device name (several members of one family).
std::vector<const Part *> parts_of(std::string_view device);
const Part *find_part_by_profile(std::string_view profile);

std::span<const NorChip> nor_chips();
const NorChip *find_nor_chip(std::string_view name);

// The flash module's registers, from the module's base (facts sheet).
namespace cfm {
inline constexpr uint32_t mcr = 0x00, clkd = 0x02, sec = 0x08, prot = 0x10, sacc = 0x14, dacc = 0x18,
                          ustat = 0x20, cmd = 0x24;
inline constexpr uint8_t clkd_divld = 0x80, clkd_prdiv8 = 0x40, clkd_div = 0x3F;
inline constexpr uint8_t cbeif = 0x80, ccif = 0x40, pviol = 0x20, accerr = 0x10, blank = 0x04;
inline constexpr uint8_t cmd_blank_check = 0x05, cmd_page_erase_verify = 0x06, cmd_program = 0x20,
                         cmd_page_erase = 0x40, cmd_mass_erase = 0x41;
inline constexpr uint32_t sec_keyen = 0x80000000, sec_secstat = 0x40000000, sec_sec = 0x0000FFFF;
inline constexpr uint16_t secured_value = 0x4AC8;  // SEC that secures the part
// The flash configuration field, in the array.
inline constexpr uint32_t field = 0x400, field_key = 0x400, field_prot = 0x408, field_sacc = 0x40C,
                          field_dacc = 0x410, field_sec = 0x414, field_end = 0x418;
inline constexpr uint32_t clock_min_hz = 150000, clock_max_hz = 200000;
inline constexpr uint32_t flashbar_register = 0xC04, rambar_register = 0xC05;
}  // namespace cfm

// The AMD command set on a x16 chip, in word addresses (facts sheet).
namespace amd {
inline constexpr uint32_t unlock1 = 0x555, unlock2 = 0x2AA, cfi_query = 0x55;
inline constexpr uint16_t unlock1_data = 0xAA, unlock2_data = 0x55, program = 0xA0, erase = 0x80,
                          sector_erase = 0x30, chip_erase = 0x10, reset = 0xF0, autoselect = 0x90,
                          query = 0x98, bypass = 0x20, bypass_exit = 0x00;
inline constexpr uint16_t dq7 = 0x80, dq6 = 0x40, dq5 = 0x20, dq3 = 0x08;
}  // namespace amd

}  // namespace cfbdm::flash

// The device profiles. Together they lead a debugger's device detection down every way it can
// go: each debug revision class (HRL 1, 2, 3, 9, 11, 15 and the rest), each chip identification
// address with its part numbers (p = word >> 6), the high byte 0x20 and the V4 identification
// through MBAR. Memory maps are those of typical evaluation boards, trimmed to what a debugger
// touches; everything outside them ends in a bus error.
#include "cfbdm_sim/profiles.h"

#include <algorithm>

namespace cfbdm::sim {
namespace {

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

constexpr uint32_t ccm_cir = 0xFC0A000A;   // chip identification of the MCF53xx/5208/5227x parts
constexpr uint32_t ips_cir = 0x4011000A;   // chip identification in the IPSBAR space of MCF52xx
constexpr uint16_t cir(unsigned part, unsigned revision) {
    return static_cast<uint16_t>(part << 6 | revision);
}

RegionConfig region(std::string name, RegionType type, uint32_t base, uint64_t size) {
    return {std::move(name), type, {base, size}};
}
RegionConfig rom(uint32_t base, uint64_t size) { return region("flash", RegionType::rom, base, size); }
RegionConfig sram(uint32_t base, uint64_t size) { return region("sram", RegionType::ram, base, size); }
RegionConfig sdram(uint32_t base, uint64_t size) { return region("sdram", RegionType::ram, base, size); }
RegionConfig ipsbar() { return region("ipsbar", RegionType::io, 0x40000000, 0x40000000); }

// MCF53xx-style part: external flash at 0, SDRAM at 0x40000000, SRAM at 0x80000000.
Profile ccm_part(std::string_view name, std::string_view as, std::string_view text, unsigned part,
                 uint32_t sdram_size, uint32_t sram_size) {
    return {name, as, text, 9, {{ccm_cir, cir(part, 1)}}, std::nullopt,
            {rom(0, 2 * MiB), sdram(0x40000000, sdram_size), sram(0x80000000, sram_size)},
            0x80000000 + sram_size};
}

// MCF52xx-style part: flash at 0, SRAM at 0x20000000, peripherals behind IPSBAR at 0x40000000.
Profile ips_part(std::string_view name, std::string_view as, std::string_view text, uint8_t hrl,
                 uint16_t id, uint32_t flash_size, uint32_t sram_size) {
    return {name, as, text, hrl, {{ips_cir, id}}, std::nullopt,
            {rom(0, flash_size), sram(0x20000000, sram_size), ipsbar()}, 0x20000000 + sram_size};
}

// V3/V4 part with an MBAR register block.
Profile mbar_part(std::string_view name, std::string_view as, std::string_view text, uint8_t hrl,
                  std::optional<MbarConfig> mbar, std::vector<RegionConfig> memory,
                  uint32_t stack) {
    return {name, as, text, hrl, {}, mbar, std::move(memory), stack};
}

std::vector<Profile> make_profiles() {
    std::vector<Profile> p;
    // Class 4 (HRL 9), identified by the word at 0xFC0A000A.
    p.push_back(ccm_part("mcf5208", "5207_08", "MCF5208, V2 core, 16 KiB SRAM, 32 MiB SDRAM", 69,
                         32 * MiB, 16 * KiB));
    p.push_back(ccm_part("mcf5329", "5327_28_89", "MCF5329, V3 core", 89, 32 * MiB, 32 * KiB));
    p.push_back(ccm_part("mcf5373", "537x_L", "MCF5373L, V3 core", 105, 32 * MiB, 32 * KiB));
    p.push_back(ccm_part("mcf52277", "5227x", "MCF52277, V2 core", 110, 64 * MiB, 128 * KiB));
    p.push_back(ccm_part("mcf53017", "5301x", "MCF53017, V3 core", 119, 64 * MiB, 128 * KiB));
    // Class 4 (HRL 9), identified by the word at 0x4011000A (0xFC0A000A ends in a bus error).
    p.push_back(ips_part("mcf5213", "5211_12_13", "MCF5213, V2 core", 9, cir(67, 1), 256 * KiB,
                         32 * KiB));
    p.push_back(ips_part("mcf52211", "521xx_5221x", "MCF52211, V2 core", 9, cir(86, 1), 128 * KiB,
                         16 * KiB));
    p.push_back(ips_part("mcf52223", "5222x", "MCF52223, V2 core", 9, cir(81, 1), 256 * KiB,
                         32 * KiB));
    p.push_back(ips_part("mcf52235", "5223x", "MCF52235, V2 core", 9, cir(74, 1), 256 * KiB,
                         32 * KiB));
    p.push_back(ips_part("mcf52259", "5225x", "MCF52259, V2 core", 9, cir(135, 1), 512 * KiB,
                         64 * KiB));
    {
        // No internal flash: SDRAM at 0 carries the vectors.
        Profile m = ips_part("mcf5235", "5232_33_34_35", "MCF5235, V2 core, 64 KiB SRAM", 9,
                             cir(49, 1), 0, 64 * KiB);
        m.memory.front() = sdram(0, 16 * MiB);
        p.push_back(m);
    }
    // Class 0 (HRL 0): the same word, read without the class-4 rules.
    p.push_back(ips_part("mcf5271", "5270_71", "MCF5271, V2 core, debug revision A", 0,
                         cir(50, 1), 0, 64 * KiB));
    p.back().memory.front() = sdram(0, 16 * MiB);
    p.push_back(ips_part("mcf5282", "5280_81_82", "MCF5282, V2 core, debug revision A", 0, 0x2001,
                         512 * KiB, 64 * KiB));
    // Class 0 without any identification register: a generic part. Its MBAR block takes the
    // debugger's post-detection write at MBAR + 0xC8.
    p.push_back(mbar_part("mcf5206e", "Generic 52xx", "MCF5206e, V2 core, debug revision A", 0,
                          MbarConfig{1 * KiB, std::nullopt, 0x50},
                          {rom(0, 1 * MiB), sdram(0x10000000, 16 * MiB), sram(0x30000000, 8 * KiB)},
                          0x30000000 + 8 * KiB));
    // Classes 1 and 2: identified by the debug revision alone.
    p.push_back(mbar_part("mcf5307", "5307", "MCF5307, V3 core, debug revision B", 1,
                          MbarConfig{1 * KiB, std::nullopt, 0x50},
                          {rom(0, 2 * MiB), sdram(0x10000000, 16 * MiB), sram(0x30000000, 4 * KiB)},
                          0x30000000 + 4 * KiB));
    p.push_back(mbar_part("mcf5407", "5407", "MCF5407, V4 core, debug revision C", 2,
                          MbarConfig{1 * KiB, std::nullopt, 0x50},
                          {rom(0, 2 * MiB), sdram(0x10000000, 16 * MiB), sram(0x30000000, 4 * KiB)},
                          0x30000000 + 4 * KiB));
    // Class 3 (HRL 3): V4e parts identified by the long at MBAR + 0x50.
    const std::vector<RegionConfig> v4e{sdram(0, 64 * MiB), sram(0x80000000, 32 * KiB)};
    p.push_back(mbar_part("mcf5485", "548x", "MCF5485, V4e core, 64 MiB SDRAM at 0", 3,
                          MbarConfig{256 * KiB, 0x1800C01D, 0x50}, v4e, 0x80000000 + 32 * KiB));
    p.push_back(mbar_part("mcf5475", "547x", "MCF5475, V4e core, 64 MiB SDRAM at 0", 3,
                          MbarConfig{256 * KiB, 0x1801201D, 0x50}, v4e, 0x80000000 + 32 * KiB));
    p.push_back(mbar_part("mcf5470", "Generic 54xx", "a V4e part whose MBAR identification is of "
                          "no known family", 3, MbarConfig{256 * KiB, 0x1802001D, 0x50}, v4e,
                          0x80000000 + 32 * KiB));
    // Classes 5 and 6.
    p.push_back(mbar_part("mcf54455", "5445x", "MCF54455, V4 core, debug revision B+", 11,
                          std::nullopt,
                          {rom(0, 2 * MiB), sdram(0x40000000, 256 * MiB), sram(0x80000000, 32 * KiB)},
                          0x80000000 + 32 * KiB));
    p.push_back(mbar_part("mcf54418", "5441x", "MCF54418, V4 core, debug revision D+", 15,
                          std::nullopt,
                          {rom(0, 2 * MiB), sdram(0x40000000, 128 * MiB), sram(0x80000000, 64 * KiB)},
                          0x80000000 + 64 * KiB));
    // The core versions, for their cache control; every other part has a V2 core.
    for (Profile &profile : p) {
        for (std::string_view v3 : {"mcf5329", "mcf5373", "mcf53017", "mcf5307"})
            if (profile.name == v3) profile.core = 3;
        for (std::string_view v4 : {"mcf5407", "mcf5485", "mcf5475", "mcf5470", "mcf54455", "mcf54418"})
            if (profile.name == v4) profile.core = 4;
    }
    return p;
}

}  // namespace

std::span<const Profile> profiles() {
    static const std::vector<Profile> all = make_profiles();
    return all;
}

const Profile *find_profile(std::string_view name) {
    auto all = profiles();
    auto it = std::find_if(all.begin(), all.end(), [&](const Profile &p) { return p.name == name; });
    return it == all.end() ? nullptr : &*it;
}

std::vector<Preload> idle_program(uint32_t stack) {
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    };
    std::vector<uint8_t> vectors = be32(stack);
    for (uint8_t b : be32(0x400)) vectors.push_back(b);
    return {{0, vectors},
            {0x400, {0x70, 0x00,     // moveq #0,d0
                     0x52, 0x80,     // loop: addq.l #1,d0
                     0x60, 0xFC}}};  // bra.s loop
}

int debug_revision_class(uint8_t hrl) {
    switch (hrl) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 9: return 4;
    case 11: return 5;
    case 15: return 6;
    default: return 0;
    }
}

}  // namespace cfbdm::sim

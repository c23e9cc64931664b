#include "parts.h"

#include <algorithm>

namespace cfbdm::flash {
namespace {

constexpr uint32_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t us = 1000, ms = 1000 * us;

using S = Source;

// The flash module as the facts sheet gives it for every part that has one; size and page per part.
OnChipFlash cfm(uint32_t size, Source size_source, uint32_t page) {
    OnChipFlash f;
    f.size = {size, size_source};
    // 2 KiB per array block; the parts with two interleaved blocks erase a logical page over both.
    f.page = {page, S::facts_check};
    f.ipsbar = {0x40000000, S::facts};
    f.registers = {0x1D0000, S::facts};
    f.backdoor = {0x04000000, S::facts};
    // Base 0 (the parts boot from it), valid bit 0.
    f.flashbar = {0x00000001, S::facts};
    f.protection_sectors = {32, S::facts};
    f.program_ns = {30 * us, S::facts_check};      // 20-40 us
    f.page_erase_ns = {20 * ms, S::facts_check};   // about 20 ms
    f.mass_erase_ns = {150 * ms, S::facts_check};  // 100-200 ms
    return f;
}

Part on_chip(std::string_view device, std::string_view name, std::string_view profile, uint16_t cir_part,
             uint32_t clock, uint32_t flash_size, Source size_source, uint32_t page, uint32_t sram_size) {
    Part p{device, name, profile, Fact<uint16_t>{cir_part, S::sim}, {0x4011000A, S::sim}, {clock, S::board},
           {0x20000000, S::board}, {sram_size, S::board}, {0x20000000 | 0x221, S::board},
           cfm(flash_size, size_source, page), std::nullopt};
    return p;
}

Part external(std::string_view device, std::string_view name, std::string_view profile, uint32_t clock,
              uint32_t sram, uint32_t sram_size, uint32_t flash_base, std::string_view chip) {
    return {device, name, profile, std::nullopt, {0, S::sim}, {clock, S::board}, {sram, S::board}, {sram_size, S::board},
            {sram | 0x221, S::board}, std::nullopt, ExternalFlash{{flash_base, S::board}, {2, S::facts}, chip}};
}

std::vector<Part> make_parts() {
    return {
        // On-chip flash: the ColdFire Flash Module. Array sizes of the MCF5213, MCF52235, MCF52259
        // and MCF5282 from the facts sheet (the last marked check); the others as the simulated
        // parts have them. The CIR part numbers are those of the simulator's profiles.
        on_chip("521xx_5221x", "MCF52211", "mcf52211", 86, 66000000, 128 * KiB, S::board, 2 * KiB, 16 * KiB),
        on_chip("5211_12_13", "MCF5213", "mcf5213", 67, 80000000, 256 * KiB, S::facts, 4 * KiB, 32 * KiB),
        on_chip("5222x", "MCF52223", "mcf52223", 81, 80000000, 256 * KiB, S::board, 4 * KiB, 32 * KiB),
        on_chip("5223x", "MCF52235", "mcf52235", 74, 60000000, 256 * KiB, S::facts, 4 * KiB, 32 * KiB),
        on_chip("5225x", "MCF52259", "mcf52259", 135, 80000000, 512 * KiB, S::facts, 4 * KiB, 64 * KiB),
        on_chip("5280_81_82", "MCF5282", "mcf5282", 0x2001 >> 6, 64000000, 512 * KiB, S::facts_check, 4 * KiB,
                64 * KiB),
        // External flash: a 16-bit CFI NOR flash on chip select 0 of the evaluation boards.
        external("5207_08", "MCF5208", "mcf5208", 166666666, 0x80000000, 16 * KiB, 0x00000000, "AM29LV160DB"),
        external("5327_28_89", "MCF5329", "mcf5329", 240000000, 0x80000000, 32 * KiB, 0x00000000, "AM29LV160DB"),
        external("537x_L", "MCF5373L", "mcf5373", 240000000, 0x80000000, 32 * KiB, 0x00000000, "AM29LV160DB"),
        external("5445x", "MCF54455", "mcf54455", 266000000, 0x80000000, 32 * KiB, 0x00000000, "AM29LV160DT"),
        // These boards keep SDRAM at 0 and their boot flash at the top of the address space.
        external("5232_33_34_35", "MCF5235", "mcf5235", 150000000, 0x20000000, 64 * KiB, 0xFFE00000, "AM29LV160DB"),
        external("548x", "MCF5485", "mcf5485", 200000000, 0x80000000, 32 * KiB, 0xFFE00000, "AM29LV160DB"),
    };
}

NorChip am29lv160(bool top) {
    NorChip c;
    c.name = top ? "AM29LV160DT" : "AM29LV160DB";
    c.maker = 0x0001;  // AMD
    c.device = top ? 0x22C4 : 0x2249;
    c.size = 2 * MiB;
    // A boot block of 16, 8, 8 and 32 KiB at one end, 64 KiB sectors elsewhere.
    if (top)
        c.regions = {{31, 64 * KiB}, {1, 32 * KiB}, {2, 8 * KiB}, {1, 16 * KiB}};
    else
        c.regions = {{1, 16 * KiB}, {2, 8 * KiB}, {1, 32 * KiB}, {31, 64 * KiB}};
    c.top_boot = top;
    c.word_program_ns = {12 * us, S::facts_check};   // 10-20 us
    c.sector_erase_ns = {700 * ms, S::facts_check};  // 0.5-1 s
    c.chip_erase_ns = {25000 * ms, S::facts_check};  // tens of seconds
    c.source = S::board;
    return c;
}

}  // namespace

std::string_view source_text(Source source) {
    switch (source) {
    case Source::facts: return "flash facts sheet";
    case Source::facts_check: return "flash facts sheet (varies by part: check)";
    case Source::board: return "evaluation board as modelled (check)";
    case Source::sim: return "simulator profile";
    }
    return "";
}

std::span<const Part> parts() {
    static const std::vector<Part> all = make_parts();
    return all;
}

const Part *find_part(std::string_view device, std::optional<uint16_t> cir_part) {
    for (const Part &p : parts()) {
        if (p.device != device) continue;
        if (!p.cir_part || (cir_part && p.cir_part->value == *cir_part)) return &p;
    }
    return nullptr;
}

std::vector<const Part *> parts_of(std::string_view device) {
    std::vector<const Part *> out;
    for (const Part &p : parts())
        if (p.device == device) out.push_back(&p);
    return out;
}

const Part *find_part_by_profile(std::string_view profile) {
    auto all = parts();
    auto it = std::find_if(all.begin(), all.end(), [&](const Part &p) { return p.profile == profile; });
    return it == all.end() ? nullptr : &*it;
}

std::span<const NorChip> nor_chips() {
    static const std::vector<NorChip> all = {am29lv160(false), am29lv160(true)};
    return all;
}

const NorChip *find_nor_chip(std::string_view name) {
    auto all = nor_chips();
    auto it = std::find_if(all.begin(), all.end(), [&](const NorChip &c) { return c.name == name; });
    return it == all.end() ? nullptr : &*it;
}

}  // namespace cfbdm::flash

/*
 * Finds the flash of a connected part and programs, erases or unsecures it. detect() picks the
 * device table's row, using the chip identification register within a family, and fills a Flash
 * from either the on-chip module's registers or the external chip's CFI answers, including its
 * block list and protection. program(), erase_range() and erase_all() turn an image or a range
 * into whole blocks and refuse protected or securing work before changing anything. They then open
 * the module, erase and program through a driver from make_driver, look for a stop request between
 * blocks, and verify what they did before reporting per contiguous region.
 */
#include "programmer.h"

#include "drivers.h"
#include "link.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace cfbdm::flash {
namespace {

std::string kib_text(uint64_t n) {
    // Whole mebibytes print as MiB, other multiples of 1024 as KiB and the rest as bytes: 3145728
    // gives "3 MiB", 1536 gives "1536 bytes" and 0 gives "0 KiB".
    if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return fmt::format("{} MiB", n >> 20);
    if (n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
    return fmt::format("{} bytes", n);
}

// ---- The flash module ----

// CFMCLKD for a system clock: the flash state machine wants 150-200 kHz from the system clock / 2,
// divided by 8 first (PRDIV8) when that is above 12.8 MHz, then by DIV + 1.
bool divider_for(uint32_t clock_hz, uint8_t &divider, uint32_t &flash_hz) {
    uint64_t in = clock_hz / 2;
    uint8_t prdiv8 = 0;
    // The threshold is 64 times the 200 kHz maximum (12.8 MHz), the most that DIV alone brings
    // into range. For an 80 MHz clock, 40 MHz is above it, so it becomes 5 MHz with PRDIV8; DIV +
    // 1 = ceil(5 MHz / 200 kHz) = 25, giving 200 kHz and divider 0x40 | 24 = 0x58.
    if (in > 64ull * cfm::clock_max_hz) {
        in /= 8;
        prdiv8 = cfm::clkd_prdiv8;
    }
    // Rounding up keeps the result at or below 200 kHz: a 66 MHz clock gives 4.125 MHz / 21 =
    // 196428 Hz, divider 0x54.
    const uint64_t div = (in + cfm::clock_max_hz - 1) / cfm::clock_max_hz;  // DIV + 1
    // Zero comes from a system clock of 0 or 1 Hz. Above 64 comes from a clock over 204.8 MHz, too
    // fast even after the divide by 8.
    if (div == 0 || div > 64) return false;
    flash_hz = static_cast<uint32_t>(in / div);
    divider = static_cast<uint8_t>(prdiv8 | (div - 1));
    // Slow clocks still fail here: a 200 kHz system clock gives 100 kHz with DIV 0, below the 150
    // kHz floor.
    return flash_hz >= cfm::clock_min_hz && flash_hz <= cfm::clock_max_hz;
}

// This is the inverse of divider_for, used to report what an existing CFMCLKD value yields; the
// DIVLD bit is masked out.
uint32_t flash_clock_of(uint32_t clock_hz, uint8_t clkd) {
    uint64_t in = clock_hz / 2;
    if (clkd & cfm::clkd_prdiv8) in /= 8;
    return static_cast<uint32_t>(in / ((clkd & cfm::clkd_div) + 1u));
}

// Which member of a family: the part number in the chip identification register. A secured part
// refuses the read; its family's only row is taken then.
const Part *part_of(const std::string &device, bool &cir_refused) {
    const auto rows = parts_of(device);
    cir_refused = false;
    if (rows.empty()) return nullptr;
    const Part &first = *rows.front();
    // All rows of a device name are read through the first row's CIR address. An address of 0
    // means the name alone decides, so the first row is taken.
    if (!first.cir.value) return &first;
    uint16_t cir = 0;
    // A refused read can only be resolved when the family has a single row; detect() later decides
    // whether the refusal is acceptable.
    if (!link::try_read16(first.cir.value, cir)) {
        cir_refused = true;
        return rows.size() == 1 ? &first : nullptr;
    }
    const uint16_t number = static_cast<uint16_t>(cir >> 6);
    // A row without a part number matches any number. When none matches, the result is null, which
    // detect() reports as an unknown family member.
    for (const Part *p : rows)
        if (!p->cir_part || p->cir_part->value == number) return p;
    return nullptr;
}

void detect_module(Flash &f, const Options &options) {
    const OnChipFlash &m = *f.part->on_chip;
    f.kind = Kind::on_chip;
    // Both addresses come from the table's reset IPSBAR value, not from the target.
    f.registers = m.ipsbar.value + m.registers.value;
    f.backdoor = m.ipsbar.value + m.backdoor.value;
    f.size = m.size.value;
    f.unit = 4;
    f.program_ns = m.program_ns.value;
    f.erase_ns = m.page_erase_ns.value;
    f.chip_erase_ns = m.mass_erase_ns.value;
    // The security, protection and access registers are cached here; open_module() and unsecure()
    // decide from these values, not from fresh reads.
    f.sec = link::read32(f.registers + cfm::sec);
    f.secured = f.sec & cfm::sec_secstat;
    f.keyen = f.sec & cfm::sec_keyen;
    f.prot = link::read32(f.registers + cfm::prot);
    f.sacc = link::read32(f.registers + cfm::sacc);
    f.dacc = link::read32(f.registers + cfm::dacc);
    // Bit 0x0400 of CFMMCR is kept as the lock that open_module() and unsecure() honour.
    f.locked = link::read16(f.registers + cfm::mcr) & 0x0400;
    f.clkd = link::read8(f.registers + cfm::clkd);
    // FLASHBAR: where the array is read. A debugger may find it unset (a program cleared its
    // valid bit); the table's value puts it back.
    f.flashbar = link::read_control(cfm::flashbar_register);
    // FLASHBAR is rewritten only on an unsecured part.
    if (!(f.flashbar & 1) && !f.secured) {
        f.flashbar = m.flashbar.value;
        link::write_control(cfm::flashbar_register, f.flashbar);
        if (options.note) options.note(fmt::format("FLASHBAR was not valid: set to 0x{:08X}", f.flashbar));
    }
    // The array base is FLASHBAR rounded down to the array size, which must be a power of two:
    // 0x00000001 with 256 KiB gives base 0.
    f.base = f.flashbar & ~(f.size - 1);
    // Each block takes the CFMPROT bit of the protection sector its start falls in. With 256 KiB /
    // 32 = 8 KiB sectors, the 4 KiB page at offset 0x3000 takes bit 1.
    const uint32_t sector = f.size / m.protection_sectors.value;
    for (uint32_t at = 0; at < f.size; at += m.page.value)
        f.blocks.push_back({f.base + at, m.page.value, static_cast<bool>((f.prot >> (at / sector)) & 1)});
    // --clock overrides the board default from the table, and the divider check below uses
    // whichever applies.
    f.clock_hz = options.clock_hz.value_or(f.part->system_clock.value);
    if (!divider_for(f.clock_hz, f.divider, f.flash_clock_hz)) {
        throw FlashError(fmt::format("no flash clock divider gives 150-200 kHz from a {} Hz system clock "
                                     "(give the board's clock with --clock HZ)",
                                     f.clock_hz));
    }
}

// ---- CFI NOR flash ----

void detect_nor(Flash &f) {
    const ExternalFlash &x = *f.part->external;
    f.kind = Kind::external;
    f.base = x.base.value;
    f.unit = 2;
    Nor nor(f.base);
    nor.reset();
    // The chip is put into CFI query mode; 'Q', 'R', 'Y' at word offsets 0x10-0x12 prove a CFI
    // answer.
    nor.write(amd::cfi_query, amd::query);
    const bool qry = nor.read(0x10) == 'Q' && nor.read(0x11) == 'R' && nor.read(0x12) == 'Y';
    if (!qry) {
        nor.reset();
        throw FlashError(fmt::format("no CFI flash answers at 0x{:08X}, where the {} board has its flash on chip "
                                     "select 0 (is chip select 0 set up for it?)",
                                     f.base, f.part->name));
    }
    // These are word offsets of the CFI query table: 0x13 is the primary command set, 0x27 is log2
    // of the size, 0x28 is the interface code and 0x2C is the number of erase block regions.
    f.command_set = nor.read(0x13);
    const uint16_t size_log2 = nor.read(0x27);
    const uint16_t width = nor.read(0x28);
    const uint16_t regions = nor.read(0x2C);
    std::vector<NorRegion> map;
    // Each region is four words at 0x2D + 4i: the block count minus one, then the block size in
    // 256-byte units, with 0 meaning 128 bytes. At most eight regions are read.
    for (uint16_t i = 0; i < regions && i < 8; ++i) {
        const uint32_t at = 0x2D + 4u * i;
        const uint32_t count = (nor.read(at) | nor.read(at + 1) << 8) + 1u;
        const uint32_t size = (nor.read(at + 2) | nor.read(at + 3) << 8) * 256u;
        map.push_back({count, size == 0 ? 128 : size});
    }
    const uint16_t pri = nor.read(0x15);
    // The primary extended table, at the address in word 0x15, must start with 'PRI' before its
    // boot flag at offset 0xF is used; 3 there marks a top boot chip.
    const bool has_pri = pri && nor.read(pri) == 'P' && nor.read(pri + 1u) == 'R' && nor.read(pri + 2u) == 'I';
    const uint16_t boot = has_pri ? nor.read(pri + 0xFu) : 0;
    // Typical times are powers of two: word program is 2^n us, and block and chip erase are 2^n
    // ms. The exponents are capped at 20 and 24 so an odd answer cannot overflow the shift.
    f.program_ns = (1ull << std::min<uint16_t>(nor.read(0x1F), 20)) * 1000;
    f.erase_ns = (1ull << std::min<uint16_t>(nor.read(0x21), 20)) * 1000000;
    f.chip_erase_ns = (1ull << std::min<uint16_t>(nor.read(0x22), 24)) * 1000000;
    // Read mode is restored before any of the checks below can throw.
    nor.reset();
    if (f.command_set != 0x0002) {
        throw FlashError(fmt::format("the flash at 0x{:08X} uses CFI command set {}: only the AMD command set (2) "
                                     "is known",
                                     f.base, f.command_set));
    }
    // Interface codes 1 (x16) and 2 (x8/x16) both allow 16-bit access.
    if (width != 1 && width != 2) {
        throw FlashError(fmt::format("the flash at 0x{:08X} has no 16-bit interface (CFI interface code {})", f.base,
                                     width));
    }
    // Only sizes from 4 KiB to 256 MiB are accepted, which keeps the shift below within 32 bits.
    if (size_log2 < 12 || size_log2 > 28) throw FlashError(fmt::format("the flash at 0x{:08X} reports a size of 2^{} bytes", f.base, size_log2));
    f.size = 1u << size_log2;
    f.top_boot = boot == 3;
    // Boot-block chips of older CFI versions list a top boot block's regions from the top down.
    if (f.top_boot && map.size() > 1 && map.front().size < map.back().size) std::reverse(map.begin(), map.end());
    uint64_t at = 0;
    for (const NorRegion &r : map)
        for (uint32_t i = 0; i < r.count; ++i, at += r.size) f.blocks.push_back({static_cast<uint32_t>(f.base + at), r.size});
    // The regions must add up to exactly the reported size.
    if (at != f.size) {
        throw FlashError(fmt::format("the CFI sector map of the flash at 0x{:08X} covers {} of its {}", f.base,
                                     kib_text(at), kib_text(f.size)));
    }
    // protected_blocks is read one entry per block, in the order of f.blocks.
    const auto ids = nor.identify(f.blocks);
    f.maker = ids.maker;
    f.chip = ids.device;
    for (std::size_t i = 0; i < f.blocks.size(); ++i) f.blocks[i].is_protected = ids.protected_blocks[i];
}

}  // namespace

const Block *Flash::block_at(uint32_t address) const {
    // The unsigned difference wraps for addresses below a block, so one comparison tests both
    // ends; blocks are scanned linearly.
    for (const Block &b : blocks)
        if (address - b.address < b.size) return &b;
    return nullptr;
}

std::string Flash::kind_text() const {
    return kind == Kind::on_chip ? "ColdFire Flash Module" : "CFI NOR flash (AMD command set, x16)";
}

Flash detect(const std::string &device, const Options &options) {
    Flash f;
    f.device = device;
    bool cir_refused = false;
    f.part = part_of(device, cir_refused);
    if (!f.part) {
        // No row fitted. If the device name is known, the chip identification named a family
        // member the table lacks.
        if (!parts_of(device).empty()) {
            throw FlashError(fmt::format("this {} is a member of its family that the flash device table does not "
                                         "know (its chip identification names another part): its flash is not "
                                         "programmed",
                                         device));
        }
        throw FlashError(fmt::format("the flash of the {} is not known: the flash device table has no row for this "
                                     "device, so cfbdm does not program it",
                                     device.empty() ? std::string("unidentified device") : device));
    }
    if (f.part->on_chip) {
        detect_module(f, options);
        // A secured part refuses the identification read anyway; an unsecured one that refuses it
        // is an error.
        if (cir_refused && !f.secured) {
            throw FlashError(fmt::format("the {} does not let its chip identification be read", f.part->name));
        }
    } else {
        // External rows have CIR address 0 and no part number, so part_of() never reads one for
        // them.
        detect_nor(f);
    }
    return f;
}

void split_segments(const std::vector<Segment> &segments, uint32_t base, uint32_t size, std::vector<Segment> &in_flash,
                    std::vector<Segment> &outside) {
    // Bounds are computed in 64 bits, so a segment or flash reaching 0xFFFFFFFF does not wrap. A
    // segment splits into up to three pieces: with base 0 and size 0x40000, 0x20 bytes at 0x3FFF0
    // give 0x10 bytes in flash and 0x10 bytes outside at 0x40000.
    const uint64_t end = uint64_t{base} + size;
    for (const Segment &s : segments) {
        const uint64_t from = s.address, to = uint64_t{s.address} + s.bytes.size();
        const uint64_t a = std::max<uint64_t>(from, base), b = std::min<uint64_t>(to, end);
        // A segment that misses the flash goes to `outside` whole; an empty one is dropped.
        if (a >= b) {
            if (!s.bytes.empty()) outside.push_back(s);
            continue;
        }
        auto piece = [&](uint64_t x, uint64_t y, std::vector<Segment> &into) {
            if (x >= y) return;
            into.push_back({static_cast<uint32_t>(x), std::vector<uint8_t>(s.bytes.begin() + static_cast<long>(x - from),
                                                                         s.bytes.begin() + static_cast<long>(y - from))});
        };
        piece(from, a, outside);
        piece(a, b, in_flash);
        piece(b, to, outside);
    }
}

namespace {

// The blocks an image touches, each with what it is to hold (`want`) and which of its bytes the
// image gives (`mine`).
struct Planned {
    const Block *block;
    std::vector<uint8_t> want;
    // One flag per block byte, set to 1 where the image gives that byte.
    std::vector<uint8_t> mine;
};

std::vector<Planned> plan(const Flash &f, const std::vector<Segment> &segments) {
    // Keying by block address puts the blocks in address order and merges segments that share a
    // block. Where segments overlap, the later one's bytes win.
    std::map<uint32_t, Planned> by_address;
    for (const Segment &s : segments) {
        for (std::size_t i = 0; i < s.bytes.size();) {
            const uint32_t at = s.address + static_cast<uint32_t>(i);
            const Block *b = f.block_at(at);
            // Any byte outside every block aborts the plan before anything is written.
            if (!b) throw FlashError(fmt::format("0x{:08X} lies outside the flash", at));
            auto [it, fresh] = by_address.try_emplace(b->address);
            Planned &p = it->second;
            if (fresh) {
                p.block = b;
                // Bytes the image does not give default to the erased value 0xFF and are marked as
                // not the image's.
                p.want.assign(b->size, 0xFF);
                p.mine.assign(b->size, 0);
            }
            // The copy stops at the segment's end or the block's end, whichever comes first; the
            // loop then carries on into the next block.
            const std::size_t n = std::min<std::size_t>(s.bytes.size() - i, b->address + b->size - at);
            std::copy_n(s.bytes.begin() + static_cast<long>(i), n, p.want.begin() + (at - b->address));
            std::fill_n(p.mine.begin() + (at - b->address), n, 1);
            i += n;
        }
    }
    std::vector<Planned> out;
    for (auto &[address, p] : by_address) out.push_back(std::move(p));
    return out;
}

std::string block_range(const Block &b) {
    return fmt::format("{:08X}-{:08X}", b.address, b.address + b.size - 1);
}

// The protection sector of the module that holds `address`.
std::string module_sector(const Flash &f, uint32_t address) {
    // For example, 256 KiB / 32 gives 8 KiB sectors, so base + 0x5000 is sector 2, base+0x4000 to
    // base+0x5FFF.
    const uint32_t sector = f.size / f.part->on_chip->protection_sectors.value;
    const uint32_t n = (address - f.base) / sector;
    return fmt::format("sector {} ({:08X}-{:08X})", n, f.base + n * sector, f.base + (n + 1) * sector - 1);
}

// The module is opened for programming: the clock divider written (or found written with the
// same value), the protection an erased or programmed configuration field set lifted where the
// module lets it, the status flags cleared. Throws for what it cannot fix, naming it.
void open_module(Flash &f, const std::vector<Planned> &touched, const Options &options) {
    // A secured part is refused before any register is written.
    if (f.secured) {
        throw FlashError(fmt::format("the {} is secured (CFMSEC 0x{:08X}): it refuses the debug port's memory "
                                     "accesses; 'cfbdm flash unsecure' mass-erases it and makes it usable again",
                                     f.part->name, f.sec));
    }
    const uint8_t clkd = link::read8(f.registers + cfm::clkd);
    // CFMCLKD takes one write per reset, and DIVLD shows it was written. An equal value is
    // accepted; a different one cannot be changed, so the call fails.
    if (clkd & cfm::clkd_divld) {
        if ((clkd & 0x7F) != f.divider) {
            throw FlashError(fmt::format(
                "the flash clock divider CFMCLKD was already written with 0x{:02X} ({} kHz from a {} MHz system "
                "clock), not the 0x{:02X} this board needs ({} kHz); it takes one write per reset: reset the target "
                "('cfbdm reset --halt') and try again, or give the clock the program set up with --clock HZ",
                clkd & 0x7F, flash_clock_of(f.clock_hz, clkd) / 1000, f.clock_hz / 1000000.0, f.divider,
                f.flash_clock_hz / 1000));
        }
    } else {
        link::write8(f.registers + cfm::clkd, f.divider);
        if (options.note)
            options.note(fmt::format("CFMCLKD set to 0x{:02X}: {} kHz from a {} Hz system clock", f.divider,
                                     f.flash_clock_hz / 1000, f.clock_hz));
    }
    // The register is re-read so that f.clkd holds what the module now has.
    f.clkd = link::read8(f.registers + cfm::clkd);
    // A locked module keeps its protection, so the call fails only if a touched block is
    // protected.
    if (f.locked) {
        for (const Planned &p : touched) {
            if (!p.block->is_protected) continue;
            throw FlashError(fmt::format("flash {} is protected (CFMPROT 0x{:08X}, locked by CFMMCR until the next "
                                         "reset): the image touches it at {:08X}; reset the target before the program "
                                         "locks it, or leave that sector out of the image",
                                         module_sector(f, p.block->address), f.prot, p.block->address));
        }
    } else if (f.prot || f.sacc || f.dacc) {
        // When the module is unlocked, protection and access restrictions are cleared for the
        // whole array, not just the touched blocks, and every block's flag follows.
        link::write32(f.registers + cfm::prot, 0);
        link::write32(f.registers + cfm::sacc, 0);
        link::write32(f.registers + cfm::dacc, 0);
        if (options.note)
            options.note(fmt::format("lifted the protection of the configuration field (CFMPROT was 0x{:08X}) for "
                                     "programming; the field applies again at the next reset",
                                     f.prot));
        f.prot = 0;
        for (Block &b : f.blocks) b.is_protected = false;
    }
    // This write clears the protection violation and access error flags.
    link::write8(f.registers + cfm::ustat, cfm::pviol | cfm::accerr);
}

// The configuration field's SEC word (array offsets 0x414-0x417, low half) in the image.
std::optional<uint16_t> image_sec(const Flash &f, const std::vector<Planned> &touched) {
    for (const Planned &p : touched) {
        // SEC is the low half of the big-endian longword at 0x414, so its bytes sit at array
        // offsets 0x416 and 0x417.
        const uint32_t at = f.base + cfm::field_sec + 2;
        // Blocks that do not hold both bytes are skipped; the unsigned difference wraps for blocks
        // that start above them.
        if (at - p.block->address + 1 >= p.block->size) continue;
        const uint32_t i = at - p.block->address;
        // If the image gives neither byte, no security word is programmed. If it gives only one,
        // the other is 0xFF from the plan.
        if (!p.mine[i] && !p.mine[i + 1]) return std::nullopt;
        return static_cast<uint16_t>(p.want[i] << 8 | p.want[i + 1]);
    }
    return std::nullopt;
}

class Stopwatch {
public:
    // Returns the seconds since construction, so each Stopwatch times from where it is declared.
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A missing stop callback means never stop.
bool stopping(const Options &o) { return o.stop_requested && o.stop_requested(); }

// Verifies blocks against what they are to hold; throws naming the first difference.
void verify(const Flash &f, const std::vector<const Planned *> &done) {
    for (const Planned *p : done) {
        const auto got = link::read_block(p->block->address, p->block->size);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] == p->want[i]) continue;
            // The count runs from the first difference to the block's end, so it covers that block
            // only. Later blocks are not read once one fails.
            std::size_t bad = 0;
            for (std::size_t j = i; j < got.size(); ++j) bad += got[j] != p->want[j];
            throw FlashError(fmt::format("verify failed: flash at 0x{:08X} reads 0x{:02X} where 0x{:02X} was "
                                         "programmed ({} bytes differ in {} {}); the {} is not programmed",
                                         p->block->address + i, got[i], p->want[i], bad, f.block_name(),
                                         block_range(*p->block), f.block_name()));
        }
    }
}

std::vector<RegionReport> regions_of(const std::vector<const Planned *> &done, const std::vector<bool> &erased,
                                     const std::vector<uint64_t> &programmed) {
    std::vector<RegionReport> out;
    for (std::size_t i = 0; i < done.size(); ++i) {
        const Block &b = *done[i]->block;
        // Blocks in address order merge while each starts right after the previous one ends; a gap
        // starts a new region.
        if (out.empty() || out.back().last + 1 != b.address) out.push_back({b.address, b.address, 0, 0, 0, false});
        RegionReport &r = out.back();
        r.last = b.address + b.size - 1;
        (erased[i] ? r.erased : r.unchanged) += 1;
        r.programmed += programmed[i];
    }
    return out;
}

}  // namespace

Report program(Flash &f, const std::vector<Segment> &segments, const Options &options) {
    Stopwatch clock;
    std::vector<Planned> touched = plan(f, segments);
    // An image with no bytes touches no block and gets an empty report; nothing is opened, read or
    // erased.
    if (touched.empty()) return {};
    // Refused before anything changes.
    if (f.kind == Kind::on_chip) {
        // Only an image that writes exactly the securing value is refused, and --allow-secure lets
        // it through.
        if (const auto sec = image_sec(f, touched); sec && *sec == cfm::secured_value && !options.allow_secure) {
            throw FlashError(fmt::format(
                "the image programs 0x{:04X} into the flash configuration field's security word (0x{:08X}): after the "
                "next reset the {} would be secured and refuse the debug port until a mass erase; nothing was "
                "programmed (give --allow-secure if a secured part is what you want)",
                *sec, f.base + cfm::field_sec, f.part->name));
        }
        open_module(f, touched, options);
    } else {
        for (const Planned &p : touched) {
            if (!p.block->is_protected) continue;
            // The sector number reported is the block's index in f.blocks.
            const auto index = p.block - f.blocks.data();
            throw FlashError(fmt::format("flash sector {} ({}) is protected: the chip ignores program and erase there; "
                                         "the image touches it; nothing was programmed",
                                         index, block_range(*p.block)));
        }
    }
    // What each block holds now, read before the flash is busy (a busy flash reads its status,
    // not its data): with --keep-rest what a partly touched block held outside the image is
    // kept, and a block that already holds the image is left alone, so that a second run after an
    // interrupted one only does what is left.
    std::vector<bool> holds(touched.size());
    for (std::size_t i = 0; i < touched.size(); ++i) {
        Planned &p = touched[i];
        const auto now = link::read_block(p.block->address, p.block->size);
        // With --keep-rest, bytes outside the image take the block's current contents, so erasing
        // the block does not lose them; without it they become 0xFF.
        if (options.keep_rest)
            for (std::size_t b = 0; b < now.size(); ++b)
                if (!p.mine[b]) p.want[b] = now[b];
        // A block that already equals its plan is skipped below: it is neither erased nor
        // programmed, but it is still verified.
        holds[i] = now == p.want;
    }
    // This stopwatch leaves out planning and the reads above.
    Stopwatch programming;
    auto driver = make_driver(f, options);
    // The configuration field goes last: a run stopped half-way never leaves a field that secures
    // or protects the part over an image that is not all there.
    std::optional<std::size_t> field_block;
    std::vector<uint8_t> field(cfm::field_end - cfm::field, 0xFF);
    if (f.kind == Kind::on_chip) {
        for (std::size_t i = 0; i < touched.size(); ++i) {
            Planned &p = touched[i];
            // Only the block that holds array offset 0x400 has its field bytes copied aside;
            // `field` stays all 0xFF when no touched block does.
            const uint32_t at = f.base + cfm::field;
            if (at - p.block->address >= p.block->size) continue;
            field_block = i;
            std::copy_n(p.want.begin() + (at - p.block->address), field.size(), field.begin());
        }
    }
    uint64_t total = 0;
    for (const Planned &p : touched) total += p.block->size;
    std::vector<const Planned *> done;
    std::vector<bool> erased;
    std::vector<uint64_t> programmed;
    uint64_t progress = 0;
    Report report;
    report.ram_routine = driver->ram_routine();
    for (std::size_t i = 0; i < touched.size(); ++i) {
        const Planned &p = touched[i];
        // A stop is honoured only between blocks, so a block that has started is finished. What
        // was done is verified before the error reports it.
        if (stopping(options)) {
            driver->finish();
            std::string left = fmt::format("{} {}-{:08X} not written (they hold what they held)", f.block_name() + "s",
                                           fmt::format("{:08X}", p.block->address), touched.back().block->address +
                                                                                         touched.back().block->size - 1);
            // The field's block has already been passed, and its field bytes were blanked when it
            // was programmed.
            if (field_block && *field_block < i) {
                left += fmt::format("; the configuration field {:08X}-{:08X} is left erased", f.base + cfm::field,
                                    f.base + cfm::field_end - 1);
            }
            verify(f, done);
            throw FlashError(fmt::format("interrupted: {} {} programmed and verified; {}; run the same command again "
                                         "to finish",
                                         done.size(), f.block_name() + (done.size() == 1 ? "" : "s"), left));
        }
        // A skipped block still counts toward progress and is verified with the rest.
        if (holds[i]) {
            done.push_back(&p);
            erased.push_back(false);
            programmed.push_back(0);
            progress += p.block->size;
            if (options.progress) options.progress(progress, total);
            continue;
        }
        std::vector<uint8_t> data = p.want;
        // The field's bytes are programmed as 0xFF here and written only after every other block.
        if (field_block && *field_block == i) std::fill_n(data.begin() + (f.base + cfm::field - p.block->address), field.size(), 0xFF);
        driver->erase(*p.block);
        report.erase_limit_ns += f.erase_ns;
        uint64_t bytes = 0;
        // Counts the program units that are not all 0xFF, for the timing estimate. A 4 KiB page
        // with 100 non-blank longwords gives 400 bytes, or 100 × 30 us = 3 ms on the on-chip
        // module.
        for (std::size_t u = 0; u < data.size(); u += f.unit)
            if (!std::all_of(data.begin() + static_cast<long>(u), data.begin() + static_cast<long>(u + f.unit),
                             [](uint8_t b) { return b == 0xFF; }))
                bytes += f.unit;
        // The driver reports bytes done within the block, and the callback adds the blocks before
        // it.
        driver->program(p.block->address, data, [&](uint64_t n) {
            if (options.progress) options.progress(progress + n, total);
        });
        report.program_limit_ns += bytes / f.unit * f.program_ns;
        progress += p.block->size;
        if (options.progress) options.progress(progress, total);
        done.push_back(&p);
        erased.push_back(true);
        programmed.push_back(bytes);
    }
    // The field is written only when it holds something other than 0xFF and its block was erased
    // in this run; an unchanged block already holds it.
    if (field_block && std::any_of(field.begin(), field.end(), [](uint8_t b) { return b != 0xFF; }) &&
        erased[*field_block]) {
        driver->program(f.base + cfm::field, field, {});
        uint64_t bytes = 0;
        // The field is counted in longwords, the on-chip module's program unit.
        for (std::size_t u = 0; u < field.size(); u += 4)
            if (!std::all_of(field.begin() + static_cast<long>(u), field.begin() + static_cast<long>(u + 4),
                             [](uint8_t b) { return b == 0xFF; }))
                bytes += 4;
        programmed[*field_block] += bytes;
        report.program_limit_ns += bytes / 4 * f.program_ns;
    }
    // The driver is finished before the read-back, and verification covers the field too, since
    // `want` kept its bytes.
    driver->finish();
    report.program_seconds = programming.seconds();
    verify(f, done);
    report.regions = regions_of(done, erased, programmed);
    for (RegionReport &r : report.regions) r.verified = true;
    report.seconds = clock.seconds();
    return report;
}

Report erase_range(Flash &f, uint32_t first, uint32_t last, const Options &options) {
    Stopwatch clock;
    if (first > last) throw FlashError("the range is empty");
    if (!f.contains(first) || !f.contains(last)) {
        throw FlashError(fmt::format("{:08X}-{:08X} does not lie in the flash ({:08X}-{:08X})", first, last, f.base,
                                     f.base + f.size - 1));
    }
    std::vector<Planned> touched;
    // Whole blocks that overlap the range are taken, so the erase reaches out to block bounds:
    // 0x1100-0x1200 with 4 KiB pages erases 0x1000-0x1FFF.
    for (const Block &b : f.blocks)
        if (b.address <= last && first <= b.address + b.size - 1) touched.push_back({&b, std::vector<uint8_t>(b.size, 0xFF), {}});
    if (f.kind == Kind::on_chip) {
        open_module(f, touched, options);
    } else {
        for (const Planned &p : touched)
            if (p.block->is_protected)
                throw FlashError(fmt::format("flash sector {} ({}) is protected: the chip ignores erase there",
                                             p.block - f.blocks.data(), block_range(*p.block)));
    }
    auto driver = make_driver(f, options);
    Report report;
    std::vector<const Planned *> done;
    std::vector<bool> erased;
    std::vector<uint64_t> programmed;
    uint64_t progress = 0, total = 0;
    for (const Planned &p : touched) total += p.block->size;
    for (const Planned &p : touched) {
        // A stop here throws without verifying the blocks already erased.
        if (stopping(options)) {
            driver->finish();
            throw FlashError(fmt::format("interrupted: {} of {} {}s erased; {:08X}-{:08X} not erased", done.size(),
                                         touched.size(), f.block_name(), p.block->address, last));
        }
        driver->erase(*p.block);
        report.erase_limit_ns += f.erase_ns;
        done.push_back(&p);
        erased.push_back(true);
        programmed.push_back(0);
        progress += p.block->size;
        if (options.progress) options.progress(progress, total);
    }
    driver->finish();
    // Every erased block is read back against all 0xFF.
    verify(f, done);
    report.regions = regions_of(done, erased, programmed);
    for (RegionReport &r : report.regions) r.verified = true;
    report.seconds = clock.seconds();
    return report;
}

Report erase_all(Flash &f, const Options &options) {
    Stopwatch clock;
    std::vector<Planned> all;
    for (const Block &b : f.blocks) all.push_back({&b, std::vector<uint8_t>(b.size, 0xFF), {}});
    if (f.kind == Kind::on_chip) {
        open_module(f, all, options);
    } else {
        // The external chip is refused if any sector is protected, even though it is erased in one
        // command.
        for (const Block &b : f.blocks)
            if (b.is_protected)
                throw FlashError(fmt::format("flash sector {} ({}) is protected: a chip erase would leave it as it is",
                                             &b - f.blocks.data(), block_range(b)));
    }
    auto driver = make_driver(f, options);
    // One erase clears the whole flash, so the report's limit is the chip erase time rather than a
    // sum of block times.
    driver->erase_all();
    driver->finish();
    std::vector<const Planned *> done;
    for (const Planned &p : all) done.push_back(&p);
    verify(f, done);
    Report report;
    report.regions = regions_of(done, std::vector<bool>(done.size(), true), std::vector<uint64_t>(done.size(), 0));
    for (RegionReport &r : report.regions) r.verified = true;
    report.erase_limit_ns = f.chip_erase_ns;
    report.seconds = clock.seconds();
    return report;
}

void unsecure(Flash &f, const Options &options) {
    if (f.kind != Kind::on_chip) throw FlashError("only a part with a flash module can be secured");
    // The module's registers answer while the part is secured: clock, protection, then the mass
    // erase through the backdoor, which a secured part still takes.
    const uint8_t clkd = link::read8(f.registers + cfm::clkd);
    // The divider is written only when not yet set; an existing value is not compared, unlike in
    // open_module().
    if (!(clkd & cfm::clkd_divld)) link::write8(f.registers + cfm::clkd, f.divider);
    if (f.locked && f.prot) {
        throw FlashError(fmt::format("the flash protection is locked (CFMPROT 0x{:08X}) until the next reset, and a "
                                     "mass erase needs it lifted: reset the target ('cfbdm reset --halt') and try again",
                                     f.prot));
    }
    link::write32(f.registers + cfm::prot, 0);
    link::write32(f.registers + cfm::sacc, 0);
    link::write32(f.registers + cfm::dacc, 0);
    link::write8(f.registers + cfm::ustat, cfm::pviol | cfm::accerr);
    // The mass erase runs through make_fallback_driver rather than make_driver, and nothing is
    // verified afterwards.
    auto driver = make_fallback_driver(f, options);
    driver->erase_all();
    driver->finish();
}

}  // namespace cfbdm::flash

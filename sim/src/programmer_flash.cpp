/*
 * Simulates the programmer's internal NOR flash and its separate bootloader-managed regions. Main
 * flash is a map of 4 KiB pages that is filled in lazily; a page never written reads 0xFF, and
 * writes AND into the cells, so only an erase can set bits again. The constructor burns factory
 * images, each with a length and CRC check word pair, then power_up picks the running image, its
 * version text and its region name, and resets the block unlocks. The banks selected by a payload
 * byte are a second store, driven by scrambled packets with codes 170 to 179. ProgrammerFaults is
 * held by reference: every injected fault is a counter that writes and erases use up.
 */
#include "cfbdm_sim/programmer_flash.h"

#include "pod_firmware/bootloader_scramble.h"

#include <fmt/format.h>

#include <algorithm>

namespace cfbdm::sim {
namespace {

// Pages are keyed by address / 4096, so a sparse map covers the whole 0xF0000000 range without
// allocating it.
constexpr uint32_t page_size = 4096;
constexpr uint32_t flash_base = 0xF0000000;
constexpr uint32_t region1 = 0xF0090000, region1_checks = 0xF010FFF8, table_top = 0xF0110000;
constexpr uint32_t primary = 0xF0010000, primary_checks = 0xF003FFF8;
constexpr uint32_t image_offset = 0x400;   // the images begin 1 KiB into their region
constexpr uint32_t version_offset = 0x58;  // "M.mm" in every image
constexpr uint16_t primary_version = 100;

// Universal regions.
constexpr uint32_t window_start = 0x88000, window_end = 0xF8000, emmc_start = 0x8000000, emmc_end = 0x80F8000;
// Window banks keep these 8 bytes past their end: the CRC, then the length, each stored least
// significant byte first.
constexpr uint32_t checks_size = 8;
constexpr uint32_t sector = 4096;

// One byte of a reflected CRC with polynomial 0xEDB88320; callers start the register at 0 and
// never invert it.
uint32_t crc32_step(uint32_t c, uint8_t b) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    return c;
}

// Reads four bytes with no bounds check, so each caller first checks that the payload is long
// enough.
uint32_t be(std::span<const uint8_t> p, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | p[at + i];
    return v;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Only the last three decimal digits are kept: 150 gives "1.50" and 1234 gives "2.34".
std::string text_of(uint16_t version) { return fmt::format("{}.{:02}", version / 100 % 10, version % 100); }

uint16_t version_of(std::string_view t) {
    // Anything not shaped like "d.dd" gives 0, which is also what "0.00" parses to.
    if (t.size() < 4 || !digit(t[0]) || t[1] != '.' || !digit(t[2]) || !digit(t[3])) return 0;
    return static_cast<uint16_t>((t[0] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0'));
}

// The sectors of a lockable block.
bool in_block(uint8_t block, uint8_t s) {
    switch (block) {
    // Block 4 overlaps blocks 2 and 3, so unlocking it opens sectors 11 to 23.
    case 2: return s >= 8 && s <= 15;
    case 3: return s >= 16 && s <= 23;
    case 4: return s >= 11 && s <= 23;
    default: return false;
    }
}

// A synthetic image of `size` bytes with its version text, as the factory leaves it.
std::vector<uint8_t> factory_image(std::size_t size, uint16_t version, unsigned seed) {
    std::vector<uint8_t> out(size);
    // The pattern only makes images differ by seed; the version text written over it must fit, so
    // size must exceed 0x5C.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * seed + (i >> 8));
    const std::string t = text_of(version);
    std::copy(t.begin(), t.end(), out.begin() + version_offset);
    return out;
}

std::vector<uint8_t> be_bytes(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

}  // namespace

// Each place call leaves crc holding the CRC of the image just written, and the next write stores
// it as the check word.
ProgrammerFlash::ProgrammerFlash(uint8_t model, uint16_t version, ProgrammerFaults &faults)
    : model_(model), faults_(faults) {
    bool lost = false;
    uint32_t crc = 0;
    const auto place = [&](uint32_t at, const std::vector<uint8_t> &image) {
        write(at, image, lost);
        crc = 0;
        for (uint8_t b : image) crc = crc32_step(crc, b);
    };
    // Faults are cleared while the factory images are burned, so a countdown set in the config is
    // not used up before the host acts.
    const ProgrammerFaults saved = faults_;
    faults_ = {};
    place(primary + image_offset, factory_image(0x1000, primary_version, 3));
    write(primary_checks, be_bytes({0x1000, crc}), lost);
    place(region1 + image_offset, factory_image(0x2000, version, 5));
    // The two zero words make table_valid stop at once and make power_up name the region PRIMARY;
    // the length and CRC follow at region1_checks.
    write(region1_checks - 8, be_bytes({0, 0, 0x2000, crc}), lost);
    faults_ = saved;
    const auto new_bank = [](uint32_t start, uint32_t end, uint16_t factory_version) {
        Bank b;
        b.start = start;
        b.end = end;
        b.factory_version = factory_version;
        return b;
    };
    // Selectors 0 and 5 cover the same address window but keep separate storage, and they report
    // 150 and 100 until first written.
    banks_[0] = new_bank(window_start, window_end, 150);
    banks_[5] = new_bank(window_start, window_end, 100);
    banks_[1] = new_bank(emmc_start, emmc_end, version);
    power_up();
}

uint8_t ProgrammerFlash::byte(uint32_t address) const {
    const auto it = pages_.find(address / page_size);
    return it == pages_.end() ? 0xFF : it->second[address % page_size];
}

uint32_t ProgrammerFlash::be32(uint32_t address) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v = v << 8 | byte(address + i);
    return v;
}

uint32_t ProgrammerFlash::crc(uint32_t address, uint32_t length) const {
    uint32_t c = 0;
    // The CRC stops after 16 MiB, whatever length is asked for.
    for (uint32_t i = 0; i < length && i < (16u << 20); ++i) c = crc32_step(c, byte(address + i));
    return c;
}

bool ProgrammerFlash::unlock(uint8_t block) {
    if (block < 2 || block > 4) return false;
    unlocked_[block] = true;
    return true;
}

bool ProgrammerFlash::erase_sector(uint8_t s) {
    // Sectors 8 to 23 each cover 64 KiB starting at primary: s = 9 erases 0xF0020000 to
    // 0xF002FFFF, pages 0xF0020 up to 0xF002F.
    if (s < 8 || s > 23) return false;  // the boot sectors are never erased
    bool open = false;
    // The sector is open if any unlocked block contains it.
    for (uint8_t block = 2; block <= 4; ++block) open = open || (in_block(block, s) && unlocked_[block]);
    if (!open) return false;
    // A scripted erase failure is used up only by an erase that passed the lock check.
    if (faults_.erase_failures > 0) {
        --faults_.erase_failures;
        return false;
    }
    const uint32_t first = (primary + (s - 8u) * 0x10000) / page_size;
    // Erasing drops the pages, so they read 0xFF again.
    pages_.erase(pages_.lower_bound(first), pages_.lower_bound(first + 0x10000 / page_size));
    return true;
}

bool ProgrammerFlash::strike_verify_fault(uint8_t &first) {
    if (faults_.verify_mismatches == 0) return false;
    --faults_.verify_mismatches;
    // Flips bit 0 of the first byte, so a later read-back or CRC differs.
    first ^= 0x01;
    return true;
}

bool ProgrammerFlash::strike_power_loss() {
    if (faults_.power_loss_after_writes == 0) return false;
    // Zero disables the fault; a count of 3 fails the third write, then stays at zero.
    return --faults_.power_loss_after_writes == 0;
}

bool ProgrammerFlash::write(uint32_t address, std::span<const uint8_t> data, bool &power_lost) {
    // The loss is checked before any byte changes, so a failed write leaves flash untouched.
    power_lost = strike_power_loss();
    if (power_lost) return false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        uint8_t value = data[i];
        if (i == 0) strike_verify_fault(value);
        const uint32_t a = address + static_cast<uint32_t>(i);
        auto &page = pages_[a / page_size];
        if (page.empty()) page.assign(page_size, 0xFF);
        // AND models NOR programming: bits only go from 1 to 0.
        page[a % page_size] &= value;
    }
    return true;
}

bool ProgrammerFlash::image_valid(uint32_t data, uint32_t checks) const {
    const uint32_t length = be32(checks), stored = be32(checks + 4);
    // The length must be nonzero and fit between the image start and its check words.
    return length > 0 && length <= checks - data && crc(data, length) == stored;
}

// Every further region the table below 0xF0110000 names matches its CRC (a kernel or one-stage
// image has no table: its entry reads erased).
bool ProgrammerFlash::table_valid() const {
    // Entries are 16 bytes each, walking down from table_top. A nonzero first word, or a zero
    // second word, ends the table with success; otherwise the entry below gives the length (+8)
    // and CRC (+12) of the region starting at that second word.
    uint32_t entry = table_top - 16;
    for (int r = 0; r < 10; ++r) {
        const uint32_t next = be32(entry + 4);
        if (be32(entry) != 0 || next == 0) return true;
        entry -= 16;
        const uint32_t length = be32(entry + 8);
        if (length == 0 || length > 0x100000 || crc(next, length) != be32(entry + 12)) return false;
    }
    // More than ten chained entries counts as invalid.
    return false;
}

void ProgrammerFlash::power_up() {
    // Each restart relocks every block.
    std::fill(std::begin(unlocked_), std::end(unlocked_), false);
    const auto text_at = [&](uint32_t image) {
        std::string t;
        for (uint32_t i = 0; i < 4; ++i) t.push_back(static_cast<char>(byte(image + version_offset + i)));
        // Text that is not a valid version, and is not "0.00", is reported as "0.00".
        return version_of(t) || t == "0.00" ? t : std::string("0.00");
    };
    // Region 1 wins only if its own CRC and every region in its table check out; otherwise the
    // primary image, and failing that the ROM.
    if (image_valid(region1 + image_offset, region1_checks) && table_valid()) {
        version_text_ = text_at(region1 + image_offset);
        region_name_ = be32(region1_checks - 8) == 0 ? "PRIMARY" : "INTERMEDIATE";
    } else if (image_valid(primary + image_offset, primary_checks)) {
        version_text_ = text_at(primary + image_offset);
        region_name_ = "PRIMARY";
    } else {
        version_text_ = "0.00";
        region_name_ = "ROM";
    }
    static const char *intermediate[3][2] = {{"8.15", "8.16"}, {"7.51", "7.52"}, {"1.15", "1.16"}};
    // Models above 2 share the last row.
    const auto &pair = intermediate[std::min<uint8_t>(model_, 2)];
    // Block 3 stays locked while the running version is one of the two listed for this model.
    unlocked_[3] = version_text_ != pair[0] && version_text_ != pair[1];
}

// ---- Universal regions ----

ProgrammerFlash::Bank *ProgrammerFlash::bank(uint8_t selector) {
    const auto it = banks_.find(selector);
    return it == banks_.end() ? nullptr : &it->second;
}

const ProgrammerFlash::Bank *ProgrammerFlash::bank(uint8_t selector) const {
    const auto it = banks_.find(selector);
    return it == banks_.end() ? nullptr : &it->second;
}

// The bank's cells for a range of its window (the check bytes after it included); null outside.
uint8_t *ProgrammerFlash::bank_cells(Bank &b, uint32_t address, std::size_t length) {
    // Only a window bank's range takes in its check bytes; the eMMC bank ends at end.
    const uint32_t limit = b.end + (b.start == window_start ? checks_size : 0);
    if (address < b.start || uint64_t{address} + length > limit) return nullptr;
    // A bank gets storage on its first access, filled with 0xFF; until then region_version reports
    // its factory version.
    if (!b.written) {
        b.bytes.assign(limit - b.start, 0xFF);
        b.written = true;
    }
    return &b.bytes[address - b.start];
}

uint16_t ProgrammerFlash::region_version(uint8_t selector) const {
    const Bank *b = bank(selector);
    if (!b) return 0;
    if (!b->written) return b->factory_version;
    const auto version = [&] {
        return version_of(std::string(b->bytes.begin() + version_offset, b->bytes.begin() + version_offset + 4));
    };
    // The eMMC version counts only after a successful code 179 check.
    if (b->start == emmc_start) return b->emmc_checked ? version() : 0;
    uint32_t stored = 0, length = 0;
    const std::size_t at = b->end - b->start;
    for (int i = 3; i >= 0; --i) {
        stored = stored << 8 | b->bytes[at + static_cast<std::size_t>(i)];
        length = length << 8 | b->bytes[at + 4 + static_cast<std::size_t>(i)];
    }
    // A window image counts only if its stored length fits the window and its CRC matches the
    // stored one.
    if (length == 0 || length > b->end - b->start) return 0;
    uint32_t c = 0;
    for (uint32_t i = 0; i < length; ++i) c = crc32_step(c, b->bytes[i]);
    return c == stored ? version() : 0;
}

std::optional<std::vector<uint8_t>> ProgrammerFlash::bootloader(std::span<const uint8_t> p, bool &power_lost) {
    power_lost = false;
    if (p.size() < 2 || p[0] != 7) return std::nullopt;
    const uint8_t code = p[1];
    // p[2] and p[3] are not read here; payload starts at p[6] and is unscrambled with its index
    // and the key byte p[4].
    if (code < 170 || code > 179 || p.size() < 6) return std::nullopt;
    const uint8_t value = p[4];  // bits 8..15 of the random value
    std::vector<uint8_t> payload;
    for (std::size_t i = 6; i < p.size(); ++i) payload.push_back(bootloader::unscramble(p[i], i - 6, value));
    const auto answer = [&](bool ok) { return std::vector<uint8_t>{bootloader::scramble(ok ? 0 : 1, 0, value)}; };
    // The first payload byte selects the bank; an unknown selector leaves b null.
    Bank *b = payload.empty() ? nullptr : bank(payload[0]);
    switch (code) {
    case 173:
    case 174: return std::vector<uint8_t>{};
    case 172: {  // erase the sector holding the address; an address below the window drops the check
        if (payload.size() != 5) return std::nullopt;
        // Rounds down to the sector start: 0x88123 becomes 0x88000.
        const uint32_t address = be(payload, 1) / sector * sector;
        // These replies are plain bytes, not scrambled with answer().
        if (!b) return std::vector<uint8_t>{1};
        if (address < b->start) {
            b->emmc_checked = false;
            return std::vector<uint8_t>{0};
        }
        const uint32_t limit = b->end + (b->start == window_start ? checks_size : 0);
        if (address >= limit) return std::vector<uint8_t>{1};
        // The last sector is clipped to the bank's limit: at window_end only the 8 check bytes are
        // erased.
        const uint32_t n = std::min(sector, limit - address);
        std::fill_n(bank_cells(*b, address, n), n, uint8_t{0xFF});
        return std::vector<uint8_t>{0};
    }
    case 170: {  // blank check of a range in the BootloaderPP/Bootstrap window
        if (payload.size() != 9) return std::nullopt;
        const uint32_t length = be(payload, 1), start = be(payload, 5);
        bool blank = false;
        // The range counts as blank if either window bank has it all 0xFF.
        for (uint8_t s : {uint8_t{0}, uint8_t{5}}) {
            Bank *w = bank(s);
            const uint8_t *cells = w && w->written ? bank_cells(*w, start, length) : nullptr;
            // An unwritten window is whatever the factory left: not blank.
            if (cells && std::all_of(cells, cells + length, [](uint8_t c) { return c == 0xFF; })) blank = true;
        }
        return answer(blank);
    }
    case 171: {  // program
        if (payload.size() < 9 || !b) return answer(false);
        const uint32_t count = be(payload, 1), address = be(payload, 5);
        // The payload must be exactly the 9 header bytes plus count data bytes.
        if (count < 8 || payload.size() != 9 + count) return answer(false);
        // Power loss is checked before any cell changes, and gives no reply.
        if (strike_power_loss()) {
            power_lost = true;
            return std::nullopt;
        }
        uint8_t *cells = bank_cells(*b, address, count);
        if (!cells) return answer(false);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t v = payload[9 + i];
            if (i == 0) strike_verify_fault(v);
            cells[i] = b->start == emmc_start ? v : static_cast<uint8_t>(cells[i] & v);  // eMMC is no NOR flash
        }
        return answer(true);
    }
    case 179: {  // the eMMC region read back and compared with the CRC
        if (payload.size() != 9 || !b || b->start != emmc_start) return answer(false);
        const uint32_t length = be(payload, 1);
        const uint8_t *cells = bank_cells(*b, emmc_start, length);
        uint32_t c = 0;
        if (cells)
            for (uint32_t i = 0; i < length; ++i) c = crc32_step(c, cells[i]);
        // Stays false for an out-of-range or zero length, which also hides the eMMC version.
        b->emmc_checked = cells && length > 0 && c == be(payload, 5);
        return answer(b->emmc_checked);
    }
    default: return std::nullopt;
    }
}

}  // namespace cfbdm::sim

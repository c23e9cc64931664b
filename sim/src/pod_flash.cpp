/*
 * Simulates a pod's firmware flash and the update commands that rewrite it, in one of two layouts
 * chosen by PodBoot. A classic pod keeps a 64 KiB memory holding an updated block and a factory
 * block, each sealed by a key byte and a CRC-8. A universal pod keeps one flash window whose
 * CRC-32 and length sit just past the checked range. execute() routes each packet to classic() or
 * universal(), which change cells through at() and write_flash(), and power_up() decides from the
 * check values whether the application or the boot code runs. Injected faults are used up as they
 * fire, and a power loss or reboot leaves an absence that take_absence() hands out once.
 */
#include "cfbdm_sim/pod_flash.h"

#include "pod_firmware/bootloader_scramble.h"

#include <algorithm>
#include <array>

namespace cfbdm::sim {
namespace {

// Classic pods: the pod's memory map.
constexpr uint16_t updated_block = 0x4000, factory_block = 0xC000;
// Each block spans 0x4000 bytes, so the updated block is memory_[0x4000..0x7FFF] and the factory
// block is memory_[0xC000..0xFFFF].
constexpr uint16_t block_size = 0x4000;
// Offset of the four version characters "M.mm", both within a classic block and within a universal
// window.
constexpr uint16_t digits_offset = 0x58;
constexpr uint16_t key_offset = 0x3FFE;  // key byte 0x88, then the block's CRC-8
constexpr uint8_t key = 0x88;
constexpr uint32_t update_window = 0xF8000;  // how update writes address the updated block
constexpr uint16_t factory_version = 100;
// Erasable pages run 64..95 at 512 bytes each: 32 × 512 = 0x4000, exactly the updated block, with
// page 64 at its start.
constexpr uint16_t first_page = 64, pages = 32, page_size = 512;

// Universal pods: the application window and its check values.
constexpr uint32_t window_start = 0x60000, window_end = 0xF8000, checks = 0xF8000, flash_end = 0xFC000;
// Universal erases clear whole 4 KiB sectors, aligned down from the given address.
constexpr uint32_t sector = 4096;
constexpr uint16_t microboot_version = 100, bootloader_version = 150;

// Reads n bytes of p starting at `at` as a big-endian number; callers check the packet size before
// each use, and n is at most 4.
uint32_t be(std::span<const uint8_t> p, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[at + static_cast<std::size_t>(i)];
    return v;
}

// Feeds one byte into an MSB-first CRC-8 with polynomial 0x07; block_crc() chains it over a whole
// block.
uint8_t crc8(uint8_t crc, uint8_t byte) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

// Eight bytes a step by tables: every process that uses the world builds its pods, and a
// universal pod's window is 600 KiB, which bit by bit took tens of milliseconds of each run.
uint32_t crc32(std::span<const uint8_t> bytes) {
    // Built once on first use: t[0][i] is the CRC of byte i, and t[n][i] is that CRC carried
    // through n more zero bytes, so one lookup per byte can stand for that byte's distance from
    // the end of an 8-byte step.
    static const auto tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (std::size_t n = 1; n < 8; ++n) t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xFF];
        return t;
    }();
    // Starts from zero and returns the register unchanged, with the reflected polynomial
    // 0xEDB88320; stored checks and values sent by callers must use this same convention to match.
    uint32_t c = 0;
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        // The first four bytes are folded into the running CRC as a little-endian word. Then all
        // eight bytes are looked up at once: byte 0 in tables[7], down to byte 7 in tables[0].
        const uint32_t low = c ^ (uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
                                  uint32_t{bytes[at + 3]} << 24);
        c = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^ tables[4][low >> 24] ^
            tables[3][bytes[at + 4]] ^ tables[2][bytes[at + 5]] ^ tables[1][bytes[at + 6]] ^ tables[0][bytes[at + 7]];
    }
    // The last size % 8 bytes go through tables[0] one at a time.
    for (; at < bytes.size(); ++at) c = tables[0][(c ^ bytes[at]) & 0xFF] ^ (c >> 8);
    return c;
}

// "M.mm" as the firmware carries its version; 0 when the digits are not there.
uint16_t version_of(const uint8_t *digits) {
    const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    // Digit 1 is the dot and is not checked; for example "1.50" gives 1*100 + 5*10 + 0 = 150, and
    // "x.50" gives 0.
    if (!digit(digits[0]) || !digit(digits[2]) || !digit(digits[3])) return 0;
    return static_cast<uint16_t>((digits[0] - '0') * 100 + (digits[2] - '0') * 10 + (digits[3] - '0'));
}

void put_digits(uint8_t *at, uint16_t version) {
    // Only three digits fit: 150 writes "1.50", and 1234 wraps to "2.34" through the % 10.
    at[0] = static_cast<uint8_t>('0' + version / 100 % 10);
    at[1] = '.';
    at[2] = static_cast<uint8_t>('0' + version / 10 % 10);
    at[3] = static_cast<uint8_t>('0' + version % 10);
}

// The CRC-8 of a classic block, from its key byte down to its first byte.
uint8_t block_crc(const std::vector<uint8_t> &memory, uint16_t block) {
    uint8_t c = 0;
    // Walks down from block + 0x3FFE to block, so the key byte is covered and the CRC byte at
    // 0x3FFF is not; a CRC depends on byte order, so this direction must match wherever the value
    // is compared.
    for (int a = block + key_offset; a >= block; --a) c = crc8(c, memory[static_cast<std::size_t>(a)]);
    return c;
}

// Makes a classic block pass application_valid(): version digits, then the key byte, then the CRC
// over the block. Every other byte keeps its current contents.
void seal_block(std::vector<uint8_t> &memory, uint16_t block, uint16_t version) {
    put_digits(&memory[block + digits_offset], version);
    memory[block + key_offset] = key;
    // Computed last, because it covers the digits and the key byte written just above.
    memory[block + key_offset + 1u] = block_crc(memory, block);
}

}  // namespace

// Starts with every cell erased (0xFF) and seals the updated block with the given version for both
// kinds; a classic pod also gets a factory block at version 100.
PodFlash::PodFlash(PodBoot boot, uint16_t version, PodUpdateFaults faults)
    : boot_(boot), faults_(faults), memory_(0x10000, 0xFF) {
    seal_block(memory_, updated_block, version);
    if (boot_ == PodBoot::classic) {
        seal_block(memory_, factory_block, factory_version);
    } else {
        // The window covers 0x60000..0xFBFFF, which is 0x9C000 bytes. Offsets in it are address -
        // 0x60000, so the digits sit at 0x60058.
        window_.assign(flash_end - window_start, 0xFF);
        put_digits(&window_[digits_offset], version);
        // The CRC covers 0x60000..0xF7FFF (0x98000 bytes), which leaves out the 8 check bytes
        // stored from 0xF8000.
        const uint32_t crc = crc32(std::span(window_).first(window_end - window_start));
        const uint32_t length = window_end - window_start;
        // Stored little-endian: the CRC goes in 0xF8000..0xF8003 and the length in
        // 0xF8004..0xF8007. application_valid() reads back only the CRC.
        for (int i = 0; i < 4; ++i) {
            window_[checks - window_start + static_cast<uint32_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
            window_[checks - window_start + 4u + static_cast<uint32_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
        }
    }
    // As power_up(), knowing that the window just sealed is valid: checking it again would cost a
    // second pass over it.
    programming_ = false;
    running_factory_ = boot_ == PodBoot::classic && !application_valid();
    boot_loader_ = false;
}

// Classic: the updated block must carry the key byte followed by its own CRC-8. Universal: the
// little-endian CRC at 0xF8000 must equal a fresh CRC-32 of the window, which is a full pass on
// each call.
bool PodFlash::application_valid() const {
    if (boot_ == PodBoot::classic)
        return memory_[updated_block + key_offset] == key &&
               memory_[updated_block + key_offset + 1u] == block_crc(memory_, updated_block);
    uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = stored << 8 | window_[checks - window_start + static_cast<uint32_t>(i)];
    return stored == crc32(std::span(window_).first(window_end - window_start));
}

// Re-reads the check values as a restart would. A classic pod with a broken updated block falls
// back to its factory copy, and a universal pod with a broken window stays in its boot loader.
// Programming mode is dropped in both cases.
void PodFlash::power_up() {
    programming_ = false;
    running_factory_ = boot_ == PodBoot::classic && !application_valid();
    boot_loader_ = boot_ == PodBoot::universal && !application_valid();
}

bool PodFlash::in_boot_loader() const { return boot_loader_ || running_factory_; }

// Gives the version as a number such as 150. Classic reads the digits of whichever block is
// running; universal reads the window's digits, and reports 0 while in its boot loader.
uint16_t PodFlash::running_version() const {
    if (boot_ == PodBoot::classic)
        return version_of(&memory_[(running_factory_ ? factory_block : updated_block) + digits_offset]);
    return boot_loader_ ? 0 : version_of(&window_[digits_offset]);
}

uint16_t PodFlash::memory_word(uint16_t address) const {
    // Big-endian word; the second address wraps at 16 bits, so address 0xFFFF pairs with
    // memory_[0].
    return static_cast<uint16_t>(memory_[address] << 8 | memory_[static_cast<uint16_t>(address + 1)]);
}

uint8_t PodFlash::upgrade_crc8() const { return block_crc(memory_, updated_block); }

// Parameters 0 and 1 give the fixed versions 100 and 150, parameter 2 the running version, and
// anything else 0.
uint32_t PodFlash::info(uint8_t parameter) const {
    switch (parameter) {
    case 0: return microboot_version;
    case 1: return bootloader_version;
    case 2: return running_version();
    default: return 0;
    }
}

// Hands out a pending absence and clears it, so each power loss or reboot is reported to one
// caller only.
std::optional<std::chrono::milliseconds> PodFlash::take_absence() {
    auto a = absence_;
    absence_.reset();
    return a;
}

void PodFlash::count_write() {
    ++writes_;
    // Fires once, on the write that brings the count up to its limit. With a limit of 3, power
    // goes after the third write, whose data is already in place, and power_up() then judges the
    // half-written flash.
    if (faults_.power_loss_after_writes && writes_ >= *faults_.power_loss_after_writes) {
        faults_.power_loss_after_writes.reset();
        absence_ = std::chrono::milliseconds(faults_.power_off_ms);
        power_up();
    }
}

uint8_t *PodFlash::at(uint32_t address, std::size_t length) {
    if (boot_ == PodBoot::classic) {
        // Classic addresses must fit in 0xF8000..0xFBFFF and map onto the updated block: 0xF8100
        // with 16 bytes gives memory_[0x4100]. The sum is taken in 64 bits so a large address
        // cannot wrap below the bound.
        if (address < update_window || uint64_t{address} + length > update_window + block_size) return nullptr;
        return &memory_[updated_block + (address - update_window)];
    }
    // Universal addresses map into window_, including the check bytes at 0xF8000 and above.
    if (address < window_start || uint64_t{address} + length > flash_end) return nullptr;
    return &window_[address - window_start];
}

bool PodFlash::write_flash(uint32_t address, std::span<const uint8_t> data) {
    uint8_t *cells = at(address, data.size());
    if (!cells) return false;
    // The AND models flash programming: bits only go from 1 to 0, so a write over unerased cells
    // keeps their zeros.
    for (std::size_t i = 0; i < data.size(); ++i) cells[i] &= data[i];
    // The mismatch fault flips bit 0 of the first written byte, once per remaining count. An empty
    // write neither uses up the fault nor changes a cell, but it still counts as a write.
    if (faults_.verify_mismatches > 0 && !data.empty()) {
        --faults_.verify_mismatches;
        cells[0] ^= 0x01;
    }
    count_write();
    return true;
}

bool PodFlash::execute(std::span<const uint8_t> p, std::vector<uint8_t> &reply) {
    // Every packet starts with 7 and a command code; anything shorter, or with another first byte,
    // is refused with false.
    if (p.size() < 2 || p[0] != 7) return false;
    return boot_ == PodBoot::classic ? classic(p, reply) : universal(p, reply);
}

bool PodFlash::classic(std::span<const uint8_t> p, std::vector<uint8_t> &reply) {
    const auto word = [&](uint16_t w) {
        reply.push_back(static_cast<uint8_t>(w >> 8));
        reply.push_back(static_cast<uint8_t>(w));
    };
    const uint8_t code = p[1];
    // Code 133 turns programming on and 134 turns it off, both without a reply; writes and erases
    // fail while programming is off.
    if (code == 133 && p.size() == 2) return programming_ = true, true;
    if (code == 134 && p.size() == 2) return programming_ = false, true;
    // Each command is accepted with or without 128 added, so 138 and 10 both reach the write case.
    // A case that breaks on a bad size goes on to the next b, and the packet ends with false if
    // neither pass returns.
    for (uint8_t b : {uint8_t{128}, uint8_t{0}}) {
        switch (static_cast<uint8_t>(code - b)) {
        case 10:  // write: 0, count, address (3 bytes), data
            if (p.size() < 8) break;
            {
                // p[2] is not read. The count is in bytes 3-4 and the address in bytes 5-7, and
                // the packet must hold exactly count data bytes after them.
                const uint32_t count = be(p, 3, 2);
                if (p.size() != 8 + count) break;
                const bool ok = programming_ && write_flash(be(p, 5, 3), p.subspan(8));
                if (absence_) return true;  // the power went: no answer
                // Replies with word 0 on success, and 1 when programming is off or the address
                // falls outside the update window.
                word(ok ? 0 : 1);
            }
            return true;
        case 11:  // erase one page
            if (p.size() != 4) break;
            {
                const uint32_t page = be(p, 2, 2);
                // Page numbers run 64..95; for example, page 70 clears 512 bytes from
                // memory_[0x4000 + 6*512] = memory_[0x4C00].
                bool ok = programming_ && page >= first_page && page < first_page + pages;
                // The erase fault hits only its chosen page, once per remaining count, and reports
                // the same 0x00E1 as a refused erase.
                if (ok && page == faults_.erase_fail_page && faults_.erase_failures > 0) {
                    --faults_.erase_failures;
                    ok = false;
                }
                if (ok) std::fill_n(&memory_[updated_block + (page - first_page) * page_size], page_size, uint8_t{0xFF});
                word(ok ? 0 : 0x00E1);
            }
            return true;
        case 12:  // was the whole update block erased?
            if (p.size() != 8) break;
            // Bytes 2-7 of the packet are not read; the answer covers all 16 KiB of the updated
            // block.
            word(std::all_of(&memory_[updated_block], &memory_[updated_block + block_size],
                             [](uint8_t c) { return c == 0xFF; })
                     ? 0
                     : 1);
            return true;
        case 14:  // the running firmware's version digits
            if (p.size() != 2) break;
            {
                // Sends the four digit bytes of whichever block is running as two big-endian
                // words; for example "1.50" goes out as 0x312E, 0x3530.
                const uint16_t d = (running_factory_ ? factory_block : updated_block) + digits_offset;
                word(memory_word(d));
                word(memory_word(static_cast<uint16_t>(d + 2)));
            }
            return true;
        case 15:  // start the factory copy
            if (p.size() != 2) break;
            // No reply is sent, and programming mode ends along with the switch.
            running_factory_ = true;
            programming_ = false;
            return true;
        case 16:  // reset into the updated firmware
            if (p.size() != 2) break;
            programming_ = false;
            // Unlike power_up(), this re-checks only the updated block. With the reboot fault set,
            // the 24-hour absence makes an FtdiPod unplug this pod.
            running_factory_ = !application_valid();
            if (faults_.gone_after_reboot) absence_ = std::chrono::hours(24);
            return true;
        default: break;
        }
    }
    return false;
}

bool PodFlash::universal(std::span<const uint8_t> p, std::vector<uint8_t> &reply) {
    const uint8_t code = p[1];
    // Code 161 restarts the pod: an absence of 100 ms, or 24 hours under the reboot fault, then
    // power_up() re-checks the window. No reply is sent.
    if (code == 161) {
        absence_ = faults_.gone_after_reboot ? std::chrono::milliseconds(std::chrono::hours(24))
                                             : std::chrono::milliseconds(100);
        power_up();
        return true;
    }
    // Bytes 2, 3 and 5 of the header are not read here; byte 4 keys the scrambling of both the
    // payload and the answer.
    if (code < 170 || code > 179 || p.size() < 6) return false;
    const uint8_t value = p[4];  // bits 8..15 of the random value
    std::vector<uint8_t> payload;
    // Each payload byte is unscrambled using its index counted from 0, starting after the six
    // header bytes.
    for (std::size_t i = 6; i < p.size(); ++i) payload.push_back(bootloader::unscramble(p[i], i - 6, value));
    const auto answer = [&](uint8_t r) { reply.push_back(bootloader::scramble(r, 0, value)); };
    switch (code) {
    case 173:
    case 174: return true;
    case 172:  // erase the sector holding the address
        if (payload.size() != 5) return false;
        {
            // The address is aligned down to its 4 KiB sector, so 0x61234 erases 0x61000..0x61FFF.
            // The payload's first byte is not read.
            const uint32_t address = be(payload, 1, 4) / sector * sector;
            uint8_t *cells = at(address, sector);
            if (cells) std::fill_n(cells, sector, uint8_t{0xFF});
            reply.push_back(cells ? 0 : 1);
        }
        return true;
    case 170:  // blank check
        if (payload.size() != 9) return false;
        {
            // The length is in payload bytes 1-4 and the start address in bytes 5-8; a range
            // outside the window answers 1.
            const uint8_t *cells = at(be(payload, 5, 4), be(payload, 1, 4));
            answer(cells && std::all_of(cells, cells + be(payload, 1, 4), [](uint8_t c) { return c == 0xFF; }) ? 0 : 1);
        }
        return true;
    case 171:  // program
        if (payload.size() < 9) return false;
        {
            const uint32_t count = be(payload, 1, 4);
            // Programming needs the boot loader running, at least 8 data bytes, and a payload of
            // exactly 9 + count bytes; the address is in payload bytes 5-8.
            const bool ok = boot_loader_ && count >= 8 && payload.size() == 9 + count &&
                            write_flash(be(payload, 5, 4), std::span(payload).subspan(9));
            // A power loss during this write leaves no answer.
            if (absence_) return true;
            answer(ok ? 0 : 1);
        }
        return true;
    case 179:  // compare the read-back CRC
        if (payload.size() != 9) return false;
        {
            const uint32_t length = be(payload, 1, 4);
            // The checked range always starts at 0x60000, so a length of 0x98000 compares the same
            // span that application_valid() checks.
            const uint8_t *cells = at(window_start, length);
            answer(cells && crc32({cells, length}) == be(payload, 5, 4) ? 0 : 1);
        }
        return true;
    default: return false;
    }
}

}  // namespace cfbdm::sim

/*
 * Simulates a JTAG-programmed logic device holding a main and a secondary array of fixed-size
 * rows. execute walks an op stream: 0x00 selects the ID instruction, 0x01 loads an instruction
 * byte (enable, disable and erase act at once), 0x02 shifts a data register and 0x03 waits.
 * shift_data then acts on the current instruction and appends whatever it captured. The reply is a
 * two-byte status followed by the captured bytes, padded to whole words. Program and read both use
 * the row at address_ and advance it, so consecutive rows are streamed without reloading the
 * address.
 */
#include "cfbdm_sim/logic_device.h"

#include <algorithm>

namespace cfbdm::sim {
namespace {

enum Instruction : uint8_t { idcode_ir = 0xE0, enable = 0x10, disable = 0x11, erase = 0x12, address = 0x13,
                             program = 0x14, read = 0x15 };
constexpr uint16_t secondary_bit = 0x8000;

}  // namespace

// Each array is filled with a non-uniform pattern rather than 0xFF, so a read before any erase
// shows content that differs from an erased device.
LogicDevice::LogicDevice() : main_(main_rows * row_bytes), secondary_(secondary_rows * row_bytes) {
    // The design it left the factory with.
    for (std::size_t i = 0; i < main_.size(); ++i) main_[i] = static_cast<uint8_t>(i * 13 + 1);
    for (std::size_t i = 0; i < secondary_.size(); ++i) secondary_[i] = static_cast<uint8_t>(i * 29 + 3);
}

// The top bit of address_ picks the secondary array and the rest is the row; for example 0x8002 is
// secondary row 2. An out-of-range row returns nullptr without advancing, which makes program and
// read fail.
uint8_t *LogicDevice::row(bool advance) {
    const bool secondary = address_ & secondary_bit;
    const std::size_t r = address_ & ~secondary_bit;
    if (r >= (secondary ? secondary_rows : main_rows)) return nullptr;
    if (advance) ++address_;
    return (secondary ? secondary_ : main_).data() + r * row_bytes;
}

bool LogicDevice::shift_data(std::span<const uint8_t> in, std::vector<uint8_t> &out) {
    std::vector<uint8_t> captured(in.size(), 0);
    switch (instruction_) {
    case idcode_ir:
        // The ID goes out low byte first; a shift shorter than 4 bytes truncates it, and any bytes
        // past 4 stay zero.
        for (std::size_t i = 0; i < std::min<std::size_t>(4, in.size()); ++i) captured[i] = static_cast<uint8_t>(idcode >> (8 * i));
        break;
    case address:
        if (in.size() != 2 || !enabled_) return false;
        // Takes exactly 16 bits, little-endian, and only once enabled.
        address_ = static_cast<uint16_t>(in[0] | in[1] << 8);
        break;
    case program: {
        uint8_t *cells = in.size() == row_bytes && enabled_ ? row(true) : nullptr;
        if (!cells) return false;
        // ANDing means programming can only clear bits, so only erase brings back ones; for
        // example a cell holding 0xF0 programmed with 0x3C becomes 0x30.
        for (std::size_t i = 0; i < row_bytes; ++i) cells[i] &= in[i];
        // While the count is positive, each program flips bit 0 of the row's first byte and counts
        // down, so reading the row back no longer matches what was written.
        if (verify_mismatches > 0) {
            --verify_mismatches;
            cells[0] ^= 0x01;
        }
        break;
    }
    case read: {
        const uint8_t *cells = in.size() == row_bytes && enabled_ ? row(true) : nullptr;
        if (!cells) return false;
        std::copy_n(cells, row_bytes, captured.begin());
        break;
    }
    default: break;  // the bypass register and friends: zeros out
    }
    out.insert(out.end(), captured.begin(), captured.end());
    return true;
}

std::vector<uint8_t> LogicDevice::execute(std::span<const uint8_t> ops) {
    std::vector<uint8_t> captured;
    bool ok = true;
    // The first failing op stops the loop; the reply then carries the failure status and none of
    // the captured data.
    for (std::size_t at = 0; ok && at < ops.size();) {
        switch (ops[at]) {
        case 0x00:
            instruction_ = idcode_ir;
            ++at;
            break;
        case 0x01:
            if (at + 2 > ops.size()) {
                ok = false;
                break;
            }
            instruction_ = ops[at + 1];
            if (instruction_ == enable) enabled_ = true;
            if (instruction_ == disable) enabled_ = false;
            if (instruction_ == erase) {
                if (enabled_) {
                    std::fill(main_.begin(), main_.end(), uint8_t{0xFF});
                    std::fill(secondary_.begin(), secondary_.end(), uint8_t{0xFF});
                } else {
                    ok = false;
                }
            }
            at += 2;
            break;
        case 0x02: {
            if (at + 3 > ops.size()) {
                ok = false;
                break;
            }
            // The length is a big-endian bit count that must be whole bytes from 8 to 128; for
            // example 0x00 0x80 is 128 bits, so 16 data bytes follow.
            const std::size_t bits = ops[at + 1] << 8 | ops[at + 2];
            const std::size_t bytes = bits / 8;
            if (bits % 8 != 0 || bits == 0 || bits > 128 || at + 3 + bytes > ops.size()) {
                ok = false;
                break;
            }
            ok = shift_data(ops.subspan(at + 3, bytes), captured);
            at += 3 + bytes;
            break;
        }
        case 0x03:
            // The two parameter bytes are skipped unread; if they are truncated, ok turns false
            // and the loop ends even though at has moved.
            if (at + 3 > ops.size()) ok = false;
            at += 3;  // the simulated device is done at once
            break;
        default: ok = false;
        }
    }
    // The first byte is always 0; the second is 1 on any failure.
    std::vector<uint8_t> reply{0, static_cast<uint8_t>(ok ? 0 : 1)};
    if (ok) reply.insert(reply.end(), captured.begin(), captured.end());
    if (reply.size() % 2) reply.push_back(0);  // the reply is words
    return reply;
}

}  // namespace cfbdm::sim

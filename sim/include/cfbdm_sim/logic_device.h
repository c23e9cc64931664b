// The programmable logic device on the FX pods, behind the pod's own JTAG port. The pod's JTAG
// command (7, 159 in its classic firmware, 7, 175 in its boot loader) carries a list of operations
// for it, and answers one status word and then the bits each data-register shift captured:
//
//   0x00                      reset the TAP (instruction IDCODE)
//   0x01 instruction          shift the 8-bit instruction register
//   0x02 bits(2) data         shift `bits` bits (a multiple of 8, at most 128) through the data
//                             register, least significant byte first; what comes out is captured
//   0x03 ms(2)                wait in Run-Test/Idle (the erase needs it)
//
// Instructions: 0xE0 IDCODE (32 bits), 0x10 ENABLE (in-system programming; the logic stops),
// 0x11 DISABLE (the logic starts again), 0x12 ERASE (both arrays), 0x13 ADDRESS (16 bits: the row,
// bit 15 selects the secondary array), 0x14 PROGRAM and 0x15 READ (128 bits: one row of 16 bytes;
// the row address steps on). Programming and reading need ENABLE first; programming only clears
// bits. The status word is 0, or 1 for a list the device could not follow.
#pragma once
#include "cfbdm_sim/api.h"

#include <cstdint>
#include <span>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API LogicDevice {
public:
    static constexpr uint32_t idcode = 0x0612B043;
    static constexpr std::size_t row_bytes = 16, main_rows = 896, secondary_rows = 32;

    LogicDevice();
    // The operation list of one JTAG command; the reply words after the acknowledge.
    std::vector<uint8_t> execute(std::span<const uint8_t> operations);

    const std::vector<uint8_t> &main_array() const { return main_; }
    const std::vector<uint8_t> &secondary_array() const { return secondary_; }
    bool running() const { return !enabled_; }  // the logic works (not in programming mode)
    uint32_t verify_mismatches = 0;  // so many rows are programmed with their first byte wrong

private:
    bool shift_data(std::span<const uint8_t> in, std::vector<uint8_t> &out);
    uint8_t *row(bool advance);

    std::vector<uint8_t> main_, secondary_;
    uint8_t instruction_ = 0xE0;
    bool enabled_ = false;
    uint16_t address_ = 0;
};

}  // namespace cfbdm::sim

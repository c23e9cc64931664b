// The direct path: the host shifts each 17-bit BDM frame itself, bit by bit over the parallel
// cable or through the PCI card's shift register.
#pragma once
#include <cstdint>

namespace cfbdm {

// Data-port images of a frame: 0xF8/0xFC for every frame but GO, which releases BKPT with
// 0xFC/0xFE.
inline constexpr uint8_t frame_drive_bits = 0xF8, frame_clock_bits = 0xFC;
inline constexpr uint8_t go_drive_bits = 0xFC, go_clock_bits = 0xFE;

// One raw frame on the cable or, with port_class 1, the card: leaves the target's status bit and
// response in status_bit and data_from_cpu. No classification, no trace.
void shift_frame(uint16_t word, uint8_t drive_bits, uint8_t clock_bits);

// Puts the speeds the host or the settings chose into effect: the card's speed field, the working
// copy, and the open pod's or programmer's shift speed.
void apply_shift_speeds();

}  // namespace cfbdm

// Speeds and delays of the interfaces.
#pragma once
#include "core/unlocked_field.h"

#include <array>
#include <cstdint>

namespace cfbdm {

// Order of the per-family shift speeds.
enum ShiftSpeed : std::size_t {
    FREQ_FX,
    FREQ_NORMAL,
    FREQ_OSJTAG,
    FREQ_VORLAN,
    FREQ_SENTREL,
    FREQ_BREVON,
    FREQ_OPENSDA,
    shift_speed_count
};

struct TimingState {
    // Busy-loop count for every half clock of the parallel shift; set and read without the lock
    // too (set_io_delay_cnt_value, check_io_delay_cnt_value).
    UnlockedField<uint16_t> io_delay_cnt = 0;
    // Shift speed per interface family, as loaded or set by the host...
    std::array<uint32_t, shift_speed_count> shift_speeds{4, 0, 0, 3, 3, 1, 0};
    // ...and the working copy the transports take theirs from once applied.
    std::array<uint32_t, shift_speed_count> applied_shift_speeds{4, 0, 0, 3, 3, 1, 0};
    // (FREQ_BREVON & 0x1F) << 22: the speed bits of the PCI card's shift command.
    uint32_t card_speed_field = 0;
    // Extra wait in milliseconds after a target reset before freeze is tested; set without the
    // lock (set_reset_delay_in_ms).
    UnlockedField<uint16_t> reset_delay = 0;
};

}  // namespace cfbdm

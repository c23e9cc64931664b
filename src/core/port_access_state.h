// The PCI card's emulation of the parallel-port registers.
#pragma once
#include <array>
#include <cstdint>

namespace cfbdm {

struct PciCardState {
    // Region values of the active card (1-4 at indices 0-3); 0 when unmapped.
    std::array<uint32_t, 4> active_card_regions{};
    // The word written to region 4: bits 0-7 are the emulated data register.
    uint32_t card_port_image = 0xFFFF;
    uint8_t data_shadow = 0;
    bool data_shadow_valid = false;
    uint8_t control_shadow = 0;
    bool control_shadow_valid = false;
};

}  // namespace cfbdm

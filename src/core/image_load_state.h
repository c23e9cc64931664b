// The write-combining stage of the image loaders.
#pragma once
#include <array>
#include <cstdint>

namespace cfbdm {

inline constexpr uint16_t stage_capacity = 500;

struct ImageLoadStage {
    std::array<uint8_t, stage_capacity> stage_buffer{};  // bytes waiting to be written
    uint16_t stage_count = 0;                            // bytes in the buffer
    uint32_t stage_start = 0;                            // target address of stage_buffer[0] (even)
    uint32_t load_address = 0;                           // target address of the next byte fed in
    int64_t expected_address = -1;  // address that continues the buffered run; -1 when none
};

}  // namespace cfbdm

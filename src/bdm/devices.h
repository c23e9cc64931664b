// The ColdFire devices the engine tells apart, by index: what core detection finds and what a
// host may force.
#pragma once
#include <cstdint>
#include <string_view>

namespace cfbdm::bdm {

inline constexpr uint32_t device_count = 32;
inline constexpr uint8_t device_autodetect = 0;
inline constexpr uint8_t device_generic_52xx = 29;

// The device's name; "No Such Device" for an index of 32 or more.
std::string_view device_name(uint32_t index);

}  // namespace cfbdm::bdm

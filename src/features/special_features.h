// The special features: options of the engine and queries reached through one export by code.
#pragma once
#include <cstdint>

namespace cfbdm {

bool run_special_feature(uint32_t code, bool set, void *data);

}  // namespace cfbdm

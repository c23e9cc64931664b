// Identifying the ColdFire device once the core is halted: the debug module's revision class and,
// where that is not enough, the chip's part number; then the device's set-up writes.
#pragma once
#include "bdm/devices.h"

#include <cstdint>

namespace cfbdm::bdm {

// The debug revision class (0-6) of a CSR value, from its hardware revision level.
uint8_t debug_revision_class_of(uint32_t csr);

// Reads CSR for the revision class and, unless done since the last forced halt, identifies the
// device into device_index (forced_device, when set, wins).
void check_coldfire_core_version();

}  // namespace cfbdm::bdm

// What the tool needs to know of the connected ColdFire core, shared by the commands and the GDB
// server: which core it is, and how its instruction cache is invalidated.
#pragma once
#include <cstdint>

namespace cfbdm::cli {

// The core (2, 3 or 4) of a device of the library's device table.
int core_version(uint32_t device_index);

// CACR's bit that invalidates the instruction cache: CINV (bit 24) on V2 and V3, ICINVA (bit 8)
// on V4, where that bit 24 means something else.
constexpr uint32_t cacr_invalidate_bit(int core_version) { return core_version == 4 ? 1u << 8 : 1u << 24; }

// The core may hold an old copy of code the debugger changed (a breakpoint's HALT, or the
// instruction put back): invalidate it before the core runs. Nothing where CACR cannot be read.
void invalidate_instruction_cache(int core_version);

}  // namespace cfbdm::cli

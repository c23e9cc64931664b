// Device profiles: the identification a ColdFire part shows to a debugger (debug module revision,
// chip identification registers, MBAR identification) and a typical memory map, so that a world
// description only has to name the part.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/config.h"

#include <span>
#include <string_view>

namespace cfbdm::sim {

struct Profile {
    std::string_view name;           // "mcf5208"
    std::string_view identifies_as;  // the device-table name a debugger's detection arrives at
    std::string_view description;
    uint8_t hrl;
    std::vector<ChipIdWord> chip_id;
    std::optional<MbarConfig> mbar;
    std::vector<RegionConfig> memory;
    uint32_t boot_stack;  // initial stack pointer of the idle program preloaded at address 0
    uint8_t core = 2;     // ColdFire core version
};

CFBDM_SIM_API std::span<const Profile> profiles();
CFBDM_SIM_API const Profile *find_profile(std::string_view name);

// The idle program every profile starts with: reset vectors at 0 (stack `stack`, PC 0x400) and at
// 0x400 "moveq #0,d0; loop: addq.l #1,d0; bra.s loop", so a running core visibly counts in D0.
CFBDM_SIM_API std::vector<Preload> idle_program(uint32_t stack);

// Debug revision class of a hardware revision level, as debuggers group the debug modules.
CFBDM_SIM_API int debug_revision_class(uint8_t hrl);

}  // namespace cfbdm::sim

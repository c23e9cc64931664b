// What GDB is told about the target: the register set of the core (a target description), the
// memory map of the identified device, and the core's details the server needs (cache control,
// breakpoint registers). All derived from the device the library identified.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cfbdm::gdb {

// One register as GDB numbers it, and how the library reaches it.
struct RegisterInfo {
    const char *name;
    uint32_t host_number;  // get_register / set_register numbering
    const char *type;      // GDB's type name ("int", "data_ptr", "code_ptr")
    const char *group;     // "general" or "system"
};

struct CoreInfo {
    int version = 2;           // ColdFire core: 2, 3 or 4
    std::string architecture;  // BFD name, "m68k:isa-aplus"
    std::vector<RegisterInfo> registers;  // in GDB's order: d0-d7, a0-a5, fp, sp, ps, pc, then control
    uint32_t cacr_invalidate = 0;  // the CACR bit that invalidates the instruction cache
    unsigned pc_breakpoints = 1;   // PBR, and PBR1-PBR3 on the later debug modules
};

// The registers GDB's core set holds (d0-d7, a0-a5, fp, sp, ps, pc): the 'g' packet.
inline constexpr std::size_t core_register_count = 18;

// `device_index` as the library identifies it (its device table), `hrl` from CSR bits 20-23.
CoreInfo core_info(uint32_t device_index, uint32_t hrl);

std::string target_description(const CoreInfo &core);

struct MemoryRegion {
    uint32_t start;
    uint64_t length;
    bool rom;  // code there cannot be patched: GDB uses hardware breakpoints
    uint32_t flash_block = 0;  // flash the server programs (vFlash packets), in blocks of this size
};
std::vector<MemoryRegion> memory_map(uint32_t device_index);
std::string memory_map_xml(const std::vector<MemoryRegion> &regions);

}  // namespace cfbdm::gdb

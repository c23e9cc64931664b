#include "core.h"

#include <cfbdm/cfbdm.h>

namespace cfbdm::cli {
namespace {

constexpr uint32_t cacr = 0x10000002;  // control register 0x002 in the library's numbering

// Device table indices of the V3 and V4 parts; every other device has a V2 core.
enum Device : uint32_t {
    mcf5301x = 20, mcf5307 = 21, mcf5327_29 = 22, mcf537x = 23, mcf5407 = 24, mcf5441x = 25,
    mcf5445x = 26, mcf547x = 27, mcf548x = 28, generic53 = 30, generic54 = 31,
};

}  // namespace

int core_version(uint32_t device_index) {
    switch (device_index) {
    case mcf5407: case mcf5441x: case mcf5445x: case mcf547x: case mcf548x: case generic54: return 4;
    case mcf5301x: case mcf5307: case mcf5327_29: case mcf537x: case generic53: return 3;
    default: return 2;
    }
}

void invalidate_instruction_cache(int core_version) {
    uint32_t value = 0;
    if (::get_register(cacr, &value)) ::set_register(cacr, value | cacr_invalidate_bit(core_version));
}

}  // namespace cfbdm::cli

// A port driver that performs nothing and counts every access: the port I/O the library makes
// can be checked exactly, and its own cost measured without a cable behind it. One parallel port
// at 0x378; every status read answers 0x80 (DSO low, core running).
#include "portdrv/portdrv_api.h"

#include <atomic>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<uint64_t> reads = 0, writes = 0;
}

EXPORT uint64_t counting_portdrv_reads(void) { return reads; }
EXPORT uint64_t counting_portdrv_writes(void) { return writes; }

EXPORT uint32_t portdrv_abi_version(void) { return PORTDRV_ABI_VERSION; }
EXPORT int32_t portdrv_open_instance(uint32_t, portdrv_instance **instance) {
    if (instance) *instance = nullptr;
    return PORTDRV_CANNOT_OPEN;
}
EXPORT void portdrv_close_instance(portdrv_instance *) {}
EXPORT int32_t portdrv_control_request(portdrv_instance *) { return PORTDRV_NOT_AVAILABLE; }
EXPORT int32_t portdrv_bios_lpt_table(portdrv_instance *, uint16_t *) { return PORTDRV_NOT_AVAILABLE; }
EXPORT int32_t portdrv_map_card_regions(portdrv_instance *, uint32_t *) { return PORTDRV_NOT_AVAILABLE; }
EXPORT uint32_t portdrv_region_read(uint32_t) { return 0; }
EXPORT void portdrv_region_write(uint32_t, uint32_t) {}
EXPORT int32_t portdrv_list_parallel_ports(uint16_t *bases, int32_t max) {
    if (!bases || max < 1) return 0;
    bases[0] = 0x378;
    return 1;
}
EXPORT int32_t portdrv_enable_port_io(uint16_t, uint16_t) { return 0; }
EXPORT uint8_t portdrv_inb(uint16_t) {
    ++reads;
    return 0x80;
}
EXPORT void portdrv_outb(uint16_t, uint8_t) { ++writes; }

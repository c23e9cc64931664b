// The port driver library (libtavixdrv.so): parallel-port registers and PCI cards. Loaded once,
// on first use, and kept until the library is unloaded; every function is bound by name, and a
// driver missing one of them is not used at all.
#pragma once
#include "portdrv/portdrv_api.h"

#include <array>
#include <cstdint>

namespace cfbdm::port_driver {

bool available();  // loads the driver on first use; false when it is missing or incomplete

// Driver status codes as the driver reports them; PORTDRV_NOT_AVAILABLE without a driver.
int32_t open_instance(uint32_t n);  // replaces the open instance
int32_t control_request();
int32_t bios_lpt_table(std::array<uint16_t, 3> &table);
int32_t map_card_regions(std::array<uint32_t, 4> &regions);

uint32_t region_read(uint32_t region);               // 0 for region 0 or without a driver
void region_write(uint32_t region, uint32_t value);  // dropped for region 0

int32_t list_parallel_ports(uint16_t *bases, int32_t max);
int32_t enable_port_io(uint16_t base, uint16_t count);  // 0 or an errno value
uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);

void unload();

}  // namespace cfbdm::port_driver

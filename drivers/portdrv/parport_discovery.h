// Where Linux publishes the parallel ports it found.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cfbdm::portdrv {

// Base addresses of the parallel ports below `root` (normally "/"): bases[n] is parport n, 0 where
// the kernel has none. Read from proc/sys/dev/parport/parportN/base-addr, or, where that is
// missing, from the I/O resources of sys/class/parport/parportN/device.
std::vector<uint16_t> discover_parallel_ports(const std::string &root);

}  // namespace cfbdm::portdrv

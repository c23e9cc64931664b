// The USB devices of a persistent world (remote.h), as the stand-in USB kit of another process
// sees them: each operation is one call to the world's server, a bulk transfer carries its whole
// frame. The device's link latency is waited out by the caller, not by the server.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/usb_device.h"

#include <optional>
#include <span>
#include <vector>

namespace cfbdm::sim::usb_remote {

struct DeviceInfo {
    bool present = false;
    uint64_t generation = 0;
    uint16_t product_id = 0;
    uint16_t release = 0;
    uint8_t interface_number = 0;
};

// Every device of the world, in attach order (index = position).
CFBDM_SIM_API std::vector<DeviceInfo> list();
// When the reply to the device's last frame is there; nothing when that arrival of it is gone.
CFBDM_SIM_API std::optional<UsbDevice::Clock::time_point> reply_ready_at(std::size_t index, uint64_t generation);
// A bulk transfer to or from the device; UsbResult::gone when that arrival of it is gone.
CFBDM_SIM_API UsbResult transfer(std::size_t index, uint64_t generation, bool read, std::span<uint8_t> data,
                                 std::size_t &done);

}  // namespace cfbdm::sim::usb_remote

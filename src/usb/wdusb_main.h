// The USB device layer: the maker's USB devices (pods, programmers, trace pods, OpenSDA adapters)
// reached through the USB kit library. It loads the kit, finds the devices and asks each for its
// identity, sorts them into four lists, opens one by name and moves tagged frames to and from it,
// with time-outs, retries and a re-open after the device went away and came back.
//
// Everything runs on the caller's thread under the library lock, except the kit's attach and
// detach callbacks, which run on the kit's thread and hand over through single flags.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace cfbdm::usb {

enum class DeviceList : uint8_t { pod, programmer, trace_pod, opensda };

struct ListedDevice {
    std::string serial, identity, name;
};

inline constexpr uint32_t status_timeout = 0x20000015;
inline constexpr uint32_t status_device_gone = 0x2000000F;
inline constexpr uint32_t status_too_large = 0x20000005;  // the transfer's pieces are too big for the host
inline constexpr uint32_t status_kit_missing = 0x1234BEEF;

void usb_load_kit();
void usb_enumerate();
int32_t usb_device_count(DeviceList list);
const ListedDevice *usb_device(DeviceList list, int32_t index);  // index 1..count; null outside
bool usb_open_by_name(const std::string &name);
void usb_close();
bool usb_port_open();
bool usb_write_frame(std::span<const uint8_t> payload);
// Reads one frame's payload into `destination` (at least 1276 bytes); false when no frame came.
bool usb_read_frame(std::span<uint8_t> destination, uint32_t &length, uint32_t wait_ms);
// Reads exactly destination.size() raw bytes, outside any frame (the trace pod's bulk data).
bool usb_read_block(std::span<uint8_t> destination, uint32_t wait_ms);
uint32_t usb_last_status();
void usb_clear_status();
// How often a device that went away during a transfer was opened again behind the caller's back
// (it may have restarted meanwhile).
uint64_t usb_reopen_count();
void usb_shutdown();

// The frame write time-out (5000 ms); the pod protocol lowers it for its recovery packet.
uint32_t usb_write_timeout();
void set_usb_write_timeout(uint32_t ms);

// Set by every attach; cleared and polled by those who restart a device.
bool usb_attach_flag();
void clear_usb_attach_flag();

}  // namespace cfbdm::usb

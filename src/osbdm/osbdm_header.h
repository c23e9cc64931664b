// The open-source pod binding: embedded OSBDM / OSJTAG pods reached through their own driver
// library (pod_subkind 2). It loads the library by name once libusb-0.1 is present, lists the pods
// the library reports (with their version bytes and architecture), opens one by name, turns the
// pod command packets into the library's exchange call (56-byte payloads, a fixed set of command
// codes), moves target memory blocks through the library's block calls and offers the boot-loader
// operations of the firmware update.
#pragma once
#include "link/device_link.h"
#include "osbdm/osbdm_api.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace cfbdm::osbdm {

inline constexpr std::size_t max_payload = 56;

// VERSION_HW, VERSION_SW, BUILD_VER, TARGET_TYPE, FIRMWARE_TYPE, BUILD_VER_REV, BOARD_ID, OSBDM_ID.
struct VersionRecord {
    std::array<uint8_t, 8> bytes{};
    uint8_t build_ver() const { return bytes[2]; }
    uint8_t target_type() const { return bytes[3]; }
    uint8_t firmware_type() const { return bytes[4]; }
    uint8_t build_ver_rev() const { return bytes[5]; }
    uint8_t osbdm_id() const { return bytes[7]; }
};

// The library's twenty functions as the binding calls them.
struct Functions {
#define CFBDM_OSBDM_POINTER(result, name, parameters) result(*name) parameters = nullptr;
    CFBDM_OSBDM_FUNCTIONS(CFBDM_OSBDM_POINTER)
#undef CFBDM_OSBDM_POINTER
};

void external_load_osbdm_library();
// The binding as loaded, with these functions in place of a library file's (fuzz targets).
void osbdm_use_functions(const Functions &functions);
void external_unload_osbdm_library();
void osbdm_release_at_unload();  // last of all at unload: frees the binding's state
bool osbdm_load_attempted();
bool osbdm_library_loaded();

void osbdm_enumerate_usb_devices();
int32_t osbdm_device_count();
std::string osbdm_device_description(int32_t index);  // index 1..count; empty outside
std::string osbdm_device_alternate_description(int32_t index);
std::string osbdm_device_name(int32_t index);
VersionRecord osbdm_device_version(int32_t index);

bool osbdm_open_device(const std::string &name);
void osbdm_close_device();
bool osbdm_device_open();
void osbdm_reset_device();
bool osbdm_get_version();
const VersionRecord &osbdm_version();  // of the open pod
uint8_t osbdm_last_error_status();

// The two halves of the device link's write: the payload (prefix, code, parameters) to the
// library, then its acknowledge and reply bytes.
bool osbdm_sendpacket(std::span<const uint8_t> payload);
bool osbdm_receivepacket(std::span<uint8_t> destination, uint32_t &length);

bool osbdm_do_write_block(uint8_t memory_type, uint8_t width, uint32_t address, uint32_t count, const uint8_t *data);
bool osbdm_do_read_block(uint8_t memory_type, uint8_t width, uint32_t address, uint32_t count, uint8_t *data);

// Boot-loader operations of the firmware update.
bool osbdm_bootloader_open_device_in_bootloader_mode();
bool osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode();
bool osbdm_bootloader_erase_flash_block(uint32_t first, uint32_t second);
bool osbdm_bootloader_program_flash_block(uint32_t first, uint32_t second, const uint8_t *data);
bool osbdm_bootloader_verify_flash_block(uint32_t first, uint32_t second, const uint8_t *data);
void osbdm_bootloader_close_device();

// The firmware image name (with ".*") for the open pod's architecture and variant.
std::string osbdm_firmware_image_name();
const char *architecture_name(uint8_t target_type);  // "CoreTypeUnknown" outside the table

// This binding's five operations, for the pod command protocol's pod_subkind 2.
const DeviceLink &osbdm_device_link();

}  // namespace cfbdm::osbdm

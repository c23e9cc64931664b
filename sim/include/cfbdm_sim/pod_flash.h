// The pod's own flash and the firmware update it takes, for both kinds of pod:
//
// - classic pods: 64 KiB of pod memory (read with 4,address,length packets); the updated firmware
//   block at 0x4000-0x7FFF (0xF8000-0xFBFFF as update writes address it) with its version digits at
//   0x4058 and its key and CRC-8 at 0x7FFE, the factory copy at 0xC000-0xFFFF. Update commands 7,
//   b+10 ... b+16 (b is 0 or 128) and 133/134 around programming.
// - universal bootloader pods: the application window 0x60000-0xF7FFF with its CRC-32 and length
//   at 0xF8000; scrambled bootloader commands 170-179 and the reboot 161. A pod whose window does
//   not match its CRC stays in its boot loader after a reboot.
//
// Flash keeps its bits until erased: a write can only clear bits, as real flash does.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/usb_config.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API PodFlash {
public:
    PodFlash(PodBoot boot, uint16_t version, PodUpdateFaults faults);

    PodBoot boot() const { return boot_; }
    // The version the running firmware reports: major * 100 + minor (0 in the boot loader).
    uint16_t running_version() const;
    bool in_boot_loader() const;

    uint16_t memory_word(uint16_t address) const;
    // An update command (7, code, ...); nothing when the packet is not one. `reply` has the
    // acknowledge in it already.
    bool execute(std::span<const uint8_t> packet, std::vector<uint8_t> &reply);
    // After a command: the pod goes off the bus for this long (a reboot, a power loss).
    std::optional<std::chrono::milliseconds> take_absence();

    uint8_t upgrade_crc8() const;  // of the updated block, as RESET_CABLE compares it
    uint32_t info(uint8_t parameter) const;  // the information query's items

    PodUpdateFaults &faults() { return faults_; }
    uint64_t update_writes() const { return writes_; }

private:
    bool classic(std::span<const uint8_t> p, std::vector<uint8_t> &reply);
    bool universal(std::span<const uint8_t> p, std::vector<uint8_t> &reply);
    bool write_flash(uint32_t address, std::span<const uint8_t> data);
    uint8_t *at(uint32_t address, std::size_t length);
    bool application_valid() const;
    void power_up();
    void count_write();

    PodBoot boot_;
    PodUpdateFaults faults_;
    std::vector<uint8_t> memory_;  // classic: the pod's 64 KiB
    std::vector<uint8_t> window_;  // universal: 0x60000-0xFBFFF
    bool programming_ = false;
    bool running_factory_ = false;
    bool boot_loader_ = false;
    std::optional<std::chrono::milliseconds> absence_;
    uint64_t writes_ = 0;
};

}  // namespace cfbdm::sim

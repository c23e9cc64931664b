// The description of the simulated USB devices of a world: USB pods (and the maker's other USB
// devices, told apart by the model field of their identity), each with the pod firmware and
// usually a target behind it, a link latency and the faults to inject.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cfbdm::sim {

// Link faults. Counters count down as they strike; all of them can also be changed live through
// UsbDevice::faults().
struct UsbFaults {
    // The device goes away during the bulk transfer after this many transfers (the transfer fails
    // as detached), and comes back `reattach_ms` later.
    std::optional<uint64_t> detach_after_transfers;
    uint32_t reattach_ms = 50;
    uint32_t timeout_reads = 0;  // so many reads find nothing and time out
    uint32_t short_reads = 0;    // so many reads deliver half of what was asked
    std::optional<uint8_t> ack;  // acknowledge byte sent instead of 0xEE
    uint32_t missing_acks = 0;   // so many packets are answered with an empty reply
    uint32_t unknown_tags = 0;   // so many replies carry the tag 99 67, which is no reply tag
    bool silent = false;         // the pod stops answering: every read times out
    bool operator==(const UsbFaults &) const = default;
};

// How the pod's firmware is updated: the classic update commands, or the universal bootloader.
enum class PodBoot : uint8_t { universal, classic };

// Faults of the firmware update.
struct PodUpdateFaults {
    uint32_t verify_mismatches = 0;  // so many update writes store their first byte wrong
    uint32_t erase_failures = 0;     // so many erases of `erase_fail_page` fail (classic)
    uint16_t erase_fail_page = 70;
    std::optional<uint32_t> power_loss_after_writes;  // the power goes after so many update writes
    uint32_t power_off_ms = 300;     // and comes back this much later
    bool gone_after_reboot = false;  // after its reboot (reset) the pod never comes back
    bool operator==(const PodUpdateFaults &) const = default;
};

struct UsbDeviceConfig {
    std::string name;      // the target's name defaults to it: "usb1", ...
    std::string serial;    // default: "SIM" and the device number, 6 digits
    std::string identity;  // default: "Tavix,USB-QN-CF REV C," + serial
    uint16_t product_id = 0x0006;  // 1-8 and 136-141 take long frames whole, others in chunks
    uint16_t release = 0x0100;
    uint8_t version_major = 5;
    uint8_t version_minor = 5;
    uint32_t latency_us = 1000;  // one bulk round trip: write, then the reply is there this much later
    UsbFaults faults;
    PodBoot boot = PodBoot::universal;
    PodUpdateFaults update_faults;
    bool operator==(const UsbDeviceConfig &) const = default;
};

// Faults of the FTDI pods and the open-source pods, changeable live as well.
struct PodLinkFaults {
    // The pod is unplugged for good once it has executed this many more packets (the open-source
    // pod counts its library's calls instead).
    std::optional<uint64_t> unplug_after_packets;
    std::optional<uint8_t> ack;  // acknowledge byte sent instead of 0xEE
    bool silent = false;         // the pod stops answering: nothing comes back
    bool operator==(const PodLinkFaults &) const = default;
};

// An FTDI-based pod: a byte pipe carrying framed packets (0xAA 0x55, length, payload).
struct FtdiPodDeviceConfig {
    std::string name;         // "ftdi1", ...; the target's default name too
    std::string serial;       // default "TAVIX4" and the pod number, 6 digits
    std::string description;  // default "Tavix ColdFire USB-ML-CF Pod"
    uint8_t version_major = 5;
    uint8_t version_minor = 5;
    // One USB round trip; the chip's latency timer and the bytes' transfer time add to it. 0: none
    // of them (tests).
    uint32_t latency_us = 1000;
    PodLinkFaults faults;
    // The FTDI pods are of the classic kind: a factory copy and an updated block of firmware.
    PodBoot boot = PodBoot::classic;
    PodUpdateFaults update_faults;
    bool operator==(const FtdiPodDeviceConfig &) const = default;
};

// An embedded open-source pod (OSBDM / OSJTAG), served by its own driver library.
struct OsbdmPodDeviceConfig {
    std::string name;  // "osbdm1", ...; the target's default name too
    // The boot-loader jumper is in: the pod starts in boot-loader mode, where only the boot-loader
    // calls reach it (it also does when its flash holds no valid firmware).
    bool bootloader = false;
    // VERSION_HW, VERSION_SW, BUILD_VER, TARGET_TYPE, FIRMWARE_TYPE, BUILD_VER_REV, BOARD_ID, OSBDM_ID
    std::array<uint8_t, 8> version{0x10, 0x10, 3, 0, 1, 10, 0, 0};
    uint32_t latency_us = 1000;  // one USB round trip: every exchange, every block chunk
    uint32_t block_chunk = 56;   // bytes of a block call that travel per round trip
    PodLinkFaults faults;
    // Of the boot loader's flash calls: verify_mismatches (program calls that store their first
    // byte wrong), erase_failures (erase calls that fail), power_loss_after_writes and power_off_ms
    // (program calls), gone_after_reboot (the pod never comes back from a re-plug without its
    // jumper).
    PodUpdateFaults update_faults;
    bool operator==(const OsbdmPodDeviceConfig &) const = default;
};

}  // namespace cfbdm::sim

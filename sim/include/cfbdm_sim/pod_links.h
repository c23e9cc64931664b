// The FTDI pods and the embedded open-source pods of a world: each carries the one pod firmware
// with its target behind it, and is reached through its own stand-in driver library (the FTDI
// library, the open-source pod library). Tests reach them to look at them or to break their link.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/pod_firmware.h"
#include "cfbdm_sim/target.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cfbdm::sim {

// An FTDI pod: bytes written are framed packets (0xAA 0x55, length high, length low, payload);
// the acknowledge and reply bytes come back through the receive queue when the link's latency has
// passed. Bytes that begin no frame are skipped.
class CFBDM_SIM_API FtdiPod {
public:
    using Clock = std::chrono::steady_clock;

    FtdiPod(int number, const FtdiPodConfig &config, uint32_t instructions_per_access);
    ~FtdiPod();
    FtdiPod(const FtdiPod &) = delete;
    FtdiPod &operator=(const FtdiPod &) = delete;

    int number() const { return number_; }
    uint64_t id() const { return id_; }  // unique among the pods this process built
    const FtdiPodDeviceConfig &config() const { return config_; }
    PodLinkFaults &faults() { return config_.faults; }
    void set_latency_us(uint32_t us) { config_.latency_us = us; }
    Target *target() { return target_.get(); }
    PodFirmware &firmware() { return firmware_; }

    bool attached() const { return attached_; }
    void unplug();  // gone for good

    // The link model: the chip passes on full USB packets of this many data bytes at once and holds
    // a shorter rest for its latency timer; the bulk pipes move about a byte a microsecond.
    static constexpr std::size_t usb_packet_data = 62;
    static constexpr uint32_t wire_us_per_byte = 1;
    // How long after a packet of `out` bytes has been written its reply of `in` bytes is there.
    std::chrono::microseconds reply_delay(std::size_t out, std::size_t in) const;

    void write(std::span<const uint8_t> bytes);
    // The bytes that have arrived by `now`, moved out of the pod.
    std::vector<uint8_t> take(Clock::time_point now);
    // When the next bytes arrive, or nothing when none are on their way.
    std::optional<Clock::time_point> next_ready() const;
    void purge_receive() { replies_.clear(); }
    void purge_transmit() { received_.clear(); }

    uint8_t latency_timer() const { return latency_timer_ms_; }
    void set_latency_timer(uint8_t ms) { latency_timer_ms_ = ms; }
    std::array<uint8_t, 64> &user_area() { return user_area_; }
    void set_identity(std::string serial, std::string description);  // what an EEPROM program writes

private:
    struct Chunk {
        Clock::time_point ready;
        std::vector<uint8_t> bytes;
    };
    void take_frames();

    int number_;
    uint64_t id_;
    FtdiPodDeviceConfig config_;
    std::unique_ptr<Target> target_;
    PodFirmware firmware_;
    bool attached_ = true;
    Clock::time_point powered_again_{};  // after a power loss: frames before it are lost
    uint8_t latency_timer_ms_ = 16;
    std::array<uint8_t, 64> user_area_{};
    std::vector<uint8_t> received_;
    std::deque<Chunk> replies_;
};

// An embedded open-source pod. Its driver library hands it one command at a time (code and
// parameters, no prefix and no framing) and moves target memory blocks with calls of its own; a
// pod in boot-loader mode answers only the boot-loader calls, on its own flash.
//
// The flash is the JM60's: the firmware in 0x10B0-0xFBFF, the boot loader above it (which it
// refuses to erase or program). The firmware carries its version as BUILD_VER and BUILD_VER_REV in
// the bytes at 0x10B0 and 0x10B1 (the version record's other six bytes are the board's), and is
// started only when its relocated reset vector (0xFBFE-0xFBFF, the last word an update writes)
// is programmed. The pod comes up in boot-loader mode when the boot-loader jumper is in or when
// there is no firmware to start.
class CFBDM_SIM_API OsbdmPod {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t firmware_start = 0x10B0, firmware_end = 0xFC00;  // end exclusive
    static constexpr uint32_t version_at = 0x10B0, reset_vector_at = 0xFBFE;

    OsbdmPod(int number, const OsbdmPodConfig &config, uint32_t instructions_per_access);
    ~OsbdmPod();
    OsbdmPod(const OsbdmPod &) = delete;
    OsbdmPod &operator=(const OsbdmPod &) = delete;

    int number() const { return number_; }
    uint64_t id() const { return id_; }  // unique among the pods this process built; new at each re-plug
    const OsbdmPodDeviceConfig &config() const { return config_; }
    PodLinkFaults &faults() { return config_.faults; }
    PodUpdateFaults &update_faults() { return config_.update_faults; }
    void set_latency_us(uint32_t us) { config_.latency_us = us; }
    Target *target() { return target_.get(); }
    PodFirmware &firmware() { return firmware_; }

    // Plugged in and powered.
    bool attached() const { return attached_ && Clock::now() >= powered_again_; }
    void unplug() { attached_ = false; }
    // The user pulls the USB cable and plugs it in again, with the boot-loader jumper in or out.
    // Handles of the library that had the pod open find it gone.
    void replug(bool jumper);
    bool in_boot_loader() const { return boot_loader_; }
    bool jumper() const { return jumper_; }
    // Counts one call of the library against the unplug fault; false when the pod is gone.
    bool call();

    // The reply bytes after the acknowledge, or nothing when the exchange failed.
    std::optional<std::vector<uint8_t>> exchange(uint8_t code, std::span<const uint8_t> parameters);
    // Round trips a block of this many bytes takes.
    uint32_t round_trips(uint32_t bytes) const;
    uint64_t exchanges() const { return exchanges_; }
    uint64_t block_calls() const { return block_calls_; }
    uint64_t block_round_trips() const { return block_round_trips_; }
    void count_block_call(uint32_t round_trips) {
        ++block_calls_;
        block_round_trips_ += round_trips;
    }

    // The eight version bytes the running firmware reports.
    std::array<uint8_t, 8> version_record() const;
    // The boot loader's calls; the library's result bytes (pod_link_calls.h: 0 done, 2 gone,
    // 3 failed, 4 a bad argument). Erase `first`..`last` inclusive; program and verify at `address`.
    uint8_t boot_erase(uint32_t first, uint32_t last);
    uint8_t boot_program(uint32_t address, std::span<const uint8_t> data);
    uint8_t boot_verify(uint32_t address, std::span<const uint8_t> data) const;
    uint64_t boot_writes() const { return boot_writes_; }

    std::array<uint8_t, 0x10000> &flash() { return flash_; }  // what the boot-loader calls change

private:
    bool firmware_valid() const;
    void power_up();

    int number_;
    uint64_t id_;
    OsbdmPodDeviceConfig config_;
    std::unique_ptr<Target> target_;
    PodFirmware firmware_;
    bool attached_ = true;
    bool jumper_ = false;
    bool boot_loader_ = false;
    Clock::time_point powered_again_{};
    uint64_t exchanges_ = 0, block_calls_ = 0, block_round_trips_ = 0, boot_writes_ = 0;
    std::array<uint8_t, 0x10000> flash_{};
};

}  // namespace cfbdm::sim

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

    void write(std::span<const uint8_t> bytes);
    std::size_t ready_bytes(Clock::time_point now) const;  // in the receive queue by now
    // When `count` bytes will have arrived, or nothing when they never will.
    std::optional<Clock::time_point> ready_at(std::size_t count) const;
    std::size_t read(std::span<uint8_t> destination, Clock::time_point now);  // the ready bytes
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
    uint8_t latency_timer_ms_ = 16;
    std::array<uint8_t, 64> user_area_{};
    std::vector<uint8_t> received_;
    std::deque<Chunk> replies_;
};

// An embedded open-source pod. Its driver library hands it one command at a time (code and
// parameters, no prefix and no framing) and moves target memory blocks with calls of its own; a
// pod in boot-loader mode answers only the boot-loader calls, on its own flash.
class CFBDM_SIM_API OsbdmPod {
public:
    OsbdmPod(int number, const OsbdmPodConfig &config, uint32_t instructions_per_access);
    ~OsbdmPod();
    OsbdmPod(const OsbdmPod &) = delete;
    OsbdmPod &operator=(const OsbdmPod &) = delete;

    int number() const { return number_; }
    uint64_t id() const { return id_; }  // unique among the pods this process built
    const OsbdmPodDeviceConfig &config() const { return config_; }
    PodLinkFaults &faults() { return config_.faults; }
    void set_latency_us(uint32_t us) { config_.latency_us = us; }
    Target *target() { return target_.get(); }
    PodFirmware &firmware() { return firmware_; }

    bool attached() const { return attached_; }
    void unplug() { attached_ = false; }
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

    std::array<uint8_t, 0x10000> &flash() { return flash_; }  // what the boot-loader calls change

private:
    int number_;
    uint64_t id_;
    OsbdmPodDeviceConfig config_;
    std::unique_ptr<Target> target_;
    PodFirmware firmware_;
    bool attached_ = true;
    uint64_t exchanges_ = 0, block_calls_ = 0, block_round_trips_ = 0;
    std::array<uint8_t, 0x10000> flash_{};
};

}  // namespace cfbdm::sim

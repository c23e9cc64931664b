// A simulated USB device of the maker's: bulk pipes 0x02 (out) and 0x81 (in) carrying tagged
// frames, the identity request, and the pod firmware with its target behind. The stand-in USB kit
// moves bulk transfers to and from it; tests reach it to look at it or to break its link.
//
// Frames out: 256 bytes, tag AA 55 (AB 56 for releases 0x0910-0x0939), payload length high byte
// first, payload; or 1280 bytes with tag BB 66 (BC 67), sent whole or as five 256-byte chunks.
// Frames in: 99 66, length, payload in 256 bytes; or 88 A5, length, payload in 1280 bytes, read as
// 256 bytes and then the 1024-byte continuation.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/pod_firmware.h"
#include "cfbdm_sim/target.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace cfbdm::sim {

inline constexpr uint8_t usb_pipe_out = 0x02;
inline constexpr uint8_t usb_pipe_in = 0x81;

enum class UsbResult : uint8_t {
    ok,
    timeout,         // nothing to read
    gone,            // the device went away during the transfer
    short_transfer,  // fewer bytes than asked
    refused,         // a transfer of a size the device does not take
};

class CFBDM_SIM_API UsbDevice {
public:
    using Clock = std::chrono::steady_clock;

    // With a programmer, the device carries programmer messages (channel, payload) to it instead
    // of pod command packets to its own pod firmware.
    UsbDevice(int number, const UsbPodConfig &config, uint32_t instructions_per_access,
              class Programmer *programmer = nullptr);
    ~UsbDevice();
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;

    int number() const { return number_; }  // 1-based, in attach order
    const UsbDeviceConfig &config() const { return config_; }
    uint8_t interface_number() const;  // 2 for product ids 0x80-0x8F, else 0
    // Long frames in one 1280-byte transfer (else in 256-byte chunks): products 1-8 and 136-141,
    // releases 0x0910-0x0939.
    bool whole_transfers() const;
    UsbFaults &faults() { return config_.faults; }
    void set_latency_us(uint32_t us) { config_.latency_us = us; }
    Target *target() { return target_.get(); }
    PodFirmware &firmware() { return firmware_; }

    // Presence on the bus. A detach fault takes the device away for the configured time; each
    // arrival is a new generation, so that handles of the earlier one stay dead.
    bool attached() const { return !detached_ || Clock::now() >= back_at_; }
    uint64_t generation() const { return generation_; }
    void unplug(std::chrono::milliseconds for_how_long);  // gone now, back after that

    UsbResult write(std::span<const uint8_t> data, std::size_t &transferred);
    UsbResult read(std::span<uint8_t> data, std::size_t &transferred);
    // When the reply to the last frame is there: the kit waits for it outside the world's lock.
    Clock::time_point reply_ready_at() const { return ready_at_; }
    void reset_pipes();  // drops half-received frames and unread replies

    uint64_t transfers() const { return transfers_; }
    uint64_t frames_in() const { return frames_in_; }
    // The payloads of the latest frames received (at most 256), oldest first.
    const std::deque<std::vector<uint8_t>> &payloads() const { return payloads_; }

private:
    bool detach_now();
    void take_frames();
    void answer(std::span<const uint8_t> payload);

    int number_;
    UsbDeviceConfig config_;
    std::unique_ptr<Target> target_;
    PodFirmware firmware_;
    class Programmer *programmer_;
    bool detached_ = false;
    Clock::time_point back_at_{};
    uint64_t generation_ = 1;
    std::vector<uint8_t> received_;
    std::deque<uint8_t> replies_;
    Clock::time_point ready_at_{};
    uint64_t transfers_ = 0;
    uint64_t frames_in_ = 0;
    std::deque<std::vector<uint8_t>> payloads_;
};

}  // namespace cfbdm::sim

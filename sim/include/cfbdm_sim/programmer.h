// A simulated stand-alone programmer or trace pod: the programmer firmware answering commands by
// channel (1 queries, 2 control, 8 pod command packets through the one pod firmware with command
// codes raised by 100, 26 pod information, 127 trace capture) with a target behind it. Carriers
// (UDP and pseudo-terminal servers, a USB device) hand it one command at a time.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/pod_firmware.h"
#include "cfbdm_sim/programmer_flash.h"
#include "cfbdm_sim/target.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API Programmer {
public:
    Programmer(int number, const ProgrammerConfig &config, uint32_t instructions_per_access);
    ~Programmer();
    Programmer(const Programmer &) = delete;
    Programmer &operator=(const Programmer &) = delete;

    int number() const { return number_; }
    const ProgrammerConfig &config() const { return config_; }
    ProgrammerFaults &faults() { return config_.faults; }
    // Link models off (tests) or on (the realistic round trips and baud rate of the description).
    void set_latency(bool on) { latency_ = on; }
    bool latency() const { return latency_; }
    Target *target() { return target_.get(); }
    PodFirmware &pod() { return pod_; }

    // One command; nothing when the command has no reply (the reset).
    std::optional<std::vector<uint8_t>> execute(uint8_t channel, std::span<const uint8_t> payload);

    // The answer to the identification command: "TVX,<model>,<serial>".
    std::string identification() const;
    // The programmer's own flash, as block writes left it (erased bytes read 0xFF).
    uint8_t flash_byte(uint32_t address) const { return flash_.byte(address); }
    ProgrammerFlash &flash() { return flash_; }
    const std::string &fpga_version() const { return fpga_version_; }
    uint64_t resets() const { return resets_; }
    // Off after a reset, an FPGA update or a power loss: nothing is answered until it is back.
    bool absent() const;
    // After a command: the device went off the bus for this long (a USB carrier unplugs it).
    std::optional<std::chrono::milliseconds> take_absence();
    // The latest commands (at most 256), oldest first: the channel, then the payload.
    const std::deque<std::vector<uint8_t>> &commands() const { return commands_; }
    uint64_t command_count() const { return command_count_; }
    uint16_t shift_speed() const { return shift_speed_; }
    bool capturing() const { return capturing_; }
    // The trace pod's capture memory as recorded so far.
    const std::vector<uint8_t> &capture() const { return capture_; }
    // Bytes the last command sends raw after its reply, outside any frame (the trace pod's bulk
    // read, which only a USB carrier delivers); taking them empties the store.
    std::vector<uint8_t> take_raw_output();

private:
    std::vector<uint8_t> query(std::span<const uint8_t> payload);
    std::optional<std::vector<uint8_t>> control(std::span<const uint8_t> payload);
    std::vector<uint8_t> pod_packet(std::span<const uint8_t> payload, uint8_t offset);
    std::optional<std::vector<uint8_t>> bootloader_packet(std::span<const uint8_t> payload);
    uint32_t running_version() const;
    std::vector<uint8_t> trace_capture(std::span<const uint8_t> payload);
    void start_capture(uint8_t size_code);
    void stop_capture();
    void record(FlowEvent event, uint32_t address);
    std::vector<uint8_t> capture_bytes(uint32_t n);
    void go_away(std::chrono::milliseconds how_long);

    int number_;
    ProgrammerConfig config_;
    std::unique_ptr<Target> target_;
    PodFirmware pod_;
    bool latency_ = true;
    ProgrammerFlash flash_;
    std::string fpga_version_, fpga_pending_;
    std::chrono::steady_clock::time_point back_at_{};
    std::optional<std::chrono::milliseconds> absence_;
    uint64_t resets_ = 0;
    std::deque<std::vector<uint8_t>> commands_;
    uint64_t command_count_ = 0;
    uint16_t shift_speed_ = 0;
    bool capturing_ = false;
    uint32_t capture_size_ = 0x20000;
    std::vector<uint8_t> capture_;  // the records so far
    uint32_t read_position_ = 0;
    std::vector<uint8_t> raw_output_;
};

}  // namespace cfbdm::sim

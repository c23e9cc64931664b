// Pod firmware: executes pod command packets against a target's BDM port, the way every pod does
// (USB pods, and later the FTDI pod, the open-source pod and the programmer's channel 8, each a
// thin carrier around this one firmware). A packet is the payload as the host queued it: the
// prefix (7 for commands, 4 for reads of the pod's own memory), then the command code and its
// parameters. The answer is the acknowledge byte 0xEE followed by the reply words, high byte first.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/logic_device.h"
#include "cfbdm_sim/pod_flash.h"
#include "cfbdm_sim/target.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace cfbdm::sim {

inline constexpr uint8_t pod_ack = 0xEE;

// The pod's firmware version; the information query and the version digits in pod memory give it.
struct PodVersion {
    uint8_t major = 5;
    uint8_t minor = 5;
    bool operator==(const PodVersion &) const = default;
};

class CFBDM_SIM_API PodFirmware {
public:
    // `target` may be null (a pod with nothing connected): the port then floats.
    // `boot` and `faults`: how the pod's own firmware is updated (pod_flash.h).
    PodFirmware(Target *target, PodVersion version, PodBoot boot = PodBoot::universal, PodUpdateFaults faults = {});

    // Pods with power control (the programmers and the FX pods) switch the target's supply: off
    // by command 34, on again when the host next drives the target's RESET line. Others ignore 34.
    void set_power_control(bool on) { power_control_ = on; }
    // The FX pods carry a programmable logic device that their JTAG command reaches (logic_device.h).
    void set_logic_device(bool on) { logic_ = on ? std::make_unique<LogicDevice>() : nullptr; }
    LogicDevice *logic_device() { return logic_.get(); }
    bool power_control() const { return power_control_; }

    // One packet in, acknowledge and reply out. A packet the firmware does not understand, or one
    // too short for its command, is acknowledged and answered with nothing.
    std::vector<uint8_t> execute(std::span<const uint8_t> packet);

    // The version the pod's running firmware reports (it changes with an update).
    PodVersion version() const;
    uint8_t shift_speed() const { return shift_speed_; }
    bool target_powered() const { return powered_; }
    uint64_t packets() const { return packets_; }
    // The latest packets executed (at most 256), oldest first.
    const std::deque<std::vector<uint8_t>> &recent_packets() const { return recent_; }
    Target *target() { return target_; }

    // The pod's own memory (flash), as 4,address,... packets read it.
    uint16_t memory_word(uint16_t address) const { return flash_.memory_word(address); }
    PodFlash &flash() { return flash_; }

    // Whole blocks of target memory at an access size of 1, 2 or 4 bytes, as the open-source pod's
    // driver library moves them (whole elements only); false when an access failed (a failed read
    // element reads 0) or the size is not one of those.
    bool read_block(unsigned size, uint32_t address, std::span<uint8_t> data);
    bool write_block(unsigned size, uint32_t address, std::span<const uint8_t> data);

private:
    class Reply;
    struct Exchange;

    Exchange bdm(uint16_t word, bool expect_data);
    uint8_t frame_status(uint16_t word, bool expect_data, uint16_t &data);
    uint16_t read_memory(uint16_t command, uint32_t address, uint32_t &value);
    uint16_t write_memory(uint16_t command, uint32_t address, uint32_t value, bool long_data);
    uint16_t read_register(uint16_t command, uint32_t &value);
    uint16_t write_register(uint16_t command, uint32_t value);
    uint16_t block_element(unsigned size, uint32_t address, bool previous_failed, uint32_t &value);
    void block_read(Reply &reply, unsigned size, uint32_t address, uint32_t count);
    uint16_t block_write(unsigned size, uint32_t address, std::span<const uint8_t> data);
    void finish_failed_access();
    uint8_t status_register();
    void write_data_register(uint8_t value);

    Target *target_;
    PodFlash flash_;
    std::unique_ptr<LogicDevice> logic_;
    uint8_t data_register_ = 0xFF;
    uint8_t shift_speed_ = 0;
    bool powered_ = true;
    bool power_control_ = false;
    uint64_t packets_ = 0;
    static constexpr std::size_t recent_limit = 256;
    std::deque<std::vector<uint8_t>> recent_;
};

}  // namespace cfbdm::sim

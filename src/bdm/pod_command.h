// Pod command packets as the engine sends them: every byte but the last is queued with send8, the
// last one sends the packet (standard or long wait). Multi-byte values go high byte first.
#pragma once
#include "link/pod_primitives.h"

#include <cstdint>
#include <span>

namespace cfbdm::bdm {

// Pod command codes of the engine (packets begin with the prefix 7).
enum PodCode : uint8_t {
    pod_frame = 0x02,
    pod_exchange = 0x10,
    pod_read_memory = 0x11,
    pod_test_freeze = 0x12,
    pod_read_register = 0x13,
    pod_write_long = 0x14,
    pod_write_word_byte = 0x15,
    pod_write_register = 0x16,
    pod_read_long_block = 0x17,
    pod_read_all_registers = 0x18,
    pod_write_long_block = 0x19,
    pod_read_word_block = 0x1A,
    pod_read_byte_block = 0x1B,
    pod_write_byte_block = 0x1E,
    pod_write_word_block = 0x1F,
    pod_jtag_exchange = 0x32,
};

// Holds back the newest byte, so that whichever byte turns out to be the last goes with send_cmd.
// Nothing is allocated: the bytes stream straight into the pod's packet.
class PodCommand {
public:
    explicit PodCommand(PodCode code) {
        byte(0x07);
        byte(code);
    }
    PodCommand &byte(uint8_t b) {
        if (holding_) pod_primitives().send8(held_);
        held_ = b;
        holding_ = true;
        return *this;
    }
    PodCommand &word(uint16_t w) { return byte(static_cast<uint8_t>(w >> 8)).byte(static_cast<uint8_t>(w)); }
    PodCommand &quad(uint32_t v) { return word(static_cast<uint16_t>(v >> 16)).word(static_cast<uint16_t>(v)); }
    PodCommand &bytes(std::span<const uint8_t> data) {
        for (uint8_t b : data) byte(b);
        return *this;
    }
    void send() { pod_primitives().send_cmd_std(held_); }        // standard wait
    void send_long_wait() { pod_primitives().send_cmd(held_); }  // block transfers, register dump

private:
    uint8_t held_ = 0;
    bool holding_ = false;
};

inline uint16_t pod_reply() { return pod_primitives().recv16(); }

// Two reply words holding one long, high word first.
inline uint32_t pod_reply_long() {
    const uint32_t high = pod_reply();
    return high << 16 | pod_reply();
}

}  // namespace cfbdm::bdm

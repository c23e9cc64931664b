// A pod for packet-level tests: it records every packet the engine sends and answers the engine's
// pod commands from a small target model (memory, registers, debug module, halt state). Tests read
// the packets back byte for byte and break the model where they need a failure.
#pragma once
#include "core/library_state.h"
#include "link/pod_primitives.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cfbdm::test {

using Bytes = std::vector<uint8_t>;

// One packet as the engine finished it, every byte including the final one; long_wait is true when
// the packet was ended through send_cmd and false through send_cmd_std.
struct Packet {
    Bytes bytes;
    bool long_wait = false;
};

class FakePod final : public PodPrimitives {
public:
    // ---- What the engine did ----
    std::vector<Packet> packets;
    std::vector<std::string> events;  // packets and port writes in order, for sequences
    bool record_events = true;
    // The arguments of one OSBDM block call; the data itself is not kept, only where, how much and
    // at what width.
    struct BlockCall {
        uint32_t address, length;
        uint8_t width;
    };
    std::vector<BlockCall> osbdm_reads, osbdm_writes;

    // ---- The link ----
    uint16_t payload = 1200;
    std::deque<uint16_t> replies;  // queued answers, consumed by recv16
    int unanswered_reads = 0;      // recv16 calls that found no reply queued

    // ---- The target model ----
    std::map<uint32_t, uint8_t> memory;                 // written bytes; others read as pattern()
    // Asked once per byte address; a single byte answering true fails the whole access it belongs
    // to. The default never fails.
    std::function<bool(uint32_t)> bus_error_at = [](uint32_t) { return false; };
    std::array<uint32_t, 16> registers{};              // D0-D7, A0-A7
    std::map<uint32_t, uint32_t> control;               // control registers by number
    std::map<uint8_t, uint32_t> debug;                  // debug-module registers; 0 is CSR
    bool halted = false;
    uint8_t exchange_status = 0;                        // status byte of 7,16 and 7,2 answers
    uint16_t exchange_response = 0xFFFF;
    // Called for command 0x32 with tms taken from packet bytes 5-6, tdi from bytes 3-4 and the bit
    // count from byte 2; its result is the single reply word.
    std::function<uint16_t(uint16_t tms, uint16_t tdi, uint8_t count)> jtag =
        [](uint16_t, uint16_t, uint8_t) { return uint16_t{0}; };
    uint8_t data_port = 0xFC;                           // the emulated data register
    // Answers a packet itself when it returns true (the model is not asked then).
    std::function<bool(const Bytes &, FakePod &)> intercept;

    // Unwritten memory reads as this address-derived byte, so tests can predict reads without
    // seeding memory. For address 0x100: 0x700 + 1 + 3 = 0x704, kept as 0x04.
    static uint8_t pattern(uint32_t address) { return static_cast<uint8_t>(address * 7 + (address >> 8) + 3); }
    uint8_t peek(uint32_t address) const {
        auto it = memory.find(address);
        return it == memory.end() ? pattern(address) : it->second;
    }
    // Joins size bytes most significant first; bytes 0x12 and 0x34 at 0x10 and 0x11 give 0x1234
    // for size 2.
    uint32_t peek(uint32_t address, int size) const {
        uint32_t v = 0;
        for (int i = 0; i < size; ++i) v = v << 8 | peek(address + static_cast<uint32_t>(i));
        return v;
    }
    // A zero length never fails, because no byte is asked.
    bool range_fails(uint32_t address, uint32_t length) const {
        for (uint32_t i = 0; i < length; ++i)
            if (bus_error_at(address + i)) return true;
        return false;
    }

    // ---- PodPrimitives ----
    void send8(uint8_t byte) override { pending_.push_back(byte); }
    void send_cmd_std(uint8_t last) override { finish(last, false); }
    void send_cmd(uint8_t last) override { finish(last, true); }
    // An empty queue answers 0 and is counted, so a test can tell that the engine read more words
    // than the model answered.
    uint16_t recv16() override {
        if (replies.empty()) {
            ++unanswered_reads;
            return 0;
        }
        const uint16_t v = replies.front();
        replies.pop_front();
        return v;
    }
    // Port 256 is the emulated data register, the same address use_pod_path gives as the port
    // base; every other port reads 0x40 while halted and 0 otherwise.
    uint8_t pod_port_read(uint16_t port) override { return port == 256 ? data_port : (halted ? 0x40 : 0); }
    // Only port 256 keeps the value, but every write is logged as "port <hex port> <two-digit
    // value>", even when record_events is false.
    void pod_port_write(uint16_t port, uint8_t value) override {
        if (port == 256) data_port = value;
        events.push_back(hex_event("port", port, value));
    }
    uint16_t max_pod_payload() override { return payload; }
    void set_shift_speed(uint16_t) override {}
    // The buffer is filled even over a failing range; only the return value reports the bus error.
    bool osbdm_block_read(uint32_t address, uint32_t length, uint8_t width, uint8_t *data) override {
        osbdm_reads.push_back({address, length, width});
        for (uint32_t i = 0; i < length; ++i) data[i] = peek(address + i);
        return !range_fails(address, length);
    }
    // On a failing range the call is still recorded, but no byte is stored.
    bool osbdm_block_write(uint32_t address, uint32_t length, uint8_t width, const uint8_t *data) override {
        osbdm_writes.push_back({address, length, width});
        if (range_fails(address, length)) return false;
        for (uint32_t i = 0; i < length; ++i) memory[address + i] = data[i];
        return true;
    }

private:
    // Bytes collected by send8 until send_cmd or send_cmd_std ends the packet.
    Bytes pending_;

    static std::string hex_event(const char *what, uint32_t a, uint32_t b) {
        char text[48];
        std::snprintf(text, sizeof text, "%s %X %02X", what, a, b);
        return text;
    }

    // Records the packet before answering, so it is logged even when the model ignores it. A
    // packet 07 12 logs as "packet 07 12". pending_ is cleared after the move because a moved-from
    // vector's contents are unspecified, and the next packet must start empty.
    void finish(uint8_t last, bool long_wait) {
        pending_.push_back(last);
        packets.push_back({pending_, long_wait});
        if (record_events) {
            std::string text = "packet";
            for (uint8_t b : pending_) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", b);
                text += hex;
            }
            events.push_back(text);
        }
        const Bytes packet = std::move(pending_);
        pending_.clear();
        if (intercept && intercept(packet, *this)) return;
        answer(packet);
    }

    // Reads n bytes big-endian from offset at; a packet too short throws std::out_of_range through
    // at().
    static uint32_t be(const Bytes &p, std::size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p.at(at + static_cast<std::size_t>(i));
        return v;
    }
    void reply(uint16_t w) { replies.push_back(w); }
    void reply_long(uint32_t v) {
        reply(static_cast<uint16_t>(v >> 16));
        reply(static_cast<uint16_t>(v));
    }
    // Splits the answer over two words: status in the first word's high byte, the response's high
    // byte in its low byte, the response's low byte in the second word's high byte. Status 0 with
    // response 0xFFFF gives 0x00FF, 0xFF00.
    void reply_frame(uint8_t status, uint16_t response) {
        reply(static_cast<uint16_t>(status << 8 | response >> 8));
        reply(static_cast<uint16_t>((response & 0xFF) << 8));
    }

    // Bits 7-6 of the command pick the width: command 0x1980 masks to 0x80, a long; 0x1800 masks
    // to 0, a byte.
    static int memory_size(uint16_t command) {
        switch (command & 0xC0) {
        case 0x80: return 4;
        case 0x40: return 2;
        default: return 1;
        }
    }

    // The low four bits index D0-D7 then A0-A7, so 0x2082 selects D2.
    uint32_t &register_for(uint16_t command) { return registers.at(command & 0x0F); }
    // Command 0x2D80 gives 0, the CSR.
    static uint8_t debug_number(uint16_t command) { return static_cast<uint8_t>((command & 0xFF) - 0x80); }

    // An unset register reads 0 and is created. The value is taken before bits 24-27 are cleared,
    // so only the first read after a halt shows its status.
    uint32_t read_debug(uint8_t number) {
        uint32_t v = debug[number];
        if (number == 0) debug[0] &= ~0x0F000000u;  // reading CSR clears its halt status
        return v;
    }

    // Stores big-endian: the last byte goes to the highest address.
    void write_memory(uint32_t address, uint32_t value, int size) {
        for (int i = size - 1; i >= 0; --i, value >>= 8) memory[address + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value);
    }

    void answer(const Bytes &p) {
        // Anything not starting with 7 gets no reply at all, which shows up in unanswered_reads.
        if (p.size() < 2 || p[0] != 0x07) return;
        switch (p[1]) {
        case 0x02:
        case 0x10: reply_frame(exchange_status, exchange_response); break;
        case 0x11: {
            const auto command = static_cast<uint16_t>(be(p, 2, 2));
            const uint32_t address = be(p, 4, 4);
            // Command 0x2980 reads a control register, numbered by the address field, instead of
            // memory.
            if (command == 0x2980) {
                reply_long(control[address]);
                reply(0);
            } else if (range_fails(address, static_cast<uint32_t>(memory_size(command)))) {
                // A bus error answers three words, the last carrying 0x0200, in place of data.
                reply(0), reply(0), reply(0x0200);
            } else if (memory_size(command) == 4) {
                reply_long(peek(address, 4));
                reply(0);
            } else {
                // Byte and word reads put the data in the first word, followed by two zero words.
                reply(static_cast<uint16_t>(peek(address, memory_size(command)))), reply(0), reply(0);
            }
            break;
        }
        // Bit 8 of the single reply word tells whether the target is halted.
        case 0x12: reply(halted ? 0x0100 : 0x0000); break;
        case 0x13: {
            const auto command = static_cast<uint16_t>(be(p, 2, 2));
            // A command with high byte 0x2D reads a debug-module register; any other reads D0-A7.
            reply_long((command & 0xFF00) == 0x2D00 ? read_debug(debug_number(command)) : register_for(command));
            reply(0);
            break;
        }
        case 0x14:
        case 0x15: {
            const auto command = static_cast<uint16_t>(be(p, 2, 2));
            const uint32_t address = be(p, 4, 4);
            // 0x14 always writes a long from bytes 8-11; 0x15 takes a 16-bit value from bytes 8-9
            // and its width from the command. The byte write 07 15 18 00 80 00 00 10 00 5A gives
            // command 0x1800, width 1, value 0x5A.
            const int size = p[1] == 0x14 ? 4 : memory_size(command);
            const uint32_t value = be(p, 8, p[1] == 0x14 ? 4 : 2);
            if (command == 0x2880) {
                control[address] = value;
                reply(0);
            } else if (range_fails(address, static_cast<uint32_t>(size))) {
                reply(0x0200);
            } else {
                write_memory(address, value, size);
                reply(0);
            }
            break;
        }
        case 0x16: {
            const auto command = static_cast<uint16_t>(be(p, 2, 2));
            const uint32_t value = be(p, 4, 4);
            // A command with high byte 0x2C writes a debug-module register, so put_data_reg's
            // 0x2082 falls through to register D2.
            if ((command & 0xFF00) == 0x2C00)
                debug[debug_number(command)] = value;
            else
                register_for(command) = value;
            reply(0);
            break;
        }
        case 0x17:
        case 0x1A:
        case 0x1B: answer_block_read(p); break;
        case 0x18:
            // Registers go out from A7 down to D0, then three control registers, each as two data
            // words and a zero status word.
            for (int i = 15; i >= 0; --i) reply_long(registers[static_cast<std::size_t>(i)]), reply(0);
            for (uint32_t number : {0x080Fu, 0x0801u, 0x080Eu}) reply_long(control[number]), reply(0);
            break;
        case 0x19:
        case 0x1E:
        case 0x1F: {
            // count is in bytes and the data starts at byte 8; a failing range writes none of it.
            const uint32_t count = be(p, 2, 2);
            const uint32_t address = be(p, 4, 4);
            if (range_fails(address, count)) {
                reply(0x0200);
                break;
            }
            for (uint32_t i = 0; i < count; ++i) memory[address + i] = p.at(8 + i);
            reply(0);
            break;
        }
        case 0x32: reply(jtag(static_cast<uint16_t>(be(p, 5, 2)), static_cast<uint16_t>(be(p, 3, 2)), p[2])); break;
        default: break;
        }
    }

    // Address in bytes 2-5 and byte count in bytes 6-7; each element gets its own status. Word
    // reads add 0xDEAD after the first element's data; byte reads answer data, 0xDEAD, status for
    // the first element and pack status with the byte in one word after that.
    void answer_block_read(const Bytes &p) {
        const uint32_t address = be(p, 2, 4);
        const uint32_t count = be(p, 6, 2);
        const int size = p[1] == 0x17 ? 4 : p[1] == 0x1A ? 2 : 1;
        for (uint32_t offset = 0; offset < count; offset += static_cast<uint32_t>(size)) {
            const uint32_t a = address + offset;
            const uint16_t status = range_fails(a, static_cast<uint32_t>(size)) ? 0x0200 : 0;
            const bool first = offset == 0;
            if (size == 4) {
                reply_long(peek(a, 4));
                reply(status);
            } else if (size == 2) {
                reply(static_cast<uint16_t>(peek(a, 2)));
                if (first) reply(0xDEAD);
                reply(status);
            } else if (first) {
                reply(peek(a)), reply(0xDEAD), reply(status);
            } else {
                reply(static_cast<uint16_t>(status | peek(a)));
            }
        }
    }
};

// The engine on the pod path, as after a USB pod was opened, with `pod` as its link.
inline void use_pod_path(PodPrimitives &pod) {
    // The three port addresses are consecutive from 256, which the fake's port methods treat as
    // the data register.
    auto &st = library_state;
    st.transport_kind = 1;
    st.port_class = 2;
    st.pod_subkind = 1;
    st.port_open = true;
    st.port_base_address = 256;
    st.port_status_address = 257;
    st.port_control_address = 258;
    install_pod_primitives(&pod);
}

}  // namespace cfbdm::test

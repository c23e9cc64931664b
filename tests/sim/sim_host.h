// The host side of the simulator tests: frames clocked through the cable's registers exactly as the
// library's parallel-port SWAP clocks them, and through the card's registers as its card shift
// does, so that the models are proven against the algorithms that will drive them.
#pragma once
#include "cfbdm_sim/world.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace cfbdm::sim {

inline std::ostream &operator<<(std::ostream &os, const Frame &f) {
    char text[24];
    std::snprintf(text, sizeof text, "S=%d $%04X", f.status ? 1 : 0, f.data);
    return os << text;
}

inline Frame data(uint16_t value) { return {false, value}; }

// The BDM command words the host uses.
namespace cmd {
inline constexpr uint16_t nop = 0x0000, go = 0x0C00;
inline constexpr uint16_t read_b = 0x1900, read_w = 0x1940, read_l = 0x1980;
inline constexpr uint16_t write_b = 0x1800, write_w = 0x1840, write_l = 0x1880;
inline constexpr uint16_t dump_b = 0x1D00, dump_w = 0x1D40, dump_l = 0x1D80;
inline constexpr uint16_t fill_b = 0x1C00, fill_w = 0x1C40, fill_l = 0x1C80;
inline constexpr uint16_t rdreg = 0x2180, wdreg = 0x2080;  // + register, + 8 for A0-A7
inline constexpr uint16_t rcreg = 0x2980, wcreg = 0x2880;
inline constexpr uint16_t rdmreg = 0x2D80, wdmreg = 0x2C80;  // + debug module register
}  // namespace cmd

// Frames in, frames out; the operations the tests build on.
class FrameHost {
public:
    virtual ~FrameHost() = default;
    virtual Frame swap(uint16_t word) = 0;
    virtual void dsack() = 0;

    // Full command sequences, no checking: the caller looks at what came back.
    uint32_t read_long(uint32_t address) {
        swap(cmd::read_l);
        swap(static_cast<uint16_t>(address >> 16));
        swap(static_cast<uint16_t>(address));
        uint32_t high = swap(cmd::nop).data;
        return high << 16 | swap(cmd::nop).data;
    }
    Frame write_long(uint32_t address, uint32_t value) {
        for (uint16_t w : {cmd::write_l, static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address),
                           static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value)}) {
            swap(w);
        }
        return swap(cmd::nop);
    }
    uint32_t read_register(uint16_t command) {
        swap(command);
        uint32_t high = swap(cmd::nop).data;
        return high << 16 | swap(cmd::nop).data;
    }
    uint32_t read_control(uint32_t number) {
        swap(cmd::rcreg);
        swap(static_cast<uint16_t>(number >> 16));
        swap(static_cast<uint16_t>(number));
        uint32_t high = swap(cmd::nop).data;
        return high << 16 | swap(cmd::nop).data;
    }
    Frame write_control(uint32_t number, uint32_t value) {
        for (uint16_t w : {cmd::wcreg, static_cast<uint16_t>(number >> 16), static_cast<uint16_t>(number),
                           static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value)}) {
            swap(w);
        }
        return swap(cmd::nop);
    }
    void write_register(uint16_t command, uint32_t value) {
        swap(command);
        swap(static_cast<uint16_t>(value >> 16));
        swap(static_cast<uint16_t>(value));
        swap(cmd::nop);
    }
    uint32_t read_csr() { return read_register(cmd::rdmreg); }
    void write_csr(uint32_t value) { write_register(cmd::wdmreg, value); }
};

// Frames through a port directly (no cable): for the command-level tests.
class PortHost : public FrameHost {
public:
    explicit PortHost(Target &t) : target_(t) {}
    Frame swap(uint16_t word) override { return target_.bdm().exchange(word); }
    void dsack() override { target_.forced_ack(); }

private:
    Target &target_;
};

// The parallel cable, driven register by register like the library's cable SWAP.
class CableHost : public FrameHost {
public:
    explicit CableHost(Cable &c) : cable_(c) {}

    uint8_t in(unsigned offset) { return cable_.read(static_cast<uint16_t>(cable_.base() + offset)); }
    void out(unsigned offset, uint8_t v) { cable_.write(static_cast<uint16_t>(cable_.base() + offset), v); }

    Frame swap(uint16_t word) override { return swap(word, 0xF8, 0xFC); }
    Frame swap(uint16_t word, uint8_t d, uint8_t c) {
        d = static_cast<uint8_t>(d | (in(0) & 0x04));  // the BKPT level stays as it is
        c = static_cast<uint8_t>(c | ((d >> 1) & 0x02));
        out(0, d);
        out(0, static_cast<uint8_t>(d | 0x02));
        out(0, static_cast<uint8_t>(d & 0xFD));
        bool status = !(in(1) & 0x80);
        uint16_t r = word;
        uint8_t image = 0;
        for (int i = 0; i < 16; ++i) {
            image = static_cast<uint8_t>(((c << 1) & 0xFF) | (r >> 15));
            out(0, static_cast<uint8_t>(image & 0xFD));
            out(0, static_cast<uint8_t>(image | 0x02));
            unsigned bit = (in(1) & 0x80) ? 0 : 1;
            r = static_cast<uint16_t>((r << 1) | bit);
        }
        out(0, static_cast<uint8_t>(image & 0xFD));
        return {status, r};
    }
    void go() { swap(cmd::go, 0xFC, 0xFE); }  // BKPT released during the frame
    void dsack() override {
        uint8_t v = in(0);
        out(0, static_cast<uint8_t>(v & ~0x40));
        out(0, static_cast<uint8_t>(v | 0x40));
    }
    // One round of the host's bit-shift recovery: one extra clock pulse with DSI low.
    void extra_clock() {
        out(0, static_cast<uint8_t>((in(0) | 0x02) & ~0x01));
        out(0, static_cast<uint8_t>(in(0) & ~0x03));
    }
    void assert_bkpt() { out(0, static_cast<uint8_t>(in(0) & ~0x07)); }
    void reset_pulse() {
        assert_bkpt();
        out(0, static_cast<uint8_t>(in(0) & ~0x0F));
        out(0, static_cast<uint8_t>(in(0) | 0xF8));
    }
    bool halted_indication() { return in(1) & 0x40; }

private:
    Cable &cable_;
};

// The PCI card, driven like the library's port emulation and card shift.
class CardHost : public FrameHost {
public:
    explicit CardHost(PciCard &c) : card_(c) {}

    void open() {
        card_.write(4, 255);
        card_.write(3, 0);
    }
    void out_data(uint8_t v) {
        shadow_ = v;
        image_ = (image_ & ~0xFFu) | v;
        card_.write(4, image_);
    }
    uint8_t in_data() const { return shadow_; }
    uint8_t in_status() {
        uint32_t s = card_.read(4);
        auto composed = static_cast<uint8_t>(((s >> 28) & 0xF) << 4 | ((s >> 21) & 1) << 3);
        return composed ^ 0x80;
    }

    Frame swap(uint16_t word) override { return swap(word, 0xF8, 0xFC); }
    Frame swap(uint16_t word, uint8_t d, uint8_t c) {
        d = static_cast<uint8_t>(d | (in_data() & 0x04));
        (void)c;
        out_data(static_cast<uint8_t>(d & 0xFD));
        card_.write(1, speed_field | 0x88000000u | uint32_t{word} << 3);
        uint32_t st = 0;
        polls = 0;
        do {
            st = card_.read(1);
        } while ((st & (1u << 20)) && ++polls < poll_limit);
        uint16_t r = static_cast<uint16_t>(((st << 1) & 0xFFFF) | ((in_status() & 0x80) ? 0 : 1));
        return {((st >> 15) & 1) != 0, r};
    }
    void go() { swap(cmd::go, 0xFC, 0xFE); }
    void dsack() override {
        uint8_t v = in_data();
        out_data(static_cast<uint8_t>(v & ~0x40));
        out_data(static_cast<uint8_t>(v | 0x40));
    }
    void extra_clock() {
        out_data(static_cast<uint8_t>((in_data() | 0x02) & ~0x01));
        out_data(static_cast<uint8_t>(in_data() & ~0x03));
    }
    void assert_bkpt() { out_data(static_cast<uint8_t>(in_data() & ~0x07)); }
    bool halted_indication() { return in_status() & 0x40; }

    uint32_t speed_field = 5u << 22;
    int polls = 0;            // busy reads of the last shift
    int poll_limit = 100000;  // the library waits without end; the tests do not

private:
    PciCard &card_;
    uint8_t shadow_ = 0xFF;
    uint32_t image_ = 0xFFFF;
};

// A world of one target behind LPT1, built from a target description (JSON object text). Its
// core moves with host accesses only, so that the tests see the same results every time.
inline void load_single_target(const std::string &target_json, uint32_t per_access = 8) {
    load_world(R"({"instructions_per_access": )" + std::to_string(per_access) +
               R"(, "instructions_per_second": 0, "lpt": [{"base": "0x378", "target": )" + target_json + "}]}");
}

}  // namespace cfbdm::sim

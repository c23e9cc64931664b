// The pod's side of the pod command protocol: each engine command becomes the BDM frame sequence
// the host would shift itself on a cable, run against the target's port, with the retries a pod
// makes on its own (not ready three times, then the forced acknowledge; two NOPs after an illegal
// response). Failures come back as the status byte: 0x01 not ready, 0x02 bus error, 0x04 illegal
// command, 0x08 frames out of step.
#include "cfbdm_sim/pod_firmware.h"

#include "lines.h"

namespace cfbdm::sim {
namespace {

// BDM command words the firmware issues itself.
constexpr uint16_t nop = 0x0000;
constexpr uint16_t read_cmd = 0x1900, write_cmd = 0x1800, dump_cmd = 0x1D00, fill_cmd = 0x1C00;
constexpr uint16_t rdreg = 0x2180, rcreg = 0x2980;
constexpr uint16_t pc_register = 0x080F, vbr_register = 0x0801, sr_register = 0x080E;

uint16_t size_bits(unsigned size) { return size == 4 ? 0x80 : size == 2 ? 0x40 : 0x00; }

// Status bytes.
constexpr uint8_t not_ready = 0x01, bus_error = 0x02, illegal = 0x04, out_of_step = 0x08;

uint32_t be(std::span<const uint8_t> p, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[at + static_cast<std::size_t>(i)];
    return v;
}

// Command codes (decimal, as the protocol counts them).
enum Code : uint8_t {
    read_status = 0, write_data = 1, raw_frame = 2, set_speed = 10, exchange = 16, read_mem = 17,
    test_freeze = 18, read_reg = 19, write_long = 20, write_word_byte = 21, write_reg = 22,
    read_long_block = 23, read_all_regs = 24, write_long_block = 25, read_word_block = 26,
    read_byte_block = 27, write_byte_block = 30, write_word_block = 31, power_off = 34, jtag = 50,
    osbdm_reset = 51, switch_firmware = 144, upgrade_crc = 149, info_query = 162, boot_query = 163,
    resync = 255,
};

// Bytes each command needs after the prefix and the code.
int parameter_bytes(uint8_t code) {
    switch (code) {
    case write_data:
    case set_speed:
    case info_query: return 1;
    case raw_frame:
    case exchange: return 3;
    case read_reg: return 2;
    case read_mem: return 6;
    case write_long: return 10;
    case write_word_byte: return 8;
    case write_reg: return 6;
    case read_long_block:
    case read_word_block:
    case read_byte_block:
    case write_long_block:
    case write_byte_block:
    case write_word_block: return 6;
    case jtag: return 5;
    default: return 0;
    }
}

}  // namespace

class PodFirmware::Reply {
public:
    Reply() { bytes_.push_back(pod_ack); }
    void word(uint16_t w) {
        bytes_.push_back(static_cast<uint8_t>(w >> 8));
        bytes_.push_back(static_cast<uint8_t>(w));
    }
    void byte(uint8_t b) { bytes_.push_back(b); }
    void bytes(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void long_value(uint32_t v) {
        word(static_cast<uint16_t>(v >> 16));
        word(static_cast<uint16_t>(v));
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

struct PodFirmware::Exchange {
    uint8_t status;
    uint16_t data;
};

PodFirmware::PodFirmware(Target *target, PodVersion version, PodBoot boot, PodUpdateFaults faults)
    : target_(target), flash_(boot, static_cast<uint16_t>(version.major * 100 + version.minor), faults) {}

PodVersion PodFirmware::version() const {
    const uint16_t v = flash_.running_version();
    return {static_cast<uint8_t>(v / 100), static_cast<uint8_t>(v % 100)};
}

// One raw frame; a pod with no target reads the floating port.
static Frame raw(Target *target, uint16_t word) {
    if (!target) return response::illegal;
    target->tick();
    return target->bdm().exchange(word);
}

// One checked frame, as the host's checked exchange would run it on a cable.
uint8_t PodFirmware::frame_status(uint16_t word, bool expect_data, uint16_t &data) {
    for (int tries = 1;; ++tries) {
        Frame f = raw(target_, word);
        data = f.data;
        if (!f.status) return 0;
        if (f.data == response::not_ready.data) {
            if (!expect_data) return 0;
            if (tries < 3) continue;
            if (target_) target_->forced_ack();
            f = raw(target_, word);
            data = f.data;
            return f.status ? not_ready : bus_error;
        }
        if (f.data == response::bus_error.data) return bus_error;
        for (int retry = 0; retry < 2; ++retry) {
            f = raw(target_, nop);
            if (!f.status || f.data <= 1) return illegal;
        }
        return out_of_step;
    }
}

PodFirmware::Exchange PodFirmware::bdm(uint16_t word, bool expect_data) {
    Exchange e{};
    e.status = frame_status(word, expect_data, e.data);
    return e;
}

// A memory access whose result frame failed: end the bus cycle and leave the port between
// commands.
void PodFirmware::finish_failed_access() {
    if (target_) target_->forced_ack();
    raw(target_, nop);
}

uint16_t PodFirmware::read_memory(uint16_t command, uint32_t address, uint32_t &value) {
    value = 0;
    uint8_t s = bdm(command, false).status;
    s |= bdm(static_cast<uint16_t>(address >> 16), false).status;
    s |= bdm(static_cast<uint16_t>(address), false).status;
    const Exchange first = bdm(nop, true);
    if (s || first.status) {
        finish_failed_access();
        return static_cast<uint16_t>((s | first.status | bus_error) << 8);
    }
    const auto decoded = decode_bdm_command(command);
    const bool two_words = decoded && (decoded->command == BdmCommand::rcreg || decoded->size == 4);
    value = first.data;
    if (two_words) value = value << 16 | bdm(nop, false).data;
    return 0;
}

uint16_t PodFirmware::write_memory(uint16_t command, uint32_t address, uint32_t value, bool long_data) {
    uint8_t s = bdm(command, false).status;
    s |= bdm(static_cast<uint16_t>(address >> 16), false).status;
    s |= bdm(static_cast<uint16_t>(address), false).status;
    if (long_data) s |= bdm(static_cast<uint16_t>(value >> 16), false).status;
    s |= bdm(static_cast<uint16_t>(value), false).status;
    const uint8_t done = bdm(nop, true).status;
    if (s || done) {
        finish_failed_access();
        return static_cast<uint16_t>((s | done | bus_error) << 8);
    }
    return 0;
}

uint16_t PodFirmware::read_register(uint16_t command, uint32_t &value) {
    const uint8_t s = bdm(command, false).status;
    const Exchange high = bdm(nop, true);
    const Exchange low = bdm(nop, false);
    value = uint32_t{high.data} << 16 | low.data;
    const uint8_t failed = s | high.status | low.status;
    return static_cast<uint16_t>((failed ? failed | bus_error : 0) << 8);
}

uint16_t PodFirmware::write_register(uint16_t command, uint32_t value) {
    uint8_t s = bdm(command, false).status;
    s |= bdm(static_cast<uint16_t>(value >> 16), false).status;
    s |= bdm(static_cast<uint16_t>(value), false).status;
    s |= bdm(nop, true).status;
    return static_cast<uint16_t>((s ? s | bus_error : 0) << 8);
}

// One READ, then DUMPs while they succeed; after a failed element a full READ again. Longs answer
// high word, low word, status; words the word and the status, with one extra word behind the
// first; bytes one word each (status high, data low), the first as data, an extra word, status.
uint16_t PodFirmware::block_element(unsigned size, uint32_t address, bool previous_failed, uint32_t &value) {
    value = 0;
    if (previous_failed) return read_memory(static_cast<uint16_t>(read_cmd | size_bits(size)), address, value);
    uint8_t s = bdm(static_cast<uint16_t>(dump_cmd | size_bits(size)), false).status;
    const Exchange first = bdm(nop, true);
    s |= first.status;
    value = first.data;
    if (size == 4 && !s) value = value << 16 | bdm(nop, false).data;
    if (!s) return 0;
    finish_failed_access();
    value = 0;
    return static_cast<uint16_t>((s | bus_error) << 8);
}

void PodFirmware::block_read(Reply &reply, unsigned size, uint32_t address, uint32_t count) {
    bool previous_failed = true;
    for (uint32_t offset = 0; offset + size <= count; offset += size) {
        uint32_t value = 0;
        const uint16_t status = block_element(size, address + offset, previous_failed, value);
        previous_failed = status != 0;
        const bool first_element = offset == 0;
        if (size == 4) {
            reply.long_value(value);
            reply.word(status);
        } else if (size == 2) {
            reply.word(static_cast<uint16_t>(value));
            if (first_element) reply.word(0);
            reply.word(status);
        } else if (first_element) {
            reply.word(static_cast<uint16_t>(value & 0xFF));
            reply.word(0);
            reply.word(status);
        } else {
            reply.word(static_cast<uint16_t>(status | (value & 0xFF)));
        }
    }
}

// One WRITE, then FILLs; the first failure ends the block.
uint16_t PodFirmware::block_write(unsigned size, uint32_t address, std::span<const uint8_t> data) {
    for (std::size_t offset = 0; offset + size <= data.size(); offset += size) {
        const uint32_t value = be(data, offset, static_cast<int>(size));
        uint16_t status = 0;
        if (offset == 0) {
            status = write_memory(static_cast<uint16_t>(write_cmd | size_bits(size)), address, value, size == 4);
        } else {
            uint8_t s = bdm(static_cast<uint16_t>(fill_cmd | size_bits(size)), false).status;
            if (size == 4) s |= bdm(static_cast<uint16_t>(value >> 16), false).status;
            s |= bdm(static_cast<uint16_t>(value), false).status;
            s |= bdm(nop, true).status;
            if (s) {
                finish_failed_access();
                status = static_cast<uint16_t>((s | bus_error) << 8);
            }
        }
        if (status) return status;
    }
    return 0;
}

bool PodFirmware::read_block(unsigned size, uint32_t address, std::span<uint8_t> data) {
    if (size != 1 && size != 2 && size != 4) return false;
    bool ok = true, previous_failed = true;
    for (std::size_t offset = 0; offset + size <= data.size(); offset += size) {
        uint32_t value = 0;
        previous_failed = block_element(size, address + static_cast<uint32_t>(offset), previous_failed, value) != 0;
        ok = ok && !previous_failed;
        for (unsigned i = 0; i < size; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    }
    return ok;
}

bool PodFirmware::write_block(unsigned size, uint32_t address, std::span<const uint8_t> data) {
    return (size == 1 || size == 2 || size == 4) && block_write(size, address, data) == 0;
}

uint8_t PodFirmware::status_register() {
    if (target_) target_->tick();
    uint8_t v = status::idle_inputs;
    if (!dso_line(target_)) v |= status::dso_inverted;
    if (halted_line(target_)) v |= status::halted;
    return v;
}

void PodFirmware::write_data_register(uint8_t value) {
    const uint8_t old = data_register_;
    data_register_ = value;
    if (!target_) return;
    // A reset with the supply off: the pod switches the supply on first, and the target comes up
    // held in that reset.
    if (!powered_ && !(value & line::reset)) {
        powered_ = true;
        target_->set_power(true, true);
    }
    target_->tick();
    // The pod's shifter owns DSCLK and DSI, as the card's does.
    apply_lines(*target_, old, value, false);
}

std::vector<uint8_t> PodFirmware::execute(std::span<const uint8_t> p) {
    ++packets_;
    if (recent_.size() == recent_limit) recent_.pop_front();
    recent_.emplace_back(p.begin(), p.end());
    Reply reply;
    if (p.size() >= 4 && p[0] == 4) {  // the pod's own memory: 4, address, length in bytes
        const auto address = static_cast<uint16_t>(be(p, 1, 2));
        for (unsigned i = 0; i + 1 < p[3]; i += 2) reply.word(memory_word(static_cast<uint16_t>(address + i)));
        return reply.take();
    }
    if (p.size() < 2 || p[0] != 7) return reply.take();
    {
        std::vector<uint8_t> update{pod_ack};
        if (flash_.execute(p, update)) return update;
    }
    // The logic device's JTAG command, in the classic firmware and in the boot loader.
    if (logic_ && (p[1] == 159 || p[1] == 175)) {
        const auto words = logic_->execute(p.subspan(2));
        reply.bytes(words);
        return reply.take();
    }
    const uint8_t code = p[1];
    if (p.size() < 2 + static_cast<std::size_t>(parameter_bytes(code))) return reply.take();
    uint32_t value = 0;
    switch (code) {
    case read_status: reply.word(status_register()); break;
    case write_data: write_data_register(p[2]); break;
    case raw_frame: {
        write_data_register(p[2]);  // the port image the frame is shifted with (GO releases BKPT)
        const Frame f = raw(target_, static_cast<uint16_t>(be(p, 3, 2)));
        reply.word(static_cast<uint16_t>((f.status ? 1 : 0) << 8 | f.data >> 8));
        reply.word(static_cast<uint16_t>((f.data & 0xFF) << 8));
        break;
    }
    case set_speed: shift_speed_ = p[2]; break;
    case exchange: {
        const Exchange e = bdm(static_cast<uint16_t>(be(p, 3, 2)), p[2] != 0);
        reply.word(static_cast<uint16_t>(e.status << 8 | e.data >> 8));
        reply.word(static_cast<uint16_t>((e.data & 0xFF) << 8));
        break;
    }
    case read_mem: {
        const uint16_t status = read_memory(static_cast<uint16_t>(be(p, 2, 2)), be(p, 4, 4), value);
        const auto decoded = decode_bdm_command(static_cast<uint16_t>(be(p, 2, 2)));
        if (decoded && decoded->command == BdmCommand::read && decoded->size < 4) {
            reply.word(static_cast<uint16_t>(value));
            reply.word(0);
        } else {
            reply.long_value(value);
        }
        reply.word(status);
        break;
    }
    case test_freeze:
        if (target_) target_->tick();
        reply.word(halted_line(target_) ? 0x0100 : 0x0000);
        break;
    case read_reg: {
        const uint16_t status = read_register(static_cast<uint16_t>(be(p, 2, 2)), value);
        reply.long_value(value);
        reply.word(status);
        break;
    }
    case write_long: reply.word(write_memory(static_cast<uint16_t>(be(p, 2, 2)), be(p, 4, 4), be(p, 8, 4), true)); break;
    case write_word_byte:
        reply.word(write_memory(static_cast<uint16_t>(be(p, 2, 2)), be(p, 4, 4), be(p, 8, 2), false));
        break;
    case write_reg: reply.word(write_register(static_cast<uint16_t>(be(p, 2, 2)), be(p, 4, 4))); break;
    case read_long_block: block_read(reply, 4, be(p, 2, 4), be(p, 6, 2)); break;
    case read_word_block: block_read(reply, 2, be(p, 2, 4), be(p, 6, 2)); break;
    case read_byte_block: block_read(reply, 1, be(p, 2, 4), be(p, 6, 2)); break;
    case read_all_regs:
        for (int r = 15; r >= 0; --r) {
            const uint16_t status = read_register(static_cast<uint16_t>(rdreg + r), value);
            reply.long_value(value);
            reply.word(status);
        }
        for (uint32_t number : {pc_register, vbr_register, sr_register}) {
            const uint16_t status = read_memory(rcreg, number, value);
            reply.long_value(value);
            reply.word(status);
        }
        break;
    case write_long_block:
    case write_byte_block:
    case write_word_block: {
        const unsigned size = code == write_long_block ? 4 : code == write_word_block ? 2 : 1;
        const uint32_t count = be(p, 2, 2);
        const std::size_t available = p.size() - 8;
        reply.word(block_write(size, be(p, 4, 4), p.subspan(8, std::min<std::size_t>(count, available))));
        break;
    }
    case power_off:
        if (power_control_) {
            powered_ = false;
            if (target_) target_->set_power(false, false);
        }
        break;
    case jtag: reply.word(0xFFFF); break;  // no JTAG port behind this pod: TDO floats high
    case upgrade_crc: reply.word(flash_.upgrade_crc8()); break;
    // Only pods on the universal bootloader answer the information queries.
    case info_query:
        if (flash_.boot() == PodBoot::universal) reply.long_value(flash_.info(p[2]));
        break;
    case boot_query:
        if (flash_.boot() == PodBoot::universal) reply.byte(flash_.in_boot_loader() ? 1 : 0);
        break;
    default: break;  // acknowledged, nothing to answer (resync, firmware switch, osbdm reset, ...)
    }
    return reply.take();
}

}  // namespace cfbdm::sim

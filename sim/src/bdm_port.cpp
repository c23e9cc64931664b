// The BDM serial port's command engine. A command word is followed by its operand words, each
// answered "not ready" while it arrives; the command then runs and its result words come out in
// the frames that follow, one per frame, while the host sends NOPs. Memory accesses can stay not
// ready for some frames (injected) or hang until a forced acknowledge; commands that need a halted
// core are illegal while it runs.
#include "cfbdm_sim/bdm_port.h"

#include "cfbdm_sim/target.h"

#include <algorithm>

namespace cfbdm::sim {
namespace {

// Builds a data frame: status bit clear and the value cut to its low 16 bits, so a long result
// needs two of these, high half first.
Frame data_frame(uint32_t value) { return {false, static_cast<uint16_t>(value)}; }

// The four commands that touch target memory; run_command() sends only these through the pending
// phase, where a fault can keep them not ready or hung.
bool is_memory(BdmCommand c) {
    return c == BdmCommand::read || c == BdmCommand::write || c == BdmCommand::dump ||
           c == BdmCommand::fill;
}
// Only READ and DUMP answer with data; WRITE and FILL answer with a plain complete frame.
bool reads_memory(BdmCommand c) { return c == BdmCommand::read || c == BdmCommand::dump; }

}  // namespace

// Bits 6-7 give the access size: 0 is a byte, 1 a word, 2 a long, and 3 is no memory size.
// Example: 0x1980 has size field 2, so size 4, and 0x1980 & 0xFF3F is 0x1900, a long READ with two
// address operands. WRITE takes the two address words plus one data word, or two for a long; FILL
// takes only the data words; DUMP takes none.
std::optional<BdmDecoded> decode_bdm_command(uint16_t word) {
    if (word == 0x0000) return BdmDecoded{BdmCommand::nop};
    if (word == 0x0C00) return BdmDecoded{BdmCommand::go};
    unsigned size_field = (word >> 6) & 3;
    if (size_field != 3) {
        unsigned size = 1u << size_field;
        switch (word & 0xFF3F) {
        case 0x1900: return BdmDecoded{BdmCommand::read, size, 0, 2};
        case 0x1800: return BdmDecoded{BdmCommand::write, size, 0, size == 4 ? 4u : 3u};
        case 0x1D00: return BdmDecoded{BdmCommand::dump, size, 0, 0};
        case 0x1C00: return BdmDecoded{BdmCommand::fill, size, 0, size == 4 ? 2u : 1u};
        default: break;
        }
    }
    // Register commands keep the register number in bits 0-2, and bit 3 picks an address register
    // over a data register: 0x218B is RAREG of register 3.
    unsigned reg = word & 7;
    bool address_reg = word & 8;
    switch (word & 0xFFF0) {
    case 0x2180: return BdmDecoded{address_reg ? BdmCommand::rareg : BdmCommand::rdreg, 4, reg, 0};
    case 0x2080: return BdmDecoded{address_reg ? BdmCommand::wareg : BdmCommand::wdreg, 4, reg, 2};
    default: break;
    }
    // RCREG takes a long control-register address as its operands and WCREG that address plus a
    // long value; the debug-module register commands take the register number from bits 0-4 and
    // carry no address.
    if (word == 0x2980) return BdmDecoded{BdmCommand::rcreg, 4, 0, 2};
    if (word == 0x2880) return BdmDecoded{BdmCommand::wcreg, 4, 0, 4};
    if ((word & 0xFFE0) == 0x2D80) return BdmDecoded{BdmCommand::rdmreg, 4, word & 0x1Fu, 0};
    if ((word & 0xFFE0) == 0x2C80) return BdmDecoded{BdmCommand::wdmreg, 4, word & 0x1Fu, 2};
    return std::nullopt;
}

BdmPort::BdmPort(Target &target) : target_(target) {}

// One host clock edge. A target that does not respond leaves DSO as it was. The planned dropped
// edge strikes only at a frame boundary, once, after that many frames; like drop_next_edge_, it
// swallows the edge, which puts host and port one bit out of step.
void BdmPort::clock_rise(bool dsi) {
    if (!target_.responds()) return;
    const std::optional<uint64_t> &planned = target_.faults().drop_edge_after_frames;
    if (bits_ == 0 && planned && !planned_drop_done_ && frames_ >= *planned) {
        planned_drop_done_ = true;
        return;
    }
    if (drop_next_edge_) {
        drop_next_edge_ = false;
        return;
    }
    // The response is chosen at the start of each frame and loaded as 17 bits, with the status bit
    // as bit 16, which goes out first.
    if (bits_ == 0) {
        Frame f = next_response();
        shift_out_ = (f.status ? 0x10000u : 0u) | f.data;
    }
    // After the 17th edge, the low 16 bits of shift_in_ hold the host's word; the cast drops the
    // host's status bit.
    shift_in_ = ((shift_in_ << 1) | (dsi ? 1u : 0u)) & 0x1FFFF;
    dso_ = (shift_out_ >> (16 - bits_)) & 1;
    if (++bits_ == 17) {
        bits_ = 0;
        ++frames_;
        complete_frame(static_cast<uint16_t>(shift_in_));
    }
}


// On the fast path, dso_ ends as bit 0 of the response, the level the seventeenth edge would
// leave. On the slow path, a port that does not respond keeps DSO where it was, so after reset()
// the host reads status set and 0xFFFF.
Frame BdmPort::exchange(uint16_t word) {
    // A whole frame at once, as 17 edges would run it, unless an edge is to be missed or the port
    // is silent or in the middle of a frame: those take the edges one by one.
    const std::optional<uint64_t> &planned = target_.faults().drop_edge_after_frames;
    const bool drop_due = drop_next_edge_ || (planned && !planned_drop_done_ && frames_ >= *planned);
    if (bits_ == 0 && !drop_due && target_.responds()) {
        const Frame f = next_response();
        shift_out_ = (f.status ? 0x10000u : 0u) | f.data;
        shift_in_ = word;  // the host's status bit is 0
        dso_ = shift_out_ & 1;
        ++frames_;
        complete_frame(word);
        return f;
    }
    uint32_t in = 0;
    for (int i = 16; i >= 0; --i) {  // bit 16, the host's status bit, is 0
        clock_rise((word >> i) & 1);
        in = in << 1 | (dso() ? 1u : 0u);
    }
    return {((in >> 16) & 1) != 0, static_cast<uint16_t>(in)};
}

// Has no effect unless a memory access is waiting; it ends a hung one at once.
void BdmPort::forced_ack() {
    if (phase_ == Phase::pending) finish_pending(true);
}

// The output shift register and DSO idle high. The frame count and the state of the planned
// dropped edge are kept.
void BdmPort::reset() {
    shift_in_ = 0;
    shift_out_ = 0x1FFFF;
    bits_ = 0;
    dso_ = true;
    phase_ = Phase::idle;
    operand_count_ = 0;
    pending_frames_ = 0;
    pending_hung_ = false;
    result_count_ = result_next_ = 0;
    access_ = address_ = 0;
    last_access_ = LastAccess::none;
}

// While operands arrive, every frame is not ready. A pending access counts down its not-ready
// frames, then runs in the same frame and falls through to give its first result: with
// not_ready_frames 2, frames one and two are not ready and frame three carries the data. A hung
// access stays not ready until forced_ack().
Frame BdmPort::next_response() {
    switch (phase_) {
    case Phase::operands: return response::not_ready;
    case Phase::pending:
        if (pending_hung_) return response::not_ready;
        if (pending_frames_ > 0) {
            --pending_frames_;
            return response::not_ready;
        }
        finish_pending(false);
        break;
    case Phase::idle: break;
    }
    // Results come out one per frame; once they are all out, every further frame answers complete.
    if (result_next_ < result_count_) return results_[result_next_++];
    return response::complete;
}

bool BdmPort::needs_halted(BdmCommand c) const {
    switch (c) {
    // Memory commands steal bus cycles from a running core, as on the real debug module.
    case BdmCommand::read:
    case BdmCommand::write:
    case BdmCommand::dump:
    case BdmCommand::fill:
    case BdmCommand::rdmreg:
    case BdmCommand::wdmreg:
    case BdmCommand::nop: return false;
    default: return true;
    }
}

// Runs on the word the host just finished shifting in. The last operand runs the command, so its
// result comes out in the next frame. A pending port drops even a new command. Any word other than
// NOP throws away results not yet collected. An illegal command clears last_access_, so a DUMP or
// FILL straight after it is illegal too.
void BdmPort::complete_frame(uint16_t word) {
    if (phase_ == Phase::operands) {
        operands_[operand_count_++] = word;
        if (operand_count_ == command_.operands) run_command();
        return;
    }
    if (phase_ == Phase::pending) return;  // a busy port does not take the word
    if (word == nop_word) return;          // results not yet collected keep coming
    result_count_ = result_next_ = 0;
    std::optional<BdmDecoded> decoded = decode_bdm_command(word);
    const auto &banned = target_.faults().illegal_commands;
    bool illegal = !decoded ||
                   std::find(banned.begin(), banned.end(), decoded->command) != banned.end() ||
                   (needs_halted(decoded->command) && !target_.halted()) ||
                   (decoded->command == BdmCommand::dump && last_access_ != LastAccess::read) ||
                   (decoded->command == BdmCommand::fill && last_access_ != LastAccess::write);
    if (illegal) {
        last_access_ = LastAccess::none;
        set_results(response::illegal);
        return;
    }
    start(*decoded);
}

void BdmPort::start(const BdmDecoded &decoded) {
    command_ = decoded;
    operand_count_ = 0;
    if (command_.operands > 0) {
        phase_ = Phase::operands;
    } else {
        run_command();
    }
}

// Resets result_next_ so that the new results are the next ones to go out.
void BdmPort::set_results(Frame first, std::optional<Frame> second) {
    results_[0] = first;
    result_count_ = 1;
    result_next_ = 0;
    if (second) {
        results_[1] = *second;
        result_count_ = 2;
    }
}

// For a memory command, the access address is taken from the operands or, for DUMP and FILL, from
// address_. Example: a long READ at 0x1000 leaves address_ at 0x1004; a following long DUMP reads
// 0x1004 and leaves 0x1008. With no fault striking, the access finishes here, and its result goes
// out in the next frame.
void BdmPort::run_command() {
    phase_ = Phase::idle;
    const auto &op = operands_;
    auto long_at = [&](unsigned i) { return uint32_t{op[i]} << 16 | op[i + 1]; };
    auto two_words = [&](uint32_t v) { set_results(data_frame(v >> 16), data_frame(v & 0xFFFF)); };
    BdmCommand c = command_.command;
    if (is_memory(c)) {
        // READ and WRITE set the address; every access leaves it one operand further on, where
        // DUMP and FILL continue.
        access_ = (c == BdmCommand::read || c == BdmCommand::write) ? long_at(0) : address_;
        address_ = access_ + command_.size;
        last_access_ = reads_memory(c) ? LastAccess::read : LastAccess::write;
        const TargetFaults &faults = target_.faults();
        pending_hung_ = std::any_of(faults.hung.begin(), faults.hung.end(), [&](const AddressRange &r) {
            return r.overlaps(access_, command_.size);
        });
        pending_frames_ = faults.not_ready_frames;
        phase_ = Phase::pending;
        if (!pending_hung_ && pending_frames_ == 0) finish_pending(false);
        return;
    }
    // Non-memory commands break the DUMP/FILL chain. Register reads answer high word first;
    // register writes and GO answer complete, and control-register accesses the target rejects
    // answer with a bus error.
    last_access_ = LastAccess::none;
    CoreRegs &core = target_.core();
    uint32_t value = 0;
    switch (c) {
    case BdmCommand::rdreg: two_words(core.d[command_.reg]); return;
    case BdmCommand::rareg: two_words(core.a[command_.reg]); return;
    case BdmCommand::wdreg: core.d[command_.reg] = long_at(0); break;
    case BdmCommand::wareg: core.a[command_.reg] = long_at(0); break;
    case BdmCommand::rcreg:
        if (!target_.read_control(long_at(0), value)) {
            set_results(response::bus_error);
            return;
        }
        two_words(value);
        return;
    case BdmCommand::wcreg:
        if (!target_.write_control(long_at(0), long_at(2))) {
            set_results(response::bus_error);
            return;
        }
        break;
    case BdmCommand::rdmreg: two_words(target_.read_debug(command_.reg)); return;
    case BdmCommand::wdmreg: target_.write_debug(command_.reg, long_at(0)); break;
    case BdmCommand::go: target_.go(); break;
    default: break;
    }
    set_results(response::complete);
}

// A forced end gives all ones at the access size and does not perform a write.
void BdmPort::finish_pending(bool forced) {
    phase_ = Phase::idle;
    pending_hung_ = false;
    pending_frames_ = 0;
    BdmCommand c = command_.command;
    unsigned size = command_.size;
    if (forced) {  // the bus floats high; a write so ended is lost
        if (!reads_memory(c)) {
            set_results(response::complete);
        } else if (size == 4) {
            set_results(data_frame(0xFFFF), data_frame(0xFFFF));
        } else {
            set_results(data_frame(size == 1 ? 0xFF : 0xFFFF));
        }
        return;
    }
    if (reads_memory(c)) {
        uint32_t value = 0;
        if (target_.read(access_, size, value) != BusResult::ok) {
            set_results(response::bus_error);
        } else if (size == 4) {
            set_results(data_frame(value >> 16), data_frame(value & 0xFFFF));
        } else {
            set_results(data_frame(value));
        }
        return;
    }
    // Byte and word writes take the low bits of one operand: a byte WRITE whose data word is
    // 0x12AB stores 0xAB.
    const auto &op = operands_;
    // WRITE has the address in its first two operands, FILL only data.
    unsigned first = c == BdmCommand::write ? 2 : 0;
    uint32_t value = size == 4 ? uint32_t{op[first]} << 16 | op[first + 1]
                               : op[first] & (size == 1 ? 0xFFu : 0xFFFFu);
    set_results(target_.write(access_, size, value) == BusResult::ok ? response::complete
                                                                       : response::bus_error);
}

}  // namespace cfbdm::sim

namespace cfbdm::sim {

// restore() reads the fields in exactly this order, so a field added to one must be added to the
// other at the same place.
void BdmPort::save(StateWriter &w) const {
    w.put(shift_in_);
    w.put(shift_out_);
    w.put(bits_);
    w.put(dso_);
    w.put(drop_next_edge_);
    w.put(planned_drop_done_);
    w.put(frames_);
    w.put(phase_);
    w.put(command_);
    w.put(operands_);
    w.put(operand_count_);
    w.put(pending_frames_);
    w.put(pending_hung_);
    w.put(results_);
    w.put(result_count_);
    w.put(result_next_);
    w.put(access_);
    w.put(address_);
    w.put(last_access_);
}

void BdmPort::restore(StateReader &r) {
    r.get(shift_in_);
    r.get(shift_out_);
    r.get(bits_);
    r.get(dso_);
    r.get(drop_next_edge_);
    r.get(planned_drop_done_);
    r.get(frames_);
    r.get(phase_);
    r.get(command_);
    r.get(operands_);
    r.get(operand_count_);
    r.get(pending_frames_);
    r.get(pending_hung_);
    r.get(results_);
    r.get(result_count_);
    r.get(result_next_);
    r.get(access_);
    r.get(address_);
    r.get(last_access_);
}

}  // namespace cfbdm::sim

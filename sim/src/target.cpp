#include "cfbdm_sim/target.h"

#include "cpu.h"
#include "debug_module.h"
#include "flash_device.h"
#include "icache.h"
#include "memory.h"

#include <algorithm>
#include <map>
#include <time.h>

namespace cfbdm::sim {

namespace {

struct Region {
    RegionConfig config;
    SparseStore store;
};

uint8_t fill_of(RegionType type) { return type == RegionType::rom ? 0xFF : 0x00; }

// The clock flash program and erase times run on while the core does not (see Impl::flash_now()).
int64_t flash_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The coarse monotonic clock: a few milliseconds of resolution are plenty for pacing, it costs a
// few nanoseconds per port access, and every process on the machine reads the same one, so a core
// handed from one process to another keeps its pace.
int64_t clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Catching up executes at most this much simulated time at once; a core further behind (its
// process was stopped, the machine slept, nobody looked at a busy core of a world without a run
// loop) skips the rest, so that catching up never holds a host for long. Idle loops are jumped
// over whole, at no cost, however long nobody looked.
constexpr uint64_t max_lag_seconds = 2;

// How far ahead of its clock the host's accesses may run a core.
constexpr double access_lead_seconds = 0.005;

constexpr uint16_t op_bra_self = 0x60FE, op_bra_back_over_one = 0x60FC;
constexpr bool is_addq_l_dn(uint32_t op) { return (op & 0xF1F8) == 0x5080; }

enum class Parked : uint8_t { no, at_loop, at_branch };

}  // namespace

struct Target::Impl final : Bus {
    TargetConfig config;
    uint32_t per_access;
    uint32_t per_second;
    int64_t clock_anchor_ns = 0;  // when the core was last put on the clock
    uint64_t clock_base = 0;      // `instructions` then
    std::vector<Region> regions;
    SparseStore mbar_block;
    CoreRegs core;
    uint32_t mbar = 0;
    std::map<uint32_t, uint32_t> control;  // control registers without a meaning of their own
    DebugModule dm;                        // its registers; [0] is CSR without HRL and BSTAT
    InstructionCache icache;
    uint32_t instruction_pc = 0;  // of the instruction executing
    bool operand_fired = false;   // it met the operand breakpoint: halt once it completes
    RunState &state;  // the target's own, which its inline queries read
    HaltCause cause = HaltCause::none;
    bool bkpt = false;
    uint64_t instructions = 0;
    double due_at_last_look = 0;  // where the clock wanted the core at the last catching up
    FlowObserver observer;
    std::unique_ptr<FlashDevice> flash;
    bool debug_access = false;  // the access under way comes through the debug port

    void flow(FlowEvent event, uint32_t address) {
        if (observer) observer(event, address);
    }
    void flow_change(FlowChange kind, uint32_t to) override {
        flow(kind == FlowChange::branch ? FlowEvent::branch : FlowEvent::exception, to);
    }
    // Where the target is in time, for its flash: a running core's own time (its instructions at
    // its rate from where it was put on the clock), so that a routine polling the flash sees a
    // command take its time in instructions however it is caught up; else the monotonic clock.
    int64_t flash_now() const {
        if (state != RunState::running || per_second == 0) return flash_clock_ns();
        return clock_anchor_ns + static_cast<int64_t>(static_cast<double>(instructions - clock_base) * 1e9 /
                                                      static_cast<double>(per_second));
    }
    void start_running() {
        state = RunState::running;
        clock_anchor_ns = clock_ns();
        clock_base = instructions;
        flow(FlowEvent::start, core.pc);
    }

    Impl(TargetConfig c, uint32_t world_per_access, RunState &run_state)
        : config(std::move(c)), per_access(config.instructions_per_access.value_or(world_per_access)),
          per_second(config.instructions_per_second.value_or(0)), icache(config.core), state(run_state) {
        for (const RegionConfig &r : config.memory) regions.push_back({r, SparseStore(fill_of(r.type))});
        if (config.flash) flash = make_flash(*config.flash);
    }

    // The bus as the debug port sees it: memory with the injected faults, past the cache.
    BusResult memory_read(uint32_t address, unsigned size, uint32_t &value) {
        value = 0;
        return faulted(address, size, [&] { return access(address, size, false, value, false); });
    }
    BusResult memory_write(uint32_t address, unsigned size, uint32_t value) {
        return faulted(address, size, [&] { return access(address, size, true, value, false); });
    }

    // The core's own accesses: instruction fetches through the cache, operands watched by the
    // debug module.
    BusResult read(uint32_t address, unsigned size, uint32_t &value) override {
        BusResult r = memory_read(address, size, value);
        if (r == BusResult::ok) operand_fired |= dm.operand_trigger(instruction_pc, address, true);
        return r;
    }
    BusResult write(uint32_t address, unsigned size, uint32_t value) override {
        BusResult r = memory_write(address, size, value);
        if (r == BusResult::ok) {
            icache.store(address, size);
            operand_fired |= dm.operand_trigger(instruction_pc, address, false);
        }
        return r;
    }
    BusResult fetch(uint32_t address, unsigned size, uint32_t &value) override {
        return icache.fetch(address, size, value, [this](uint32_t a, unsigned s, uint32_t &v) {
            return memory_read(a, s, v);
        });
    }

    template <class F>
    BusResult faulted(uint32_t address, unsigned size, F access_memory) {
        auto touches = [&](const AddressRange &r) { return r.overlaps(address, size); };
        if (std::any_of(config.faults.bus_error.begin(), config.faults.bus_error.end(), touches)) {
            return BusResult::bus_error;
        }
        if (std::any_of(config.faults.hung.begin(), config.faults.hung.end(), touches)) {
            return BusResult::hung;
        }
        return access_memory();
    }

    // One access of 1, 2 or 4 bytes, big-endian. An access must lie wholly in one place: the MBAR
    // block, a chip identification word or a region; anything else is a bus error. `direct`
    // accesses (loading, inspection) may write read-only regions.
    BusResult access(uint32_t address, unsigned size, bool is_write, uint32_t &value, bool direct) {
        if ((size != 1 && size != 2 && size != 4) || uint64_t{address} + size > (1ull << 32)) {
            return BusResult::bus_error;
        }
        if (config.mbar && (mbar & 1)) {
            uint32_t base = mbar & ~(config.mbar->size - 1);
            if (address - base < config.mbar->size) {
                if (address - base + size > config.mbar->size) return BusResult::bus_error;
                return mbar_access(address - base, size, is_write, value);
            }
        }
        if (flash) {
            if (auto r = flash->access({address, size, is_write, direct, debug_access, flash_now()}, value)) {
                return *r;
            }
        }
        for (const ChipIdWord &w : config.chip_id) {
            if (uint64_t{address} + size <= w.address || address >= uint64_t{w.address} + 2) continue;
            if (address < w.address || uint64_t{address} + size > uint64_t{w.address} + 2) {
                return BusResult::bus_error;
            }
            if (!is_write) {
                value = size == 2 ? w.value : (address == w.address ? w.value >> 8 : w.value & 0xFF);
            }
            return BusResult::ok;  // a write to an identification register is ignored
        }
        for (const Region &r : regions) {
            if (r.config.type == RegionType::bus_error && r.config.range.overlaps(address, size)) {
                return BusResult::bus_error;
            }
        }
        for (Region &r : regions) {
            if (r.config.type == RegionType::bus_error || !r.config.range.contains(address)) continue;
            uint64_t offset = address - r.config.range.base;
            if (offset + size > r.config.range.size) return BusResult::bus_error;
            if (is_write) {
                if (r.config.type == RegionType::rom && !direct) return BusResult::ok;
                for (unsigned i = 0; i < size; ++i) {
                    r.store.set(offset + i, static_cast<uint8_t>(value >> (8 * (size - 1 - i))));
                }
            } else {
                value = 0;
                for (unsigned i = 0; i < size; ++i) value = value << 8 | r.store.get(offset + i);
            }
            return BusResult::ok;
        }
        return BusResult::bus_error;
    }

    BusResult mbar_access(uint32_t offset, unsigned size, bool is_write, uint32_t &value) {
        const MbarConfig &m = *config.mbar;
        if (!is_write) value = 0;
        for (unsigned i = 0; i < size; ++i) {
            uint32_t at = offset + i;
            bool in_id = m.id && at - m.id_offset < 4;
            if (is_write) {
                if (!in_id) mbar_block.set(at, static_cast<uint8_t>(value >> (8 * (size - 1 - i))));
            } else {
                uint8_t byte = in_id ? static_cast<uint8_t>(*m.id >> (8 * (3 - (at - m.id_offset))))
                                     : mbar_block.get(at);
                value = value << 8 | byte;
            }
        }
        return BusResult::ok;
    }

    bool read_control(uint32_t number, uint32_t &value) const {
        if (flash && flash->read_control(number, value)) return true;
        switch (number) {
        case control::pc: value = core.pc; return true;
        case control::sr: value = core.sr; return true;
        case control::vbr: value = core.vbr; return true;
        case control::mbar: value = mbar; return true;
        default: break;
        }
        if (number > 0xFFF) return false;
        auto it = control.find(number);
        value = it == control.end() ? 0 : it->second;
        return true;
    }

    bool write_control(uint32_t number, uint32_t value) override {
        if (flash && flash->write_control(number, value)) return true;
        switch (number) {
        case control::pc: core.pc = value; return true;
        case control::sr: core.sr = static_cast<uint16_t>(value & 0xB71F); return true;
        case control::vbr: core.vbr = value & 0xFFF00000; return true;  // 1 MiB aligned
        case control::mbar: mbar = value; return true;
        case control::cacr: control[number] = icache.write_cacr(value); return true;
        default: break;
        }
        if (number > 0xFFF) return false;
        control[number] = value;
        return true;
    }

    uint32_t csr() const {
        return dm.registers()[0] | uint32_t{config.hrl & 0xFu} << csr::hrl_shift | dm.bstat() << 28;
    }

    void halt(HaltCause why) {
        state = RunState::halted;
        cause = why;
        flow(FlowEvent::halt, core.pc);
        switch (why) {
        case HaltCause::bkpt: dm.registers()[0] |= csr::bkpt; break;
        case HaltCause::halt_instruction:
        case HaltCause::single_step: dm.registers()[0] |= csr::halt; break;
        case HaltCause::fault_on_fault: dm.registers()[0] |= csr::fof; break;
        case HaltCause::trigger: dm.registers()[0] |= csr::trg; break;
        case HaltCause::none: break;
        }
    }

    void execute_one() {
        if (dm.pc_trigger(core.pc)) {  // a PC breakpoint stops the core before the instruction
            halt(HaltCause::trigger);
            return;
        }
        instruction_pc = core.pc;
        operand_fired = false;
        StepResult r = execute_instruction(core, *this);
        ++instructions;
        if (r == StepResult::halt_instruction) {
            halt(HaltCause::halt_instruction);
        } else if (r == StepResult::fault_on_fault) {
            halt(HaltCause::fault_on_fault);
        } else if (operand_fired) {
            halt(HaltCause::trigger);
        }
    }

    bool freezes() const { return !config.faults.never_freezes; }

    // `n` instructions, fewer when the core stops or when `budget` of them have been executed one
    // by one (turns of an idle loop jumped over do not count).
    void run(uint64_t n, uint64_t budget) {
        unsigned until_look = 0;  // instructions until the next look for an idle loop
        while (n > 0 && state == RunState::running) {
            if (bkpt && freezes()) {
                halt(HaltCause::bkpt);
                return;
            }
            if (until_look == 0 && n > 4) {
                const Parked p = parked();
                if (p == Parked::at_loop) {
                    const uint64_t skipped = skip_idle_loop(n);
                    n -= skipped;
                    if (skipped) continue;
                }
                until_look = p == Parked::at_branch ? 1 : 64;
            }
            if (until_look) --until_look;
            if (budget-- == 0) return;
            execute_one();
            --n;
        }
    }

    // Where the core is in one of the idle loops it leaves only when a host acts. Only where no
    // one could see the difference from running it: no trigger armed, nobody following the flow.
    Parked parked() {
        if (observer || dm.armed()) return Parked::no;
        uint32_t op = 0;
        if (fetch(core.pc, 2, op) != BusResult::ok) return Parked::no;
        if (op == op_bra_self) return Parked::at_loop;
        uint32_t other = 0;
        if (is_addq_l_dn(op)) {
            return fetch(core.pc + 2, 2, other) == BusResult::ok && other == op_bra_back_over_one ? Parked::at_loop
                                                                                                  : Parked::no;
        }
        if (op == op_bra_back_over_one && fetch(core.pc - 2, 2, other) == BusResult::ok && is_addq_l_dn(other))
            return Parked::at_branch;
        return Parked::no;
    }

    // Jumps over whole turns of the idle loop at the PC, leaving the last turn of `addq; bra` to
    // run, so that its flags come out as they would; returns the instructions accounted for.
    uint64_t skip_idle_loop(uint64_t n) {
        uint32_t op = 0;
        fetch(core.pc, 2, op);
        if (op == op_bra_self) {
            instructions += n;
            return n;
        }
        const uint64_t turns = n / 2;
        if (turns < 2) return 0;
        uint32_t quick = (op >> 9) & 7;
        if (quick == 0) quick = 8;
        core.d[op & 7] += static_cast<uint32_t>((turns - 1) * quick);  // modulo 2^32, as the adds
        instructions += 2 * (turns - 1);
        return 2 * (turns - 1);
    }

    // Catches up with the clock.
    void catch_up() {
        if (per_second == 0 || state != RunState::running) return;
        const int64_t now = clock_ns();
        const double due =
            static_cast<double>(clock_base) + static_cast<double>(per_second) * static_cast<double>(now - clock_anchor_ns) * 1e-9;
        due_at_last_look = due;
        if (due <= static_cast<double>(instructions)) return;  // host accesses ran it ahead
        const uint64_t target = static_cast<uint64_t>(due);
        const uint64_t before = instructions;
        run(target - instructions, uint64_t{per_second} * max_lag_seconds);
        if (state != RunState::running) return;
        // A host slower than the stated rate (a sanitizer build, a busy machine) cannot keep it:
        // the clock slips by the time this catching up took, or every look would owe more than
        // the one before.
        const int64_t end = clock_ns();
        const double covered_ns = static_cast<double>(instructions - before) * 1e9 / static_cast<double>(per_second);
        if (instructions < target || static_cast<double>(end - now) > covered_ns) {
            clock_anchor_ns = end;
            clock_base = instructions;
        }
    }

    // Out of reset: registers to their reset values, then into background mode when BKPT is
    // asserted (the vectors are still read, so PC and A7 hold the reset values), else the reset
    // exception; a reset vector that cannot be read is a fault on fault.
    void leave_reset() {
        core = CoreRegs{};
        mbar = 0;
        control.clear();
        dm.reset();
        icache.write_cacr(0);
        cause = HaltCause::none;
        if (flash) flash->reset(flash_now());
        bool vectors = take_reset(core, *this);
        if (bkpt && freezes()) {
            halt(HaltCause::bkpt);
        } else if (vectors) {
            start_running();
        } else {
            halt(HaltCause::fault_on_fault);
        }
    }
};

Target::Target(TargetConfig config, uint32_t instructions_per_access)
    : impl_(std::make_unique<Impl>(std::move(config), instructions_per_access, state_)),
      faults_(&impl_->config.faults), bdm_(*this) {
    power_on();
}

Target::~Target() = default;

void Target::power_on() {
    for (const Preload &p : impl_->config.preload) load(p.address, p.bytes);
    impl_->bkpt = impl_->config.state == StartState::halted;
    impl_->leave_reset();
    impl_->bkpt = false;  // the interface's lines start released
}

const TargetConfig &Target::config() const { return impl_->config; }
const std::string &Target::name() const { return impl_->config.name; }
TargetFaults &Target::faults() { return impl_->config.faults; }

void Target::set_bkpt(bool asserted) {
    impl_->bkpt = asserted;
    if (asserted && impl_->state == RunState::running && impl_->freezes()) impl_->halt(HaltCause::bkpt);
}
bool Target::bkpt() const { return impl_->bkpt; }

void Target::set_power(bool on, bool reset_held) {
    Impl &s = *impl_;
    if (!on) {
        if (state_ == RunState::unpowered) return;
        state_ = RunState::unpowered;
        bdm_.reset();
        for (Region &r : s.regions)
            if (r.config.type != RegionType::rom) r.store = SparseStore(fill_of(r.config.type));
        s.mbar_block = SparseStore();
        s.core = CoreRegs{};
        s.mbar = 0;
        s.control.clear();
        s.dm.reset();
        s.icache.write_cacr(0);
        s.cause = HaltCause::none;
        return;
    }
    if (state_ != RunState::unpowered) return;
    state_ = RunState::in_reset;
    if (!reset_held) s.leave_reset();
}

void Target::set_reset(bool asserted) {
    if (state_ == RunState::unpowered) return;
    if (asserted && impl_->state != RunState::in_reset) {
        impl_->state = RunState::in_reset;
        bdm_.reset();
    } else if (!asserted && impl_->state == RunState::in_reset) {
        impl_->leave_reset();
    }
}

void Target::forced_ack() { bdm_.forced_ack(); }

void Target::run_for_access() {
    impl_->catch_up();
    // A host that polls a running core sees it move, but a busy host does not run it more than
    // a few milliseconds ahead of its clock: what the core times (a flash command it polls)
    // takes its time on the clock, however many accesses the host makes meanwhile.
    if (impl_->per_second && state_ == RunState::running &&
        static_cast<double>(impl_->instructions) >= impl_->due_at_last_look + impl_->per_second * access_lead_seconds)
        return;
    impl_->run(impl_->per_access, impl_->per_access);
}

bool Target::keep_up() {
    if (state_ != RunState::running || impl_->per_second == 0) return false;
    impl_->catch_up();
    return state_ == RunState::running && impl_->parked() == Parked::no;
}

HaltCause Target::halt_cause() const { return impl_->cause; }
uint64_t Target::instructions() const { return impl_->instructions; }
uint32_t Target::instructions_per_access() const { return impl_->per_access; }
uint32_t Target::instructions_per_second() const { return impl_->per_second; }

uint32_t Target::csr() const { return impl_->csr(); }

uint32_t Target::read_debug(unsigned number) {
    number &= 31;
    if (number != 0) return impl_->dm.registers()[number];
    uint32_t value = impl_->csr();
    impl_->dm.registers()[0] &= ~csr::status;
    impl_->dm.csr_read();
    return value;
}

void Target::write_debug(unsigned number, uint32_t value) {
    number &= 31;
    if (number == 0) {
        uint32_t &csr_bits = impl_->dm.registers()[0];
        csr_bits = (csr_bits & ~csr::writable) | (value & csr::writable);
    } else if (number == debug_register::tdr && impl_->config.faults.no_hardware_breakpoints) {
        impl_->dm.registers()[number] = value;
    } else {
        impl_->dm.write(number, value);
    }
}

void Target::go() {
    Impl &s = *impl_;
    if (s.state != RunState::halted) return;
    s.dm.registers()[0] &= ~csr::status;
    s.cause = HaltCause::none;
    s.start_running();
    if (s.dm.registers()[0] & csr::ssm) {
        s.execute_one();
        if (s.state == RunState::running) s.halt(HaltCause::single_step);
    }
}

void Target::set_flow_observer(FlowObserver observer) { impl_->observer = std::move(observer); }

CoreRegs &Target::core() { return impl_->core; }

bool Target::read_control(uint32_t number, uint32_t &value) const {
    return impl_->read_control(number, value);
}
bool Target::write_control(uint32_t number, uint32_t value) { return impl_->write_control(number, value); }

// The debug port's accesses: a secured part refuses them.
BusResult Target::read(uint32_t address, unsigned size, uint32_t &value) {
    Impl &s = *impl_;
    if (s.flash && s.flash->refuses_debug(address, false)) {
        value = 0;
        return BusResult::bus_error;
    }
    s.debug_access = true;
    const BusResult r = s.memory_read(address, size, value);
    s.debug_access = false;
    return r;
}
BusResult Target::write(uint32_t address, unsigned size, uint32_t value) {
    Impl &s = *impl_;
    if (s.flash && s.flash->refuses_debug(address, true)) return BusResult::bus_error;
    s.debug_access = true;
    const BusResult r = s.memory_write(address, size, value);
    s.debug_access = false;
    return r;
}

bool Target::load(uint32_t address, std::span<const uint8_t> bytes) {
    if (uint64_t{address} + bytes.size() > (1ull << 32)) return false;  // no wrapping round to 0
    bool all = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        uint32_t v = bytes[i];
        all &= impl_->access(address + static_cast<uint32_t>(i), 1, true, v, true) == BusResult::ok;
    }
    return all;
}

bool Target::peek(uint32_t address, std::span<uint8_t> bytes) const {
    if (uint64_t{address} + bytes.size() > (1ull << 32)) return false;
    bool all = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        uint32_t v = 0;
        all &= impl_->access(address + static_cast<uint32_t>(i), 1, false, v, true) == BusResult::ok;
        bytes[i] = static_cast<uint8_t>(v);
    }
    return all;
}

std::size_t Target::resident_bytes() const {
    std::size_t n = impl_->mbar_block.resident();
    for (const Region &r : impl_->regions) n += r.store.resident();
    return n;
}

void Target::save(StateWriter &w) const {
    const Impl &s = *impl_;
    w.put(state_);
    w.put(s.core);
    w.put(s.mbar);
    w.put<uint64_t>(s.control.size());
    for (const auto &[number, value] : s.control) {
        w.put(number);
        w.put(value);
    }
    w.put(s.dm.registers());
    w.put(s.dm.bstat());
    s.icache.save(w);
    w.put(s.instruction_pc);
    w.put(s.operand_fired);
    w.put(s.cause);
    w.put(s.bkpt);
    w.put(s.instructions);
    w.put(s.clock_anchor_ns);
    w.put(s.clock_base);
    w.put<uint64_t>(s.regions.size());
    for (const Region &region : s.regions) region.store.save(w);
    s.mbar_block.save(w);
    bdm_.save(w);
    if (s.flash) s.flash->save(w);
}

void Target::restore(StateReader &r) {
    Impl &s = *impl_;
    r.get(state_);
    r.get(s.core);
    r.get(s.mbar);
    s.control.clear();
    for (auto n = r.get<uint64_t>(); n > 0; --n) {
        const auto number = r.get<uint32_t>();
        s.control[number] = r.get<uint32_t>();
    }
    r.get(s.dm.registers());
    s.dm.set_bstat(r.get<uint32_t>());
    s.icache.restore(r);
    r.get(s.instruction_pc);
    r.get(s.operand_fired);
    r.get(s.cause);
    r.get(s.bkpt);
    r.get(s.instructions);
    r.get(s.clock_anchor_ns);
    r.get(s.clock_base);
    if (r.get<uint64_t>() != s.regions.size()) throw StateError("simulator state: another memory map");
    for (Region &region : s.regions) region.store.restore(r);
    s.mbar_block.restore(r);
    bdm_.restore(r);
    if (s.flash) s.flash->restore(r);
}

}  // namespace cfbdm::sim

// A simulated ColdFire target: memory map, register file, debug module, a CPU core and the BDM
// port. A running core keeps up with the wall clock at its instructions_per_second, as a board on
// the bench does: whoever looks (each access to the interface the target sits behind, and the
// owner of the world from its run loop) first lets it catch up to now; each access also lets it
// execute instructions_per_access more. With a rate of 0 only host accesses move it, so that the
// same sequence of host operations always gives the same results.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/bdm_port.h"
#include "cfbdm_sim/config.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace cfbdm::sim {

struct CoreRegs {
    std::array<uint32_t, 8> d{};
    std::array<uint32_t, 8> a{};
    uint32_t pc = 0;
    uint16_t sr = 0x2700;
    uint32_t vbr = 0;
};

// `unpowered`: the supply is off; nothing answers and RAM forgets its contents.
enum class RunState : uint8_t { running, halted, in_reset, unpowered };

// Debug module control and status register (CSR) bits.
namespace csr {
inline constexpr uint32_t bkpt = 1u << 24;  // halted by the BKPT line
inline constexpr uint32_t halt = 1u << 25;  // halted by the HALT instruction or a single step
inline constexpr uint32_t trg = 1u << 26;   // halted by a hardware breakpoint trigger
inline constexpr uint32_t fof = 1u << 27;   // halted by a fault while taking an exception
inline constexpr uint32_t status = bkpt | halt | trg | fof;  // cleared by a read of CSR
inline constexpr unsigned hrl_shift = 20;
inline constexpr uint32_t ssm = 1u << 4;  // single-step mode: one instruction per GO
inline constexpr uint32_t ipi = 1u << 5;
inline constexpr uint32_t emu = 1u << 14;
inline constexpr uint32_t writable = 0x0007FFF0;  // bits 4-18, among them 4, 5, 8, 9, 14 and 16
// BSTAT (bits 28-31): waiting for the level-1 trigger, or level 1 triggered.
inline constexpr unsigned bstat_shift = 28;
inline constexpr uint32_t bstat_waiting = 1, bstat_triggered = 2;
}  // namespace csr

// Debug module registers, as RDMREG/WDMREG number them.
namespace debug_register {
inline constexpr unsigned csr = 0x00, aatr = 0x06, tdr = 0x07, pbr = 0x08, pbmr = 0x09, abhr = 0x0C,
                          ablr = 0x0D, pbr1 = 0x18, pbr2 = 0x1A, pbr3 = 0x1B;
}

// Trigger definition register (TDR) bits: level 1 and the response.
namespace tdr {
inline constexpr uint32_t trc_mask = 3u << 30, trc_halt = 1u << 30;  // trigger response: halt
inline constexpr uint32_t l1_or = 1u << 14;       // L1T: PC condition OR address condition
inline constexpr uint32_t l1_enable = 1u << 13;   // L1EBL
inline constexpr uint32_t l1_inside = 1u << 4;    // L1EA: ABLR <= address <= ABHR
inline constexpr uint32_t l1_outside = 1u << 3;   // L1EA: address outside that range
inline constexpr uint32_t l1_equal = 1u << 2;     // L1EA: address == ABLR
inline constexpr uint32_t l1_pc = 1u << 1;        // L1EPC
inline constexpr uint32_t l1_pc_invert = 1u << 0;  // L1PCI: outside the PC breakpoint
}  // namespace tdr

// Control register numbers with a meaning of their own; any other number up to 0xFFF is storage.
namespace control {
inline constexpr uint32_t cacr = 0x0002;  // cache control: enables and invalidates the instruction cache
inline constexpr uint32_t vbr = 0x0801;
inline constexpr uint32_t sr = 0x080E;
inline constexpr uint32_t pc = 0x080F;
inline constexpr uint32_t mbar = 0x0C0F;
}  // namespace control

enum class BusResult : uint8_t { ok, bus_error, hung };

// What stopped the core last (also visible in the CSR status bits until they are read).
enum class HaltCause : uint8_t { none, bkpt, halt_instruction, single_step, fault_on_fault, trigger };

// The core's program flow as a trace port shows it (the codes are the PST values of the events):
// where it starts running, each taken branch, jump, call or return and each exception with where
// it goes, and where it stops.
enum class FlowEvent : uint8_t { start = 0x01, branch = 0x05, exception = 0x0C, halt = 0x0F };
using FlowObserver = std::function<void(FlowEvent, uint32_t address)>;

class CFBDM_SIM_API Target {
public:
    Target(TargetConfig config, uint32_t instructions_per_access);
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    const TargetConfig &config() const;
    const std::string &name() const;
    TargetFaults &faults();  // live: changes apply from the next access on
    BdmPort &bdm() { return bdm_; }

    // Lines from the interface.
    void set_bkpt(bool asserted);  // level: halts a running core
    bool bkpt() const;
    void set_reset(bool asserted);  // released with BKPT asserted: into background mode
    // The supply, switched by an interface with power control. Off: the core stops, its
    // registers, the debug module and RAM (not flash) are lost. On: a power-on reset, held while
    // the interface holds RESET, else left at once.
    void set_power(bool on, bool reset_held);
    bool powered() const { return state_ != RunState::unpowered; }
    void forced_ack();
    // One host access to the interface: a running core catches up with the clock and moves on.
    // Every port access asks, so a core that is not running costs one test here.
    void tick() {
        if (state_ == RunState::running) run_for_access();
    }
    // A running core catches up with the wall clock. True while it needs the clock to go on
    // being served: it runs, has a rate, and is not parked in an idle loop (`bra.s *`, or
    // `addq.l #q,Dn; bra.s` back to it, which it leaves only when a host acts, and which
    // catching up jumps over at no cost).
    bool keep_up();

    RunState state() const { return state_; }
    bool halted() const { return state_ == RunState::halted; }
    // The BDM port answers (not in reset, not a silent halt); asked on every clock edge.
    bool responds() const {
        return state_ != RunState::in_reset && state_ != RunState::unpowered &&
               !(state_ == RunState::halted && faults_->silent_when_halted);
    }
    HaltCause halt_cause() const;
    uint64_t instructions() const;  // executed since the world was built
    uint32_t instructions_per_access() const;
    uint32_t instructions_per_second() const;

    // The debug module.
    uint32_t csr() const;  // without the side effect of a read
    uint32_t read_debug(unsigned number);  // reading CSR (0) clears its status bits
    void write_debug(unsigned number, uint32_t value);
    void go();  // BDM GO: resume, or one instruction when CSR SSM is set

    // Who sees the program flow (a trace pod while it captures); empty: no one.
    void set_flow_observer(FlowObserver observer);

    // Registers, directly.
    CoreRegs &core();
    bool read_control(uint32_t number, uint32_t &value) const;  // false: no such register
    bool write_control(uint32_t number, uint32_t value);

    // Memory as the bus sees it, with the injected faults; big-endian, size 1, 2 or 4.
    BusResult read(uint32_t address, unsigned size, uint32_t &value);
    BusResult write(uint32_t address, unsigned size, uint32_t value);
    // Memory directly, for loading and inspection: ignores faults and read-only regions; false
    // when a byte lies outside every region.
    bool load(uint32_t address, std::span<const uint8_t> bytes);
    bool peek(uint32_t address, std::span<uint8_t> bytes) const;
    std::size_t resident_bytes() const;  // memory actually allocated for the regions

    // Everything that changes while the target runs (registers, memory, debug module, cache,
    // port), so that a target built from the same description can carry on from here.
    void save(StateWriter &w) const;
    void restore(StateReader &r);  // throws StateError when the bytes do not fit

    struct Impl;

private:
    void power_on();
    void run_for_access();
    RunState state_ = RunState::in_reset;  // before impl_, which keeps a reference to it
    std::unique_ptr<Impl> impl_;
    const TargetFaults *faults_;  // the live faults inside impl_
    BdmPort bdm_;
};

inline bool BdmPort::dso() const { return target_.responds() ? dso_ : true; }

}  // namespace cfbdm::sim

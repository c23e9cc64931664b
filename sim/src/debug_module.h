// The debug module's breakpoint logic: the PC breakpoints (PBR under its mask PBMR, and PBR1-PBR3
// with their valid bit 0) and the operand address breakpoint (ABLR/ABHR, attributes in AATR),
// armed by the trigger definition register TDR. Level 1 with the halt response is modelled, as a
// debugger uses it; the data breakpoint (DBR/DBMR) is storage, its condition always met.
#pragma once
#include "cfbdm_sim/target.h"

#include <array>
#include <cstdint>

namespace cfbdm::sim {

class DebugModule {
public:
    std::array<uint32_t, 32> &registers() { return regs_; }  // [0] is CSR without HRL and BSTAT
    const std::array<uint32_t, 32> &registers() const { return regs_; }
    uint32_t bstat() const { return bstat_; }
    void set_bstat(uint32_t bstat) { bstat_ = bstat; }
    void reset() {
        regs_ = {};
        bstat_ = 0;
    }
    void write(unsigned number, uint32_t value) {
        regs_[number & 31] = value;
        if ((number & 31) == debug_register::tdr) bstat_ = armed() ? csr::bstat_waiting : 0;
    }
    // A read of CSR shows a trigger once; the breakpoint stays armed.
    void csr_read() {
        if (bstat_ == csr::bstat_triggered) bstat_ = csr::bstat_waiting;
    }

    // Before the instruction at `pc`: true when a PC breakpoint halts the core before it runs.
    bool pc_trigger(uint32_t pc) {
        const uint32_t t = regs_[debug_register::tdr];
        if (!armed() || !(t & tdr::l1_pc) || (!(t & tdr::l1_or) && address_enabled())) return false;
        return fire(pc_matches(pc));
    }
    // A data access of the instruction at `pc`: true when it fires the operand breakpoint, which
    // halts the core once that instruction has completed.
    bool operand_trigger(uint32_t pc, uint32_t address, bool is_read) {
        const uint32_t t = regs_[debug_register::tdr];
        if (!armed() || !address_enabled() || !address_matches(address, is_read)) return false;
        return fire((t & tdr::l1_or) || !(t & tdr::l1_pc) || pc_matches(pc));
    }

    // A level-1 trigger with the halt response is set up.
    bool armed() const {
        const uint32_t t = regs_[debug_register::tdr];
        return (t & tdr::trc_mask) == tdr::trc_halt && (t & tdr::l1_enable);
    }

private:
    bool address_enabled() const {
        return regs_[debug_register::tdr] & (tdr::l1_inside | tdr::l1_outside | tdr::l1_equal);
    }
    bool pc_matches(uint32_t pc) const {
        bool match = ((pc ^ regs_[debug_register::pbr]) & ~regs_[debug_register::pbmr]) == 0;
        for (unsigned n : {debug_register::pbr1, debug_register::pbr2, debug_register::pbr3})
            match |= (regs_[n] & 1) && (regs_[n] & ~1u) == pc;
        return (regs_[debug_register::tdr] & tdr::l1_pc_invert) ? !match : match;
    }
    // The access's address against ABLR/ABHR, and its direction against AATR (RM bit 15 masks
    // the direction, R bit 7 is a read). Size, transfer type and modifier are not compared.
    bool address_matches(uint32_t address, bool is_read) const {
        const uint32_t aatr = regs_[debug_register::aatr], t = regs_[debug_register::tdr];
        if (!(aatr & 0x8000) && ((aatr & 0x80) != 0) != is_read) return false;
        const uint32_t low = regs_[debug_register::ablr], high = regs_[debug_register::abhr];
        const bool inside = address >= low && address <= high;
        return ((t & tdr::l1_inside) && inside) || ((t & tdr::l1_outside) && !inside) ||
               ((t & tdr::l1_equal) && address == low);
    }
    bool fire(bool condition) {
        if (condition) bstat_ = csr::bstat_triggered;
        return condition;
    }

    std::array<uint32_t, 32> regs_{};
    uint32_t bstat_ = 0;
};

}  // namespace cfbdm::sim

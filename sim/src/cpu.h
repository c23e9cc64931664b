// The CPU core: one ColdFire instruction at a time over a bus. It covers the instructions and
// addressing modes that small test and start-up programs use (see cpu.cpp); everything else is an
// illegal instruction, taken through VBR like on the real core.
#pragma once
#include "cfbdm_sim/target.h"

#include <cstdint>

namespace cfbdm::sim {

enum class FlowChange : uint8_t { branch, exception };

class Bus {
public:
    virtual BusResult read(uint32_t address, unsigned size, uint32_t &value) = 0;
    virtual BusResult write(uint32_t address, unsigned size, uint32_t value) = 0;
    // An instruction fetch: through the instruction cache where there is one.
    virtual BusResult fetch(uint32_t address, unsigned size, uint32_t &value) { return read(address, size, value); }
    // MOVEC: false when there is no such control register.
    virtual bool write_control(uint32_t number, uint32_t value) = 0;
    // The program's flow left the next instruction: a taken branch, jump, call or return, or an
    // exception, going to `to`.
    virtual void flow_change(FlowChange /*kind*/, uint32_t /*to*/) {}

protected:
    ~Bus() = default;
};

enum class StepResult : uint8_t {
    executed,          // also when the instruction ended in an exception that was taken
    halt_instruction,  // HALT: the core stops, PC at the next instruction
    fault_on_fault,    // a fault while taking an exception: the core stops
};

StepResult execute_instruction(CoreRegs &regs, Bus &bus);

// Reset exception processing: supervisor mode, interrupts masked, VBR 0, then the stack pointer
// from address 0 and the PC from address 4. False when the vectors cannot be read.
bool take_reset(CoreRegs &regs, Bus &bus);

}  // namespace cfbdm::sim

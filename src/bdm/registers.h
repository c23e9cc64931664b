// The core's registers while it is halted: D and A registers, control registers (PC, SR, VBR and
// any other by number), the debug module, the host's numbered access, the register dump and the
// capture of CSR's halt status for the host.
#pragma once
#include <array>
#include <cstdint>

namespace cfbdm::bdm {

void put_data_reg(uint8_t reg, uint32_t value);  // D0-D7
uint32_t get_data_reg(uint8_t reg);
void put_add_reg(uint8_t reg, uint32_t value);   // A0-A7
uint32_t get_add_reg(uint8_t reg);

uint32_t get_control(uint32_t number);
void put_control(uint32_t number, uint32_t value);

// PC, SR and VBR through their cells pc_value, ccr_value and vbr_value.
void get_pc();
void put_pc();
void get_ccr();
void put_ccr();  // the cell then holds the value read back
void get_vbr();
void PUT_VBR();

// The debug module. The engine's CSR read captures the halt status bits it clears on the target.
uint32_t read_debug_module(uint8_t reg);
void write_debug_module(uint8_t reg, uint32_t value);
// A debug-module read for the host: CSR shows the captured halt status once more.
uint32_t read_debug_module_for_host(uint8_t reg);

// Numbered access of the host (0-7 D, 8-15 A, 16 PC, 19 SR, 99 VBR, 0x1000'0000 + control register,
// 0x2000'0000 + debug-module register). False for numbers not supported, and for control and
// debug-module registers whose access failed. `value` is left alone when nothing was read.
bool get_register(uint32_t number, uint32_t &value);
bool set_register(uint32_t number, uint32_t value);

// Cells in dump order: A7..A0, D7..D0, PC, VBR, SR.
inline constexpr std::size_t register_block_size = 19;
using RegisterBlock = std::array<uint32_t, register_block_size>;
void get_register_block(RegisterBlock &cells);
void get_cpu_things();  // refreshes pc_value, vbr_value and ccr_value

}  // namespace cfbdm::bdm

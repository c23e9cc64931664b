// The target's JTAG port, driven through a USB pod (the only interface that carries JTAG).
#pragma once
#include <cstdint>

namespace cfbdm::bdm {

// Clocks `count` TCK cycles with the TMS and TDI bit sequences (bit 0 first); the TDO bits land in
// data_from_cpu. Without a USB pod nothing is sent and data_from_cpu keeps its value.
void JTAG_DATA_XCHNG16(uint16_t tms, uint16_t tdi, uint8_t count);
void SEND_JTAGC_INST(uint8_t instruction);  // a 4-bit instruction through Shift-IR
uint32_t RECEIVE_32_DATA_QUEUED();          // a 32-bit data register through Shift-DR

}  // namespace cfbdm::bdm

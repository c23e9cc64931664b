// Byte-wide access to the interface's three port registers (data, status, control), routed by
// the open port: the real parallel port, the PCI card's emulation of the same registers, or a
// pod's remote registers.
#pragma once
#include <cstdint>

namespace cfbdm {

uint8_t read_port(uint16_t port);
void write_port(uint16_t port, uint8_t value);

// The card's whole-frame shift: sends `word` with the data-port image `control`; leaves the
// status bit and the response in status_bit and data_from_cpu.
void pci_card_shift(uint16_t word, uint8_t control);

// Forgets the PCI card's register shadows.
void reset_port_access_state();

}  // namespace cfbdm

// The flash programmer's reach into the target: the library's memory and register exports, each
// failure a FlashError naming the address.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace cfbdm::flash::link {

uint8_t read8(uint32_t address);
uint16_t read16(uint32_t address);
uint32_t read32(uint32_t address);
bool try_read16(uint32_t address, uint16_t &value);  // false on a bus error
void write8(uint32_t address, uint8_t value);
void write16(uint32_t address, uint16_t value);
void write32(uint32_t address, uint32_t value);
uint32_t read_control(uint32_t number);
void write_control(uint32_t number, uint32_t value);
// Blocks through the library's block transfers (on a running core too: the debug port steals
// bus cycles for them).
std::vector<uint8_t> read_block(uint32_t address, uint32_t size);
void write_block(uint32_t address, std::span<const uint8_t> data);
// Throws when the link or the target stopped answering.
void check();

}  // namespace cfbdm::flash::link

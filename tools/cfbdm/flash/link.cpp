/*
 * Wraps the library's memory, control-register and block exports so that each failure becomes a
 * FlashError. Single accesses test the bus error flag after the transfer. Control accesses and
 * block transfers test the link with check(). A bus error runs check() first, so a lost link is
 * reported as such rather than as a bus error at some address.
 */
#include "link.h"

#include "programmer.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>

namespace cfbdm::flash::link {
namespace {

[[noreturn]] void bus_error(const char *what, uint32_t address) {
    // A lost interface or target also shows up as bus errors, so that cause is thrown first when
    // it applies.
    check();
    throw FlashError(fmt::format("bus error {} 0x{:08X}", what, address));
}

}  // namespace

void check() {
    const uint8_t flags = check_critical_error();
    if (flags & 8) throw FlashError("the interface stopped answering");
    if (flags & 4) throw FlashError("the target stopped answering");
}

uint8_t read8(uint32_t address) {
    const uint8_t v = read_data_byte(address);
    if (buss_error_value()) bus_error("reading", address);
    return v;
}
uint16_t read16(uint32_t address) {
    const uint16_t v = read_data_word(address);
    if (buss_error_value()) bus_error("reading", address);
    return v;
}
uint32_t read32(uint32_t address) {
    const uint32_t v = read_data_long(address);
    if (buss_error_value()) bus_error("reading", address);
    return v;
}
bool try_read16(uint32_t address, uint16_t &value) {
    value = read_data_word(address);
    return !buss_error_value();
}
void write8(uint32_t address, uint8_t value) {
    write_data_byte(address, value);
    if (buss_error_value()) bus_error("writing", address);
}
void write16(uint32_t address, uint16_t value) {
    write_data_word(address, value);
    if (buss_error_value()) bus_error("writing", address);
}
void write32(uint32_t address, uint32_t value) {
    write_data_long(address, value);
    if (buss_error_value()) bus_error("writing", address);
}

uint32_t read_control(uint32_t number) {
    const uint32_t v = get_control(number);
    check();
    return v;
}
void write_control(uint32_t number, uint32_t value) {
    put_control(number, value);
    check();
}

std::vector<uint8_t> read_block(uint32_t address, uint32_t size) {
    std::vector<uint8_t> data(size), errors(size);
    // This is the widest transfer unit that both the address and the size allow. For example,
    // address 0x1000 with 6 bytes ORs to 0x1006, which is a multiple of 2 but not of 4, so the
    // unit is 2.
    const uint32_t unit = (address | size) % 4 == 0 ? 4 : (address | size) % 2 == 0 ? 2 : 1;
    // A failed transfer is first checked for a lost link; otherwise the per-byte error flags below
    // name the first failing address.
    if (!get_data_block(address, size, unit, data.data(), errors.data())) check();
    for (uint32_t i = 0; i < size; ++i)
        if (errors[i]) bus_error("reading", address + i);
    check();
    return data;
}

void write_block(uint32_t address, std::span<const uint8_t> data) {
    const uint32_t unit = (address | data.size()) % 4 == 0 ? 4 : (address | data.size()) % 2 == 0 ? 2 : 1;
    if (!put_data_block(address, static_cast<uint32_t>(data.size()), unit, data.data())) {
        check();
        throw FlashError(fmt::format("bus error writing 0x{:08X}-0x{:08X}", address,
                                     address + static_cast<uint32_t>(data.size()) - 1));
    }
    check();
}

}  // namespace cfbdm::flash::link

#include "parallel/port_access.h"

#include "core/clock.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "link/pod_primitives.h"
#include "parallel/port_driver.h"

namespace cfbdm {
namespace {

// Ports at or below this address are never touched: no interface lives there, and on a PC they
// belong to the DMA and interrupt controllers.
constexpr uint16_t lowest_interface_port = 64;
constexpr uint8_t floating = 0xFF;  // what an unconnected register reads

// How long the card may stay busy with one frame; a card that never finishes must not hang the
// host for ever.
constexpr uint64_t card_shift_timeout_us = 50000;

enum Region { region1, region2, region3, region4 };

PciCardState &card() { return library_state; }

uint32_t read_region(Region r) { return port_driver::region_read(card().active_card_regions[r]); }
void write_region(Region r, uint32_t value) {
    port_driver::region_write(card().active_card_regions[r], value);
}

// The card's status bits rearranged where the cable shows them: bits 28-31 to 4-7, bit 21 to 3.
uint8_t composed_card_status() {
    const uint32_t s = read_region(region4);
    return static_cast<uint8_t>(((s >> 28) & 0x0F) << 4 | ((s >> 21) & 1) << 3);
}

uint8_t read_card_port(uint16_t port) {
    const auto &st = library_state;
    const auto &c = card();
    if (port == st.port_base_address) return c.data_shadow_valid ? c.data_shadow : floating;
    if (port == st.port_status_address) return composed_card_status() ^ 0x80;
    if (port == st.port_control_address) return c.control_shadow_valid ? c.control_shadow : floating;
    return floating;
}

void write_card_port(uint16_t port, uint8_t value) {
    const auto &st = library_state;
    auto &c = card();
    if (port == st.port_base_address) {
        c.data_shadow = value;
        c.data_shadow_valid = true;
        c.card_port_image = (c.card_port_image & ~0xFFu) | value;
        write_region(region4, c.card_port_image);
    } else if (port == st.port_control_address) {
        c.control_shadow = value;
        c.control_shadow_valid = true;
    }
}

}  // namespace

uint8_t read_port(uint16_t port) {
    const auto &st = library_state;
    if (port <= lowest_interface_port) return floating;
    if (st.transport_kind != 0) return pod_primitives().pod_port_read(port);
    switch (st.port_class) {
    case 0: return port_driver::inb(port);
    case 1: return read_card_port(port);
    default: return floating;
    }
}

void write_port(uint16_t port, uint8_t value) {
    const auto &st = library_state;
    if (port <= lowest_interface_port) return;
    if (st.transport_kind != 0) return pod_primitives().pod_port_write(port, value);
    switch (st.port_class) {
    case 0: port_driver::outb(port, value); break;
    case 1: write_card_port(port, value); break;
    default: break;
    }
}

void pci_card_shift(uint16_t word, uint8_t control) {
    auto &st = library_state;
    write_port(static_cast<uint16_t>(st.port_base_address), control & 0xFD);
    write_region(region1, st.card_speed_field | 0x88000000u | (uint32_t{word} << 3));
    constexpr uint32_t busy = 1u << 20;
    uint32_t shift_status = read_region(region1);
    if (shift_status & busy) {
        const uint64_t start = clock::microseconds();
        while ((shift_status = read_region(region1)) & busy) {
            if (clock::microseconds() - start > card_shift_timeout_us) {
                trace_line("PCI card did not finish the frame.");
                // Reads as a frame nobody answered, which the exchange treats as lost sync.
                st.status_bit = 1;
                st.data_from_cpu = 0xFFFF;
                return;
            }
        }
    }
    st.status_bit = static_cast<uint8_t>((shift_status >> 15) & 1);
    const uint8_t dso = (read_port(static_cast<uint16_t>(st.port_status_address)) & 0x80) ? 0 : 1;
    st.data_from_cpu = ((shift_status << 1) & 0xFFFF) | dso;
}

void reset_port_access_state() {
    card().data_shadow_valid = false;
    card().control_shadow_valid = false;
}

}  // namespace cfbdm

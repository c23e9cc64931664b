#include "parallel/shift.h"

#include "core/library_state.h"
#include "link/pod_primitives.h"
#include "parallel/port_access.h"

namespace cfbdm {
namespace {

constexpr uint8_t dsclk = 0x02;
constexpr uint8_t bkpt = 0x04;
constexpr uint8_t dso_inverted = 0x80;

// The cable's only speed control: a busy loop of io_delay_cnt iterations per clock edge, with no
// timer behind it.
inline void io_delay(uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) asm volatile("" ::: "memory");
}

void shift_on_cable(uint16_t word, uint8_t drive, uint8_t clock) {
    auto &st = library_state;
    const auto data = static_cast<uint16_t>(st.port_base_address);
    const auto status = static_cast<uint16_t>(st.port_status_address);
    const uint16_t delay = st.io_delay_cnt;

    // The status bit: one clock with DSI low.
    write_port(data, drive);
    io_delay(delay);
    write_port(data, static_cast<uint8_t>(drive | dsclk));
    io_delay(delay);
    write_port(data, static_cast<uint8_t>(drive & ~dsclk));
    io_delay(delay);
    st.status_bit = (read_port(status) & dso_inverted) ? 0 : 1;

    // Sixteen data bits, most significant first: set up on the low clock, sampled after the
    // rising edge.
    uint16_t r = word;
    uint8_t image = 0;
    for (int bit = 0; bit < 16; ++bit) {
        image = static_cast<uint8_t>(((clock << 1) & 0xFF) | (r >> 15));
        write_port(data, static_cast<uint8_t>(image & ~dsclk));
        io_delay(delay);
        write_port(data, static_cast<uint8_t>(image | dsclk));
        io_delay(delay);
        const uint16_t in = (read_port(status) & dso_inverted) ? 0 : 1;
        r = static_cast<uint16_t>((r << 1) | in);
    }
    write_port(data, static_cast<uint8_t>(image & ~dsclk));
    io_delay(delay);
    io_delay(static_cast<uint16_t>(delay + 1));  // 0xFFFF wraps to no wait at all
    st.data_from_cpu = r;
}

}  // namespace

void shift_frame(uint16_t word, uint8_t drive_bits, uint8_t clock_bits) {
    const auto &st = library_state;
    // BKPT keeps the level the port has; the GO images raise it.
    drive_bits = static_cast<uint8_t>(drive_bits |
                                      (read_port(static_cast<uint16_t>(st.port_base_address)) & bkpt));
    clock_bits = static_cast<uint8_t>(clock_bits | ((drive_bits >> 1) & dsclk));
    if (st.port_class == 1)
        pci_card_shift(word, drive_bits);
    else
        shift_on_cable(word, drive_bits, clock_bits);
}

void apply_shift_speeds() {
    auto &st = library_state;
    st.applied_shift_speeds = st.shift_speeds;
    st.card_speed_field = (st.applied_shift_speeds[FREQ_BREVON] & 0x1F) << 22;
    if (!st.port_open) return;
    const auto &speeds = st.applied_shift_speeds;
    uint32_t speed = 0;
    if (st.transport_kind == 1) {
        if (st.pod_subkind == 2) return;  // the open-source pod keeps its own speed
        speed = st.pod_model == 2 ? speeds[FREQ_FX] : speeds[FREQ_NORMAL];
    } else if (st.transport_kind == 2) {
        speed = st.programmer_family == 0   ? speeds[FREQ_VORLAN]
                : st.programmer_family == 1 ? speeds[FREQ_SENTREL]
                                            : speeds[FREQ_OPENSDA];
    } else {
        return;  // the cable's speed is io_delay_cnt, the card's is card_speed_field
    }
    pod_primitives().set_shift_speed(static_cast<uint16_t>(speed));
}

}  // namespace cfbdm

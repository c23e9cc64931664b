/*
 * Drives the target's JTAG TAP through the pod's JTAG exchange, sending TMS and TDI least
 * significant bit first and collecting TDO in data_from_cpu. The instruction and data helpers
 * expect the TAP in Run-Test/Idle and leave it there.
 */
#include "bdm/jtag.h"

#include "bdm/pod_command.h"
#include "core/library_state.h"
#include "core/trace.h"

namespace cfbdm::bdm {

void JTAG_DATA_XCHNG16(uint16_t tms, uint16_t tdi, uint8_t count) {
    auto &st = library_state;
    TraceScope scope("COLDF_JTAG: JTAG_DATA_XCHNG16(${},${},${})", hex4(tms), hex4(tdi), hex2(count));
    // Only transport kind 1 sends the exchange; with any other kind the RESULT trace shows
    // whatever data_from_cpu held before.
    if (st.transport_kind == 1) {
        PodCommand(pod_jtag_exchange).byte(count).word(tdi).word(tms).send();
        st.data_from_cpu = pod_reply();
    }
    tracef("RESULT = ${}", hex4(st.data_from_cpu));
}

void SEND_JTAGC_INST(uint8_t instruction) {
    TraceScope scope("PPCIO_P: SEND_JTAGC_INST ${}", hex2(instruction));
    // Only 4-bit instructions (0-15) are sent; larger values are traced and dropped.
    if (instruction >= 16) {
        trace_line("ERROR - Invalid register");
        return;
    }
    // Run-Test/Idle -> Shift-IR, four instruction bits, Exit1-IR -> Update-IR -> Run-Test/Idle.
    JTAG_DATA_XCHNG16(0x0306, static_cast<uint16_t>(instruction << 5), 11);
}

uint32_t RECEIVE_32_DATA_QUEUED() {
    TraceScope scope("PPCIO_P: RECEIVE_32_DATA_QUEUED");
    const auto tdo = [] { return library_state.data_from_cpu & 0xFFFF; };
    JTAG_DATA_XCHNG16(0x0002, 0, 4);  // Run-Test/Idle -> Shift-DR
    JTAG_DATA_XCHNG16(0x0000, 0, 16);
    const uint32_t low = tdo();
    // TMS is high only on cycle 15, so the 32nd bit shifts as the TAP moves to Exit1-DR.
    JTAG_DATA_XCHNG16(0x8000, 0, 16);  // the last cycle leaves Shift-DR
    const uint32_t high = tdo();
    JTAG_DATA_XCHNG16(0x0001, 0, 4);  // Update-DR -> Run-Test/Idle
    // The first 16 TDO bits are the register's low half.
    return low | high << 16;
}

}  // namespace cfbdm::bdm

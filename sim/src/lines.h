// The lines between an interface and its target, shared by the cable and the card: the data-port
// image drives BKPT, RESET, the acknowledge and the serial clock; DSO and the halted indication
// come back. Without a target, or from a target that does not drive them, the inputs float high.
#pragma once
#include "cfbdm_sim/cable.h"
#include "cfbdm_sim/target.h"

namespace cfbdm::sim {

// `serial`: the image also drives DSCLK and DSI (the cable); the card's shifter owns them itself.
inline void apply_lines(Target &target, uint8_t old, uint8_t now, bool serial) {
    // BKPT before RESET: a reset released with BKPT asserted in the same write enters background
    // mode.
    // A line that keeps its level changes nothing: a core running with BKPT held halts at its
    // next instruction anyway, and RESET acts on its edges only.
    if ((old ^ now) & line::bkpt) target.set_bkpt(!(now & line::bkpt));
    if ((old ^ now) & line::reset) target.set_reset(!(now & line::reset));
    if ((old & line::ack) && !(now & line::ack)) target.forced_ack();
    if (serial && !(old & line::dsclk) && (now & line::dsclk)) target.bdm().clock_rise(now & line::dsi);
}

inline bool dso_line(Target *target) { return target ? target->bdm().dso() : true; }
inline bool halted_line(Target *target) { return target ? target->halted() : true; }

}  // namespace cfbdm::sim

// Run control: into background mode (halt request, forced reset into debug mode), out of it (go,
// resume, single step), and whether the core is halted.
#pragma once
#include <cstdint>

namespace cfbdm::bdm {

bool GO_TO_BACKGROUND();       // asserts BKPT and waits for the halt
bool FORCE_BACKGROUND_MODE();  // resets the target into background mode
bool WAIT_FOR_FREEZE_FORCED();
bool WAIT_4_FREEZE(bool with_reset);
bool WAIT_FOR_FREEZE();        // up to 100 polls after a halt request or a step
bool TEST_FOR_FREEZE_ONLY();   // true when the core is halted

void GO();         // lets the core run from its current PC (BKPT released by the GO frame)
void FORCE_EMU();  // sets CSR bit 14 so that the core returns to the debugger
void RESUME();
void BEFORE_STEP();
void SINGLE_STEP();
void AFTER_STEP();

// A write and read-back of A0 that proves the core answers in background mode.
bool communication_test();

// How FORCE_BACKGROUND_MODE resets a pod or programmer before it forces the target; the pod
// protocol installs its interface reset here (null: no reset).
using PodInterfaceReset = void (*)();
void set_pod_interface_reset(PodInterfaceReset reset);

}  // namespace cfbdm::bdm

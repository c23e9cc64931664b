// What the engine knows about the target core: identification, halt state, CSR capture and the
// register cells through which the PC, SR and VBR exports pass their values.
#pragma once
#include <cstdint>

namespace cfbdm {

inline constexpr uint8_t device_not_identified = 29;

struct TargetModel {
    uint8_t device_index = device_not_identified;  // identified device; 29 = not identified
    uint32_t forced_device = 0;                    // device forced by the host; 0 auto-detect
    uint8_t debug_revision_class = 0;              // 0-6 from the debug module's revision level
    bool device_detected = false;                  // core detection ran since the last forced halt
    bool freeze_by_debug_module = false;           // detect freeze by reading CSR
    bool target_halted = false;                    // the core was seen halted since the last go
    bool csr_status_consumed = true;               // saved_csr's status bits were handed over
    uint32_t saved_csr = 0;                        // CSR captured when bits 24-27 were set
    bool setup_after_detect = true;                // apply the device set-up after detection
    bool csr_sticky_option = false;                // keep CSR bits 24-27 across host reads
    uint32_t csr_sticky_bits = 0;
    // Run control's own bookkeeping.
    uint32_t freeze_poll_count = 0;  // debug-module freeze tests since the last halt
    bool step_csr_saved = false;
    uint32_t step_csr = 0;           // CSR from before a single step
};

struct RegisterCells {
    uint32_t pc_value = 0;
    uint16_t ccr_value = 0;  // the 16-bit SR
    uint32_t vbr_value = 0;
    uint32_t last_address_register = 0;
    uint32_t last_data_register = 0;
};

}  // namespace cfbdm

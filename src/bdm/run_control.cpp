#include "bdm/run_control.h"

#include "bdm/core_detect.h"
#include "bdm/exchange.h"
#include "bdm/pod_command.h"
#include "bdm/registers.h"
#include "core/clock.h"
#include "core/trace.h"
#include "parallel/port_access.h"

namespace cfbdm::bdm {
namespace {

auto &st = library_state;

// Data-port lines.
constexpr uint8_t dsi = 0x01, dsclk = 0x02, bkpt = 0x04, reset_line = 0x08;
constexpr uint8_t bkpt_asserted = dsi | dsclk | bkpt;        // bits 0-2 cleared
constexpr uint8_t reset_asserted = bkpt_asserted | reset_line;
constexpr uint8_t reset_released = 0xF8;                      // bits 3-7 set
// Status port: the cable's halted indication.
constexpr uint8_t halted_line = 0x40;

constexpr uint32_t csr_halt_status = 0x0F000000;
constexpr uint32_t csr_bkpt = 0x01000000;
constexpr uint32_t csr_probe_pattern = 0x300;  // bits 8-9
constexpr uint32_t csr_emulation = 0x4000;     // bit 14
constexpr uint32_t csr_step = 0x4030;          // bit 14, IPI and SSM
// Clears bits 14 and 4 and nothing else: the host's own CSR settings outlive the step.
constexpr uint32_t csr_after_step = ~uint32_t{0x4010};

constexpr int freeze_polls = 100;
constexpr int freeze_polls_after_reset = 500;

PodInterfaceReset pod_interface_reset = nullptr;

void assert_bkpt() { clear_data_port_bits(bkpt_asserted); }

void poll_failed() {
    DO_DSACK();
    clock::delay_in_milliseconds(1);
}

// Polls TEST_FOR_FREEZE_ONLY up to `polls` times; after the last failure one more acknowledge.
bool poll_for_freeze(int polls) {
    for (int i = 0; i < polls; ++i) {
        if (TEST_FOR_FREEZE_ONLY()) return true;
        poll_failed();
    }
    poll_failed();
    return false;
}

// BKPT held, RESET pulsed: the core comes out of reset into background mode.
void reset_pulse() {
    clear_data_port_bits(bkpt_asserted);
    clock::delay_in_milliseconds(1);
    clear_data_port_bits(reset_asserted);
    clock::delay_in_milliseconds(20);
    set_data_port_bits(reset_released);
    clock::delay_in_milliseconds(50);
}

void wait_reset_delay() {
    if (st.reset_delay > 0) clock::delay_in_milliseconds(st.reset_delay);
}

// With no device forced (or the 5441x forced), the pulse is repeated until the core freezes:
// three pulses without a reset delay, two with one, and a freeze test after all but the last.
void repeated_reset_pulses() {
    const int pulses = st.reset_delay == 0 ? 3 : 2;
    for (int pulse = 1;; ++pulse) {
        reset_pulse();
        wait_reset_delay();
        if (pulse == pulses || TEST_FOR_FREEZE_ONLY()) return;
    }
}

// Every fifth debug-module freeze test asserts BKPT and looks at CSR. A CSR that reads 0 and does
// not keep the probe pattern means there is no debug module to ask.
bool probe_csr_for_halt() {
    assert_bkpt();
    clock::delay_in_milliseconds(1);
    uint32_t csr = read_debug_module(0);
    if (csr == 0 && !st.target_halted) {
        write_debug_module(0, csr_probe_pattern);
        csr = read_debug_module(0);
        if (!(csr & csr_halt_status) && !st.target_halted && (csr & csr_probe_pattern) != csr_probe_pattern) {
            write_debug_module(0, 0);
            return false;
        }
        csr &= ~csr_probe_pattern;
        write_debug_module(0, 0);
    }
    // Halted by the probe's own BKPT: the core was running, let it go on.
    if ((csr & csr_halt_status) == csr_bkpt)
        RESUME();
    else
        st.target_halted = true;
    return true;
}

bool freeze_by_csr() {
    if (!st.target_halted) read_debug_module(0);
    if (!st.target_halted) {
        ++st.freeze_poll_count;
        clock::delay_in_milliseconds(1);
        if (st.freeze_poll_count % 5 == 0 && !probe_csr_for_halt()) return false;
    }
    if (!st.target_halted) return false;
    st.freeze_poll_count = 0;
    return true;
}

bool freeze_by_pod() {
    PodCommand(pod_test_freeze).send();
    return pod_status_byte(pod_reply()) != 0;
}

// The cable's halted line must read 1 three times running.
bool freeze_by_cable() {
    const auto status = static_cast<uint16_t>(st.port_status_address);
    for (int i = 0; i < 3; ++i) {
        if (i > 0) clock::delay_in_microseconds(100);
        if (!(read_port(status) & halted_line)) return false;
    }
    return true;
}

}  // namespace

void set_pod_interface_reset(PodInterfaceReset reset) { pod_interface_reset = reset; }

bool TEST_FOR_FREEZE_ONLY() {
    TraceScope scope("TEST_FOR_FREEZE_ONLY");
    const bool halted = st.freeze_by_debug_module ? freeze_by_csr() : pod_path() ? freeze_by_pod() : freeze_by_cable();
    trace_line(halted ? "True." : "False.");
    return halted;
}

bool WAIT_FOR_FREEZE() {
    TraceScope scope("WAIT_FOR_FREEZE");
    if (!poll_for_freeze(freeze_polls)) return false;
    clear_data_port_bits(bkpt);  // keep BKPT asserted
    return true;
}

bool WAIT_4_FREEZE(bool with_reset) {
    TraceScope scope("WAIT_4_FREEZE");
    apply_shift_speeds();
    st.step_csr_saved = false;
    if (with_reset && (st.forced_device == 0 || st.forced_device == 25)) {
        repeated_reset_pulses();
    } else {
        if (with_reset) reset_pulse();
        wait_reset_delay();
    }
    st.device_detected = false;
    check_coldfire_core_version();
    poll_for_freeze(freeze_polls_after_reset);
    return communication_test();
}

bool WAIT_FOR_FREEZE_FORCED() {
    TraceScope scope("WAIT_FOR_FREEZE_FORCED");
    if (!WAIT_4_FREEZE(true)) {
        report_bdm_error(bdm_forced_entry_failed);
        if (!WAIT_4_FREEZE(false)) {
            trace_line("Failed.");
            return false;
        }
    }
    clear_data_port_bits(bkpt);
    return true;
}

bool FORCE_BACKGROUND_MODE() {
    TraceScope scope("FORCE_BACKGROUND_MODE");
    st.target_halted = false;
    st.error_flags = 0;
    if (pod_path() && pod_interface_reset) pod_interface_reset();
    return WAIT_FOR_FREEZE_FORCED();
}

bool GO_TO_BACKGROUND() {
    TraceScope scope("GO_TO_BACKGROUND");
    assert_bkpt();
    clock::delay_in_microseconds(1000);
    check_coldfire_core_version();
    return WAIT_FOR_FREEZE() || communication_test();
}

void GO() {
    get_pc();
    put_pc();
    st.target_halted = false;
    SWAP(commands().go, go_drive_bits, go_clock_bits);
}

void FORCE_EMU() {
    TraceScope scope("FORCE_EMU");
    exchange_bdm_word(commands().rdmreg_csr, false);
    exchange_bdm_word(commands().nop, false);
    const auto high = static_cast<uint16_t>(st.data_from_cpu);
    exchange_bdm_word(commands().nop, false);
    const auto low = static_cast<uint16_t>(st.data_from_cpu | csr_emulation);
    exchange_bdm_word(commands().wdmreg_csr, false);
    exchange_bdm_word(high, false);
    exchange_bdm_word(low, false);
}

void RESUME() {
    TraceScope scope("RESUME");
    FORCE_EMU();
    GO();
}

void BEFORE_STEP() {
    TraceScope scope("BEFORE_STEP");
    if (!st.step_csr_saved) {
        st.step_csr = read_debug_module(0);
        st.step_csr_saved = true;
    }
    write_debug_module(0, st.step_csr | csr_step);
}

void SINGLE_STEP() {
    TraceScope scope("SINGLE_STEP");
    GO();
    assert_bkpt();
}

void AFTER_STEP() {
    TraceScope scope("AFTER_STEP");
    write_debug_module(0, st.step_csr & csr_after_step);
    st.step_csr_saved = false;
}

bool communication_test() {
    constexpr uint32_t pattern = 0x12345678;
    const uint32_t saved = get_add_reg(0);
    put_add_reg(0, pattern);
    const uint32_t read_back = get_add_reg(0);
    put_add_reg(0, saved);
    return read_back == pattern;
}

}  // namespace cfbdm::bdm

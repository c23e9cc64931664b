// Exports: target memory, registers, run control, raw primitives, JTAG and image loading.
// The operations land with the BDM engine; until then each export runs its frame and returns
// its default.
#include "frame/frame.h"
#include "frame/text.h"
#include "frame/trace.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;

extern "C" {

// ---- Memory ----

uint32_t read_data_long(uint32_t) { return standard_frame([] { return uint32_t{0}; }); }
// Each memory export ignores its arguments and hands its frame a body that returns zero or does
// nothing, so the frame's own work is the only effect a call has.
uint16_t read_data_word(uint32_t) { return standard_frame([] { return uint16_t{0}; }); }
uint8_t read_data_byte(uint32_t) { return standard_frame([] { return uint8_t{0}; }); }
void write_data_long(uint32_t, uint32_t) { standard_frame([] {}); }
void write_data_word(uint32_t, uint16_t) { standard_frame([] {}); }
void write_data_byte(uint32_t, uint8_t) { standard_frame([] {}); }
// Both block exports report false and never touch the caller's buffers, so after a false the
// output and error buffers still hold what the caller put there.
bool get_data_block(uint32_t, uint32_t, uint32_t, uint8_t *, uint8_t *) {
    return standard_frame([] { return false; });
}
bool put_data_block(uint32_t, uint32_t, uint32_t, const uint8_t *) {
    return standard_frame([] { return false; });
}
void get_data_byte_block(uint32_t, uint32_t, uint8_t *) { standard_frame([] {}); }
void get_data_byte_block_with_errors(uint32_t, uint32_t, uint8_t *, uint8_t *) { standard_frame([] {}); }
void put_data_byte_block(uint32_t, uint32_t, const uint8_t *) { standard_frame([] {}); }
void do_dsack(void) { standard_frame([] {}); }

// ---- Registers ----

void put_data_reg(uint8_t reg, uint32_t value) {
    // The register number and value are traced, formatted through hex8, and nothing is written
    // anywhere.
    standard_frame([=] { tracef("DPR:put_data_reg(${},{})", hex8(reg), hex8(value)); });
}
uint32_t get_data_reg(uint8_t reg) {
    return standard_frame([=] {
        tracef("DPR:get_data_reg(${})", hex8(reg));
        // The value is never read from a target, so the traced result and the returned value are
        // both 0 on every call.
        uint32_t value = 0;
        tracef("  Result=${}", hex8(value));
        return value;
    });
}
void put_add_reg(uint8_t, uint32_t) { standard_frame([] {}); }
uint32_t get_add_reg(uint8_t) { return standard_frame([] { return uint32_t{0}; }); }
void put_pc_value(uint32_t) { standard_frame([] {}); }
uint32_t get_pc_value(void) { return standard_frame([] { return uint32_t{0}; }); }
void put_ccr_value(uint16_t) { standard_frame([] {}); }
uint16_t get_ccr_value(void) { return standard_frame([] { return uint16_t{0}; }); }
void put_vbr_value(uint32_t) { standard_frame([] {}); }
uint32_t get_vbr_value(void) { return standard_frame([] { return uint32_t{0}; }); }
uint32_t get_control(uint32_t) { return standard_frame([] { return uint32_t{0}; }); }
void put_control(uint32_t, uint32_t) { standard_frame([] {}); }

bool get_register(uint32_t number, uint32_t *value) {
    (void)value;
    // This export goes through reporting_frame, which is handed a message text, unlike the
    // standard_frame exports. `value` is never written, so a caller's variable keeps its old
    // contents and only the false result says so.
    return reporting_frame("Warning - Exception Occured. (Tavix.12)", [=] {
        TraceScope scope("DPR:get_register(${})", hex8(number));
        tracef("Result=False,Reg=${}", hex8(0));
        return false;
    });
}

bool set_register(uint32_t number, uint32_t value) {
    // The number and value are traced through a TraceScope, then the false result is traced as
    // well and returned.
    return reporting_frame("Warning - Exception Occured. (Tavix.13)", [=] {
        TraceScope scope("DPR:set_register(${},${})", hex8(number), hex8(value));
        trace_line("Result=False");
        return false;
    });
}

// Nineteen output pointers, none of them written.
void get_register_block(uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *,
                        uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *,
                        uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *,
                        uint32_t *) {
    standard_frame([] {});
}

uint32_t read_debug_module(uint8_t) { return standard_frame([] { return uint32_t{0}; }); }
void write_debug_module(uint8_t, uint32_t) { standard_frame([] {}); }

// ---- Run control ----

bool go_to_background(void) { return standard_frame([] { return false; }); }
// Each run-control export returns false or does nothing, except get_target_state below.
bool force_background_mode(void) { return standard_frame([] { return false; }); }
void resume(void) { standard_frame([] {}); }
void single_step(void) { standard_frame([] {}); }
void before_step(void) { standard_frame([] {}); }
void after_step(void) { standard_frame([] {}); }
bool test_for_freeze(void) { return standard_frame([] { return false; }); }

bool get_target_state(int32_t *state) {
    // This is the only run-control export that succeeds. It writes 1 through a non-null `state`
    // and returns true; a null pointer is skipped and the result is still true.
    return reporting_frame("Warning - Exception Occured. (Tavix.34)", [=] {
        if (state) *state = 1;
        return true;
    });
}

// ---- Raw BDM and port primitives ----

bool data_xchng(uint16_t, uint8_t) { return standard_frame([] { return false; }); }
void force_ta(void) { standard_frame([] {}); }

// ---- Pod primitives: land with the pod protocol. ----

void send8(uint8_t) { pod_frame([] {}); }
void send_cmd(uint8_t) { pod_frame([] {}); }
void recv16(void) { pod_frame([] {}); }
bool hs_good(void) { return pod_frame([] { return false; }); }

// ---- JTAG ----

void jtag_data_xchng16(uint16_t, uint16_t, uint8_t) { uninitialised_frame([] {}); }
void send_jtagc_inst(uint8_t) { uninitialised_frame([] {}); }
uint32_t jtag_receive_32_data(void) { return uninitialised_frame([] { return uint32_t{0}; }); }

// ---- Image loading ----

bool load_bin_file(const char *, uint32_t) { return standard_frame([] { return false; }); }
bool load_srec_file(const char *, uint32_t) { return standard_frame([] { return false; }); }

}  // extern "C"

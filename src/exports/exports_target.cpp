// Exports: target memory, registers, run control, raw primitives, JTAG and image loading. Each
// moves its arguments into the BDM engine, runs one operation and returns what it left behind.
#include "bdm/exchange.h"
#include "bdm/image_load.h"
#include "bdm/jtag.h"
#include "bdm/memory.h"
#include "bdm/registers.h"
#include "bdm/run_control.h"
#include "core/text.h"
#include "core/trace.h"
#include "exports/frame.h"
#include "pods/pod_protocol.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;

namespace {

auto &st = library_state;

// Mask of CSR bits 24 to 27, the bits kept sticky.
constexpr uint32_t csr_halt_status = 0x0F000000;

// CSR for the host, with the halt bits kept sticky until the core runs again when the host asked
// for that.
uint32_t host_csr_with_sticky_bits(uint32_t value) {
    if (!st.csr_sticky_option) return value;
    if (st.csr_sticky_bits == 0)
        st.csr_sticky_bits = value & csr_halt_status;
    else
        value |= st.csr_sticky_bits;
    return value;
}

}  // namespace

extern "C" {

// ---- Memory ----

uint32_t read_data_long(uint32_t address) {
    // Each memory read answers 0 if the engine throws.
    return standard_frame([=] { return bdm::read_data_long(address); });
}
uint16_t read_data_word(uint32_t address) {
    return standard_frame([=] { return bdm::read_data_word(address); });
}
uint8_t read_data_byte(uint32_t address) {
    return standard_frame([=] { return bdm::read_data_byte(address); });
}
void write_data_long(uint32_t address, uint32_t value) {
    standard_frame([=] { bdm::write_data_long(address, value); });
}
void write_data_word(uint32_t address, uint16_t value) {
    standard_frame([=] { bdm::write_data_word(address, value); });
}
void write_data_byte(uint32_t address, uint8_t value) {
    standard_frame([=] { bdm::write_data_byte(address, value); });
}

// Answers false after an exception.
bool get_data_block(uint32_t address, uint32_t count, uint32_t size, uint8_t *data, uint8_t *errors) {
    return standard_frame([=] { return bdm::GET_DATA_BLOCK(address, count, size, data, errors); });
}

bool put_data_block(uint32_t address, uint32_t count, uint32_t size, const uint8_t *data) {
    return standard_frame([=] {
        // The pacing object is created before the write, and finish(count) runs only if the write
        // returns normally; an exception skips it.
        const bdm::OsbdmWritePacing pacing;
        const bool ok = bdm::PUT_DATA_BLOCK(address, count, size, data);
        pacing.finish(count);
        return ok;
    });
}

void get_data_byte_block(uint32_t address, uint32_t count, uint8_t *data) {
    standard_frame([=] { bdm::GET_DATA_BYTE_BLOCK(address, count, data); });
}

void get_data_byte_block_with_errors(uint32_t address, uint32_t count, uint8_t *data, uint8_t *errors) {
    standard_frame([=] { bdm::GET_DATA_BYTE_BLOCK_WITH_ERRORS(address, count, data, errors); });
}

void put_data_byte_block(uint32_t address, uint32_t count, const uint8_t *data) {
    standard_frame([=] {
        const bdm::OsbdmWritePacing pacing;
        bdm::PUT_DATA_BYTE_BLOCK(address, count, data);
        pacing.finish(count);
    });
}

void do_dsack(void) { standard_frame([] { bdm::DO_DSACK(); }); }

// ---- Registers ----

// Their DPR: lines open a level, as those of get_register and set_register do.
void put_data_reg(uint8_t reg, uint32_t value) {
    standard_frame([=] {
        // The trace scope opens the indented level for the DPR line and for anything the engine
        // traces under it.
        TraceScope scope("DPR:put_data_reg(${},{})", hex8(reg), hex8(value));
        bdm::put_data_reg(reg, value);
    });
}

uint32_t get_data_reg(uint8_t reg) {
    return standard_frame([=] {
        TraceScope scope("DPR:get_data_reg(${})", hex8(reg));
        const uint32_t value = bdm::get_data_reg(reg);
        // The result is traced inside the scope, at the level the DPR line opened.
        tracef("  Result=${}", hex8(value));
        return value;
    });
}

void put_add_reg(uint8_t reg, uint32_t value) {
    standard_frame([=] { bdm::put_add_reg(reg, value); });
}
uint32_t get_add_reg(uint8_t reg) {
    return standard_frame([=] { return bdm::get_add_reg(reg); });
}

void put_pc_value(uint32_t value) {
    standard_frame([=] {
        // The PC, CCR and VBR travel through library_state fields. A put stores the field and the
        // engine writes it from there; a get has the engine fill the field, which is then
        // returned.
        st.pc_value = value;
        bdm::put_pc();
    });
}
uint32_t get_pc_value(void) {
    return standard_frame([] {
        bdm::get_pc();
        return st.pc_value;
    });
}
void put_ccr_value(uint16_t value) {
    standard_frame([=] {
        st.ccr_value = value;
        bdm::put_ccr();
    });
}
uint16_t get_ccr_value(void) {
    return standard_frame([] {
        bdm::get_ccr();
        return st.ccr_value;
    });
}
void put_vbr_value(uint32_t value) {
    standard_frame([=] {
        st.vbr_value = value;
        bdm::PUT_VBR();
    });
}
uint32_t get_vbr_value(void) {
    return standard_frame([] {
        bdm::get_vbr();
        return st.vbr_value;
    });
}

uint32_t get_control(uint32_t number) {
    return standard_frame([=] { return bdm::get_control(number); });
}
void put_control(uint32_t number, uint32_t value) {
    standard_frame([=] { bdm::put_control(number, value); });
}

bool get_register(uint32_t number, uint32_t *value) {
    return reporting_frame("Warning - Exception Occured. (Tavix.12)", [=] {
        // The pointer is in and out: its current value seeds the engine's cell, a null pointer
        // seeds 0 and gets nothing back. After an exception *value is left untouched and the
        // answer is false.
        uint32_t cell = value ? *value : 0;
        const bool ok = bdm::get_register(number, cell);
        if (value) *value = cell;
        return ok;
    });
}

bool set_register(uint32_t number, uint32_t value) {
    return reporting_frame("Warning - Exception Occured. (Tavix.13)",
                           [=] { return bdm::set_register(number, value); });
}

void get_register_block(uint32_t *a7, uint32_t *a6, uint32_t *a5, uint32_t *a4, uint32_t *a3,
                        uint32_t *a2, uint32_t *a1, uint32_t *a0, uint32_t *d7, uint32_t *d6,
                        uint32_t *d5, uint32_t *d4, uint32_t *d3, uint32_t *d2, uint32_t *d1,
                        uint32_t *d0, uint32_t *pc, uint32_t *vbr, uint32_t *sr) {
    // The order of out must match RegisterBlock: a7 down to a0, d7 down to d0, then pc, vbr and
    // sr. Null pointers are skipped.
    uint32_t *const out[bdm::register_block_size] = {a7, a6, a5, a4, a3, a2, a1, a0, d7, d6,
                                                     d5, d4, d3, d2, d1, d0, pc, vbr, sr};
    standard_frame([&] {
        bdm::RegisterBlock cells{};
        bdm::get_register_block(cells);
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (out[i]) *out[i] = cells[i];
    });
}

uint32_t read_debug_module(uint8_t reg) {
    return standard_frame([=] {
        const uint32_t value = bdm::read_debug_module_for_host(reg);
        // Only debug-module register 0 goes through the sticky halt bits.
        return reg == 0 ? host_csr_with_sticky_bits(value) : value;
    });
}
void write_debug_module(uint8_t reg, uint32_t value) {
    standard_frame([=] { bdm::write_debug_module(reg, value); });
}

// ---- Run control ----

bool go_to_background(void) {
    return standard_frame([] { return bdm::GO_TO_BACKGROUND(); });
}

// The verdict is a D0 write and read-back through the register exports, after the forced entry.
bool force_background_mode(void) {
    return standard_frame([] {
        // Marked before the forced entry.
        st.csr_status_consumed = true;
        bdm::FORCE_BACKGROUND_MODE();
        constexpr uint32_t pattern = 0x12345678;
        // These are the exported register functions. They re-enter standard_frame, and the library
        // lock is a recursive mutex, so the same thread takes it again; their DPR trace lines
        // appear under this call.
        const uint32_t saved = get_data_reg(0);
        put_data_reg(0, pattern);
        // The verdict is whether D0 reads back the pattern. The saved D0 is written back either
        // way.
        const bool answers = get_data_reg(0) == pattern;
        put_data_reg(0, saved);
        // The sticky halt bits are cleared after a forced halt, as resume does.
        st.csr_sticky_bits = 0;
        return answers;
    });
}

void resume(void) {
    standard_frame([] {
        bdm::RESUME();
        st.csr_sticky_bits = 0;
    });
}

void single_step(void) {
    standard_frame([] {
        // Stepping is bracketed by BEFORE_STEP and AFTER_STEP here. The before_step and after_step
        // exports only initialise and lock, with an empty body.
        bdm::BEFORE_STEP();
        bdm::SINGLE_STEP();
        bdm::WAIT_FOR_FREEZE();
        bdm::AFTER_STEP();
    });
}

void before_step(void) { standard_frame([] {}); }
void after_step(void) { standard_frame([] {}); }

bool test_for_freeze(void) {
    return standard_frame([] { return bdm::TEST_FOR_FREEZE_ONLY(); });
}

// 1 not responding, 2 running, 3 halted.
bool get_target_state(int32_t *state) {
    return reporting_frame("Warning - Exception Occured. (Tavix.34)", [=] {
        int32_t result = 1;
        // On a pod path, an interface that no longer responds raises the interface-lost flag.
        if (bdm::pod_path() && st.interface_responding == 0) st.error_flags |= error_interface_lost;
        // The state stays 1 while the not-ready or illegal-command flag is set; otherwise the
        // freeze test picks 3 (halted) or 2 (running). The answer is true unless an exception
        // occurs, in which case *state is not written.
        if (!(st.error_flags & (error_not_ready | error_illegal_command)))
            result = bdm::TEST_FOR_FREEZE_ONLY() ? 3 : 2;
        if (state) *state = result;
        return true;
    });
}

// ---- Raw BDM primitives ----

bool data_xchng(uint16_t word, uint8_t expect_data) {
    // Any nonzero expect_data means the exchange expects data back.
    return standard_frame([=] { return bdm::exchange_bdm_word(word, expect_data != 0); });
}

void force_ta(void) {
    standard_frame([] { bdm::SWAP(st.bdm_commands.force_ta, frame_drive_bits, frame_clock_bits); });
}

// ---- Pod primitives ----

void send8(uint8_t byte) { pod_frame([=] { pods::send8(byte); }); }
void send_cmd(uint8_t last) { pod_frame([=] { pods::send_cmd(last); }); }
// The received word is stored in data_from_cpu, not returned. A CommandException here marks the
// interface lost.
void recv16(void) { pod_frame([] { st.data_from_cpu = pods::RECV16(); }); }
bool hs_good(void) { return pod_frame([] { return pods::HS_GOOD(); }); }

// ---- JTAG ----

void jtag_data_xchng16(uint16_t tms, uint16_t tdi, uint8_t count) {
    // The JTAG exports take the lock but skip ensure_initialised, so they never start the dialog
    // and settings initialisation.
    uninitialised_frame([=] { bdm::JTAG_DATA_XCHNG16(tms, tdi, count); });
}
void send_jtagc_inst(uint8_t instruction) {
    uninitialised_frame([=] { bdm::SEND_JTAGC_INST(instruction); });
}
uint32_t jtag_receive_32_data(void) {
    return uninitialised_frame([] { return bdm::RECEIVE_32_DATA_QUEUED(); });
}

// ---- Image loading ----

bool load_bin_file(const char *path, uint32_t address) {
    // The path is converted with host_text before the engine sees it.
    return standard_frame([=] { return bdm::load_bin_file(host_text(path), address); });
}
bool load_srec_file(const char *path, uint32_t offset) {
    return standard_frame([=] { return bdm::load_srec_file(host_text(path), offset); });
}

}  // extern "C"

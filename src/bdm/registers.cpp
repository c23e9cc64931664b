/*
 * Reads and writes the halted core's registers over two paths. When pod_path() is true, each
 * access is one pod command packet whose reply carries the value and then a status word for
 * take_pod_status. Otherwise the BDM command word and the value's halves are shifted one word at a
 * time with exchange_bdm_word, and read data is gathered from data_from_cpu after NOP exchanges.
 * Control and debug-module accesses clear buss_error first, so get_register and set_register can
 * report failure from it. CSR reads capture the halt status, which read_debug_module_for_host then
 * gives to the host.
 */
#include "bdm/registers.h"

#include "bdm/exchange.h"
#include "bdm/pod_command.h"
#include "core/trace.h"

namespace cfbdm::bdm {
namespace {

auto &st = library_state;

constexpr uint32_t csr_halt_status = 0x0F000000;  // BKPT, HALT, TRG, FOF
// Address registers follow the eight data registers, both in the command word and in the host's
// numbering (8-15).
constexpr uint8_t address_register_offset = 8;
// Host numbers from 0x1000'0000 up to 0x1FFF'FFFF name control registers and those up to
// 0x2FFF'FFFF name debug-module registers; the base is subtracted or truncated before use.
constexpr uint32_t control_register_base = 0x10000000, debug_register_base = 0x20000000;

uint16_t high_word(uint32_t v) { return static_cast<uint16_t>(v >> 16); }
uint16_t low_word(uint32_t v) { return static_cast<uint16_t>(v); }

// The D and A registers differ only in the command word and their names in the trace.
struct RegisterFile {
    const char *name;  // "data" or "add"
    char letter;       // 'D' or 'A'
    uint8_t offset;    // added to the register number in the command word
    // Member pointer to the cell that keeps the last value read from this file.
    uint32_t RegisterCells::*cell;
};
constexpr RegisterFile data_registers{"data", 'D', 0, &RegisterCells::last_data_register};
constexpr RegisterFile address_registers{"add", 'A', address_register_offset, &RegisterCells::last_address_register};

// On the cable path, a bus error reported while the high word is exchanged ends the write before
// the low word is sent.
void put_register(const RegisterFile &file, uint8_t reg, uint32_t value) {
    TraceScope scope("put_{}_reg({}{},${})", file.name, file.letter, unsigned{reg}, hex8(value));
    const auto command = static_cast<uint16_t>(commands().wdreg + file.offset + reg);
    if (pod_path()) {
        PodCommand(pod_write_register).word(command).quad(value).send();
        take_pod_status(pod_reply());
        return;
    }
    exchange_bdm_word(command, false);
    if (exchange_bdm_word(high_word(value), false)) {
        trace_line("ERROR - Bus Error!");
        return;
    }
    exchange_bdm_word(low_word(value), false);
}

uint32_t get_register_value(const RegisterFile &file, uint8_t reg) {
    TraceScope scope("get_{}_reg ({}{})", file.name, file.letter, unsigned{reg});
    const auto command = static_cast<uint16_t>(commands().rdreg + file.offset + reg);
    uint32_t value = 0;
    if (pod_path()) {
        PodCommand(pod_read_register).word(command).send();
        value = pod_reply_long();
        take_pod_status(pod_reply());
    } else {
        exchange_bdm_word(command, false);
        // The exchange's result reports a bus error; in that case the read returns 0 and the cell
        // is left unchanged. Otherwise data_from_cpu now holds the register's high word.
        if (exchange_bdm_word(commands().nop, false)) {
            trace_line("ERROR - Bus Error!");
            return 0;
        }
        value = st.data_from_cpu & 0xFFFF;
        exchange_bdm_word(commands().nop, false);
        value = value << 16 | (st.data_from_cpu & 0xFFFF);
        // A third NOP ends the command; the word it returns is not used.
        exchange_bdm_word(commands().nop, false);
    }
    // The cell is updated on both paths, whatever status the pod reported.
    st.*file.cell = value;
    tracef("Result {}{} = ${}", file.letter, unsigned{reg}, hex8(value));
    return value;
}

// The register number plus 0x80 is wrapped to a byte: register 0 gives base+0x80 and register 0x90
// gives base+0x10.
uint16_t debug_module_command(uint16_t base, uint8_t reg) {
    return static_cast<uint16_t>(base + ((reg + 0x80) & 0xFF));
}

bool is_control_number(uint32_t n) { return n >= control_register_base && n < debug_register_base; }
bool is_debug_number(uint32_t n) { return n >= debug_register_base && n < 0x30000000; }

}  // namespace

void put_data_reg(uint8_t reg, uint32_t value) { put_register(data_registers, reg, value); }
uint32_t get_data_reg(uint8_t reg) { return get_register_value(data_registers, reg); }
void put_add_reg(uint8_t reg, uint32_t value) { put_register(address_registers, reg, value); }
uint32_t get_add_reg(uint8_t reg) { return get_register_value(address_registers, reg); }

uint32_t get_control(uint32_t number) {
    TraceScope scope("get_control(${})", hex8(number));
    // Cleared so that buss_error reflects only this access.
    st.buss_error = false;
    uint32_t value = 0;
    if (pod_path()) {
        PodCommand(pod_read_memory).word(commands().rcreg).quad(number).send();
        const uint32_t read = pod_reply_long();
        take_pod_status(pod_reply());
        // If buss_error is set once the status word has been taken, the caller gets 0 instead of
        // the value read.
        if (!st.buss_error) value = read;
    } else {
        exchange_bdm_word(commands().rcreg, false);
        exchange_bdm_word(high_word(number), false);
        exchange_bdm_word(low_word(number), false);
        // The first NOP's exchange result is the access's bus-error state. The high and low words
        // are still assembled from the two NOP replies.
        st.buss_error = exchange_bdm_word(commands().nop, true);
        value = st.data_from_cpu & 0xFFFF;
        exchange_bdm_word(commands().nop, false);
        value = value << 16 | (st.data_from_cpu & 0xFFFF);
    }
    tracef("Result = ${}", hex8(value));
    return value;
}

void put_control(uint32_t number, uint32_t value) {
    TraceScope scope("put_control(${},${})", hex8(number), hex8(value));
    st.buss_error = false;
    if (pod_path()) {
        PodCommand(pod_write_long).word(commands().wcreg).quad(number).quad(value).send();
        take_pod_status(pod_reply());
        return;
    }
    exchange_bdm_word(commands().wcreg, false);
    exchange_bdm_word(high_word(number), false);
    exchange_bdm_word(low_word(number), false);
    exchange_bdm_word(high_word(value), false);
    exchange_bdm_word(low_word(value), false);
    st.buss_error = exchange_bdm_word(commands().nop, true);
    if (st.buss_error) {
        // After a bus error, one more NOP is exchanged before the failure is traced.
        exchange_bdm_word(commands().nop, true);
        trace_line("BERR.");
    }
}

void get_pc() {
    TraceScope scope("get_pc");
    st.pc_value = get_control(commands().control_pc);
    tracef("Read PC = ${}", hex8(st.pc_value));
}

void put_pc() {
    TraceScope scope("put_pc(${})", hex8(st.pc_value));
    put_control(commands().control_pc, st.pc_value);
}

void get_ccr() {
    TraceScope scope("get_ccr");
    st.ccr_value = low_word(get_control(commands().control_sr));
    tracef("Read CCR=${}", hex4(st.ccr_value));
}

void put_ccr() {
    TraceScope scope("put_ccr(${})", hex4(st.ccr_value));
    put_control(commands().control_sr, st.ccr_value);
    // The read back replaces ccr_value with the low word of SR as the target now holds it.
    get_ccr();
}

void get_vbr() {
    TraceScope scope("get_vbr");
    st.vbr_value = get_control(commands().control_vbr);
    tracef("Read VBR = {}", hex8(st.vbr_value));
}

void PUT_VBR() {
    TraceScope scope("PUT_VBR(${})", hex8(st.vbr_value));
    put_control(commands().control_vbr, st.vbr_value);
    // Like put_ccr, the read back leaves vbr_value holding what the target kept.
    get_vbr();
}

void write_debug_module(uint8_t reg, uint32_t value) {
    TraceScope scope("write_debug_module(${},${})", hex2(reg), hex8(value));
    st.buss_error = false;
    const uint16_t command = debug_module_command(commands().wdmreg, reg);
    if (pod_path()) {
        PodCommand(pod_write_register).word(command).quad(value).send();
        take_pod_status(pod_reply());
        return;
    }
    // On this path buss_error stays false, because no exchange result is checked.
    exchange_bdm_word(command, false);
    exchange_bdm_word(high_word(value), false);
    exchange_bdm_word(low_word(value), false);
}

uint32_t read_debug_module(uint8_t reg) {
    TraceScope scope("read_debug_module(${})", hex2(reg));
    st.buss_error = false;
    const uint16_t command = debug_module_command(commands().rdmreg, reg);
    uint32_t value = 0;
    if (pod_path()) {
        PodCommand(pod_read_register).word(command).send();
        value = pod_reply_long();
        take_pod_status(pod_reply());
    } else {
        exchange_bdm_word(command, false);
        exchange_bdm_word(commands().nop, false);
        value = st.data_from_cpu & 0xFFFF;
        exchange_bdm_word(commands().nop, false);
        value = value << 16 | (st.data_from_cpu & 0xFFFF);
    }
    tracef("Result = ${}", hex8(value));
    // Reading CSR clears its halt status on the target: keep it for the host.
    if (reg == 0 && (value & csr_halt_status) && !st.buss_error) {
        st.saved_csr = value;
        st.csr_status_consumed = false;
        st.target_halted = true;
    }
    return value;
}

uint32_t read_debug_module_for_host(uint8_t reg) {
    // The first CSR read after a capture adds the saved halt bits to a fresh read. For example, a
    // saved 0x0100'0000 and a fresh 0x0000'4000 give 0x0100'4000. Because consumed is set before
    // the read, a new halt status captured by that read is kept for the next call.
    if (reg == 0 && !st.csr_status_consumed) {
        st.csr_status_consumed = true;
        const uint32_t value = read_debug_module(0);
        return (value & ~csr_halt_status) | (st.saved_csr & csr_halt_status);
    }
    const uint32_t value = read_debug_module(reg);
    // Reading any other register also ends the offer of a captured CSR status.
    st.csr_status_consumed = true;
    return value;
}

bool get_register(uint32_t number, uint32_t &value) {
    TraceScope scope("DPR:get_register(${})", hex8(number));
    bool ok = true;
    // For D, A, PC, SR and VBR, ok stays true; their failures are only traced. Numbers 17, 18 and
    // 20-98 fall through to false.
    if (number < address_register_offset) {
        value = get_data_reg(static_cast<uint8_t>(number));
    } else if (number < 16) {
        value = get_add_reg(static_cast<uint8_t>(number - address_register_offset));
    } else if (number == 16) {
        get_pc();
        value = st.pc_value;
    } else if (number == 19) {
        get_ccr();
        value = st.ccr_value;
    } else if (number == 99) {
        get_vbr();
        value = st.vbr_value;
    } else if (is_control_number(number)) {
        value = get_control(number - control_register_base);
        ok = !st.buss_error;
    } else if (is_debug_number(number)) {
        if (number == debug_register_base) {
            value = read_debug_module_for_host(0);
        } else {
            // Only the low byte of the number is used as the register, so 0x2000'0005 reads
            // register 5.
            value = read_debug_module(static_cast<uint8_t>(number));
            st.csr_status_consumed = true;
        }
        ok = !st.buss_error;
    } else {
        ok = false;
    }
    tracef("Result={},Reg=${}", ok ? "True" : "False", hex8(value));
    return ok;
}

bool set_register(uint32_t number, uint32_t value) {
    TraceScope scope("DPR:set_register(${},${})", hex8(number), hex8(value));
    bool ok = true;
    if (number < address_register_offset) {
        put_data_reg(static_cast<uint8_t>(number), value);
    } else if (number < 16) {
        put_add_reg(static_cast<uint8_t>(number - address_register_offset), value);
    } else if (number == 16) {
        st.pc_value = value;
        put_pc();
    } else if (number == 19) {
        st.ccr_value = low_word(value);
        put_ccr();
    } else if (number == 99) {
        st.vbr_value = value;
        PUT_VBR();
    } else if (is_control_number(number)) {
        put_control(number - control_register_base, value);
        ok = !st.buss_error;
    } else if (is_debug_number(number)) {
        write_debug_module(static_cast<uint8_t>(number), value);
        ok = !st.buss_error;
    } else {
        ok = false;
    }
    trace_line(ok ? "Result=True" : "Result=False");
    return ok;
}

// Indices follow the dump order. On the osbdm path each register is read singly, with A(7-i) going
// to cell i. The pod path gets all 19 cells from one long-wait command, and each value is followed
// by a status word. The cable path reads SR first, then the A and D registers, PC and VBR.
void get_register_block(RegisterBlock &cells) {
    constexpr std::size_t a7 = 0, d7 = 8, pc = 16, vbr = 17, sr = 18;
    if (osbdm_path()) {
        for (uint8_t i = 0; i < 8; ++i) cells[a7 + i] = get_add_reg(static_cast<uint8_t>(7 - i));
        for (uint8_t i = 0; i < 8; ++i) cells[d7 + i] = get_data_reg(static_cast<uint8_t>(7 - i));
        cells[pc] = get_control(commands().control_pc);
        cells[vbr] = get_control(commands().control_vbr);
        cells[sr] = get_control(commands().control_sr);
    } else if (pod_path()) {
        PodCommand(pod_read_all_registers).send_long_wait();
        for (auto &cell : cells) {
            cell = pod_reply_long();
            pod_reply();  // the register's status word is not used
        }
    } else {
        get_ccr();
        cells[sr] = st.ccr_value;
        for (uint8_t i = 0; i < 8; ++i) cells[a7 + i] = get_add_reg(static_cast<uint8_t>(7 - i));
        for (uint8_t i = 0; i < 8; ++i) cells[d7 + i] = get_data_reg(static_cast<uint8_t>(7 - i));
        get_pc();
        cells[pc] = st.pc_value;
        get_vbr();
        cells[vbr] = st.vbr_value;
    }
}

void get_cpu_things() {
    TraceScope scope("get_cpu_things");
    RegisterBlock cells{};
    get_register_block(cells);
    st.pc_value = cells[16];
    st.vbr_value = cells[17];
    st.ccr_value = low_word(cells[18]);
    // VBR is read once more from the target, replacing the value the block gave.
    get_vbr();
}

}  // namespace cfbdm::bdm

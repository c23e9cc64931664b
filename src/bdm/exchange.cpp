/*
 * Carries out BDM frame exchanges over two transports. On a pod path, frames and checked exchanges
 * are pod commands whose two-word reply is split into a status byte and a response word; otherwise
 * shift_frame clocks the frame through the parallel port. Every result lands in the shared
 * library_state (status_bit, data_from_cpu, illegal_command_seen, error_flags, buss_error), which
 * callers read after each call. On the direct path exchange_bdm_word sorts a flagged response into
 * not-ready, bus error or illegal command, retrying with NOPs and resynchronising by single bit
 * shifts where needed.
 */
#include "bdm/exchange.h"

#include "bdm/pod_command.h"
#include "core/clock.h"
#include "core/trace.h"
#include "parallel/port_access.h"

namespace cfbdm::bdm {
namespace {

// Bit masks in the data-port register: DSI and DSCLK are driven during bit-shift recovery, and
// acknowledge is pulsed low then high by DO_DSACK.
constexpr uint8_t dsi = 0x01, dsclk = 0x02, acknowledge = 0x40;
// A not-ready answer to a frame that must carry data is resent until the third frame; a third
// not-ready gives up.
constexpr int not_ready_tries = 3;
// One single-bit shift per round, 17 rounds, one for each bit of a 17-bit frame, so every
// misalignment is tried once.
constexpr int recovery_rounds = 17;

auto &st = library_state;

uint16_t data_port() { return static_cast<uint16_t>(st.port_base_address); }

// With the status bit set, data_from_cpu holds a code: 0 is not ready, 1 is bus error, and
// anything above 1 counts as illegal.
bool not_ready() { return st.status_bit != 0 && st.data_from_cpu == 0x0000; }
bool bus_error_response() { return st.status_bit != 0 && st.data_from_cpu == 0x0001; }
bool illegal_response() { return st.status_bit != 0 && st.data_from_cpu > 1; }

void trace_swap(uint16_t word) {
    if (trace_enabled())
        tracef("SWAP(${}) = ${}   S={}", hex4(word), hex4(st.data_from_cpu), unsigned{st.status_bit});
}

// The pod answers a frame or an exchange with two words: status byte and response high byte, then
// the response low byte. Returns the status byte.
uint8_t receive_pod_frame() {
    const uint16_t first = pod_reply();
    const uint16_t second = pod_reply();
    // The response word straddles the two replies: first 0x0112 and second 0x3400 give status 0x01
    // and data 0x1234.
    st.data_from_cpu = static_cast<uint32_t>((first & 0xFF) << 8 | second >> 8);
    return static_cast<uint8_t>(first >> 8);
}

bool exchange_on_pod(uint16_t word, bool expect_data) {
    st.illegal_command_seen = false;
    // The flag byte tells the pod whether the response must carry data.
    PodCommand(pod_exchange).byte(expect_data ? 0xFF : 0x00).word(word).send();
    const uint8_t s = receive_pod_frame();
    // The pod classifies the response itself. In its status byte, 0x08 reports an illegal command,
    // 0x04 only marks illegal_command_seen, 0x01 is not ready and 0x02 is bus error; any nonzero
    // status counts as failure.
    if (s & 0x0C) {
        if (s & 0x08) report_bdm_error(bdm_illegal_command);
        st.illegal_command_seen = true;
    }
    if (s & 0x01) report_bdm_error(bdm_not_ready);
    if (s & 0x02) report_bdm_error(bdm_bus_error);
    return s != 0;
}

// Clocks single bits into the target until its 17-bit frames are back in step with ours.
void bit_shift_recovery() {
    for (int round = 0; round < recovery_rounds; ++round) {
        trace_line("BIT SHIFT TO RECOVER");
        // DSCLK goes high with DSI low, then both go low, 1 ms apart: one extra clock edge per
        // round.
        write_port(data_port(), static_cast<uint8_t>((read_port(data_port()) | dsclk) & ~dsi));
        clock::delay_in_milliseconds(1);
        write_port(data_port(), static_cast<uint8_t>(read_port(data_port()) & ~(dsi | dsclk)));
        clock::delay_in_milliseconds(1);
        SWAP(commands().nop);
        // A clear status bit with data 0xFFFF is taken as the in-step NOP answer; anything else
        // shifts another bit.
        if (st.status_bit == 0 && st.data_from_cpu == 0xFFFF) return;
    }
}

// Returns true so callers can pass it back as the failed-exchange result.
bool fail_with(const char *line, uint8_t code) {
    trace_line(line);
    report_bdm_error(code);
    DO_DSACK();
    return true;
}

// Not ready after three frames: force the cycle to end and look once more. A cycle that completes
// only because it was forced did not complete on its own: that is a bus error, not success.
bool give_up_not_ready(uint16_t word) {
    DO_DSACK();
    clock::delay_in_microseconds(100);
    SWAP(word);
    if (st.status_bit == 0) return fail_with("Bus Error.", bdm_bus_error);
    return fail_with("Not Ready Response from chip.", bdm_not_ready);
}

// An illegal response is retried with two NOP frames before the frames count as out of step.
bool recover_from_illegal_command() {
    trace_line("Illegal Command Error.");
    st.illegal_command_seen = true;
    DO_DSACK();
    SWAP(commands().nop);
    if (illegal_response()) {
        DO_DSACK();
        SWAP(commands().nop);
        if (illegal_response()) {
            report_bdm_error(bdm_illegal_command);
            bit_shift_recovery();
        }
    }
    // True even when a retry NOP came back clean: the original command still counts as failed.
    return true;
}

bool exchange_direct(uint16_t word, bool expect_data) {
    st.illegal_command_seen = false;
    // tries counts frames sent: not-ready on frames 1 and 2 resends the same word, and on frame 3
    // hands over to give_up_not_ready.
    for (int tries = 1;; ++tries) {
        SWAP(word);
        // A clear status bit is success, shown by returning false.
        if (st.status_bit == 0) return false;
        if (not_ready()) {
            // Without expect_data, not-ready is the normal answer to a command or operand frame,
            // so it counts as success.
            if (!expect_data) return false;
            if (tries < not_ready_tries) continue;
            return give_up_not_ready(word);
        }
        if (bus_error_response()) return fail_with("Bus Error.", bdm_bus_error);
        return recover_from_illegal_command();
    }
}

}  // namespace

void SWAP(uint16_t word, uint8_t drive_bits, uint8_t clock_bits) {
    if (pod_path()) {
        PodCommand(pod_frame).byte(drive_bits).word(word).send();
        // On the pod path status_bit takes the pod's whole status byte, not a single bit.
        st.status_bit = receive_pod_frame();
    } else {
        shift_frame(word, drive_bits, clock_bits);
    }
    trace_swap(word);
}

bool exchange_bdm_word(uint16_t word, bool expect_data) {
    // Both paths return true on failure. The pod path reports the pod's status bits but does not
    // retry, acknowledge or resynchronise here.
    return pod_path() ? exchange_on_pod(word, expect_data) : exchange_direct(word, expect_data);
}

void DO_DSACK() {
    TraceScope scope("DO_DSACK");
    // Writing back the value read keeps every other line as it was while acknowledge goes low and
    // then high.
    const uint8_t v = read_port(data_port());
    write_port(data_port(), static_cast<uint8_t>(v & ~acknowledge));
    write_port(data_port(), static_cast<uint8_t>(v | acknowledge));
}

void report_bdm_error(uint8_t code) {
    // Only the three exchange codes set an error_flags bit; any other code,
    // bdm_forced_entry_failed included, is only traced.
    switch (code) {
    case bdm_not_ready: st.error_flags |= error_not_ready; break;
    case bdm_bus_error: st.error_flags |= error_bus; break;
    case bdm_illegal_command: st.error_flags |= error_illegal_command; break;
    default: break;
    }
    tracef("ERROR  ${}", hex2(code));
}

void apply_pod_status(uint16_t status_word) {
    // Decoded as in exchange_on_pod but on the word's high byte: 0x0800 illegal, 0x0400 seen only,
    // 0x0100 not ready, 0x0200 bus error.
    if (status_word & 0x0C00) {
        if (status_word & 0x0800) report_bdm_error(bdm_illegal_command);
        st.illegal_command_seen = true;
    }
    if (status_word & 0x0100) report_bdm_error(bdm_not_ready);
    if (status_word & 0x0200) report_bdm_error(bdm_bus_error);
}

void take_pod_status(uint16_t status_word) {
    // When the pod stopped answering, the added bus-error bit makes the status byte nonzero, so
    // buss_error is set below.
    status_word = received_pod_status(status_word);
    apply_pod_status(status_word);
    st.buss_error = pod_status_byte(status_word) != 0;
    if (st.buss_error) {
        trace_line("BERR.");
        report_bdm_error(bdm_bus_error);
    }
}

// Read-modify-write of the data register, so the unmasked lines keep their state.
void clear_data_port_bits(uint8_t mask) {
    write_port(data_port(), static_cast<uint8_t>(read_port(data_port()) & ~mask));
}

void set_data_port_bits(uint8_t mask) {
    write_port(data_port(), static_cast<uint8_t>(read_port(data_port()) | mask));
}

}  // namespace cfbdm::bdm

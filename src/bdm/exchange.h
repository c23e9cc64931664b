// The BDM word exchange every other engine operation is built from, on both paths: one raw frame
// (SWAP), one checked frame (exchange_bdm_word), the forced bus-cycle acknowledge and the engine's
// error reporting.
#pragma once
#include "core/library_state.h"
#include "parallel/shift.h"

#include <cstdint>

namespace cfbdm::bdm {

// Engine error codes, reported through report_bdm_error.
enum BdmError : uint8_t {
    bdm_not_ready = 24,
    bdm_bus_error = 25,
    bdm_illegal_command = 27,  // also: frames out of step
    bdm_forced_entry_failed = 31,
};

// The pod path (USB pod or programmer) executes pod commands; everything else shifts frames itself.
inline bool pod_path() {
    const auto kind = library_state.transport_kind;
    return kind == 1 || kind == 2;
}
// The embedded open-source pod, whose driver library moves whole blocks.
inline bool osbdm_path() { return library_state.transport_kind == 1 && library_state.pod_subkind == 2; }

inline const BdmCommandWords &commands() { return library_state.bdm_commands; }

// One raw frame: status_bit and data_from_cpu get the target's answer. No classification.
void SWAP(uint16_t word, uint8_t drive_bits = frame_drive_bits, uint8_t clock_bits = frame_clock_bits);

// One checked frame; true when it failed, in which case the failure has been classified, traced,
// reported and acknowledged. expect_data: the response must carry data (the first NOP behind a
// read), so not-ready is retried instead of being the normal answer.
bool exchange_bdm_word(uint16_t word, bool expect_data);

void DO_DSACK();                             // forces the completion of a hung bus cycle
void report_bdm_error(uint8_t code);         // error_flags and the "ERROR  $xx" line
void apply_pod_status(uint16_t status_word); // a pod status word's bits as error codes

// A status word as the engine takes it: when the pod stopped answering, the word never came (the
// receive gave 0) and nothing the command did is known, so it counts as a bus error.
inline uint16_t received_pod_status(uint16_t status_word) {
    return pod_path() && library_state.interface_responding == 0 ? static_cast<uint16_t>(status_word | 0x0200)
                                                                : status_word;
}

// The pod's status byte (a status word's high byte): 0 means the operation succeeded.
inline uint8_t pod_status_byte(uint16_t status_word) { return static_cast<uint8_t>(status_word >> 8); }

// The status word that ends a memory or register pod command: applied, buss_error set from it, and
// a failure traced ("BERR.") and reported as a bus error.
void take_pod_status(uint16_t status_word);

// The data-port lines run control and recovery drive (BKPT, RESET, DSCLK, DSI, acknowledge), by
// read and write of the data register; on a pod the register is the pod's emulated one.
void clear_data_port_bits(uint8_t mask);
void set_data_port_bits(uint8_t mask);

}  // namespace cfbdm::bdm

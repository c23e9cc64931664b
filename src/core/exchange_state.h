// Results of BDM exchanges and the BDM command words.
#pragma once
#include "core/unlocked_field.h"

#include <cstdint>

namespace cfbdm {

// Bits of error_flags, read and cleared by the host through check_critical_error.
enum ErrorFlag : uint8_t {
    error_not_ready = 1,
    error_bus = 2,
    error_illegal_command = 4,  // also: frames out of step
    error_interface_lost = 8,   // also: an exception reached the error poll
};

// Whether the last memory, register or block operation failed. Every operation assigns it; the
// host's error poll counts each failure once, so it remembers whether this one was reported.
// buss_error_value reads it without the lock.
class BussError {
public:
    BussError &operator=(bool failed) {
        failed_ = failed;
        reported_ = false;
        return *this;
    }
    operator bool() const { return failed_; }
    bool unreported() const { return failed_ && !reported_; }
    void mark_reported() { reported_ = true; }

private:
    UnlockedField<bool> failed_ = false;
    UnlockedField<bool> reported_ = false;
};

struct ExchangeResults {
    uint8_t status_bit = 0;       // status bit S of the last frame (pod path: the pod's status byte)
    // Data of the last exchange, memory or register operation; data_from_cpu_value reads it
    // without the lock.
    UnlockedField<uint32_t> data_from_cpu = 0;
    BussError buss_error;         // the last memory, register or block operation failed
    uint8_t error_flags = 0;      // ErrorFlag bits accumulated until the host reads them
    bool illegal_command_seen = false;  // the last exchange met an illegal-command response
};

// The BDM command words. They are data rather than literals so that every use reads them from
// one table.
struct BdmCommandWords {
    uint16_t read_byte = 0x1900, read_word = 0x1940, read_long = 0x1980;
    uint16_t write_byte = 0x1800, write_word = 0x1840, write_long = 0x1880;
    uint16_t dump_byte = 0x1D00, dump_word = 0x1D40, dump_long = 0x1D80;
    uint16_t fill_byte = 0x1C00, fill_word = 0x1C40, fill_long = 0x1C80;
    uint16_t rdreg = 0x2180, wdreg = 0x2080;  // + register (D0-D7, +8 for A0-A7)
    uint16_t rcreg = 0x2980, wcreg = 0x2880;
    uint16_t rdmreg = 0x2D00, wdmreg = 0x2C00;  // + (number + 0x80) mod 256
    uint16_t rdmreg_csr = 0x2D80, wdmreg_csr = 0x2C80;
    uint16_t go = 0x0C00;
    uint16_t nop = 0x0000;
    uint16_t force_ta = 0x0002;  // the raw frame of the force_ta export
    uint32_t control_pc = 0x080F, control_sr = 0x080E, control_vbr = 0x0801;
};

struct BdmCommandState {
    BdmCommandWords bdm_commands;
};

}  // namespace cfbdm

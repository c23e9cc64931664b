// The programmer link's result codes and their fixed texts. The library keeps the texts for its
// callers and shows none of them itself.
#pragma once
#include <cstdint>

namespace cfbdm::programmer {

enum ErrorCode : int32_t {
    no_error = 0,
    no_communication = 10,     // a text or duration command got no reply
    ip_not_found = 11,         // Ethernet open: empty address, or the device did not identify
    locked_by_other = 12,      // not returned by this library
    device_not_opened = 13,    // reset: the device did not come back
    already_open = 14,         // not returned by this library
    no_open_devices = 15,      // not returned by this library
    serial_not_present = 16,   // serial open failed; identification failed
    usb_not_present = 17,      // USB open failed
    open_exception = 18,       // an exception was caught while opening
};

// The text of a code; empty for 0, 18 and codes outside the table.
const char *error_text(int32_t code);

}  // namespace cfbdm::programmer

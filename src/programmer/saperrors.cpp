/*
 * Maps each result code that has a message to its fixed English text. no_error, open_exception and
 * any other value fall through to the empty string, so callers test for an empty text, never a
 * null pointer.
 */
#include "programmer/saperrors.h"

namespace cfbdm::programmer {

const char *error_text(int32_t code) {
    switch (code) {
    case no_communication: return "Failed to establish communication.";
    case ip_not_found: return "The IP number specified was not found on the network.";
    case locked_by_other: return "The device is locked by another user.";
    case device_not_opened: return "Device has not been opened.";
    case already_open: return "Another connection is already open.";
    case no_open_devices: return "There are no open devices.";
    case serial_not_present: return "Serial device is not present.";
    case usb_not_present: return "USB device is not present.";
    default: return "";
    }
}

}  // namespace cfbdm::programmer

// Update sequences that run inside the firmware check (firmware_update.cpp) but live apart from
// it: the embedded open-source pod's, through its driver library's boot loader, and the FX pod's
// logic device update, through the pod's JTAG command.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::firmware {

// declined: the user cancelled an instruction; not_ready: the user's part (a jumper, a replug) did
// not happen in the time given.
enum class SequenceEnd : uint8_t { success, failure, declined, not_ready };

// Writes the open-source pod's firmware from `file` (in the pod's boot-loader mode, which the user
// is asked to enter and to leave). Declined: the user cancelled the instruction to enter it; not
// ready: the pod did not show in its boot loader after it.
SequenceEnd embedded_pod_sequence(const std::string &file);
// After an update of the open-source pod: waits a while for the pod to show again in debug mode,
// then opens it by its last name. False when it did not come back.
bool reopen_embedded_pod();

// Where the FX pod's update file holds its logic device's design.
constexpr uint32_t fx_logic_start = 0x1000000, fx_logic_size = 0x3A00;

// The FX pod's logic device: the image store's bytes at 0x1000000..0x10039FF, erased, programmed
// and verified through the pod's JTAG command `code` (b + 31 after the classic sequence, b + 47
// after the universal one). True when it is done, and when the image holds no logic design (the
// logic then stays as it is).
bool fx_logic_update(uint8_t code);

}  // namespace cfbdm::firmware

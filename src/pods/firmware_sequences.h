// Update sequences that run inside the firmware check (firmware_update.cpp) but live apart from
// it: the embedded open-source pod's, through its driver library's boot loader.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::pods {

enum class SequenceEnd : uint8_t { success, failure, declined };

// Writes the open-source pod's firmware from `file` (in the pod's boot-loader mode, which the user
// is asked to enter and to leave). Declined: the user cancelled the instruction to enter it.
SequenceEnd embedded_pod_sequence(const std::string &file);
// After an update of the open-source pod: waits a while for the pod to show again in debug mode,
// then opens it by its last name. False when it did not come back.
bool reopen_embedded_pod();

}  // namespace cfbdm::pods

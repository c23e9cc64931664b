// The firmware update of the stand-alone programmer and the trace pod over the programmer link:
// the decision for one folder of update files, then the programmer's own sequences (the two-stage
// format with its kernel stage, the one-stage format, the FPGA design) or, on the programmers with
// the universal bootloader (type codes 13 and 14), the universal sequence for their regions.
// Runs inside RESET_CABLE's firmware check, which reconnects the programmer afterwards.
#pragma once
#include "firmware/firmware_update.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cfbdm::firmware {

// True when an update ran from this folder (whatever its outcome). Each decision taken is added to
// `decisions`; in the check mode nothing more happens.
bool classic_programmer_update(const std::string &folder, uint16_t current_version, Mode mode,
                               std::vector<Decision> &decisions);
bool universal_programmer_update(const std::string &folder, Mode mode, std::vector<Decision> &decisions);

}  // namespace cfbdm::firmware

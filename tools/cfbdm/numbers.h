// Numbers and register names as users type them.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::cli {

// "0x1F", "$1F" or "31"; throws CliError naming `what` when the text is not a number in range.
uint32_t parse_number(const std::string &text, const char *what, uint64_t max = 0xFFFFFFFF);

// The host register number of D0-D7, A0-A7/SP, PC, SR, VBR, CSR, MBAR, RAMBAR, CACR,
// "cr:N" (control register N) or "dm:N" (debug-module register N).
uint32_t register_number(const std::string &name);

}  // namespace cfbdm::cli

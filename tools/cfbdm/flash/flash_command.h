// The command-line side of flash programming: `cfbdm flash info|erase|unsecure`, and `load` and
// `run` of images that lie (partly) in flash.
#pragma once
#include "commands.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace cfbdm::cli {

// The options `load`, `run` and `flash erase` take for flash.
struct FlashOptions {
    std::optional<std::string> clock;
    bool no_ram_routine = false;
    bool keep_rest = false;
    bool allow_secure = false;
};
void add_flash_options(CLI::App *command, FlashOptions &options, bool programs);

void add_flash_command(CLI::App &app, const SessionSource &session);

struct FlashLoad {
    std::string file;
    std::optional<uint32_t> binary_address;  // a binary file's address
    uint32_t offset = 0;                     // added to an S-record's or ELF file's addresses
    bool run = false;                        // reset afterwards, so the program runs from flash
    bool no_verify = false;
    FlashOptions flash;
};

// Loads an image that touches flash: flash programmed (and verified), the rest written to RAM and
// verified, a summary line per region. False when no byte of it lies in a flash the tool knows or
// in the device's flash, so the plain load applies. With `run` the target is reset into background
// mode afterwards, halted at its reset vector, for the caller to start it.
bool load_through_flash(Session &s, const FlashLoad &load);

// Ctrl-C during flash programming: the current block is finished, then the run stops. Signals
// that another part of the tool waits for (the trace file's closer) are handed here first; true
// when the flash programmer took this one.
bool flash_interrupt();

}  // namespace cfbdm::cli

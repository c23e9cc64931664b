// GDB's flash commands: the memory map marks the flash with its erase blocks, so that GDB's `load`
// sends what lies in flash as vFlashErase, vFlashWrite and vFlashDone, which the flash programmer
// turns into one programming run at vFlashDone.
#pragma once
#include "description.h"

#include "target.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cfbdm::gdb {

class FlashLoad {
public:
    FlashLoad();
    ~FlashLoad();
    FlashLoad(const FlashLoad &) = delete;
    FlashLoad &operator=(const FlashLoad &) = delete;

    // The map with the target's flash in it, regions of one block size each; the map as it was
    // when the flash is not one the programmer knows. The core must be halted.
    std::vector<MemoryRegion> with_flash(cli::Target &target, const std::vector<MemoryRegion> &map);

    // The reply to a vFlash packet; nothing for any other packet. Throws for a failure, whose
    // message the client is told.
    std::optional<std::string> packet(const std::string &packet, bool verbose);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cfbdm::gdb

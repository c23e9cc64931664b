// A target's programmable flash, as the memory map meets it: the ColdFire Flash Module
// (flash_module.cpp) or a CFI NOR chip on chip select 0 (cfi_flash.cpp). The target asks it first
// on every access; what it does not claim goes on to the memory regions. Program and erase take
// time: each call carries the target's clock, and a command ends when that clock passes its end.
#pragma once
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/state_io.h"
#include "cfbdm_sim/target.h"

#include <memory>
#include <optional>
#include <string>

namespace cfbdm::sim {

struct FlashAccess {
    uint32_t address;
    unsigned size;  // 1, 2 or 4
    bool write;
    bool direct;  // loading or inspection: the array itself, no command, no time
    bool debug;   // through the debug port (a secured part refuses it), not the core
    int64_t now_ns;
};

class FlashDevice {
public:
    virtual ~FlashDevice() = default;
    // The access when it lies in the flash's addresses, else nullopt.
    virtual std::optional<BusResult> access(const FlashAccess &a, uint32_t &value) = 0;
    // A secured part refuses the debug port's memory accesses, but those to its flash module.
    virtual bool refuses_debug(uint32_t /*address*/, bool /*write*/) const { return false; }
    // Control registers the flash owns (FLASHBAR).
    virtual bool read_control(uint32_t /*number*/, uint32_t & /*value*/) const { return false; }
    virtual bool write_control(uint32_t /*number*/, uint32_t /*value*/) { return false; }
    // The part's reset: a command under way is lost, the flash module reads its configuration field.
    virtual void reset(int64_t now_ns) = 0;
    virtual void save(StateWriter &w) const = 0;
    virtual void restore(StateReader &r) = 0;
};

std::unique_ptr<FlashDevice> make_flash_module(const FlashConfig &config);
std::unique_ptr<FlashDevice> make_cfi_flash(const FlashConfig &config);

inline std::unique_ptr<FlashDevice> make_flash(const FlashConfig &config) {
    return config.kind == FlashKind::cfm ? make_flash_module(config) : make_cfi_flash(config);
}

// The flash as cfbdm-sim describes it: one line or a few, indented by the caller.
std::string describe_flash(const FlashConfig &config);

}  // namespace cfbdm::sim

// The flash programmer: finds the connected part's flash (the device table for the on-chip flash
// module, the CFI query for external NOR flash), erases what an image touches, programs and
// verifies it. It reaches the target only through the library's exports, as any host does, so the
// command-line tool and the GDB server share it. Every failure is a FlashError with a message that
// says what to do; nothing counts as done that did not verify.
#pragma once
#include "images.h"
#include "parts.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace cfbdm::flash {

class FlashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using cli::Segment;

struct Options {
    std::optional<uint32_t> clock_hz;  // the board's system clock, instead of the table's
    bool ram_routine = true;           // the fast path; false: every command over the debug link
    bool keep_rest = false;            // keep what a partly touched page or sector held
    bool allow_secure = false;         // program a configuration field that secures the part
    std::function<bool()> stop_requested;                    // Ctrl-C: finish the block, then stop
    std::function<void(uint64_t done, uint64_t total)> progress;  // bytes
    std::function<void(const std::string &)> note;           // what happens behind the user's back
};

// An erase block: a page of the flash module, a sector of a NOR chip.
struct Block {
    uint32_t address = 0, size = 0;
    bool is_protected = false;
};

enum class Kind { on_chip, external };

struct Flash {
    Kind kind = Kind::on_chip;
    const Part *part = nullptr;
    std::string device;   // the library's device name
    uint32_t base = 0, size = 0;
    std::vector<Block> blocks;  // in address order
    uint32_t unit = 4;          // bytes one program command writes
    uint64_t program_ns = 0;    // one unit, typical
    uint64_t erase_ns = 0;      // one block, typical (NOR: of a sector of the most common size)
    uint64_t chip_erase_ns = 0;
    // The flash module.
    uint32_t registers = 0, backdoor = 0;
    uint32_t flashbar = 0;
    bool secured = false, keyen = false, locked = false;
    uint32_t sec = 0, prot = 0, sacc = 0, dacc = 0;
    uint8_t clkd = 0;            // as found
    uint32_t clock_hz = 0;       // the system clock taken
    uint8_t divider = 0;         // CFMCLKD for it (without DIVLD)
    uint32_t flash_clock_hz = 0; // what that gives
    // A NOR chip.
    uint16_t maker = 0, chip = 0;
    bool top_boot = false;
    uint16_t command_set = 0;

    bool contains(uint32_t address) const { return address - base < size; }
    const Block *block_at(uint32_t address) const;
    std::string kind_text() const;  // "ColdFire Flash Module" / "CFI NOR flash (AMD command set, x16)"
    std::string block_name() const { return kind == Kind::on_chip ? "page" : "sector"; }
};

// What the connected part's flash is; `device` is the library's device name. Throws FlashError
// for a part whose flash the table does not know, or a NOR chip that does not answer as one.
Flash detect(const std::string &device, const Options &options);

// One run of touched blocks in a program report.
struct RegionReport {
    uint32_t first = 0, last = 0;  // inclusive
    unsigned erased = 0;           // blocks erased
    unsigned unchanged = 0;        // blocks that already held the image
    uint64_t programmed = 0;       // bytes
    bool verified = false;
};

struct Report {
    std::vector<RegionReport> regions;
    double seconds = 0;          // all of it, the checks before and the verify after included
    double program_seconds = 0;  // from the first command to the flash until all completed
    uint64_t erase_limit_ns = 0, program_limit_ns = 0;  // the flash's own times for what was done
    bool ram_routine = false;  // which path did it
};

// Programs the parts of `segments` that lie in the flash (the caller leaves the rest out).
Report program(Flash &flash, const std::vector<Segment> &segments, const Options &options);
// Erases the blocks that [first, last] touches.
Report erase_range(Flash &flash, uint32_t first, uint32_t last, const Options &options);
// Erases the whole flash: a mass erase of the module, a chip erase of a NOR chip.
Report erase_all(Flash &flash, const Options &options);
// The mass erase that recovers a secured part (the caller resets it afterwards).
void unsecure(Flash &flash, const Options &options);

// The segments, split at the flash's edges: what lies in it, and the rest.
void split_segments(const std::vector<Segment> &segments, uint32_t base, uint32_t size, std::vector<Segment> &in_flash,
                    std::vector<Segment> &outside);

}  // namespace cfbdm::flash

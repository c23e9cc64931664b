// How the programmer's steps reach the flash: each command over the debug link (the fallback), or
// a routine in the target's SRAM that the link feeds with buffers (the fast path).
#pragma once
#include "programmer.h"

#include <functional>
#include <memory>
#include <span>

namespace cfbdm::flash {

class Driver {
public:
    virtual ~Driver() = default;
    virtual bool ram_routine() const { return false; }
    virtual void erase(const Block &block) = 0;
    virtual void erase_all() = 0;
    // Programs the units of `data` that are not erased, at `address` in erased flash; `progress`
    // is told the bytes of `data` done.
    virtual void program(uint32_t address, std::span<const uint8_t> data,
                         const std::function<void(uint64_t)> &progress) = 0;
    // Waits for everything started to complete, and reports what went wrong.
    virtual void finish() {}
};

// The RAM routine where the target's SRAM can take it, else the fallback.
std::unique_ptr<Driver> make_driver(Flash &flash, const Options &options);
std::unique_ptr<Driver> make_fallback_driver(Flash &flash, const Options &options);

// A NOR chip's commands over the debug link, in word addresses from its base.
class Nor {
public:
    explicit Nor(uint32_t base) : base_(base) {}
    void write(uint32_t word, uint16_t value);
    uint16_t read(uint32_t word);
    void reset() { write(0, amd::reset); }
    void unlock() {
        write(amd::unlock1, amd::unlock1_data);
        write(amd::unlock2, amd::unlock2_data);
    }
    struct Ids {
        uint16_t maker = 0, device = 0;
        std::vector<bool> protected_blocks;
    };
    // Autoselect: the maker and device codes and each block's protection.
    Ids identify(const std::vector<Block> &blocks);

private:
    uint32_t base_;
};

}  // namespace cfbdm::flash

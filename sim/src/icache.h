// The instruction cache: instruction fetches are served from 16-byte lines, 512 of them, direct
// mapped (8 KiB). A debugger's writes to memory go past it, so after patching code (a breakpoint's
// HALT, or the instruction put back) the core runs the stale copy until the cache is invalidated
// through CACR, as on the real core. The unified caches of V2 and V3 see the core's own stores;
// the separate instruction cache of V4 does not.
#pragma once
#include "cfbdm_sim/state_io.h"
#include "cfbdm_sim/target.h"

#include <array>
#include <cstdint>
#include <vector>

namespace cfbdm::sim {

class InstructionCache {
public:
    explicit InstructionCache(unsigned core) : core_(core), lines_(line_count) {}

    // A write of CACR (control register 0x002); returns what CACR then holds (the invalidate bit
    // reads back as 0).
    uint32_t write_cacr(uint32_t value) {
        if (value & invalidate_bit()) invalidate();
        value &= ~invalidate_bit();
        enabled_ = core_ == 4 ? (value & (1u << 15)) != 0                          // IEC
                              : (value & (1u << 31)) && !(value & (1u << 22));    // CENB, not DISI
        if (!enabled_) invalidate();
        return value;
    }
    void invalidate() {
        for (Line &l : lines_) l.valid = false;
    }

    void save(StateWriter &w) const {
        w.put(enabled_);
        for (const Line &l : lines_) w.put(l);
    }
    void restore(StateReader &r) {
        r.get(enabled_);
        for (Line &l : lines_) r.get(l);
    }

    // An instruction fetch of `size` bytes inside one line; `read_long` reads memory on a miss.
    template <class ReadLong>
    BusResult fetch(uint32_t address, unsigned size, uint32_t &value, ReadLong read_long) {
        const uint32_t base = address & ~(line_bytes - 1);
        if (!enabled_ || (address - base) + size > line_bytes) return read_memory(address, size, value, read_long);
        Line &line = lines_[(base / line_bytes) % line_count];
        if (!line.valid || line.tag != base) {
            for (uint32_t i = 0; i < line_bytes; i += 4) {
                uint32_t v = 0;
                if (read_long(base + i, 4, v) != BusResult::ok) {
                    line.valid = false;  // nothing cached from a line that cannot be read whole
                    return read_memory(address, size, value, read_long);
                }
                for (unsigned b = 0; b < 4; ++b) line.bytes[i + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
            }
            line.valid = true;
            line.tag = base;
        }
        value = 0;
        for (unsigned i = 0; i < size; ++i) value = value << 8 | line.bytes[address - base + i];
        return BusResult::ok;
    }

    // The core's own store: a unified cache drops the lines it touched.
    void store(uint32_t address, unsigned size) {
        if (core_ == 4) return;
        for (uint32_t a : {address, address + size - 1}) {
            Line &line = lines_[(a / line_bytes) % line_count];
            if (line.valid && line.tag == (a & ~(line_bytes - 1))) line.valid = false;
        }
    }

private:
    static constexpr uint32_t line_bytes = 16;
    static constexpr std::size_t line_count = 512;
    struct Line {
        bool valid = false;
        uint32_t tag = 0;
        std::array<uint8_t, line_bytes> bytes{};
    };
    uint32_t invalidate_bit() const { return core_ == 4 ? 1u << 8 : 1u << 24; }  // ICINVA : CINV
    template <class ReadLong>
    static BusResult read_memory(uint32_t address, unsigned size, uint32_t &value, ReadLong read) {
        return read(address, size, value);
    }

    unsigned core_;
    bool enabled_ = false;
    std::vector<Line> lines_;
};

}  // namespace cfbdm::sim

// A CFI NOR flash with the AMD command set on a 16-bit bus, at chip select 0: unlock cycles, word
// program, sector and chip erase, unlock bypass, autoselect (maker, device, sector protection),
// the CFI query table with the chip's sector map, and DQ7/DQ6/DQ5/DQ3 status while it is busy.
// A long access is two word cycles, high word first, as the chip-select logic splits it.
#include "flash_device.h"
#include "memory.h"
#include "parts.h"

#include <array>

namespace cfbdm::sim {
namespace {

namespace amd = flash::amd;

enum class Mode : uint8_t {
    read, unlocked1, unlocked2, program, erase_setup, erase_unlocked1, erase_unlocked2, autoselect, query,
    bypass, bypass_program, bypass_exit,
};
enum class Busy : uint8_t { none, program, erase };

struct State {
    Mode mode = Mode::read;
    Mode after_busy = Mode::read;  // unlock bypass stays in force after a program
    Busy busy = Busy::none;
    bool failed = false;  // the operation exceeds its time limit: DQ5 once it ran out
    bool toggle = false;  // DQ6
    uint32_t word = 0;    // the word being programmed, or a word in the sector being erased
    uint16_t data = 0;
    int64_t end_ns = 0;
    uint32_t erase_from = 0, erase_count = 0;  // words
    bool chip = false;  // a chip erase
    uint64_t taken = 0;
    bool rejected = false;
};

class CfiFlash final : public FlashDevice {
public:
    explicit CfiFlash(const FlashConfig &config)
        : config_(config), chip_(*flash::find_nor_chip(config.part)), array_(0xFF) {
        build_query_table();
        uint32_t at = 0;
        for (const flash::NorRegion &r : chip_.regions)
            for (uint32_t i = 0; i < r.count; ++i, at += r.size) sectors_.push_back({at, r.size});
    }

    std::optional<BusResult> access(const FlashAccess &a, uint32_t &value) override {
        const uint32_t offset = a.address - config_.base;
        if (offset >= chip_.size) return std::nullopt;
        if (uint64_t{offset} + a.size > chip_.size) return BusResult::bus_error;
        if (a.direct) {
            for (unsigned i = 0; i < a.size; ++i) {
                if (a.write) {
                    array_.set(offset + i, static_cast<uint8_t>(value >> (8 * (a.size - 1 - i))));
                } else {
                    value = (i ? value << 8 : 0) | array_.get(offset + i);
                }
            }
            return BusResult::ok;
        }
        advance(a.now_ns);
        if (a.size == 4) {  // two word cycles
            if (a.write) {
                write_word(offset >> 1, static_cast<uint16_t>(value >> 16), a.now_ns);
                write_word((offset >> 1) + 1, static_cast<uint16_t>(value), a.now_ns);
            } else {
                value = uint32_t{read_word(offset >> 1)} << 16;
                value |= read_word((offset >> 1) + 1);
            }
        } else if (a.size == 2) {
            if (a.write) write_word(offset >> 1, static_cast<uint16_t>(value), a.now_ns);
            else value = read_word(offset >> 1);
        } else {
            // A byte cycle: commands take their low byte; a read shows its half of the word.
            if (a.write) write_word(offset >> 1, static_cast<uint16_t>(value & 0xFF), a.now_ns);
            else value = (offset & 1) ? read_word(offset >> 1) & 0xFF : read_word(offset >> 1) >> 8;
        }
        return BusResult::ok;
    }

    void reset(int64_t) override {
        const uint64_t taken = s_.taken;
        const bool rejected = s_.rejected;
        s_ = State{};
        s_.taken = taken;
        s_.rejected = rejected;
    }

    void save(StateWriter &w) const override {
        w.put(s_);
        array_.save(w);
    }
    void restore(StateReader &r) override {
        r.get(s_);
        array_.restore(r);
    }

private:
    struct Sector {
        uint32_t base, size;  // bytes
    };

    int64_t scaled(uint64_t ns) const { return static_cast<int64_t>(ns * config_.time_percent / 100); }

    std::size_t sector_of(uint32_t word) const {
        const uint32_t byte = word * 2;
        for (std::size_t i = 0; i < sectors_.size(); ++i)
            if (byte - sectors_[i].base < sectors_[i].size) return i;
        return sectors_.size() - 1;
    }
    bool is_protected(std::size_t sector) const {
        for (uint32_t s : config_.protected_sectors)
            if (s == sector) return true;
        return false;
    }
    void erase_bytes(uint32_t from, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) array_.set(from + i, 0xFF);
    }
    uint16_t array_word(uint32_t word) const {
        return static_cast<uint16_t>(array_.get(word * 2) << 8 | array_.get(word * 2 + 1));
    }
    void set_array_word(uint32_t word, uint16_t v) {
        array_.set(word * 2, static_cast<uint8_t>(v >> 8));
        array_.set(word * 2 + 1, static_cast<uint8_t>(v));
    }

    // The operation under way ends when its time has come; one that fails stays busy, with DQ5.
    void advance(int64_t now) {
        if (s_.busy == Busy::none || s_.failed || now < s_.end_ns) return;
        if (s_.busy == Busy::program) {
            const uint16_t old = array_word(s_.word);
            // Programming only clears bits: a 1 over a 0 never verifies, and the chip gives up.
            if ((old & s_.data) != s_.data) {
                s_.failed = true;
                return;
            }
            set_array_word(s_.word, old & s_.data);
        } else if (s_.chip) {
            // A chip erase leaves the protected sectors as they are.
            for (std::size_t i = 0; i < sectors_.size(); ++i)
                if (!is_protected(i)) erase_bytes(sectors_[i].base, sectors_[i].size);
        } else {
            erase_bytes(s_.erase_from * 2, s_.erase_count * 2);
        }
        s_.busy = Busy::none;
        s_.mode = s_.after_busy;
    }

    uint16_t status() {
        s_.toggle = !s_.toggle;
        uint16_t v = s_.toggle ? amd::dq6 : 0;
        if (s_.busy == Busy::program) v |= static_cast<uint16_t>(~s_.data & amd::dq7);
        if (s_.busy == Busy::erase) v |= amd::dq3;
        if (s_.failed) v |= amd::dq5;
        return v;
    }

    uint16_t read_word(uint32_t word) {
        if (s_.busy != Busy::none) return status();
        switch (s_.mode) {
        case Mode::autoselect:
            switch (word & 0xFF) {
            case 0: return chip_.maker;
            case 1: return chip_.device;
            case 2: return is_protected(sector_of(word)) ? 1 : 0;
            default: return 0;
            }
        case Mode::query: return (word & 0xFF) < query_.size() ? query_[word & 0xFF] : 0;
        default: return array_word(word);
        }
    }

    // The fault: so many operations are taken, the next one fails as a worn-out sector does.
    bool rejects() {
        if (config_.reject_after && !s_.rejected && s_.taken >= *config_.reject_after) {
            s_.rejected = true;
            return true;
        }
        ++s_.taken;
        return false;
    }

    void start_program(uint32_t word, uint16_t data, int64_t now, Mode after) {
        s_.after_busy = after;
        // A protected sector ignores the program; the chip is back in a microsecond.
        if (is_protected(sector_of(word))) {
            s_.mode = after;
            return;
        }
        s_.busy = Busy::program;
        s_.word = word;
        s_.data = data;
        s_.end_ns = now + scaled(chip_.word_program_ns.value);
        if (rejects()) s_.data = 0, s_.failed = true;  // DQ7 never matches: it times out
        if (s_.failed) s_.end_ns = now;
    }

    void start_erase(std::optional<std::size_t> sector, int64_t now) {
        s_.after_busy = Mode::read;
        s_.mode = Mode::read;
        if (sector && is_protected(*sector)) return;  // ignored
        s_.busy = Busy::erase;
        s_.chip = !sector;
        if (sector) {
            s_.erase_from = sectors_[*sector].base / 2;
            s_.erase_count = sectors_[*sector].size / 2;
            s_.end_ns = now + scaled(chip_.sector_erase_ns.value);
        } else {
            s_.end_ns = now + scaled(chip_.chip_erase_ns.value);
        }
        if (rejects()) s_.failed = true;
    }

    void write_word(uint32_t word, uint16_t data, int64_t now) {
        if (s_.busy != Busy::none) {
            // Busy: only the reset after a failure is heard.
            if (s_.failed && (data & 0xFF) == amd::reset) {
                const State before = s_;
                s_ = State{};
                s_.toggle = before.toggle;
                s_.taken = before.taken;
                s_.rejected = before.rejected;
            }
            return;
        }
        const uint32_t at = word & 0x7FF;
        const uint8_t cmd = static_cast<uint8_t>(data);
        switch (s_.mode) {
        case Mode::read:
        case Mode::autoselect:
        case Mode::query:
            if (cmd == amd::reset) s_.mode = Mode::read;
            else if (cmd == amd::query && at == amd::cfi_query) s_.mode = Mode::query;
            else if (cmd == amd::unlock1_data && at == amd::unlock1) s_.mode = Mode::unlocked1;
            break;
        case Mode::unlocked1:
            s_.mode = cmd == amd::unlock2_data && at == amd::unlock2 ? Mode::unlocked2 : Mode::read;
            break;
        case Mode::unlocked2:
            s_.mode = Mode::read;
            if (at != amd::unlock1) break;
            if (cmd == amd::program) s_.mode = Mode::program;
            else if (cmd == amd::erase) s_.mode = Mode::erase_setup;
            else if (cmd == amd::autoselect) s_.mode = Mode::autoselect;
            else if (cmd == amd::bypass) s_.mode = Mode::bypass;
            break;
        case Mode::program: start_program(word, data, now, Mode::read); break;
        case Mode::erase_setup:
            s_.mode = cmd == amd::unlock1_data && at == amd::unlock1 ? Mode::erase_unlocked1 : Mode::read;
            break;
        case Mode::erase_unlocked1:
            s_.mode = cmd == amd::unlock2_data && at == amd::unlock2 ? Mode::erase_unlocked2 : Mode::read;
            break;
        case Mode::erase_unlocked2:
            if (cmd == amd::sector_erase) start_erase(sector_of(word), now);
            else if (cmd == amd::chip_erase && at == amd::unlock1) start_erase(std::nullopt, now);
            else s_.mode = Mode::read;
            break;
        case Mode::bypass:
            if (cmd == amd::program) s_.mode = Mode::bypass_program;
            else if (cmd == amd::autoselect) s_.mode = Mode::bypass_exit;
            break;
        case Mode::bypass_program: start_program(word, data, now, Mode::bypass); break;
        case Mode::bypass_exit: s_.mode = cmd == amd::bypass_exit ? Mode::read : Mode::bypass; break;
        }
    }

    // The CFI query table (words 0x10 on) and the primary vendor table at 0x40, low bytes.
    void build_query_table() {
        query_.fill(0);
        const uint8_t id[] = {'Q', 'R', 'Y', 0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x10-0x1A
                              0x27, 0x36, 0x00, 0x00};                                         // voltages
        for (std::size_t i = 0; i < sizeof id; ++i) query_[0x10 + i] = id[i];
        auto log2_of = [](uint64_t v) {
            uint16_t n = 0;
            while ((1ull << n) < v) ++n;
            return n;
        };
        query_[0x1F] = log2_of(chip_.word_program_ns.value / 1000);  // 2^N us
        query_[0x20] = 0;
        query_[0x21] = log2_of(chip_.sector_erase_ns.value / 1000000);  // 2^N ms
        query_[0x22] = log2_of(chip_.chip_erase_ns.value / 1000000);
        query_[0x23] = 4;
        query_[0x24] = 0;
        query_[0x25] = 4;
        query_[0x26] = 4;
        query_[0x27] = log2_of(chip_.size);
        query_[0x28] = 0x02;  // x8/x16
        query_[0x29] = 0x00;
        query_[0x2A] = 0x00;  // no write buffer
        query_[0x2B] = 0x00;
        query_[0x2C] = static_cast<uint16_t>(chip_.regions.size());
        for (std::size_t i = 0; i < chip_.regions.size(); ++i) {
            const flash::NorRegion &r = chip_.regions[i];
            const std::size_t at = 0x2D + 4 * i;
            query_[at] = static_cast<uint16_t>((r.count - 1) & 0xFF);
            query_[at + 1] = static_cast<uint16_t>((r.count - 1) >> 8);
            query_[at + 2] = static_cast<uint16_t>((r.size / 256) & 0xFF);
            query_[at + 3] = static_cast<uint16_t>((r.size / 256) >> 8);
        }
        const uint8_t pri[] = {'P', 'R', 'I', '1', '1', 0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00};
        for (std::size_t i = 0; i < sizeof pri; ++i) query_[0x40 + i] = pri[i];
        query_[0x4F] = chip_.top_boot ? 0x03 : 0x02;
    }

    FlashConfig config_;
    const flash::NorChip &chip_;
    SparseStore array_;
    std::vector<Sector> sectors_;
    std::array<uint16_t, 0x60> query_{};
    State s_;
};

}  // namespace

std::unique_ptr<FlashDevice> make_cfi_flash(const FlashConfig &config) { return std::make_unique<CfiFlash>(config); }

}  // namespace cfbdm::sim

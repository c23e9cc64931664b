// The ColdFire Flash Module: the array read through FLASHBAR, programmed and erased only through
// the backdoor at IPSBAR + 0x04000000, driven by the registers at IPSBAR + 0x1D0000. A command is
// a longword written to the backdoor, its code to CFMCMD and CBEIF written to CFMUSTAT; the buffer
// takes one command while another runs (CBEIF set again as soon as it moved on), CCIF says all are
// done. ACCERR: no clock divider yet, a code that does not exist, a sequence out of order, a
// program or erase from the debug port of a secured part; PVIOL: a protected sector. At reset the
// module reads the configuration field at 0x400: protection, access and security.
#include "flash_device.h"
#include "memory.h"
#include "parts.h"

#include <fmt/format.h>

namespace cfbdm::sim {
namespace {

namespace cfm = flash::cfm;

// A command goes through three steps. A longword is written to the backdoor (have_data), then a
// code is written to CFMCMD (have_command), then CBEIF is written to CFMUSTAT, which launches it
// and returns the phase to idle. A step out of this order is ACCERR.
enum class Phase : uint8_t { idle, have_data, have_command };

// A command as staged, run or buffered. The offset and data come from the backdoor write, and the
// code from CFMCMD.
struct Command {
    uint8_t code = 0;
    uint32_t offset = 0;  // in the array
    uint32_t data = 0;
    int64_t end_ns = 0;   // when it completes (set when it starts)
};

// Everything but the array, as one copyable block for save and restore.
struct State {
    uint32_t flashbar = 0;
    uint16_t mcr = 0;
    uint8_t clkd = 0;
    // Only PVIOL, ACCERR and BLANK of these bits are read back. ustat() computes CBEIF and CCIF
    // from running and buffered, so the initial CBEIF|CCIF here has no effect.
    uint8_t flags = cfm::cbeif | cfm::ccif;  // PVIOL, ACCERR and BLANK; CBEIF and CCIF are derived
    uint32_t sec = 0, prot = 0, sacc = 0, dacc = 0;
    bool secured = false;
    Phase phase = Phase::idle;
    Command staged;  // being written by the host or the routine
    // A command can be running with a second one buffered behind it. At most these two are
    // pending, and CBEIF shows whether the buffer slot is free.
    bool running = false, buffered = false;
    Command run, buffer;
    uint64_t taken = 0;     // commands launched, for the rejection fault
    bool rejected = false;  // the fault has struck (once)
};

// All state except the array lives in s_, so save and restore copy it as one block. Every register
// or array access first calls advance() with the caller's clock, so commands complete lazily when
// time is observed.
class FlashModule final : public FlashDevice {
public:
    // The part must exist for config.part, because the lookup result is dereferenced. The array is
    // built with 0xFF, the value that erase() writes and blank() tests for.
    explicit FlashModule(const FlashConfig &config)
        : config_(config), part_(*flash::find_part_by_profile(config.part)), f_(*part_.on_chip), array_(0xFF) {
        s_.flashbar = f_.flashbar.value;
    }

    std::optional<BusResult> access(const FlashAccess &a, uint32_t &value) override {
        const uint32_t registers = f_.ipsbar.value + f_.registers.value;
        const uint32_t backdoor = f_.ipsbar.value + f_.backdoor.value;
        const uint32_t size = f_.size.value;
        // The unsigned subtraction checks both bounds in one compare, because an address below the
        // base wraps to a large offset. For example, registers at 0x401D0000 and an address of
        // 0x401CFFFF give 0xFFFFFFFF, which fails. Registers are tried first, then the backdoor,
        // then FLASHBAR only while its valid bit 0 is set.
        if (a.address - registers < register_span) return register_access(a, a.address - registers, value);
        if (a.address - backdoor < size) return array_access(a, a.address - backdoor, value, true);
        if ((s_.flashbar & 1) && a.address - flashbar_base() < size) {
            return array_access(a, a.address - flashbar_base(), value, false);
        }
        return std::nullopt;
    }

    bool refuses_debug(uint32_t address, bool write) const override {
        if (!s_.secured) return false;
        const uint32_t registers = f_.ipsbar.value + f_.registers.value;
        const uint32_t backdoor = f_.ipsbar.value + f_.backdoor.value;
        // The mass erase that recovers the part goes through the module and a backdoor write.
        if (address - registers < register_span) return false;
        // Besides the registers, only a write into the backdoor gets through, because that write
        // begins the mass erase.
        return !(write && address - backdoor < f_.size.value);
    }

    bool read_control(uint32_t number, uint32_t &value) const override {
        if (number != cfm::flashbar_register) return false;
        value = s_.flashbar;
        return true;
    }
    bool write_control(uint32_t number, uint32_t value) override {
        if (number != cfm::flashbar_register) return false;
        s_.flashbar = value;
        return true;
    }

    // Returns to the power-on state and reloads SEC, PROT, SACC and DACC from the configuration
    // field. Any command in progress or buffered is dropped. The rejection counters survive.
    void reset(int64_t) override {
        // The fault's count goes on over resets, as wear would.
        const uint64_t taken = s_.taken;
        const bool rejected = s_.rejected;
        s_ = State{};
        s_.taken = taken;
        s_.rejected = rejected;
        s_.flashbar = f_.flashbar.value;
        s_.prot = field(cfm::field_prot);
        s_.sacc = field(cfm::field_sacc);
        s_.dacc = field(cfm::field_dacc);
        const uint32_t sec = field(cfm::field_sec);
        // The part is secured when the SEC field's SEC bits equal secured_value. CFMSEC then shows
        // KEYEN and SEC from the field plus SECSTAT when secured.
        s_.secured = (sec & cfm::sec_sec) == cfm::secured_value;
        s_.sec = (sec & (cfm::sec_keyen | cfm::sec_sec)) | (s_.secured ? cfm::sec_secstat : 0);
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
    static constexpr uint32_t register_span = 0x28;

    // Clears the bits below the flash size and the low 12 bits, which drops the valid bit. For
    // example, a size of 0x40000 and FLASHBAR 0x20000061 give a base of 0x20000000.
    uint32_t flashbar_base() const { return s_.flashbar & ~(f_.size.value - 1) & 0xFFFFF000; }
    // Reads four array bytes at the offset as a big-endian longword.
    uint32_t field(uint32_t offset) const {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) v = v << 8 | array_.get(offset + i);
        return v;
    }
    // Applies time_percent to a duration. For example, 20000 ns at 50 percent gives 10000 ns.
    int64_t scaled(uint64_t ns) const { return static_cast<int64_t>(ns * config_.time_percent / 100); }
    // Sectors are equal slices of the array. For example, a size of 0x40000 with 32 sectors makes
    // 0x2000 bytes each, so offset 0x5000 is sector 2.
    uint32_t sector_of(uint32_t offset) const {
        return offset / (f_.size.value / f_.protection_sectors.value);
    }
    // Bit n of PROT protects sector n.
    bool protected_at(uint32_t offset) const { return (s_.prot >> sector_of(offset)) & 1; }

    // Commands that ran out of time by `now` complete; the buffered one follows at once.
    void advance(int64_t now) {
        // A buffered command starts at the previous command's end time rather than at now. After a
        // long gap the loop therefore completes it too, and completes the commands in the order
        // they were launched.
        while (s_.running && now >= s_.run.end_ns) {
            complete(s_.run);
            s_.running = false;
            if (s_.buffered) {
                const int64_t start = s_.run.end_ns;
                s_.run = s_.buffer;
                s_.buffered = false;
                start_command(start);
            }
        }
    }

    // Sets the end time from the scaled duration for the code. The two verify commands take a
    // quarter of the program time.
    void start_command(int64_t start) {
        s_.running = true;
        int64_t ns = 0;
        switch (s_.run.code) {
        case cfm::cmd_program: ns = scaled(f_.program_ns.value); break;
        case cfm::cmd_page_erase: ns = scaled(f_.page_erase_ns.value); break;
        case cfm::cmd_mass_erase: ns = scaled(f_.mass_erase_ns.value); break;
        default: ns = scaled(f_.program_ns.value) / 4; break;  // the verify commands
        }
        s_.run.end_ns = start + ns;
    }

    void complete(const Command &c) {
        const uint32_t page = f_.page.value;
        switch (c.code) {
        case cfm::cmd_program:
            // Programming only clears bits.
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t at = c.offset + i;
                // AND-ing means programming can only clear bits. For example, an erased 0xF0
                // programmed with 0x3C becomes 0x30, and only an erase brings ones back.
                array_.set(at, array_.get(at) & static_cast<uint8_t>(c.data >> (8 * (3 - i))));
            }
            break;
        // The offset is rounded down to its page. For example, with 2048-byte pages, offset 0x1234
        // erases 0x1000 to 0x17FF.
        case cfm::cmd_page_erase: erase(c.offset / page * page, page); break;
        case cfm::cmd_mass_erase: erase(0, f_.size.value); break;
        case cfm::cmd_page_erase_verify:
            s_.flags = blank(c.offset / page * page, page) ? s_.flags | cfm::blank : s_.flags & ~cfm::blank;
            break;
        case cfm::cmd_blank_check:
            s_.flags = blank(0, f_.size.value) ? s_.flags | cfm::blank : s_.flags & ~cfm::blank;
            break;
        default: break;
        }
    }
    void erase(uint32_t from, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) array_.set(from + i, 0xFF);
    }
    bool blank(uint32_t from, uint32_t n) const {
        for (uint32_t i = 0; i < n; ++i)
            if (array_.get(from + i) != 0xFF) return false;
        return true;
    }

    // CBEIF is set while the buffer is free. CCIF is set only when nothing is running or buffered.
    uint8_t ustat() const {
        uint8_t v = s_.flags & (cfm::pviol | cfm::accerr | cfm::blank);
        if (!s_.buffered) v |= cfm::cbeif;
        if (!s_.running && !s_.buffered) v |= cfm::ccif;
        return v;
    }

    // Also drops any partly staged sequence, so the next command must start again from its
    // backdoor write.
    void access_error() {
        s_.flags |= cfm::accerr;
        s_.phase = Phase::idle;
    }

    // CBEIF written: the staged command goes to the buffer, or straight on when nothing runs.
    void launch(const FlashAccess &a) {
        if (s_.buffered) return;  // the buffer is full: writing CBEIF does nothing
        // Launching needs a complete sequence and PVIOL and ACCERR both clear. Because the
        // CFMUSTAT write clears flags before it calls launch, one byte that clears ACCERR and sets
        // CBEIF works.
        if (s_.phase != Phase::have_command || (s_.flags & (cfm::pviol | cfm::accerr))) {
            access_error();
            return;
        }
        s_.phase = Phase::idle;
        const uint8_t code = s_.staged.code;
        // The phase is already idle at this point, so after any of the errors below the whole
        // three-step sequence must be repeated.
        if (!(s_.clkd & cfm::clkd_divld)) return access_error();
        // A secured part takes from its debug port only what recovers it.
        if (a.debug && s_.secured && code != cfm::cmd_mass_erase && code != cfm::cmd_blank_check) {
            return access_error();
        }
        // The rejection fault strikes once, on the first launch after reject_after commands have
        // been taken. For example, with 3, the fourth is refused with ACCERR and later commands
        // run normally.
        if (config_.reject_after && !s_.rejected && s_.taken >= *config_.reject_after) {
            s_.rejected = true;
            return access_error();
        }
        // A program or page erase checks its own sector. A mass erase is refused while any sector
        // is protected, and the verify commands never violate.
        const bool violates = (code == cfm::cmd_program || code == cfm::cmd_page_erase) ? protected_at(s_.staged.offset)
                              : code == cfm::cmd_mass_erase                            ? s_.prot != 0
                                                                                       : false;
        if (violates) {
            s_.flags |= cfm::pviol;
            // A violation sets PVIOL without counting the command as taken.
            return;
        }
        ++s_.taken;
        // BLANK is cleared at launch, so it reads as not blank until the verify completes.
        if (code == cfm::cmd_blank_check || code == cfm::cmd_page_erase_verify) s_.flags &= ~cfm::blank;
        if (!s_.running) {
            s_.run = s_.staged;
            start_command(a.now_ns);
        } else {
            s_.buffer = s_.staged;
            s_.buffered = true;
        }
    }

    // Handles one byte of a register write. MCR bit 0x0400 locks PROT, SACC and DACC against
    // writes. Only bits 0x07 of MCR's high byte and 0xE0 of its low byte are writable.
    void write_register_byte(const FlashAccess &a, uint32_t offset, uint8_t v) {
        auto set_byte = [&](uint32_t &reg, uint32_t base) {
            const unsigned shift = 8 * (3 - (offset - base));
            reg = (reg & ~(0xFFu << shift)) | uint32_t{v} << shift;
        };
        const bool locked = s_.mcr & 0x0400;
        switch (offset) {
        case cfm::mcr: s_.mcr = static_cast<uint16_t>((s_.mcr & 0x00FF) | (v & 0x07) << 8); break;
        case cfm::mcr + 1: s_.mcr = static_cast<uint16_t>((s_.mcr & 0xFF00) | (v & 0xE0)); break;
        case cfm::clkd:
            // CLKD can be written only once after reset, because the first write sets DIVLD along
            // with the divider.
            if (!(s_.clkd & cfm::clkd_divld)) s_.clkd = static_cast<uint8_t>((v & 0x7F) | cfm::clkd_divld);
            break;
        case cfm::ustat:
            // The error flags are write-one-to-clear. The clear happens before launch so the same
            // byte can start a command.
            s_.flags &= static_cast<uint8_t>(~(v & (cfm::pviol | cfm::accerr)));
            if (v & cfm::cbeif) launch(a);
            break;
        case cfm::cmd:
            if (s_.phase != Phase::have_data) return access_error();
            if (v != cfm::cmd_program && v != cfm::cmd_page_erase && v != cfm::cmd_mass_erase &&
                v != cfm::cmd_blank_check && v != cfm::cmd_page_erase_verify) {
                return access_error();
            }
            s_.staged.code = v;
            s_.phase = Phase::have_command;
            break;
        default:
            if (offset >= cfm::prot && offset < cfm::prot + 4 && !locked) set_byte(s_.prot, cfm::prot);
            if (offset >= cfm::sacc && offset < cfm::sacc + 4 && !locked) set_byte(s_.sacc, cfm::sacc);
            if (offset >= cfm::dacc && offset < cfm::dacc + 4 && !locked) set_byte(s_.dacc, cfm::dacc);
            break;  // CFMSEC and the reserved bytes are read-only
        }
    }

    // Offsets that are not listed, including reserved bytes, read as 0.
    uint8_t read_register_byte(uint32_t offset) const {
        auto byte_of = [&](uint32_t reg, uint32_t base) {
            return static_cast<uint8_t>(reg >> (8 * (3 - (offset - base))));
        };
        switch (offset) {
        case cfm::mcr: return static_cast<uint8_t>(s_.mcr >> 8);
        case cfm::mcr + 1: return static_cast<uint8_t>(s_.mcr);
        case cfm::clkd: return s_.clkd;
        case cfm::ustat: return ustat();
        default: break;
        }
        if (offset >= cfm::sec && offset < cfm::sec + 4) return byte_of(s_.sec, cfm::sec);
        if (offset >= cfm::prot && offset < cfm::prot + 4) return byte_of(s_.prot, cfm::prot);
        if (offset >= cfm::sacc && offset < cfm::sacc + 4) return byte_of(s_.sacc, cfm::sacc);
        if (offset >= cfm::dacc && offset < cfm::dacc + 4) return byte_of(s_.dacc, cfm::dacc);
        return 0;
    }

    BusResult register_access(const FlashAccess &a, uint32_t offset, uint32_t &value) {
        // An access that runs past the 0x28-byte block is a bus error. Otherwise its bytes are
        // handled high byte first, one at a time. For example, a 16-bit write at CFMMCR reaches
        // both MCR bytes.
        if (offset + a.size > register_span) return BusResult::bus_error;
        advance(a.now_ns);
        if (a.write) {
            for (unsigned i = 0; i < a.size; ++i) {
                write_register_byte(a, offset + i, static_cast<uint8_t>(value >> (8 * (a.size - 1 - i))));
            }
        } else {
            value = 0;
            for (unsigned i = 0; i < a.size; ++i) value = value << 8 | read_register_byte(offset + i);
        }
        return BusResult::ok;
    }

    BusResult array_access(const FlashAccess &a, uint32_t offset, uint32_t &value, bool backdoor) {
        // Widened to 64 bits so that offset + size cannot wrap past the size check.
        if (uint64_t{offset} + a.size > f_.size.value) return BusResult::bus_error;
        // Direct writes go straight into the array with no command and no time, and return before
        // the command path runs.
        if (a.direct) {
            for (unsigned i = 0; i < a.size; ++i) {
                if (a.write) array_.set(offset + i, static_cast<uint8_t>(value >> (8 * (a.size - 1 - i))));
            }
        }
        if (!a.write) {
            // Advancing first makes a program or erase that has ended by now visible to this read.
            advance(a.now_ns);
            value = 0;
            for (unsigned i = 0; i < a.size; ++i) value = value << 8 | array_.get(offset + i);
            return BusResult::ok;
        }
        if (a.direct) return BusResult::ok;
        // A write through FLASHBAR is an access error; through the backdoor it is the longword of a
        // command.
        if (!backdoor) return BusResult::bus_error;
        advance(a.now_ns);
        // A command longword must be a 4-byte, aligned write made while no sequence is staged and
        // the buffer is free. Anything else is ACCERR but still completes on the bus.
        if (a.size != 4 || (offset & 3) || s_.phase != Phase::idle || s_.buffered) {
            access_error();
            return BusResult::ok;
        }
        s_.staged = Command{0, offset, value, 0};
        s_.phase = Phase::have_data;
        return BusResult::ok;
    }

    FlashConfig config_;
    const flash::Part &part_;
    const flash::OnChipFlash &f_;
    SparseStore array_;
    State s_;
};

// Seconds are used only for whole milliseconds, otherwise milliseconds or microseconds with up to
// six significant digits. For example, 1500000000 gives "1.5 s", 1234567 gives "1.23457 ms" and
// 20000 gives "20 us".
std::string time_text(uint64_t ns) {
    if (ns >= 1000000000 && ns % 1000000 == 0) return fmt::format("{:g} s", static_cast<double>(ns) / 1e9);
    if (ns >= 1000000) return fmt::format("{:g} ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:g} us", static_cast<double>(ns) / 1e3);
}

// MiB only for whole MiB, then whole KiB, then bytes. For example, 0x40000 gives "256 KiB".
std::string kib(uint64_t n) {
    if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return fmt::format("{} MiB", n >> 20);
    return n % 1024 == 0 ? fmt::format("{} KiB", n / 1024) : fmt::format("{} bytes", n);
}

}  // namespace

std::unique_ptr<FlashDevice> make_flash_module(const FlashConfig &config) {
    return std::make_unique<FlashModule>(config);
}

// Returns one to four lines, each ending in '\n', with the first unindented and the rest two
// spaces in. The times shown are already scaled by time_percent.
std::string describe_flash(const FlashConfig &config) {
    std::string out;
    const auto scale = [&](uint64_t ns) { return time_text(ns * config.time_percent / 100); };
    if (config.kind == FlashKind::cfm) {
        const flash::Part &p = *flash::find_part_by_profile(config.part);
        const flash::OnChipFlash &f = *p.on_chip;
        out += fmt::format("flash: ColdFire Flash Module of the {}, {} read at FLASHBAR (0x{:08X} after reset), "
                           "{} pages\n",
                           p.name, kib(f.size.value), f.flashbar.value & ~1u, kib(f.page.value));
        out += fmt::format("  registers at 0x{:08X}, program and erase through the backdoor at 0x{:08X}; "
                           "{} protection sectors of {}\n",
                           f.ipsbar.value + f.registers.value, f.ipsbar.value + f.backdoor.value,
                           f.protection_sectors.value, kib(f.size.value / f.protection_sectors.value));
        out += fmt::format("  program {} a longword, page erase {}, mass erase {}; configuration field at 0x400 "
                           "read at reset (SEC 0x4AC8 secures the part)\n",
                           scale(f.program_ns.value), scale(f.page_erase_ns.value), scale(f.mass_erase_ns.value));
    } else {
        const flash::NorChip &c = *flash::find_nor_chip(config.part);
        std::string map;
        // Builds the sector map as count x size per region. For example: "1 x 16 KiB, 2 x 8 KiB".
        for (const flash::NorRegion &r : c.regions) map += fmt::format("{}{} x {}", map.empty() ? "" : ", ", r.count, kib(r.size));
        out += fmt::format("flash: CFI NOR {} (AMD command set, x16) on chip select 0 at 0x{:08X}-0x{:08X}, {}, "
                           "{} boot\n",
                           c.name, config.base, config.base + c.size - 1, kib(c.size), c.top_boot ? "top" : "bottom");
        out += fmt::format("  sectors: {}\n", map);
        out += fmt::format("  word program {}, sector erase {}, chip erase {}\n", scale(c.word_program_ns.value),
                           scale(c.sector_erase_ns.value), scale(c.chip_erase_ns.value));
        if (!config.protected_sectors.empty()) {
            std::string list;
            for (uint32_t s : config.protected_sectors) list += fmt::format("{}{}", list.empty() ? "" : ", ", s);
            out += fmt::format("  protected sectors: {}\n", list);
        }
    }
    if (config.reject_after) out += fmt::format("  fault: the command after {} is rejected\n", *config.reject_after);
    return out;
}

}  // namespace cfbdm::sim

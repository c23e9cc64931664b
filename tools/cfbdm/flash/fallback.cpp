// The fallback: every flash command driven over the debug link. It needs nothing of the target but
// its flash, and is the reference the RAM routine is checked against.
#include "drivers.h"
#include "link.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace cfbdm::flash {

void Nor::write(uint32_t word, uint16_t value) { link::write16(base_ + word * 2, value); }
uint16_t Nor::read(uint32_t word) { return link::read16(base_ + word * 2); }

Nor::Ids Nor::identify(const std::vector<Block> &blocks) {
    Ids ids;
    unlock();
    write(amd::unlock1, amd::autoselect);
    ids.maker = read(0);
    ids.device = read(1);
    for (const Block &b : blocks) ids.protected_blocks.push_back(read((b.address - base_) / 2 + 2) & 1);
    reset();
    return ids;
}

namespace {

using Clock = std::chrono::steady_clock;

// A wait for the flash that gives up long after the flash's own time: a link that is slow, a
// machine that is busy, never a flash that hangs the tool.
// Polling a long operation over a fast link, it also lets the host's core rest between looks.
class Deadline {
public:
    explicit Deadline(uint64_t typical_ns)
        : start_(Clock::now()), end_(start_ + std::chrono::nanoseconds(typical_ns * 20) + std::chrono::seconds(2)) {}
    bool passed() const {
        const auto now = Clock::now();
        if (now - start_ > std::chrono::milliseconds(2)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return now > end_;
    }

private:
    Clock::time_point start_, end_;
};

class ModuleFallback final : public Driver {
public:
    explicit ModuleFallback(Flash &f) : f_(f) {}

    void erase(const Block &block) override {
        command(cfm::cmd_page_erase, block.address, 0);
        wait(cfm::ccif, f_.erase_ns);
    }
    void erase_all() override {
        command(cfm::cmd_mass_erase, f_.base, 0);
        wait(cfm::ccif, f_.chip_erase_ns);
    }
    void program(uint32_t address, std::span<const uint8_t> data,
                 const std::function<void(uint64_t)> &progress) override {
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            const uint32_t v = uint32_t{data[i]} << 24 | data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3];
            if (v != 0xFFFFFFFF) command(cfm::cmd_program, address + static_cast<uint32_t>(i), v);
            if (progress && i % 1024 == 0) progress(i);
        }
    }
    void finish() override { wait(cfm::ccif, f_.erase_ns); }

private:
    // Waits for `bits` in CFMUSTAT; an error flag ends the wait with the command it belongs to.
    void wait(uint8_t bits, uint64_t typical_ns) {
        const Deadline deadline(typical_ns);
        while (true) {
            const uint8_t s = link::read8(f_.registers + cfm::ustat);
            if (s & (cfm::accerr | cfm::pviol)) fail(s);
            if ((s & bits) == bits) return;
            if (deadline.passed()) {
                throw FlashError(fmt::format("the flash module stays busy (CFMUSTAT 0x{:02X}) after {} at 0x{:08X}",
                                             s, command_name(last_code_), last_address_));
            }
        }
    }
    // One command as the module takes it; the one before may still run (the buffer takes one).
    void command(uint8_t code, uint32_t address, uint32_t data) {
        wait(cfm::cbeif, f_.erase_ns);
        last_code_ = code;
        last_address_ = address;
        link::write32(f_.backdoor + (address - f_.base), data);
        link::write8(f_.registers + cfm::cmd, code);
        link::write8(f_.registers + cfm::ustat, cfm::cbeif);
    }
    static std::string command_name(uint8_t code) {
        switch (code) {
        case cfm::cmd_program: return "the program command";
        case cfm::cmd_page_erase: return "the page erase";
        case cfm::cmd_mass_erase: return "the mass erase";
        default: return fmt::format("command 0x{:02X}", code);
        }
    }
    [[noreturn]] void fail(uint8_t status) {
        link::write8(f_.registers + cfm::ustat, cfm::accerr | cfm::pviol);
        if (status & cfm::pviol) {
            throw FlashError(fmt::format("the flash module refused {} at 0x{:08X}: the sector is protected (PVIOL, "
                                         "CFMPROT 0x{:08X})",
                                         command_name(last_code_), last_address_,
                                         link::read32(f_.registers + cfm::prot)));
        }
        throw FlashError(fmt::format("the flash module rejected {} at 0x{:08X} (ACCERR, CFMUSTAT 0x{:02X}, CFMCLKD "
                                     "0x{:02X}); that part of the flash is not programmed",
                                     command_name(last_code_), last_address_, status,
                                     link::read8(f_.registers + cfm::clkd)));
    }

    Flash &f_;
    uint8_t last_code_ = 0;
    uint32_t last_address_ = 0;
};

class NorFallback final : public Driver {
public:
    explicit NorFallback(Flash &f) : f_(f), nor_(f.base) {}

    void erase(const Block &block) override {
        leave_bypass();
        nor_.unlock();
        nor_.write(amd::unlock1, amd::erase);
        nor_.unlock();
        nor_.write(word(block.address), amd::sector_erase);
        wait_erased(block.address, f_.erase_ns * (block.size / 65536 + 1), "the erase of the sector");
    }
    void erase_all() override {
        leave_bypass();
        nor_.unlock();
        nor_.write(amd::unlock1, amd::erase);
        nor_.unlock();
        nor_.write(amd::unlock1, amd::chip_erase);
        wait_erased(f_.base, f_.chip_erase_ns, "the chip erase");
    }
    void program(uint32_t address, std::span<const uint8_t> data,
                 const std::function<void(uint64_t)> &progress) override {
        // Unlock bypass: two bus cycles a word instead of four.
        if (!bypass_) {
            nor_.unlock();
            nor_.write(amd::unlock1, amd::bypass);
            bypass_ = true;
        }
        for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
            const uint16_t v = static_cast<uint16_t>(data[i] << 8 | data[i + 1]);
            if (v == 0xFFFF) continue;
            const uint32_t at = address + static_cast<uint32_t>(i);
            nor_.write(0, amd::program);
            nor_.write(word(at), v);
            wait_programmed(at, v);
            if (progress && i % 1024 == 0) progress(i);
        }
    }
    void finish() override { leave_bypass(); }

private:
    uint32_t word(uint32_t address) const { return (address - f_.base) / 2; }
    void leave_bypass() {
        if (!bypass_) return;
        nor_.write(0, amd::autoselect);
        nor_.write(0, amd::bypass_exit);
        bypass_ = false;
    }
    // Data polling: DQ7 reads the complement of the data until the word is in; DQ5 set means the
    // chip gave up, which a second read confirms.
    void wait_programmed(uint32_t address, uint16_t v) {
        const Deadline deadline(f_.program_ns);
        while (true) {
            const uint16_t s = link::read16(address);
            if (s == v) return;
            if (s & amd::dq5) {
                if (link::read16(address) == v) return;
                failed(fmt::format("the program of 0x{:04X} at 0x{:08X}", v, address));
            }
            if (deadline.passed()) failed(fmt::format("the program of 0x{:04X} at 0x{:08X} (no end)", v, address));
        }
    }
    void wait_erased(uint32_t address, uint64_t typical_ns, const std::string &what) {
        const Deadline deadline(typical_ns);
        while (true) {
            const uint16_t s = link::read16(address);
            if (s == 0xFFFF && link::read16(address) == 0xFFFF) return;
            if (s & amd::dq5) {
                if (link::read16(address) == 0xFFFF) return;
                failed(fmt::format("{} at 0x{:08X}", what, address));
            }
            if (deadline.passed()) failed(fmt::format("{} at 0x{:08X} (no end)", what, address));
        }
    }
    [[noreturn]] void failed(const std::string &what) {
        nor_.reset();
        bypass_ = false;
        throw FlashError(fmt::format("the flash rejected {}: it exceeded its time limit (DQ5); the sector is "
                                     "not programmed",
                                     what));
    }

    Flash &f_;
    Nor nor_;
    bool bypass_ = false;
};

}  // namespace

std::unique_ptr<Driver> make_fallback_driver(Flash &flash, const Options &) {
    if (flash.kind == Kind::on_chip) return std::make_unique<ModuleFallback>(flash);
    return std::make_unique<NorFallback>(flash);
}

}  // namespace cfbdm::flash

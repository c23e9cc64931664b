// The fast path: a routine in the target's SRAM programs the flash at the core's own speed, a
// buffer a run, and the debug link carries each buffer once. The link moves the next buffer
// while the flash erases in hardware: each run ends by starting the next erase and halting, and
// the next run first waits for that erase. (The debug port takes block writes only from a halted
// core, so the buffer cannot travel while the routine itself runs.) The SRAM and the registers
// the routine uses are given back as they were.
#include "core.h"
#include "drivers.h"
#include "link.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace cfbdm::flash {

extern const unsigned char cfm_routine[];
extern const std::size_t cfm_routine_size;
extern const unsigned char nor_routine[];
extern const std::size_t nor_routine_size;

namespace {

using Clock = std::chrono::steady_clock;

// The parameter block before the data; see routines/cfm.s and routines/nor.s.
constexpr uint32_t params_size = 32;
constexpr uint32_t p_status = 0, p_where = 24, p_detail = 28;
constexpr uint32_t op_program = 1, op_erase_after = 2, op_chip_erase = 4, op_give_back = 8;
constexpr uint32_t running_marker = 0xFFFFFFFF;  // the status until a run ends
constexpr uint16_t bdm_go = 0x0C00;  // the BDM GO command word

// Register numbers of the library's get_register/set_register.
constexpr uint32_t reg_d0 = 0, reg_a0 = 8, reg_pc = 16, reg_sr = 19;

struct Job {
    uint32_t op = 0;
    uint32_t address = 0;  // where to program (the address the routine writes)
    std::vector<uint8_t> data;
    uint32_t erase = 0;       // the block to erase afterwards
    uint64_t budget_ns = 0;   // the flash's time for it and for what the run before left running
};

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const std::vector<uint8_t> &in, uint32_t at) {
    return uint32_t{in[at]} << 24 | in[at + 1] << 16 | in[at + 2] << 8 | in[at + 3];
}

class RoutineDriver final : public Driver {
public:
    RoutineDriver(Flash &f, const Options &options) : f_(f), options_(options) {
        const Part &part = *f.part;
        const bool module = f.kind == Kind::on_chip;
        const unsigned char *code = module ? cfm_routine : nor_routine;
        const std::size_t code_size = module ? cfm_routine_size : nor_routine_size;
        sram_ = part.sram.value;
        params_ = sram_ + static_cast<uint32_t>(code_size);  // the routine ends where they begin
        const uint32_t room = part.sram_size.value - (params_ - sram_) - params_size;
        uint32_t largest = 0;
        for (const Block &b : f.blocks) largest = std::max(largest, b.size);
        // A run takes at most a block, and what it takes of the SRAM is saved and given back.
        buffer_ = std::min({16u * 1024, room & ~1023u, largest});
        if (buffer_ < 1024) throw FlashError("the SRAM is too small for the flash routine");
        used_ = params_ - sram_ + params_size + buffer_;
        const uint32_t rambar = link::read_control(cfm::rambar_register);
        if (part.rambar.value && (rambar & 1) && (rambar & 0xFFFF0000) != (sram_ & 0xFFFF0000)) {
            throw FlashError(fmt::format("RAMBAR (0x{:08X}) puts the SRAM elsewhere than 0x{:08X}, where the device "
                                         "table has it",
                                         rambar, sram_));
        }
        if (part.rambar.value && !(rambar & 1)) {
            link::write_control(cfm::rambar_register, part.rambar.value);
            note(fmt::format("RAMBAR was not valid: set to 0x{:08X} for the flash routine", part.rambar.value));
        }
        // What the routine takes over, to give back at the end.
        saved_sram_ = link::read_block(sram_, used_);
        uint32_t *r = saved_regs_, vbr = 0;
        get_register_block(&r[15], &r[14], &r[13], &r[12], &r[11], &r[10], &r[9], &r[8], &r[7], &r[6], &r[5],
                           &r[4], &r[3], &r[2], &r[1], &r[0], &saved_pc_, &vbr, &saved_sr_);
        link::check();
        restore_needed_ = true;
        try {
            const std::vector<uint8_t> routine(code, code + code_size);
            link::write_block(sram_, routine);
            if (link::read_block(sram_, static_cast<uint32_t>(routine.size())) != routine) {
                throw FlashError(fmt::format("the SRAM at 0x{:08X} does not keep the flash routine", sram_));
            }
            uint32_t device = 0;
            special_features(0x40000012, 0, &device);
            cli::invalidate_instruction_cache(cli::core_version(device));
            set_register(reg_pc, sram_);  // the routine sets up the rest of its registers itself
        } catch (...) {
            // No destructor runs for a driver that never was: the SRAM goes back here.
            try {
                give_back();
            } catch (...) {
            }
            throw;
        }
        note(fmt::format("flash routine at 0x{:08X}, {} bytes a run at 0x{:08X}", sram_, buffer_, params_ + params_size));
    }
    ~RoutineDriver() override {
        try {
            give_back();
        } catch (...) {
        }
    }

    bool ram_routine() const override { return true; }

    void erase(const Block &block) override {
        if (held_) {
            held_->op |= op_erase_after;
            held_->erase = address_of(block.address);
            Job job = std::move(*held_);
            held_.reset();
            send(std::move(job));
            pending_erase_ns_ = f_.erase_ns;
            return;
        }
        Job job;
        job.op = op_erase_after;
        job.erase = address_of(block.address);
        send(std::move(job));
        pending_erase_ns_ = f_.erase_ns;
    }
    void erase_all() override {
        flush();
        Job job;
        job.op = op_chip_erase;
        job.erase = address_of(f_.base);
        send(std::move(job));
        pending_erase_ns_ = f_.chip_erase_ns;
    }
    void program(uint32_t address, std::span<const uint8_t> data,
                 const std::function<void(uint64_t)> &progress) override {
        for (std::size_t at = 0; at < data.size(); at += buffer_) {
            const std::size_t n = std::min<std::size_t>(buffer_, data.size() - at);
            auto chunk = data.subspan(at, n);
            if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0xFF; })) continue;
            flush();
            held_ = Job{};
            held_->op = op_program;
            held_->address = address_of(address + static_cast<uint32_t>(at));
            held_->data.assign(chunk.begin(), chunk.end());
            uint64_t units = 0;
            for (std::size_t u = 0; u < n; u += f_.unit)
                units += !std::all_of(chunk.begin() + static_cast<long>(u), chunk.begin() + static_cast<long>(u + f_.unit),
                                      [](uint8_t b) { return b == 0xFF; });
            held_->budget_ns = units * f_.program_ns;
            if (progress) progress(at);
        }
    }
    void finish() override {
        flush();
        // A last run that waits for what is still under way, reports the session and loads the
        // registers as they were, so that only PC and SR are left to give back over the link.
        Job last;
        last.op = op_give_back;
        for (uint32_t r = 0; r < 15; ++r) put32(last.data, saved_regs_[r]);
        send(std::move(last));
        wait_halted();
        registers_back_ = true;
        check_status();
        give_back();
    }

private:
    void note(const std::string &text) const {
        if (options_.note) options_.note(text);
    }
    static void set_register(uint32_t number, uint32_t value) {
        if (!::set_register(number, value)) {
            link::check();
            throw FlashError("a register for the flash routine could not be written");
        }
    }
    // The address the routine writes for a flash address: the backdoor of the flash module.
    uint32_t address_of(uint32_t address) const {
        return f_.kind == Kind::on_chip ? f_.backdoor + (address - f_.base) : address;
    }
    void flush() {
        if (!held_) return;
        Job job = std::move(*held_);
        held_.reset();
        send(std::move(job));
    }

    // One run: the one before must have halted; its status is checked, this run's parameters and
    // data go in one block, and the core goes.
    void send(Job job) {
        if (started_) {
            wait_halted();
            check_status();
        }
        std::vector<uint8_t> block;
        block.reserve(params_size + job.data.size());
        put32(block, running_marker);
        put32(block, job.op);
        put32(block, job.address);
        put32(block, static_cast<uint32_t>(job.data.size()));
        put32(block, job.erase);
        put32(block, f_.kind == Kind::on_chip ? f_.registers : f_.base);
        put32(block, 0);
        put32(block, 0);
        block.insert(block.end(), job.data.begin(), job.data.end());
        link::write_block(params_, block);
        budget_ns_ = job.budget_ns + pending_erase_ns_;
        pending_erase_ns_ = 0;
        // The first run goes as a debugger resumes a core (which releases the interface's BKPT
        // line); the later ones, from the routine's own HALT, with the bare GO command: one
        // exchange where a resume takes several.
        if (!started_ || data_xchng(bdm_go, 0)) resume();
        link::check();
        started_ = true;
    }

    void wait_halted() {
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::nanoseconds(budget_ns_ * 20) + std::chrono::seconds(2);
        while (!test_for_freeze()) {
            link::check();
            const auto now = Clock::now();
            if (now > deadline) {
                go_to_background();
                throw FlashError(fmt::format("the flash routine in SRAM did not finish in {:.1f} s (the flash's "
                                             "own time for it is {:.3f} s); the core is halted at PC 0x{:08X}",
                                             std::chrono::duration<double>(now - start).count(),
                                             static_cast<double>(budget_ns_) / 1e9, get_pc_value()));
            }
            // On a link that answers at once, the host's core rests between looks.
            if (now - start > std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    void check_status() {
        const auto p = link::read_block(params_, params_size);
        const uint32_t status = get32(p, p_status);

        if (status == 0) return;
        const uint32_t where = get32(p, p_where), detail = get32(p, p_detail);
        auto flash_address = [&](uint32_t a) {
            return f_.kind == Kind::on_chip ? a - f_.backdoor + f_.base : a;
        };
        if (status == running_marker) {
            throw FlashError(fmt::format("the flash routine in SRAM stopped without finishing, at PC 0x{:08X} (CSR "
                                         "0x{:08X}): the flash is not programmed",
                                         get_pc_value(), read_debug_module(0)));
        }
        if (status == 1) {
            throw FlashError(fmt::format("the flash module rejected a command at 0x{:08X} (ACCERR, CFMUSTAT 0x{:02X}); "
                                         "that part of the flash is not programmed",
                                         flash_address(where), detail & 0xFF));
        }
        if (status == 2) {
            throw FlashError(fmt::format("the flash module refused a command at 0x{:08X}: the sector is protected "
                                         "(PVIOL, CFMPROT 0x{:08X})",
                                         flash_address(where), link::read32(f_.registers + cfm::prot)));
        }
        throw FlashError(fmt::format("the flash rejected the program or erase at 0x{:08X}: it exceeded its time limit "
                                     "(DQ5, read 0x{:04X}); the sector is not programmed",
                                     where, detail & 0xFFFF));
    }

    // The SRAM and registers as they were before the routine came.
    void give_back() {
        if (!restore_needed_) return;
        restore_needed_ = false;
        if (!test_for_freeze()) go_to_background();
        link::write_block(sram_, saved_sram_);
        if (!registers_back_)
            for (uint32_t r = 0; r < 15; ++r) set_register(r < 8 ? reg_d0 + r : reg_a0 + r - 8, saved_regs_[r]);
        set_register(reg_pc, saved_pc_);
        set_register(reg_sr, saved_sr_);
    }

    Flash &f_;
    const Options &options_;
    uint32_t sram_ = 0, params_ = 0, buffer_ = 0, used_ = 0;
    std::vector<uint8_t> saved_sram_;
    uint32_t saved_regs_[16]{}, saved_pc_ = 0, saved_sr_ = 0;
    bool restore_needed_ = false, started_ = false, registers_back_ = false;
    std::optional<Job> held_;
    uint64_t budget_ns_ = 0, pending_erase_ns_ = 0;
};

}  // namespace

std::unique_ptr<Driver> make_driver(Flash &flash, const Options &options) {
    if (!options.ram_routine) return make_fallback_driver(flash, options);
    try {
        return std::make_unique<RoutineDriver>(flash, options);
    } catch (const FlashError &e) {
        if (options.note) options.note(std::string(e.what()) + ": every flash command goes over the debug link");
        return make_fallback_driver(flash, options);
    }
}

}  // namespace cfbdm::flash

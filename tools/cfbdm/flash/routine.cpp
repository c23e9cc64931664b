// The fast path: a routine in the target's SRAM programs the flash at the core's own speed, and
// the debug link carries each buffer once. The routine serves two job slots in turn and runs
// until the last job: the memory commands of the debug port steal bus cycles from the running
// core, so the link fills one slot while the routine programs from the other, and the flash
// never waits for the link as long as the link moves a buffer faster than the flash programs it.
// The SRAM and the registers the routine uses are given back as they were.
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

// A job slot's head, before its data; see routines/cfm.s and routines/nor.s.
constexpr uint32_t head_size = 32;
constexpr uint32_t s_error_address = 24, s_state = 28;
constexpr uint32_t op_program = 1, op_erase_after = 2, op_chip_erase = 4, op_give_back = 8;
constexpr uint32_t state_to_do = 0xFFFFFFFF;  // written last by the host, cleared by the routine
constexpr uint32_t registers_size = 64;      // D0-D7 and A0-A6 after the last job's data
constexpr uint32_t idle_pc = 4;              // past the routine's HALT for an empty slot
constexpr uint16_t bdm_go = 0x0C00;          // the BDM GO command word

// Register numbers of the library's get_register/set_register.
constexpr uint32_t reg_d0 = 0, reg_a0 = 8, reg_pc = 16, reg_sr = 19;

struct Job {
    uint32_t op = 0;
    uint32_t address = 0;  // where to program (the address the routine writes)
    std::vector<uint8_t> data;       // to program
    std::vector<uint8_t> registers;  // the last job: D0-D7 and A0-A6 to load, after the data
    uint32_t erase = 0;       // the block to erase afterwards
    uint64_t budget_ns = 0;   // the flash's time for it and for what the job before left running
};

// A slot the routine has been given and not yet handed back.
struct Slot {
    uint32_t address = 0;
    bool busy = false;
    uint64_t budget_ns = 0;
    uint32_t data_saved = 0;  // the bytes of its data area saved to give back
};

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

class RoutineDriver final : public Driver {
public:
    RoutineDriver(Flash &f, const Options &options) : f_(f), options_(options) {
        const Part &part = *f.part;
        const bool module = f.kind == Kind::on_chip;
        const unsigned char *code = module ? cfm_routine : nor_routine;
        const std::size_t code_size = module ? cfm_routine_size : nor_routine_size;
        sram_ = part.sram.value;
        const uint32_t slots_at = sram_ + static_cast<uint32_t>(code_size);  // where the routine ends
        const uint32_t room = (part.sram_size.value - (slots_at - sram_)) / 2 - head_size - registers_size;
        uint32_t largest = 0;
        for (const Block &b : f.blocks) largest = std::max(largest, b.size);
        // A job takes at most a block, and what the slots take of the SRAM is saved and given back.
        buffer_ = std::min({16u * 1024, room & ~1023u, largest});
        if (buffer_ < 1024) throw FlashError("the SRAM is too small for the flash routine");
        slots_[0].address = slots_at;
        slots_[1].address = slots_at + head_size + buffer_ + registers_size;
        saved_sram_.resize(slots_[1].address + head_size + buffer_ + registers_size - sram_);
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
        // What the routine takes over, to give back at the end: the SRAM under the routine and
        // the slots' heads now, what the data take as they grow (while the flash is busy).
        save(sram_, slots_[0].address + head_size - sram_);
        save(slots_[1].address, head_size);
        uint32_t *r = saved_regs_, vbr = 0;
        get_register_block(&r[15], &r[14], &r[13], &r[12], &r[11], &r[10], &r[9], &r[8], &r[7], &r[6], &r[5],
                           &r[4], &r[3], &r[2], &r[1], &r[0], &saved_pc_, &vbr, &saved_sr_);
        link::check();
        restore_needed_ = true;
        try {
            // The routine, and both slots' heads with no job in them.
            std::vector<uint8_t> routine(code, code + code_size);
            routine.resize(slots_[0].address + head_size - sram_, 0);
            link::write_block(sram_, routine);
            link::write_block(slots_[1].address, std::vector<uint8_t>(head_size, 0));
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
        note(fmt::format("flash routine at 0x{:08X}, two slots of {} bytes at 0x{:08X} and 0x{:08X}", sram_, buffer_,
                         slots_[0].address + head_size, slots_[1].address + head_size));
    }
    ~RoutineDriver() override {
        try {
            give_back();
        } catch (...) {
        }
    }

    bool ram_routine() const override { return true; }

    void erase(const Block &block) override {
        // The job held back, if any, starts the erase once it has programmed.
        Job job = take_held();
        job.op |= op_erase_after;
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
        // Jobs of one size (whole longwords), so that the last of a block is no short one the
        // link could not stay ahead of.
        const std::size_t jobs = (data.size() + buffer_ - 1) / buffer_;
        const std::size_t step = jobs ? ((data.size() + jobs - 1) / jobs + 3) & ~std::size_t{3} : 0;
        for (std::size_t at = 0; at < data.size(); at += step) {
            const std::size_t n = std::min<std::size_t>(step, data.size() - at);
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
        // The last job (the one held back, or one of its own) also loads the registers as they
        // were and halts, so that only PC and SR are left to give back over the link.
        Job last = take_held();
        last.op |= op_give_back;
        for (uint32_t r = 0; r < 15; ++r) put32(last.registers, saved_regs_[r]);
        const std::size_t last_slot = next_;
        last_sent_ = true;
        send(std::move(last));
        // The other slot is free once its job is done: its SRAM goes back while the last job runs.
        Slot &other = slots_[last_slot ^ 1];
        if (other.busy) wait_for(other);
        restore(other.address + head_size, other.data_saved);
        other.data_saved = 0;
        wait_halted();
        check_slot(slots_[last_slot]);
        registers_back_ = true;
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
    // The job held back (the next one may still add its erase to it), or an empty one.
    Job take_held() {
        Job job = held_ ? std::move(*held_) : Job{};
        held_.reset();
        return job;
    }
    void flush() {
        if (held_) send(take_held());
    }

    // One job into the next slot, once the routine has handed that slot back: the data first, then
    // the head, whose state word comes last and gives the slot to the routine.
    void send(Job job) {
        Slot &slot = slots_[next_];
        if (slot.busy) wait_for(slot);
        const auto program_bytes = static_cast<uint32_t>(job.data.size());
        std::vector<uint8_t> head;
        head.reserve(head_size);
        put32(head, job.op);
        put32(head, job.address);
        put32(head, program_bytes);
        put32(head, job.erase);
        put32(head, f_.kind == Kind::on_chip ? f_.registers : f_.base);
        put32(head, slots_[next_ ^ 1].address);
        put32(head, 0);
        put32(head, state_to_do);
        job.data.insert(job.data.end(), job.registers.begin(), job.registers.end());
        const auto size = static_cast<uint32_t>(job.data.size());
        if (size > slot.data_saved) {
            save(slot.address + head_size + slot.data_saved, size - slot.data_saved);
            slot.data_saved = size;
        }
        if (!job.data.empty()) link::write_block(slot.address + head_size, job.data);
        link::write_block(slot.address, head);
        slot.busy = true;
        slot.budget_ns = job.budget_ns + pending_erase_ns_;
        pending_erase_ns_ = 0;
        next_ ^= 1;
        if (!started_) {
            resume();
            link::check();
            started_ = true;
        } else {
            nudge();
        }
    }

    // The flash's own time for what the routine still has to do.
    uint64_t outstanding_ns() const {
        return (slots_[0].busy ? slots_[0].budget_ns : 0) + (slots_[1].busy ? slots_[1].budget_ns : 0);
    }
    Clock::time_point deadline_from(Clock::time_point start) const {
        return start + std::chrono::nanoseconds(outstanding_ns() * 20) + std::chrono::seconds(2);
    }
    [[noreturn]] void too_slow(Clock::time_point start) {
        const double budget = static_cast<double>(outstanding_ns()) / 1e9;
        go_to_background();
        throw FlashError(fmt::format("the flash routine in SRAM did not finish in {:.1f} s (the flash's own time "
                                     "for it is {:.3f} s); the core is halted at PC 0x{:08X}",
                                     std::chrono::duration<double>(Clock::now() - start).count(), budget,
                                     get_pc_value()));
    }

    // Waits until the routine hands `slot` back, and reports what went wrong in it.
    void wait_for(Slot &slot) {
        const auto start = Clock::now();
        const auto deadline = deadline_from(start);
        for (unsigned look = 1;; ++look) {
            const uint32_t state = link::read32(slot.address + s_state);
            if (state != state_to_do) return settle(slot, state);
            const auto now = Clock::now();
            if (now > deadline) too_slow(start);
            if (look % 4 == 0) nudge();
            // On a link that answers at once, the host's core rests between looks.
            if (now - start > std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Until the routine halts after the last job.
    void wait_halted() {
        const auto start = Clock::now();
        const auto deadline = deadline_from(start);
        while (!test_for_freeze() || go_on_if_idle()) {
            link::check();
            const auto now = Clock::now();
            if (now > deadline) too_slow(start);
            if (now - start > std::chrono::milliseconds(1)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // A routine halted at an empty slot goes on (GO, one exchange where a resume takes several);
    // false when it halted elsewhere.
    bool go_on_if_idle() {
        if (get_pc_value() != sram_ + idle_pc) return false;
        if (data_xchng(bdm_go, 0)) resume();
        link::check();
        return true;
    }
    // The routine halts only at an empty slot, after the last job or on an error: a halted
    // routine is told to go on, or what stopped it is reported.
    void nudge() {
        if (!test_for_freeze() || go_on_if_idle()) return;
        // Jobs alternate between the slots: the one the next job goes into holds the older.
        check_slot(slots_[next_]);
        check_slot(slots_[next_ ^ 1]);
        if (!last_sent_) stopped();
    }

    [[noreturn]] void stopped() {
        throw FlashError(fmt::format("the flash routine in SRAM stopped without finishing, at PC 0x{:08X} (CSR "
                                     "0x{:08X}): the flash is not programmed",
                                     get_pc_value(), read_debug_module(0)));
    }

    // A slot the routine has handed back, or has failed in; one still to do after the core halted
    // means the routine stopped elsewhere.
    void check_slot(Slot &slot) {
        if (!slot.busy) return;
        const uint32_t state = link::read32(slot.address + s_state);
        if (state == state_to_do) stopped();
        settle(slot, state);
    }
    // A slot handed back with `state`: free again, or what went wrong in it reported.
    void settle(Slot &slot, uint32_t state) {
        slot.busy = false;
        if (state == 0) return;
        const uint32_t where = link::read32(slot.address + s_error_address), code = state >> 16,
                       detail = state & 0xFFFF;
        auto flash_address = [&](uint32_t a) {
            return f_.kind == Kind::on_chip ? a - f_.backdoor + f_.base : a;
        };
        if (code == 1) {
            throw FlashError(fmt::format("the flash module rejected a command at 0x{:08X} (ACCERR, CFMUSTAT 0x{:02X}); "
                                         "that part of the flash is not programmed",
                                         flash_address(where), detail & 0xFF));
        }
        if (code == 2) {
            throw FlashError(fmt::format("the flash module refused a command at 0x{:08X}: the sector is protected "
                                         "(PVIOL, CFMPROT 0x{:08X})",
                                         flash_address(where), link::read32(f_.registers + cfm::prot)));
        }
        throw FlashError(fmt::format("the flash rejected the program or erase at 0x{:08X}: it exceeded its time limit "
                                     "(DQ5, read 0x{:04X}); the sector is not programmed",
                                     where, detail));
    }

    void save(uint32_t address, uint32_t size) {
        const auto bytes = link::read_block(address, size);
        std::copy(bytes.begin(), bytes.end(), saved_sram_.begin() + (address - sram_));
    }
    void restore(uint32_t address, uint32_t size) {
        if (size == 0) return;
        const auto from = saved_sram_.begin() + (address - sram_);
        link::write_block(address, std::span(&*from, size));
    }

    // The SRAM and registers as they were before the routine came.
    void give_back() {
        if (!restore_needed_) return;
        restore_needed_ = false;
        if (!test_for_freeze()) go_to_background();
        restore(sram_, slots_[0].address + head_size - sram_);
        restore(slots_[1].address, head_size);
        for (const Slot &slot : slots_) restore(slot.address + head_size, slot.data_saved);
        if (!registers_back_)
            for (uint32_t r = 0; r < 15; ++r) set_register(r < 8 ? reg_d0 + r : reg_a0 + r - 8, saved_regs_[r]);
        set_register(reg_pc, saved_pc_);
        set_register(reg_sr, saved_sr_);
    }

    Flash &f_;
    const Options &options_;
    uint32_t sram_ = 0, buffer_ = 0;
    Slot slots_[2];
    std::size_t next_ = 0;  // the slot the next job goes into
    std::vector<uint8_t> saved_sram_;  // the SRAM the routine's area covers, as far as saved
    uint32_t saved_regs_[16]{}, saved_pc_ = 0, saved_sr_ = 0;
    bool restore_needed_ = false, started_ = false, registers_back_ = false, last_sent_ = false;
    std::optional<Job> held_;
    uint64_t pending_erase_ns_ = 0;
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

// The simulated flash through the debug port, as a programmer meets it: the ColdFire Flash Module
// of the on-chip-flash parts and the CFI NOR chip of the external-flash boards.
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/target.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace cfbdm::sim {
namespace {

// Wraps the target JSON in a one-port world and returns that port's target. at(0) throws if the
// list is empty.
TargetConfig target_of(const std::string &target_json) {
    WorldConfig w = parse_world_config(R"({"lpt": [{"target": )" + target_json + "}]}");
    return *w.lpt.at(0).target;
}

// Polls until `done` or a second passed.
bool eventually(const std::function<bool()> &done) {
    // Flash operations take wall-clock time in these tests, so polling runs against steady_clock.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // One last check after the deadline lets a condition that became true during the final sleep
    // still count.
    return done();
}

// ---- The ColdFire Flash Module ----

constexpr uint32_t cfm_regs = 0x401D0000, backdoor = 0x44000000;
constexpr uint32_t clkd = cfm_regs + 0x02, sec = cfm_regs + 0x08, prot = cfm_regs + 0x10,
                   ustat = cfm_regs + 0x20, cmd = cfm_regs + 0x24;
// These are bit masks of the byte at ustat. pviol and accerr clear when 1 is written to them, as
// command does.
constexpr uint8_t cbeif = 0x80, ccif = 0x40, pviol = 0x20, accerr = 0x10, blank = 0x04;

class Cfm {
public:
    // percent becomes the flash time_percent, which scales how long operations take. extra is
    // spliced into the flash object right after it, so it must start with a comma, for example `,
    // "reject_after": 0`.
    explicit Cfm(const std::string &extra = "", int percent = 5)
        : t_(target_of(R"({"profile": "mcf52259", "state": "halted", "flash": {"time_percent": )" +
                       std::to_string(percent) + extra + "}}"),
             8) {}

    Target &target() { return t_; }
    // On a failed read, the EXPECT records the failure and the function returns 0.
    uint8_t status() {
        uint32_t v = 0;
        EXPECT_EQ(t_.read(ustat, 1, v), BusResult::ok);
        return static_cast<uint8_t>(v);
    }
    uint32_t read(uint32_t address, unsigned size = 4) {
        uint32_t v = 0;
        EXPECT_EQ(t_.read(address, size, v), BusResult::ok) << std::hex << address;
        return v;
    }
    // The clock (80 MHz / 2 / 8 / 25 = 200 kHz) and the protection an erased configuration field
    // leaves (all sectors) lifted, as a programmer opens the module.
    void divider() {
        t_.write(clkd, 1, 0x58);
        // Writing 0 clears every protection bit.
        t_.write(prot, 4, 0);
    }
    // One command as the facts sheet orders it; the status after launching it.
    uint8_t command(uint8_t code, uint32_t offset, uint32_t data = 0) {
        // Writing 1s to stale pviol and accerr clears them first, so the returned status reflects
        // only this command.
        t_.write(ustat, 1, pviol | accerr);
        // The order is fixed: the longword goes into the array through the backdoor, then the
        // command code, then the launch by writing cbeif. The access-error cases below show that a
        // missing step sets accerr.
        t_.write(backdoor + offset, 4, data);
        t_.write(cmd, 1, code);
        t_.write(ustat, 1, cbeif);
        // The status is read right after launch, so ccif is still clear if the command is running.
        return status();
    }
    bool idle() {
        // Returns false if ccif stays clear for a whole second.
        return eventually([&] { return status() & ccif; });
    }

private:
    Target t_;
};

TEST(FlashModule, ProgramsThroughTheBackdoorOnlyClearingBitsAndTakesItsTime) {
    Cfm f("", 3000);  // 0.9 ms a longword, for a look at it while it is busy
    f.divider();
    // The 0x58 that was written reads back as 0xD8, because the write itself sets bit 7.
    EXPECT_EQ(f.read(clkd, 1), 0xD8u) << "DIVLD set by the write";
    // Masking out cbeif leaves 0 only while the command is still running and has raised no error.
    EXPECT_EQ(f.command(0x20, 0x1000, 0x12345678) & (ccif | accerr | pviol), 0) << "busy, no error";
    EXPECT_EQ(f.read(0x1000), 0xFFFFFFFFu) << "nothing written before the command completes";
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.read(0x1000), 0x12345678u) << "read through FLASHBAR at 0";
    EXPECT_EQ(f.read(backdoor + 0x1000), 0x12345678u);
    // Programming ANDs the new data into the old: 0x12345678 & 0xFF00FFFF = 0x12005678.
    f.command(0x20, 0x1000, 0xFF00FFFF);
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.read(0x1000), 0x12005678u) << "programming only clears bits";
    // A page erase clears its 4 KiB logical page and no more.
    f.command(0x20, 0x2000, 0);
    ASSERT_TRUE(f.idle());
    f.command(0x40, 0x1234);
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.read(0x1000), 0xFFFFFFFFu);
    EXPECT_EQ(f.read(0x2000), 0u);
    f.command(0x06, 0x1000);
    ASSERT_TRUE(f.idle());
    EXPECT_TRUE(f.status() & blank) << "page erase verify";
    // Offset 0x2000 still holds 0, so the whole array is not blank.
    f.command(0x05, 0);
    ASSERT_TRUE(f.idle());
    EXPECT_FALSE(f.status() & blank) << "blank check of the whole array";
}

TEST(FlashModule, ClockDividerIsWrittenOnceAfterReset) {
    Cfm f;
    f.divider();
    // This second write comes after divider has already written the register once, so it is
    // ignored and the register keeps 0xD8.
    f.target().write(clkd, 1, 0x13);
    EXPECT_EQ(f.read(clkd, 1), 0xD8u);
    f.target().set_reset(true);
    f.target().set_reset(false);
    EXPECT_EQ(f.read(clkd, 1), 0u) << "a reset opens it again";
}

TEST(FlashModule, OneCommandWaitsInTheBufferWhileAnotherRuns) {
    Cfm f("", 3000);  // 0.9 ms a longword: the next two come while the first runs
    f.divider();
    // The first command leaves the buffer for execution at once, so cbeif reads set again.
    EXPECT_EQ(f.command(0x20, 0x100, 0x11111111) & cbeif, cbeif) << "the first moved on at once";
    EXPECT_EQ(f.command(0x20, 0x104, 0x22222222) & (cbeif | ccif), 0) << "the second waits in the buffer";
    // This backdoor write arrives while the buffer holds the second command. It raises accerr and
    // is dropped, so 0x108 stays erased.
    f.target().write(backdoor + 0x108, 4, 0x33333333);
    EXPECT_TRUE(f.status() & accerr) << "a third while the buffer is full";
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.read(0x100), 0x11111111u);
    EXPECT_EQ(f.read(0x104), 0x22222222u);
    EXPECT_EQ(f.read(0x108), 0xFFFFFFFFu);
}

TEST(FlashModule, AccessErrorsAsTheHardwareSetsThem) {
    struct Case {
        const char *what;
        std::function<void(Cfm &)> act;
    };
    // Each case leaves accerr set without programming anything, and then the same module must take
    // a proper command.
    const Case cases[] = {
        {"no clock divider", [](Cfm &f) { f.command(0x20, 0x100, 0); }},
        {"a command code that does not exist", [](Cfm &f) { f.divider(), f.command(0x21, 0x100, 0); }},
        {"the command without its longword",
         [](Cfm &f) {
             f.divider();
             // The command code is written without a longword first going to the backdoor.
             f.target().write(cmd, 1, 0x20);
         }},
        {"launched without a command",
         [](Cfm &f) {
             f.divider();
             f.target().write(backdoor + 0x100, 4, 0);
             f.target().write(ustat, 1, cbeif);
         }},
        {"a word where a longword goes",
         [](Cfm &f) {
             f.divider();
             // A 2-byte backdoor write stands where the longword should go.
             f.target().write(backdoor + 0x100, 2, 0);
         }},
        {"the rejection fault", [](Cfm &f) { f.divider(), f.command(0x20, 0x100, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the rejection case gets reject_after 0. The option is chosen by matching the case's
        // name, so renaming that case drops the fault.
        Cfm f(std::string(c.what) == "the rejection fault" ? R"(, "reject_after": 0)" : "");
        c.act(f);
        EXPECT_TRUE(f.status() & accerr);
        // Nothing is running after the error, so ccif must be set.
        ASSERT_TRUE(f.idle());
        EXPECT_EQ(f.read(0x100), 0xFFFFFFFFu) << "nothing programmed";
        // The flag clears by writing 1, and the next command goes through.
        f.divider();
        // command writes 1 to accerr before loading the longword, which is what clears the flag.
        f.command(0x20, 0x100, 0);
        ASSERT_TRUE(f.idle());
        EXPECT_FALSE(f.status() & accerr);
        EXPECT_EQ(f.read(0x100), 0u);
    }
    Cfm f;
    // Program data is taken only through the backdoor. A plain write at the FLASHBAR address ends
    // in a bus error.
    EXPECT_EQ(f.target().write(0x100, 4, 0), BusResult::bus_error) << "a write through FLASHBAR";
}

// Programs the configuration field and resets, so that the module reads it.
void program_field(Cfm &f, uint32_t offset, uint32_t value) {
    // divider lifts the protection first so that the configuration field itself can be programmed.
    // The reset then makes the module read the new field.
    f.divider();
    f.command(0x20, offset, value);
    ASSERT_TRUE(f.idle());
    f.target().set_reset(true);
    f.target().set_reset(false);
}

TEST(FlashModule, ProtectedSectorsAreViolations) {
    Cfm f;
    EXPECT_EQ(f.read(prot), 0xFFFFFFFFu) << "an erased configuration field protects everything";
    // Bit 1 is sector 1. At 16 KiB a sector, that covers offsets 0x4000 to 0x7FFF.
    program_field(f, 0x408, 0x00000002);  // sector 1: 16-32 KiB
    EXPECT_EQ(f.read(prot), 2u);
    // Only the clock is set here. The write to prot below comes after LOCK and must be ignored.
    f.target().write(clkd, 1, 0x58);
    f.target().write(cfm_regs, 2, 0x0400);  // LOCK: CFMPROT stays as it is
    f.target().write(prot, 4, 0);
    EXPECT_EQ(f.read(prot), 2u);
    // 0x4000 is the first longword of protected sector 1.
    EXPECT_TRUE(f.command(0x20, 0x4000, 0) & pviol);
    EXPECT_TRUE(f.command(0x40, 0x4000) & pviol) << "the flag stands until it is cleared";
    f.target().write(ustat, 1, pviol);
    EXPECT_TRUE(f.command(0x41, 0) & pviol) << "a mass erase with any sector protected";
    f.target().write(ustat, 1, pviol);
    // 0x8000 is the first address of sector 2, which is not protected.
    f.command(0x20, 0x8000, 0);
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.read(0x4000), 0xFFFFFFFFu);
    EXPECT_EQ(f.read(0x8000), 0u) << "the next sector takes it";
}

TEST(FlashModule, SecuredPartRefusesTheDebugPortUntilAMassErase) {
    Cfm f;
    // Programming this word of the configuration field secures the part after program_field's
    // reset.
    program_field(f, 0x414, 0x00004AC8);
    uint32_t v = 0;
    EXPECT_EQ(f.target().read(0x400, 4, v), BusResult::bus_error);
    EXPECT_EQ(f.target().read(0x20000000, 4, v), BusResult::bus_error) << "SRAM too";
    EXPECT_EQ(f.target().write(0x20000000, 4, 0), BusResult::bus_error);
    EXPECT_EQ(f.read(sec), 0x40004AC8u) << "SECSTAT; the module still answers";
    f.divider();
    EXPECT_EQ(f.read(prot), 0u) << "the module's registers still take writes";
    // On a secured part, programming from the debug port is refused with accerr rather than pviol.
    EXPECT_TRUE(f.command(0x20, 0x1000, 0) & accerr) << "no programming from the debug port";
    f.target().write(ustat, 1, accerr);
    // The mass erase is still accepted. It erases the configuration field, including the word at
    // 0x414.
    f.command(0x41, 0);
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.target().read(0x400, 4, v), BusResult::bus_error) << "secured until the next reset";
    f.target().set_reset(true);
    f.target().set_reset(false);
    // After the reset the module reads the erased field, so 0x414 shows all ones and the part is
    // no longer secured.
    EXPECT_EQ(f.read(0x414), 0xFFFFFFFFu);
    EXPECT_EQ(f.read(sec) & 0x4000FFFF, 0x0000FFFFu) << "SECSTAT clear";
}

TEST(FlashModule, FlashbarMovesTheArrayAndItsValidBitHidesIt) {
    Cfm f;
    // The array starts at 0, so these bytes are its first longword.
    f.target().load(0, std::vector<uint8_t>{1, 2, 3, 4});
    // The base goes in the upper bits and bit 0 is the valid bit, so the array now appears at
    // 0x00080000 and the bytes read big-endian as 0x01020304.
    ASSERT_TRUE(f.target().write_control(0xC04, 0x00080001));
    EXPECT_EQ(f.read(0x00080000), 0x01020304u);
    ASSERT_TRUE(f.target().write_control(0xC04, 0));
    EXPECT_EQ(f.read(0), 0xFFFFFFFFu) << "the board's plain ROM region behind it";
}

// ---- CFI NOR flash, AMD command set, x16 ----

class Nor {
public:
    // Defaults to the mcf5208 profile with fast flash timing, 1 percent.
    explicit Nor(const std::string &extra = "", const std::string &profile = "mcf5208", int percent = 1)
        : t_(target_of(R"({"profile": ")" + profile + R"(", "state": "halted", "flash": {"time_percent": )" +
                       std::to_string(percent) + extra + "}}"),
             8) {}
    Target &target() { return t_; }
    // Takes a word index on the x16 chip, so the byte address is twice that. For example, word
    // 0x555 is byte 0xAAA.
    void w(uint32_t word, uint16_t v) { EXPECT_EQ(t_.write(word * 2, 2, v), BusResult::ok); }
    uint16_t r(uint32_t word) {
        uint32_t v = 0;
        EXPECT_EQ(t_.read(word * 2, 2, v), BusResult::ok);
        return static_cast<uint16_t>(v);
    }
    // These are the two unlock cycles of the AMD command set. program adds the A0 cycle and the
    // data, and sector_erase adds 0x80, a second unlock and 0x30 at the sector.
    void unlock() { w(0x555, 0xAA), w(0x2AA, 0x55); }
    void program(uint32_t word, uint16_t v) { unlock(), w(0x555, 0xA0), w(word, v); }
    void sector_erase(uint32_t word) { unlock(), w(0x555, 0x80), unlock(), w(word, 0x30); }
    // Data polling: DQ7 reads the complement until the word is in.
    bool done(uint32_t word, uint16_t expected) {
        // While the chip is busy, DQ6 toggles between reads. Two consecutive reads that both equal
        // the expected word therefore mean the operation has finished.
        return eventually([&] { return r(word) == expected && r(word) == expected; });
    }

private:
    Target t_;
};

TEST(CfiFlash, AutoselectAndTheQueryTableDescribeTheChip) {
    // Both a bottom-boot and a top-boot chip are checked, selected by profile.
    for (const char *profile : {"mcf5208", "mcf54455"}) {
        SCOPED_TRACE(profile);
        Nor f("", profile);
        f.unlock();
        f.w(0x555, 0x90);
        EXPECT_EQ(f.r(0), 0x0001);
        EXPECT_EQ(f.r(1), std::string(profile) == "mcf5208" ? 0x2249 : 0x22C4);
        // F0 returns the chip to read mode before 0x98 at word 0x55 enters the query table.
        f.w(0, 0xF0);
        f.w(0x55, 0x98);
        EXPECT_EQ(f.r(0x10), 'Q');
        EXPECT_EQ(f.r(0x11), 'R');
        EXPECT_EQ(f.r(0x12), 'Y');
        EXPECT_EQ(f.r(0x13), 0x0002) << "AMD command set";
        // The byte at 0x27 is the size as a power of two: 2^21 bytes.
        EXPECT_EQ(f.r(0x27), 21) << "2 MiB";
        ASSERT_EQ(f.r(0x2C), 4) << "four erase-block regions";
        // Region 1: bottom boot one 16 KiB block, top boot 31 of 64 KiB.
        const bool top = std::string(profile) == "mcf54455";
        // The table stores the block count minus one.
        EXPECT_EQ(f.r(0x2D) + 1, top ? 31 : 1);
        // The block size is a 16-bit count of 256-byte units: 0x0040 * 256 is 16384 and 0x0100 *
        // 256 is 65536.
        EXPECT_EQ((f.r(0x2F) | f.r(0x30) << 8) * 256, top ? 65536 : 16384);
        EXPECT_EQ(f.r(0x4F), top ? 3 : 2) << "boot block flag";
        f.w(0, 0xF0);
        EXPECT_EQ(f.r(0x200), 0x7000) << "back in read mode: the idle program's moveq";
    }
}

TEST(CfiFlash, WordProgramShowsDataPollingAndToggleWhileBusy) {
    // 10000 percent gives 1.2 ms per word, long enough for the two reads below to see the chip
    // busy.
    Nor f("", "mcf5208", 10000);  // 1.2 ms a word, for a look at it while it is busy
    f.program(0x10000, 0x1234);
    const uint16_t a = f.r(0x10000), b = f.r(0x10000);
    // Bit 7 of 0x34 is 0, so while the chip is busy DQ7 reads 1.
    EXPECT_EQ(a & 0x80, 0x80) << "DQ7: the complement of bit 7 of 0x34";
    EXPECT_NE(a & 0x40, b & 0x40) << "DQ6 toggles on every read";
    ASSERT_TRUE(f.done(0x10000, 0x1234));
    // 0x1030 only clears bits of 0x1234, so the program succeeds.
    f.program(0x10000, 0x1030);
    ASSERT_TRUE(f.done(0x10000, 0x1030)) << "a second program clears further bits";
    // A long read is two word cycles, high word first.
    uint32_t v = 0;
    // Byte 0x20000 is word 0x10000. The long read returns 0x1030 from it, then the still-erased
    // 0xFFFF from word 0x10001.
    f.target().read(0x20000, 4, v);
    EXPECT_EQ(v, 0x1030FFFFu);
}

TEST(CfiFlash, ProgrammingAZeroBackToOneTimesOutWithDq5) {
    Nor f;
    f.program(0x8000, 0x00FF);
    ASSERT_TRUE(f.done(0x8000, 0x00FF));
    // This asks for zeros in 0x00FF to return to one, which programming cannot do, so the chip
    // eventually sets DQ5.
    f.program(0x8000, 0xFFFF);
    EXPECT_TRUE(eventually([&] { return f.r(0x8000) & 0x20; }));
    // Any write other than F0 leaves the failed state in place.
    f.w(0, 0x00);
    EXPECT_TRUE(f.r(0x8000) & 0x20) << "stays until the reset command";
    f.w(0, 0xF0);
    // After the reset command, the word still holds the earlier value, 0x00FF.
    EXPECT_EQ(f.r(0x8000), 0x00FF);
}

TEST(CfiFlash, SectorEraseClearsItsSectorOfTheBootBlockMap) {
    Nor f;
    // Bottom boot: 16 KiB at 0, 8 KiB at 0x4000 and 0x6000, 32 KiB at 0x8000, then 64 KiB.
    for (uint32_t byte : {0x3FFEu, 0x4000u, 0x5FFEu, 0x6000u, 0x8000u}) {
        // This clears the last word of the 16 KiB block, both ends of the first 8 KiB block, the
        // start of the second 8 KiB block and the start of the 32 KiB block.
        f.program(byte / 2, 0);
        ASSERT_TRUE(f.done(byte / 2, 0));
    }
    // Byte 0x4100 lies inside the 8 KiB block from 0x4000 to 0x5FFF, so only that block is erased.
    f.sector_erase(0x4100 / 2);
    // The test expects erase status bits on word 0 even though that word lies in another sector.
    EXPECT_TRUE(f.r(0) & 0x08) << "DQ3: erasing";
    EXPECT_EQ(f.r(0) & 0x80, 0) << "DQ7 reads 0 while erasing";
    ASSERT_TRUE(f.done(0x4000 / 2, 0xFFFF));
    // Neighbours on both sides of the erased block keep their zeros.
    EXPECT_EQ(f.r(0x3FFE / 2), 0);
    EXPECT_EQ(f.r(0x5FFE / 2), 0xFFFF);
    EXPECT_EQ(f.r(0x6000 / 2), 0);
    EXPECT_EQ(f.r(0x8000 / 2), 0);
}

TEST(CfiFlash, WrongUnlockCyclesAndProtectedSectorsChangeNothing) {
    // Sector 1 is the 8 KiB block from byte 0x4000 to 0x5FFF on this bottom-boot chip.
    Nor f(R"(, "protected_sectors": [1])");
    f.w(0x555, 0xAA), f.w(0x2AB, 0x55), f.w(0x555, 0xA0), f.w(0x100, 0);  // the second cycle is wrong
    EXPECT_EQ(f.r(0x100), 0xFFFF);
    f.program(0x4000 / 2, 0);
    EXPECT_EQ(f.r(0x4000 / 2), 0xFFFF) << "sector 1 is protected: the program is ignored";
    f.sector_erase(0x4000 / 2);
    // Equal consecutive reads mean DQ6 is not toggling, so the erase never started.
    EXPECT_EQ(f.r(0), f.r(0)) << "not busy: nothing toggles";
    f.unlock();
    f.w(0x555, 0x90);
    // In autoselect, the word at a sector's base plus 2 shows its protection: 1 for sector 1 and 0
    // for the sector at byte 0x8000.
    EXPECT_EQ(f.r(0x4000 / 2 + 2), 1) << "autoselect: sector 1 protected";
    EXPECT_EQ(f.r(0x8000 / 2 + 2), 0);
    f.w(0, 0xF0);
}

TEST(CfiFlash, UnlockBypassProgramsWithTwoCycles) {
    Nor f;
    f.unlock();
    // 0x20 after the unlock cycles enters unlock bypass. Each program then needs only A0 and the
    // data, with no unlock cycles.
    f.w(0x555, 0x20);
    for (uint32_t i = 0; i < 4; ++i) {
        f.w(0, 0xA0);
        // Words 0x20000 to 0x20003 receive 0x1111, 0x2222, 0x3333 and 0x4444.
        f.w(0x20000 + i, static_cast<uint16_t>(0x1111 * (i + 1)));
        ASSERT_TRUE(f.done(0x20000 + i, static_cast<uint16_t>(0x1111 * (i + 1))));
    }
    // 0x90 followed by 0x00 leaves unlock bypass.
    f.w(0, 0x90);
    f.w(0, 0x00);
    f.program(0x20010, 0xABCD);
    EXPECT_TRUE(f.done(0x20010, 0xABCD)) << "out of bypass, the full sequence works again";
}

TEST(CfiFlash, RejectionFaultFailsWithDq5) {
    // reject_after 1 lets the first program succeed and makes the second one fail.
    Nor f(R"(, "reject_after": 1)");
    f.program(0x100, 0x1234);
    ASSERT_TRUE(f.done(0x100, 0x1234));
    f.program(0x101, 0x1234);
    EXPECT_TRUE(eventually([&] { return f.r(0x101) & 0x20; }));
    f.w(0, 0xF0);
    // After the reset command, the rejected word is still erased.
    EXPECT_EQ(f.r(0x101), 0xFFFF);
    f.program(0x101, 0x1234);
    EXPECT_TRUE(f.done(0x101, 0x1234)) << "once";
}

}  // namespace
}  // namespace cfbdm::sim

// The debug module's hardware breakpoints and the instruction cache, on a core running a small
// loop from SRAM.
#include "cfbdm_sim/world.h"

#include <gtest/gtest.h>

namespace cfbdm::sim {
namespace {

constexpr uint32_t code = 0x80000000, stored = 0x80000100, loaded = 0x80000104;
// Each at_ address starts one instruction of the loop below: moveq and addq take 2 bytes each and
// each absolute-long move takes 6. So the store starts at code+4, the load at code+10 (0x0A) and
// the branch at code+16 (0x10), and the branch goes back to at_addq.
constexpr uint32_t at_addq = 0x80000002, at_store = 0x80000004, at_load = 0x8000000A, at_bra = 0x80000010;

// moveq #0,d0; loop: addq.l #1,d0; move.l d0,stored; move.l loaded,d1; bra.s loop
const std::vector<uint8_t> loop = {0x70, 0x00, 0x52, 0x80, 0x23, 0xC0, 0x80, 0x00, 0x01, 0x00,
                                   0x22, 0x39, 0x80, 0x00, 0x01, 0x04, 0x60, 0xF0};

namespace dr = debug_register;
// Every TDR write below ORs these bits with the level-one conditions that the case wants.
constexpr uint32_t armed = tdr::trc_halt | tdr::l1_enable;
// AATR values the operand tests choose from, according to whether the watched access is a write or
// a read.
constexpr uint32_t aatr_write = 0x7F00, aatr_read = 0x7F80;

// Reloads the world on each call, so every case starts from a fresh lpt1 target that holds the
// loop at code with the PC on its first instruction.
Target &halted_target(const std::string &profile) {
    load_world(R"({"lpt": [{"target": {"profile": ")" + profile + R"(", "state": "halted"}}]})");
    Target &t = *world().target("lpt1");
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions that return void, and this one returns a reference.
    EXPECT_TRUE(t.load(code, loop));
    t.core().pc = code;
    // Reading CSR here clears the status that the initial halt left. Later checks of csr::status
    // therefore see only what the breakpoint set.
    t.read_debug(dr::csr);  // the halt's own status out of the way
    return t;
}

// Lets the core run up to `accesses` host accesses; true when it halted.
bool run(Target &t, int accesses = 50) {
    // Each tick is one host access, and the loop stops early once the core halts. If the budget
    // runs out, the result is false, and the tests read that as "never halted".
    t.go();
    for (int i = 0; i < accesses && !t.halted(); ++i) t.tick();
    return t.halted();
}

// The BusResult is dropped, so a failed read returns 0.
uint32_t word_at(Target &t, uint32_t address) {
    uint32_t v = 0;
    t.read(address, 4, v);
    return v;
}

}  // namespace

TEST(DebugModule, PcBreakpointsHaltBeforeTheInstruction) {
    struct Case {
        const char *name;
        unsigned reg;
        uint32_t value;
        uint32_t mask;
        std::optional<uint32_t> halt_pc;
    };
    // In the masked case, PBR holds 0x80000013 and PBMR is 0xF, so the low four bits are ignored
    // and the match is at 0x80000010, which is at_bra. PBR1 needs bit 0 set to count, so PBR3
    // without it never fires and has no halt PC.
    const Case cases[] = {
        {"PBR", dr::pbr, at_load, 0, at_load},
        {"PBR masked to its line", dr::pbr, at_bra | 0x3, 0xF, at_bra},
        {"PBR1 with its valid bit", dr::pbr1, at_bra | 1, 0, at_bra},
        {"PBR3 without its valid bit", dr::pbr3, at_bra, 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Target &t = halted_target("mcf5208");
        // This parks PBR outside the program, so in the PBR1 and PBR3 cases only the register
        // under test can match. In the PBR cases, the next write overwrites it.
        t.write_debug(dr::pbr, 0xFFFFFFF0);  // nothing of the program's
        t.write_debug(c.reg, c.value);
        // A mask of 0 makes every address bit take part in the comparison.
        t.write_debug(dr::pbmr, c.mask);
        t.write_debug(dr::tdr, armed | tdr::l1_pc);
        // BSTAT is the top four bits of CSR. It must read "waiting" once TDR is armed and before
        // the core runs.
        EXPECT_EQ(t.csr() >> 28, csr::bstat_waiting);
        // ASSERT stops the test when the halt result is wrong, because the PC and status checks
        // that follow would be meaningless.
        ASSERT_EQ(run(t), c.halt_pc.has_value());
        if (!c.halt_pc) continue;
        EXPECT_EQ(t.core().pc, *c.halt_pc);
        EXPECT_EQ(t.halt_cause(), HaltCause::trigger);
        const uint32_t csr = t.read_debug(dr::csr);
        EXPECT_EQ(csr & csr::status, csr::trg);
        EXPECT_EQ(csr >> 28, csr::bstat_triggered);
        EXPECT_EQ(t.csr() >> 28, csr::bstat_waiting);  // shown once, still armed
    }
}

TEST(DebugModule, OperandBreakpointHaltsAfterTheMatchingAccess) {
    struct Case {
        const char *name;
        uint32_t address;
        uint32_t attributes;
        std::optional<uint32_t> halt_pc;  // the instruction after the access
    };
    // The loop's only access to stored is the store, and its only access to loaded is the load. So
    // a write watch on stored halts after the store, a read watch on loaded halts after the load,
    // and a read watch on stored never fires.
    const Case cases[] = {
        {"write watched, the store fires", stored, aatr_write, at_load},
        {"read watched, the load fires", loaded, aatr_read, at_bra},
        {"read watched where only stores go", stored, aatr_read, std::nullopt},
        {"any access", loaded, 0xFF00, at_bra},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Target &t = halted_target("mcf5208");
        // The range covers the four bytes of the longword, for example 0x80000100 to 0x80000103
        // for stored.
        t.write_debug(dr::ablr, c.address);
        t.write_debug(dr::abhr, c.address + 3);
        t.write_debug(dr::aatr, c.attributes);
        t.write_debug(dr::tdr, armed | tdr::l1_inside);
        ASSERT_EQ(run(t), c.halt_pc.has_value());
        if (!c.halt_pc) continue;
        EXPECT_EQ(t.core().pc, *c.halt_pc);
        // In each halting case, the first pass has run moveq, addq and the store exactly once, so
        // d0 and stored are both 1.
        EXPECT_EQ(word_at(t, stored), 1u) << "the store completed";
        EXPECT_EQ(t.read_debug(dr::csr) & csr::status, csr::trg);
    }
}

TEST(DebugModule, LevelOneAndsOrOrsThePcAndAddressConditions) {
    for (bool either : {false, true}) {
        for (uint32_t pc : {at_store, at_bra}) {
            SCOPED_TRACE(testing::Message() << (either ? "OR" : "AND") << " PBR " << std::hex << pc);
            Target &t = halted_target("mcf5208");
            // PBR is either the store instruction or the branch, while the address condition
            // watches the store's write to stored.
            t.write_debug(dr::pbr, pc);
            t.write_debug(dr::ablr, stored);
            t.write_debug(dr::abhr, stored);
            t.write_debug(dr::aatr, aatr_write);
            t.write_debug(dr::tdr, armed | tdr::l1_pc | tdr::l1_inside | (either ? tdr::l1_or : 0));
            const bool halted = run(t);
            // Under AND, only the store instruction both matches the PC and makes the watched
            // write. With PBR at at_bra, the two conditions never come from the same instruction.
            // Under OR, the test expects a halt for both PBR values.
            ASSERT_EQ(halted, either || pc == at_store);
            if (!halted) continue;
            // OR: either alone, whichever comes first (a PC breakpoint before its instruction);
            // AND: the store made by the instruction at PBR, once it completed.
            EXPECT_EQ(t.core().pc, either && pc == at_store ? at_store : at_load);
        }
    }
}

TEST(InstructionCache, PatchedCodeRunsOnlyAfterInvalidation) {
    struct Case {
        const char *profile;
        uint32_t enable;
        uint32_t invalidate;
    };
    // The mcf5485 profile uses different CACR bit positions for enable and invalidate than the
    // other two profiles.
    for (const Case &c : {Case{"mcf5208", 0x80000000, 1u << 24}, Case{"mcf5329", 0x80000000, 1u << 24},
                          Case{"mcf5485", 0x00008000, 1u << 8}}) {
        SCOPED_TRACE(c.profile);
        Target &t = halted_target(c.profile);
        ASSERT_TRUE(t.write_control(control::cacr, c.enable));
        // With the cache enabled, ten accesses of looping fill it with the loop's instructions.
        EXPECT_FALSE(run(t, 10));  // the loop is in the cache now
        // Asserting and then releasing the breakpoint signal stops the core, as the ASSERT on
        // halted below shows.
        t.set_bkpt(true);
        t.set_bkpt(false);
        ASSERT_TRUE(t.halted());
        // A debugger plants HALT over the addq; its writes go past the cache.
        ASSERT_EQ(t.write(at_addq, 2, 0x4AC8), BusResult::ok);
        // d0 counts loop passes, so it shows whether the addq ran after the patch.
        const uint32_t before = t.core().d[0];
        EXPECT_FALSE(run(t, 10)) << "the stale addq still runs";
        EXPECT_GT(t.core().d[0], before);
        t.set_bkpt(true);
        t.set_bkpt(false);
        // Writing the enable and invalidate bits together invalidates the cache while leaving it
        // enabled.
        ASSERT_TRUE(t.write_control(control::cacr, c.enable | c.invalidate));
        uint32_t cacr = 0;
        ASSERT_TRUE(t.read_control(control::cacr, cacr));
        EXPECT_EQ(cacr, c.enable) << "the invalidate bit reads back as 0";
        // Once the cache is invalidated, the fetch at at_addq reads the patched word from memory.
        // The core halts with the PC just past that two-byte instruction.
        ASSERT_TRUE(run(t));
        EXPECT_EQ(t.halt_cause(), HaltCause::halt_instruction);
        EXPECT_EQ(t.core().pc, at_addq + 2);
    }
}

}  // namespace cfbdm::sim

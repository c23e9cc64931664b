// The CPU core: results and condition codes of the instructions, the addressing modes, control
// flow and exceptions through VBR. Programs are hand-encoded words (checked against
// m68k-linux-gnu-as) run from SDRAM of a halted MCF5208 until they reach HALT.
#include "sim_host.h"

#include <functional>
#include <vector>

namespace cfbdm::sim {
namespace {

// Appended by run so every program stops, and the halt cause can be checked as halt_instruction.
constexpr uint16_t HALT = 0x4AC8;
// Programs go at the start of SDRAM, and data 4 KiB above them, so the two never overlap.
constexpr uint32_t code_at = 0x40000000;
constexpr uint32_t data_at = 0x40001000;
// The value given to A7 before each test. Pushes go below it, and the tests compare against it to
// see that the stack was balanced.
constexpr uint32_t stack_top = 0x80004000;
// Masks for the five condition-code bits, the low five bits of SR that ccr() keeps.
constexpr uint16_t X = 0x10, N = 0x08, Z = 0x04, V = 0x02, C = 0x01;

class Cpu : public ::testing::Test {
protected:
    // Loads a world holding only a halted MCF5208 as lpt1. The table tests call it again for each
    // case, so each case starts with fresh memory and registers.
    void SetUp() override {
        load_single_target(R"({"profile": "mcf5208", "state": "halted"})", 1);
        t = world().target("lpt1");
        ASSERT_NE(t, nullptr);
        t->core().a[7] = stack_top;
    }

    // Stores each word high byte first: big-endian, as the core fetches instructions.
    void put_words(uint32_t address, const std::vector<uint16_t> &words) {
        std::vector<uint8_t> bytes;
        for (uint16_t w : words) {
            bytes.push_back(static_cast<uint8_t>(w >> 8));
            bytes.push_back(static_cast<uint8_t>(w));
        }
        // An ASSERT in a void helper returns only from the helper. The caller's own checks then
        // catch the failure.
        ASSERT_TRUE(t->load(address, bytes));
    }
    void put_long(uint32_t address, uint32_t v) { put_words(address, {uint16_t(v >> 16), uint16_t(v)}); }
    uint32_t get_long(uint32_t address) {
        uint8_t b[4];
        EXPECT_TRUE(t->peek(address, b));
        // b[0] is widened to 32 bits before the shift by 24. The other bytes are promoted to int,
        // which holds their shifted values.
        return uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }

    // Runs `code` (HALT appended) from code_at; true when the core halted within `limit` steps.
    bool run(std::vector<uint16_t> code, int limit = 1000) {
        // code is taken by value, so appending HALT leaves the caller's vector unchanged.
        code.push_back(HALT);
        put_words(code_at, code);
        t->core().pc = code_at;
        t->go();
        // Each tick advances the running core. The loop stops as soon as the state leaves running,
        // or after limit ticks so a runaway program cannot hang the test.
        for (int i = 0; i < limit && t->state() == RunState::running; ++i) t->tick();
        // The return value only says the core halted, for any cause; callers check halt_cause or
        // the PC separately.
        return t->halted();
    }
    uint16_t ccr() const { return t->core().sr & 0x1F; }

    Target *t = nullptr;
};

// Register values and the expected D0 and flags for one short instruction sequence.
struct AluCase {
    const char *name;
    std::vector<uint16_t> code;
    uint32_t d0, d1;  // before
    uint32_t result;  // D0 after
    uint16_t ccr;     // X N Z V C after (X starts clear)
};

TEST_F(Cpu, ArithmeticAndLogicGiveResultsAndConditionCodes) {
    // Cases whose code begins with 0x44FC and a value set the flags to that value before the
    // instruction under test, as DivideCase does with ccr_before. For example, "addx.l with X set"
    // gives 1 + 1 + X = 3.
    const AluCase cases[] = {
        {"moveq #-1,d0", {0x70FF}, 0, 0, 0xFFFFFFFF, N},
        {"add.l overflow", {0xD081}, 0x7FFFFFFF, 1, 0x80000000, N | V},
        {"add.l carry", {0xD081}, 0xFFFFFFFF, 1, 0, X | Z | C},
        {"sub.l borrow", {0x9081}, 0, 1, 0xFFFFFFFF, X | N | C},
        {"sub.l overflow", {0x9081}, 0x80000000, 1, 0x7FFFFFFF, V},
        {"cmp.l leaves X and D0", {0xB081}, 1, 2, 1, N | C},
        {"cmp.b compares the low bytes", {0xB001}, 0x100, 0x001, 0x100, N | C},
        {"cmpi.l #5 equal", {0x0C80, 0x0000, 0x0005}, 5, 0, 5, Z},
        {"cmpi.w #5 below", {0x0C40, 0x0005}, 0x10004, 0, 0x10004, N | C},
        {"neg.l", {0x4480}, 1, 0, 0xFFFFFFFF, X | N | C},
        {"neg.l zero", {0x4480}, 0, 0, 0, Z},
        {"not.l", {0x4680}, 0x0F0F0F0F, 0, 0xF0F0F0F0, N},
        {"and.l", {0xC081}, 0xFF00FF00, 0x0FF00FF0, 0x0F000F00, 0},
        {"or.l", {0x8081}, 0x80000000, 1, 0x80000001, N},
        {"eor.l d1,d0", {0xB380}, 0xFFFF0000, 0xFFFFFFFF, 0x0000FFFF, 0},
        {"addi.l", {0x0680, 0x0000, 0x0010}, 0xFFFFFFF0, 0, 0, X | Z | C},
        {"subi.l", {0x0480, 0x0000, 0x0001}, 0, 0, 0xFFFFFFFF, X | N | C},
        {"andi.l", {0x0280, 0x0000, 0x00FF}, 0x12345678, 0, 0x78, 0},
        {"ori.l", {0x0080, 0x8000, 0x0000}, 1, 0, 0x80000001, N},
        {"eori.l", {0x0A80, 0xFFFF, 0xFFFF}, 0xFFFFFFFF, 0, 0, Z},
        {"addq.l #8", {0x5080}, 1, 0, 9, 0},
        {"subq.l #1", {0x5380}, 0, 0, 0xFFFFFFFF, X | N | C},
        {"addx.l with X set", {0x44FC, 0x0010, 0xD181}, 1, 1, 3, 0},
        {"subx.l keeps Z when zero", {0x44FC, 0x0014, 0x9181}, 2, 1, 0, Z},
        {"clr.b keeps the upper bytes", {0x4200}, 0x12345678, 0, 0x12345600, Z},
        {"clr.w", {0x4240}, 0x12345678, 0, 0x12340000, Z},
        {"tst.l", {0x4A80}, 0x80000000, 0, 0x80000000, N},
        {"lsl.l #4: last bit out to C and X", {0xE988}, 0xF0000001, 0, 0x10, X | C},
        {"lsr.l #1", {0xE288}, 3, 0, 1, X | C},
        {"asr.l #4 keeps the sign", {0xE880}, 0x80000000, 0, 0xF8000000, N},
        {"asl.l leaves V clear", {0xE380}, 0x40000000, 0, 0x80000000, N},
        {"lsl.l d1 by 32", {0xE3A8}, 1, 32, 0, X | Z | C},
        {"lsr.l d1 by 0 clears C only", {0x44FC, 0x0011, 0xE2A8}, 5, 0, 5, X},
        {"asr.l d1 by 40", {0xE2A0}, 0x80000000, 40, 0xFFFFFFFF, X | N | C},
        {"lsl.l count modulo 64", {0xE3A8}, 1, 65, 2, 0},
        {"swap", {0x4840}, 0x12345678, 0, 0x56781234, 0},
        {"ext.w", {0x4880}, 0x123456F0, 0, 0x1234FFF0, N},
        {"ext.l", {0x48C0}, 0x00008000, 0, 0xFFFF8000, N},
        {"extb.l", {0x49C0}, 0x00000080, 0, 0xFFFFFF80, N},
        {"move.b keeps the upper bytes", {0x1001}, 0x11111111, 0xFF, 0x111111FF, N},
        {"move.w", {0x3001}, 0x11111111, 0x8000, 0x11118000, N},
        {"movea.w sign-extends", {0x3041, 0x2008}, 0, 0x8000, 0xFFFF8000, N},
        {"mulu.w", {0xC0C1}, 0xFFFF, 0xFFFF, 0xFFFE0001, N},
        {"muls.w", {0xC1C1}, 0xFFFF, 2, 0xFFFFFFFE, N},
        {"seq after tst of zero", {0x4A81, 0x57C0}, 0x12345600, 0, 0x123456FF, Z},
        {"sne after tst of zero", {0x4A81, 0x56C0}, 0x123456AA, 0, 0x12345600, Z},
        {"move.w sr,d0", {0x44FC, 0x001F, 0x40C0}, 0xFFFF0000, 0, 0xFFFF271F, 0x1F},
        {"btst d1,d0: bit number modulo 32", {0x0300}, 2, 33, 2, 0},
        {"bset #3,d0", {0x08C0, 0x0003}, 0, 0, 8, Z},
        {"bclr #31,d0", {0x0880, 0x001F}, 0x80000001, 0, 1, 0},
        {"divu.w: remainder high, quotient low", {0x80C1}, 100003, 10, 0x00032710, 0},
        {"divu.w overflow leaves d0", {0x80C1}, 0x10000, 1, 0x10000, V},
        {"negx.l 1", {0x4080}, 1, 0, 0xFFFFFFFF, X | N | C},
        {"negx.l 0 keeps Z", {0x44FC, 0x0004, 0x4080}, 0, 0, 0, Z},
        {"negx.l 0 with X: a nonzero result clears Z", {0x44FC, 0x0014, 0x4080}, 0, 0, 0xFFFFFFFF, X | N | C},
        {"negx.l 0x80000000 with X", {0x44FC, 0x0010, 0x4080}, 0x80000000, 0, 0x7FFFFFFF, X | C},
        {"divs.w", {0x81C1}, static_cast<uint32_t>(-7), 2, 0xFFFFFFFD, N},
        {"mulu.l keeps the low 32 bits", {0x4C01, 0x0000}, 0x10000, 0x10001, 0x10000, 0},
        {"muls.l", {0x4C01, 0x0800}, static_cast<uint32_t>(-3), 7, 0xFFFFFFEB, N},
        {"divu.l", {0x4C41, 0x0000}, 100, 7, 14, 0},
        {"divs.l", {0x4C41, 0x0800}, static_cast<uint32_t>(-100), 7, 0xFFFFFFF2, N},
        {"remu.l d1,d2:d0; move.l d2,d0", {0x4C41, 0x0002, 0x2002}, 100, 7, 2, 0},
    };
    for (const AluCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Calling SetUp again per case stops one case's flags and memory from leaking into the
        // next.
        SetUp();
        t->core().d[0] = c.d0;
        t->core().d[1] = c.d1;
        ASSERT_TRUE(run(c.code));
        EXPECT_EQ(t->core().d[0], c.result);
        EXPECT_EQ(ccr(), c.ccr);
        EXPECT_EQ(t->halt_cause(), HaltCause::halt_instruction);
        // The PC is left just past HALT. A one-word program is followed by HALT at code_at + 2, so
        // the PC ends at code_at + 4.
        EXPECT_EQ(t->core().pc, code_at + 2 * c.code.size() + 2) << "PC after HALT";
    }
}

// The divide and remainder instructions by the ColdFire's rules: C always cleared, X kept; N and Z
// from the quotient (also for REMU/REMS); on overflow V set, N and Z cleared and the destination
// left as it was. Dividend in D0, divisor in D1, remainder of REMU/REMS into D2.
struct DivideCase {
    const char *name;
    // The word-sized forms have no extension word, and their ext is 0 and ignored.
    uint16_t op, ext;  // ext: the long forms' extension word
    uint32_t d0, d1;
    uint16_t ccr_before;
    uint32_t d0_after, d2_after;
    uint16_t ccr;
};

TEST_F(Cpu, DivideAndRemainderFollowTheColdFireFlagRules) {
    // The pattern shows whether D2 was written. Only the REMU/REMS cases that do not overflow
    // change it.
    constexpr uint32_t keep = 0xD2D2D2D2;  // D2 before
    // For example, divu.w 0x10000 / 1 has quotient 0x10000, which does not fit in 16 bits. That is
    // an overflow, so D0 stays 0x10000 and only V is set, even though Z was set before.
    const DivideCase cases[] = {
        {"divu.w overflow with Z before", 0x80C1, 0, 0x10000, 1, Z, 0x10000, keep, V},
        {"divu.w overflow keeps X, clears N and C", 0x80C1, 0, 0xFFFFFFFF, 2, X | N | C, 0xFFFFFFFF, keep, X | V},
        {"divs.w overflow 0x80000000 / -1", 0x81C1, 0, 0x80000000, 0xFFFF, N | Z, 0x80000000, keep, V},
        {"divs.w overflow: quotient +0x8000", 0x81C1, 0, 0x10000, 2, N, 0x10000, keep, V},
        {"divs.w -7 / 2", 0x81C1, 0, static_cast<uint32_t>(-7), 2, Z | V | C, 0xFFFFFFFD, keep, N},
        {"divu.w quotient 0 sets Z", 0x80C1, 0, 3, 4, N, 0x00030000, keep, Z},
        {"divu.l", 0x4C41, 0x0000, 100, 7, Z | V, 14, keep, 0},
        {"divs.l overflow 0x80000000 / -1", 0x4C41, 0x0800, 0x80000000, 0xFFFFFFFF, N | Z | C, 0x80000000, keep, V},
        {"remu.l 6 / 3: Z from the quotient 2, not the remainder 0", 0x4C41, 0x0002, 6, 3, Z, 6, 0, 0},
        {"remu.l 2 / 3: quotient 0 sets Z", 0x4C41, 0x0002, 2, 3, 0, 2, 2, Z},
        {"rems.l 7 / -2: N from the quotient -3", 0x4C41, 0x0802, 7, static_cast<uint32_t>(-2), 0, 7, 1, N},
        {"rems.l -7 / 2: remainder -1", 0x4C41, 0x0802, static_cast<uint32_t>(-7), 2, X, static_cast<uint32_t>(-7),
         0xFFFFFFFF, X | N},
        {"rems.l overflow 0x80000000 / -1", 0x4C41, 0x0802, 0x80000000, 0xFFFFFFFF, Z, 0x80000000, keep, V},
    };
    for (const DivideCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        t->core().d[0] = c.d0;
        t->core().d[1] = c.d1;
        t->core().d[2] = keep;
        // Presetting the flags to ccr_before lets each case show which bits the divide clears,
        // keeps or sets.
        std::vector<uint16_t> code{0x44FC, c.ccr_before, c.op};
        // Only the long forms, opcode 0x4C41, carry the extension word that selects signed,
        // unsigned or remainder.
        if (c.op == 0x4C41) code.push_back(c.ext);  // the long forms' extension word
        ASSERT_TRUE(run(code));
        EXPECT_EQ(t->core().d[0], c.d0_after);
        EXPECT_EQ(t->core().d[2], c.d2_after);
        EXPECT_EQ(ccr(), c.ccr);
    }
}

TEST_F(Cpu, ByteAccessesMoveTheStackPointerByOne) {
    ASSERT_TRUE(run({
        0x1F3C, 0x005A,  // move.b #0x5A,-(a7)
        0x220F,          // move.l a7,d1
        0x101F,          // move.b (a7)+,d0
    }));
    // The byte push moved A7 down by 1, not 2.
    EXPECT_EQ(t->core().d[1], stack_top - 1);
    EXPECT_EQ(t->core().d[0] & 0xFF, 0x5Au);
    // The byte pop moved A7 back by 1, to where it started.
    EXPECT_EQ(t->core().a[7], stack_top);
}

TEST_F(Cpu, AddressingModesReachTheRightPlaces) {
    // The four longs are 0x11111111, 0x22222222, 0x33333333 and 0x44444444, so each value shows
    // which slot was read.
    for (uint32_t i = 0; i < 4; ++i) put_long(data_at + 4 * i, 0x11111111 * (i + 1));
    t->core().a[0] = data_at;
    t->core().a[1] = data_at + 0x100;
    t->core().d[1] = 1;
    ASSERT_TRUE(run({
        0x2018,                  // move.l (a0)+,d0         d0 = [data], a0 += 4
        0x2400,                  // move.l d0,d2
        0x2300,                  // move.l d0,-(a1)         [data+0xFC] = d0
        0x2630, 0x1C04,          // move.l 4(a0,d1.l*4),d3  = [data+4+4+4]
        0x2828, 0x0004,          // move.l 4(a0),d4         = [data+8]
        0x2A39, 0x4000, 0x1004,  // move.l 0x40001004,d5    = [data+4]
        0x2C3C, 0xCAFE, 0xF00D,  // move.l #0xCAFEF00D,d6
        0x3E3A, 0x0004,          // move.w 4(pc),d7         = the word after the next one
        0x4E71, 0x4E71,          // nop; nop
        0x1F3C, 0x0042,          // move.b #0x42,-(a7)      A7 moves by 1 for a byte
        0x2478, 0x0400,          // movea.l 0x400.w,a2      = the idle program in flash
    }));
    CoreRegs &r = t->core();
    EXPECT_EQ(r.d[2], 0x11111111u);
    EXPECT_EQ(r.a[0], data_at + 4);
    // The predecrement moved A1 from data_at + 0x100 down to data_at + 0xFC before the store.
    EXPECT_EQ(r.a[1], data_at + 0xFC);
    EXPECT_EQ(get_long(data_at + 0xFC), 0x11111111u);
    // After (a0)+, A0 is data_at + 4. Then 4 + A0 + D1 * 4 = data_at + 12, the fourth long.
    EXPECT_EQ(r.d[3], 0x44444444u);
    EXPECT_EQ(r.d[4], 0x33333333u);
    EXPECT_EQ(r.d[5], 0x22222222u);
    EXPECT_EQ(r.d[6], 0xCAFEF00Du);
    // The PC-relative word read is the first nop's opcode, 0x4E71.
    EXPECT_EQ(r.d[7] & 0xFFFF, 0x4E71u);
    EXPECT_EQ(r.a[7], stack_top - 1);
    uint8_t pushed = 0;
    EXPECT_TRUE(t->peek(stack_top - 1, {&pushed, 1}));
    EXPECT_EQ(pushed, 0x42);
    // The long at 0x400 is the idle program's first two words, 0x7000 and 0x5280 (moveq #0,d0;
    // addq.l #1,d0). It is read through a 16-bit absolute address.
    EXPECT_EQ(r.a[2], 0x70005280u);
}

TEST_F(Cpu, SubroutinesBranchesAndStackFrames) {
    // A0 points at a subroutine placed 0x40 bytes into the code, past the end of the program.
    t->core().a[0] = code_at + 0x40;
    put_words(code_at + 0x40, {0x5281, 0x4E75});  // sub: addq.l #1,d1; rts
    t->core().a[2] = data_at + 0x20;
    t->core().a[6] = 0x12345678;
    ASSERT_TRUE(run({
        0x7003,                  // 00 moveq #3,d0
        0x4E90,                  // 02 loop: jsr (a0)
        0x5380,                  // 04 subq.l #1,d0
        0x66FA,                  // 06 bne.s loop
        0x6100, 0x0008,          // 08 bsr.w tail
        0x6002,                  // 0C bra.s done
        0x7E63,                  // 0E moveq #99,d7 (branched over)
        HALT,                    // 10 done: halt
        0x4E56, 0xFFF8,          // 12 tail: link a6,#-8
        0x4E5E,                  // 16 unlk a6
        0x48D2, 0x0003,          // 18 movem.l d0-d1,(a2)
        0x4CEA, 0x0003, 0xFFFC,  // 1C movem.l -4(a2),d0-d1
        0x4E75,                  // 22 rts
    }));
    CoreRegs &r = t->core();
    // The core halted at the HALT at offset 0x10, so the PC is just past it, at 0x12.
    EXPECT_EQ(r.pc, code_at + 0x12);
    // The first movem stored D0 (0 after the loop) at data_at + 0x20 and D1 (3 calls) at data_at +
    // 0x24.
    EXPECT_EQ(get_long(data_at + 0x20), 0u) << "d0 after the loop";
    EXPECT_EQ(get_long(data_at + 0x24), 3u) << "d1 counted three calls";
    // The second movem loads D0 from data_at + 0x1C and D1 from data_at + 0x20, which holds 0,
    // overwriting the count of 3.
    EXPECT_EQ(r.d[1], 0u) << "movem loaded d1 from (a2)";
    EXPECT_EQ(r.d[7], 0u);
    EXPECT_EQ(r.a[7], stack_top) << "every push was popped";
    EXPECT_EQ(r.a[6], 0x12345678u) << "unlk restored a6";
}

TEST_F(Cpu, TrapTakesAnExceptionThroughVbrAndRteReturns) {
    constexpr uint32_t vbr = 0x40100000, handler = 0x40003000;
    t->core().vbr = vbr;
    // trap #3 uses vector 32 + 3 = 35, whose entry is at VBR + 35 * 4.
    put_long(vbr + (32 + 3) * 4, handler);
    put_words(handler, {0x2A17, 0x2C2F, 0x0004, 0x7E07, 0x4E73});  // move.l (a7),d5; move.l 4(a7),d6;
                                                                   // moveq #7,d7; rte
    t->core().sr = 0x2704;  // Z set: saved in the frame, restored by RTE
    ASSERT_TRUE(run({0x4E43, 0x7201}));  // trap #3; moveq #1,d1
    CoreRegs &r = t->core();
    // The first long of the frame carries the format in its top four bits, the vector number
    // shifted left by 18 and the SR from before the trap in the low word.
    EXPECT_EQ(r.d[5], 0x40000000u | (35u << 18) | 0x2704u) << "format 4, vector 35, SR";
    EXPECT_EQ(r.d[6], code_at + 2) << "TRAP stacks the next instruction";
    EXPECT_EQ(r.d[7], 7u);
    EXPECT_EQ(r.d[1], 1u) << "execution continued after the TRAP";
    // After RTE pops the frame, A7 is back at stack_top.
    EXPECT_EQ(r.a[7], stack_top);
}

TEST_F(Cpu, MisalignedStackGivesAFrameFormatThatRteUndoes) {
    constexpr uint32_t vbr = 0x40100000, handler = 0x40003000;
    t->core().vbr = vbr;
    // A7 sits 2 bytes off a long boundary. The expected format is 6 rather than the 4 of an
    // aligned stack.
    t->core().a[7] = stack_top - 2;  // 2 off a long boundary: format 6
    // 0x4E40 takes vector 32, just as 0x4E43 took 35.
    put_long(vbr + 32 * 4, handler);
    put_words(handler, {0x2A2F, 0x0000, 0x4E73});  // move.l 0(a7),d5; rte
    ASSERT_TRUE(run({0x4E40}));
    // The top four bits of the first long of the frame are the format.
    EXPECT_EQ(t->core().d[5] >> 28, 6u);
    // RTE undoes the frame and restores A7 to its misaligned value, not to an aligned one.
    EXPECT_EQ(t->core().a[7], stack_top - 2);
}

struct FaultCase {
    const char *name;
    std::vector<uint16_t> code;
    unsigned vector;
    // The PC the handler finds at 4(a7). It is the faulting instruction, the instruction after it
    // (TRAP and the illegal opcode after a nop), or the odd jump target.
    uint32_t stacked_pc;
};

TEST_F(Cpu, FaultsAreTakenThroughTheirVectors) {
    const FaultCase cases[] = {
        {"illegal instruction", {0x4E71, 0x4AFC}, 4, code_at + 2},
        {"line A opcode", {0xA000}, 10, code_at},
        {"line F opcode", {0xF000}, 11, code_at},
        {"move.b to an address register", {0x1041}, 4, code_at},
        {"read from no memory", {0x2039, 0x1000, 0x0000}, 2, code_at},
        {"divide by zero", {0x80C1}, 5, code_at},
        {"jump to an odd address", {0x4EF9, 0x4000, 0x0101}, 3, 0x40000101},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        constexpr uint32_t vbr = 0x40100000, handler = 0x40003000;
        t->core().vbr = vbr;
        // Only the vector under test points at the handler. The handler saves the stacked PC in D6
        // and halts.
        put_long(vbr + c.vector * 4, handler);
        put_words(handler, {0x2C2F, 0x0004, HALT});  // move.l 4(a7),d6; halt
        ASSERT_TRUE(run(c.code));
        // The handler's HALT is its third word, at handler + 4, so the PC ends at handler + 6.
        EXPECT_EQ(t->core().pc, handler + 6) << "halted in the handler";
        EXPECT_EQ(t->core().d[6], c.stacked_pc);
    }
}

TEST_F(Cpu, FaultWhileTakingAnExceptionHaltsWithFof) {
    // There is no memory at 0x10000000, the address the configuration tests reject as outside
    // every region. The vector fetch therefore fails while the exception is being taken.
    t->core().vbr = 0x10000000;  // no memory: the vector fetch fails
    ASSERT_TRUE(run({0x4AFC}));
    EXPECT_EQ(t->halt_cause(), HaltCause::fault_on_fault);
    // A fault-on-fault sets the fof bit but not the halt bit of CSR.
    EXPECT_TRUE(t->csr() & csr::fof);
    EXPECT_FALSE(t->csr() & csr::halt);
}

TEST_F(Cpu, SingleStepModeRunsOneInstructionPerGo) {
    put_words(code_at, {0x5280, 0x5280, 0x5280});  // addq.l #1,d0 x3
    t->core().pc = code_at;
    // Debug register 0 gets csr::ssm, so each go runs one instruction and halts again.
    t->write_debug(0, csr::ssm);
    t->go();
    // The step happens inside go itself: the core has already halted before any tick.
    EXPECT_TRUE(t->halted());
    EXPECT_EQ(t->core().pc, code_at + 2);
    EXPECT_EQ(t->core().d[0], 1u);
    EXPECT_EQ(t->halt_cause(), HaltCause::single_step);
    // A tick on a halted core must not run an instruction.
    t->tick();
    EXPECT_EQ(t->core().d[0], 1u) << "a halted core does not run on";
    t->go();
    // The second go runs exactly the second addq, moving the PC from code_at + 2 to code_at + 4.
    EXPECT_EQ(t->core().pc, code_at + 4);
}

}  // namespace
}  // namespace cfbdm::sim

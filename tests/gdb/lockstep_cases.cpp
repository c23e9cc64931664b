#include "lockstep_cases.h"

#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <string>

namespace cfbdm::lockstep {
namespace {

using Flow = Program::Flow;
using Lines = std::vector<std::string>;

// The edge operands, and a plain one.
constexpr uint32_t edges[] = {0, 1, 0xFFFFFFFF, 0x7F, 0x80, 0x7FFF, 0x8000, 0x7FFFFFFF, 0x80000000, 0x12345678};
constexpr std::size_t edge_count = std::size(edges);

constexpr uint16_t N = 0x08, Z = 0x04, V = 0x02, C = 0x01, X = 0x10;

// The n-th state of a sweep: pairs of a state and its complement, so that every operand
// combination sees each flag set and clear, and a sweep of 16 or more pairs goes through all 32.
unsigned ccr_of(std::size_t n) { return static_cast<unsigned>((n / 2) % 32) ^ (n % 2 ? 0x1F : 0); }

std::string set_d(int n, uint32_t v) { return fmt::format("move.l\t#{:#x},%d{}", v, n); }
std::string set_a(int n, uint32_t v) { return fmt::format("movea.l\t#{:#x},%a{}", v, n); }
const char *suffix(unsigned size) { return size == 1 ? "b" : size == 2 ? "w" : "l"; }
uint32_t sized(uint32_t v, unsigned size) { return size == 4 ? v : v & ((1u << (8 * size)) - 1); }
// Stores `v` as an operand of `size` at scratch + offset (through D7, as the ColdFire moves no
// immediate to an absolute address; D7 is then as before).
std::string set_mem(unsigned offset, uint32_t v, unsigned size) {
    return fmt::format("move.l\t#{:#x},%d7\n\tmove.{}\t%d7,scratch+{}\n\tmove.l\tbase_regs+28,%d7", sized(v, size),
                       suffix(size), offset);
}

std::string with(std::string pattern, const std::string &operand) {
    const auto at = pattern.find("{}");
    return at == std::string::npos ? pattern : pattern.replace(at, 2, operand);
}

// Two data registers: `insn` with D1 as source and D0 as destination, every pair of edges.
void register_pairs(Program &p, const std::string &insn, const std::function<bool(uint32_t, uint32_t)> &usable = {},
                    const uint32_t *firsts = edges, std::size_t first_count = edge_count, const char *first = "%d0") {
    std::size_t n = 0;
    for (std::size_t i = 0; i < first_count; ++i) {
        for (uint32_t b : edges) {
            const uint32_t a = firsts[i];
            if (usable && !usable(a, b)) continue;
            for (int twice = 0; twice < 2; ++twice, ++n) {
                const bool address = std::string(first) == "%a0";
                p.add(fmt::format("{} with {}={:#x} d1={:#x}", insn, first + 1, a, b),
                      {address ? set_a(0, a) : set_d(0, a), set_d(1, b)}, ccr_of(n), insn);
            }
        }
    }
}

// One data register, D0, over the edges and four states each.
void register_singles(Program &p, const std::string &insn) {
    std::size_t n = 0;
    for (uint32_t a : edges)
        for (int k = 0; k < 4; ++k, ++n)
            p.add(fmt::format("{} with d0={:#x}", insn, a), {set_d(0, a)}, ccr_of(n), insn);
}

// Every one of the 32 states, with nothing else set.
void every_state(Program &p, const std::string &insn, Lines setup = {}, Flow flow = Flow::straight) {
    for (unsigned ccr = 0; ccr < 32; ++ccr) p.add(fmt::format("{} from ccr {:#04x}", insn, ccr), setup, ccr, insn, flow);
}

// ColdFire divides that neither overflow nor divide by zero (those are in the manual rows).
bool divu_w_fits(uint32_t a, uint32_t b) { return (b & 0xFFFF) && a / (b & 0xFFFF) <= 0xFFFF; }
bool divs_w_fits(uint32_t a, uint32_t b) {
    const auto d = static_cast<int16_t>(b);
    if (d == 0) return false;
    const int64_t q = int64_t{static_cast<int32_t>(a)} / d;
    return q >= -32768 && q <= 32767;
}
bool divu_l_fits(uint32_t, uint32_t b) { return b != 0; }
bool divs_l_fits(uint32_t a, uint32_t b) { return b != 0 && !(a == 0x80000000 && b == 0xFFFFFFFF); }

// The source addressing modes: the operand `v` of `size` reached through each mode. A1 and A2
// point to scratch + 32 as every address register does at the start of a case.
struct Operand {
    const char *mode;
    Lines setup;
    std::string text;
};

enum ModeSet : unsigned {
    m_dn = 1, m_an = 2, m_ind = 4, m_post = 8, m_pre = 16, m_d16 = 32, m_d8x = 64, m_absw = 128, m_absl = 256,
    m_pc16 = 512, m_pc8x = 1024, m_imm = 2048,
    all_modes = 4095,
    data_modes = all_modes & ~m_an,
    long_muldiv = m_dn | m_ind | m_post | m_pre | m_d16,  // MUL.L, DIV.L, REM.L, BTST #n etc.
    memory_alterable = m_ind | m_post | m_pre | m_d16 | m_d8x | m_absw | m_absl,
};

std::vector<Operand> sources(uint32_t v, unsigned size, unsigned modes, std::size_t low_index) {
    const unsigned below = 4 - size;  // the operand's offset in a long holding it in its low part
    const std::string pool = fmt::format("bra.s\t5f\n4:\t.long\t0x5A5A5A5A, {:#x}\n5:", v);
    std::vector<Operand> out;
    const auto add = [&](unsigned mode, const char *name, Lines setup, std::string text) {
        if (modes & mode) out.push_back({name, std::move(setup), std::move(text)});
    };
    add(m_dn, "Dn", {set_d(1, v)}, "%d1");
    if (size > 1) add(m_an, "An", {set_a(1, v)}, "%a1");
    add(m_ind, "(An)", {set_mem(32, v, size)}, "(%a1)");
    add(m_post, "(An)+", {set_mem(32, v, size)}, "(%a1)+");
    add(m_pre, "-(An)", {set_mem(32 - size, v, size)}, "-(%a1)");
    add(m_d16, "(d16,An)", {set_mem(24, v, size)}, "(-8,%a1)");
    add(m_d8x, "(d8,An,Dn.l*4)", {set_mem(44, v, size), "moveq\t#2,%d2"}, "(4,%a1,%d2.l*4)");
    add(m_d8x, "(d8,An,An.l)", {set_mem(36, v, size), "movea.l\t#-2,%a2"}, "(6,%a1,%a2.l)");
    add(m_absw, "(xxx).W", {}, fmt::format("({:#x}).w", low_data + 4 * low_index + below));
    add(m_absl, "(xxx).L", {set_mem(40, v, size)}, "(scratch+40).l");
    add(m_pc16, "(d16,PC)", {pool}, fmt::format("(4b+{},%pc)", 4 + below));
    add(m_pc8x, "(d8,PC,Dn.l)", {pool, "moveq\t#4,%d2"}, fmt::format("(4b+{},%pc,%d2.l)", below));
    add(m_imm, "#imm", {}, fmt::format("#{:#x}", sized(v, size)));
    return out;
}

// `insn` ("{}" the source operand) over every mode in `modes` and every edge value.
void source_modes(Program &p, const std::string &insn, unsigned size, unsigned modes,
                  const std::function<bool(uint32_t, uint32_t)> &usable = {}, const char *dest = "%d0") {
    std::size_t n = 0;
    for (std::size_t i = 0; i < edge_count; ++i) {
        const uint32_t v = edges[i], d = edges[(i * 3 + 1) % edge_count];
        // The (xxx).W operand is the edge the low data holds at that place.
        for (const Operand &o : sources(v, size, modes, i)) {
            if (usable && !usable(d, v)) continue;
            Lines setup = o.setup;
            setup.push_back(std::string(dest) == "%a0" ? set_a(0, d) : set_d(0, d));
            p.add(fmt::format("{} in mode {} with {:#x}, {}={:#x}", with(insn, o.text), o.mode, v, dest + 1, d),
                  setup, ccr_of(n++), with(insn, o.text));
        }
    }
}

struct Destination {
    const char *mode;
    unsigned offset;  // of the operand in scratch
    std::string text;
    Lines setup;
};

std::vector<Destination> destinations(unsigned size, unsigned modes) {
    std::vector<Destination> out;
    const auto add = [&](unsigned mode, const char *name, unsigned offset, std::string text, Lines setup = {}) {
        if (modes & mode) out.push_back({name, offset, std::move(text), std::move(setup)});
    };
    add(m_ind, "(An)", 32, "(%a1)");
    add(m_post, "(An)+", 32, "(%a1)+");
    add(m_pre, "-(An)", 32 - size, "-(%a1)");
    add(m_d16, "(d16,An)", 40, "(8,%a1)");
    add(m_d8x, "(d8,An,Dn.l*4)", 44, "(4,%a1,%d2.l*4)", {"moveq\t#2,%d2"});
    add(m_absl, "(xxx).L", 36, "(scratch+36).l");
    add(m_absw, "(xxx).W (read-only on both)", 0, fmt::format("({:#x}).w", low_data + 8));
    return out;
}

// `insn` ("{}" the destination) over every mode in `modes`: the destination holds each edge in
// turn, D1 another one.
void destination_modes(Program &p, const std::string &insn, unsigned size, unsigned modes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < edge_count; ++i) {
        const uint32_t v = edges[i], s = edges[(i * 7 + 3) % edge_count];
        for (const Destination &d : destinations(size, modes)) {
            Lines setup = d.setup;
            setup.push_back(set_mem(d.offset, v, size));
            setup.push_back(set_d(1, s));
            p.add(fmt::format("{} in mode {} holding {:#x}, d1={:#x}", with(insn, d.text), d.mode, sized(v, size), s),
                  setup, ccr_of(n++), with(insn, d.text));
        }
    }
}

}  // namespace

std::vector<uint32_t> edge_operands() { return {std::begin(edges), std::end(edges)}; }

Program isa_a_cases() {
    Program p;
    // Register to register, every pair of edges.
    for (const char *insn : {"add.l\t%d1,%d0", "addx.l\t%d1,%d0", "sub.l\t%d1,%d0", "subx.l\t%d1,%d0", "and.l\t%d1,%d0",
                             "or.l\t%d1,%d0", "eor.l\t%d1,%d0", "cmp.l\t%d1,%d0", "mulu.w\t%d1,%d0", "muls.w\t%d1,%d0",
                             "mulu.l\t%d1,%d0", "muls.l\t%d1,%d0", "move.l\t%d1,%d0", "move.w\t%d1,%d0", "move.b\t%d1,%d0",
                             "btst\t%d1,%d0", "bchg\t%d1,%d0", "bclr\t%d1,%d0", "bset\t%d1,%d0"})
        register_pairs(p, insn);
    register_pairs(p, "add.l\t%d0,%d0", [](uint32_t, uint32_t b) { return b == 0; });
    register_pairs(p, "divu.w\t%d1,%d0", divu_w_fits);
    register_pairs(p, "divs.w\t%d1,%d0", divs_w_fits);
    register_pairs(p, "divu.l\t%d1,%d0", divu_l_fits);
    register_pairs(p, "divs.l\t%d1,%d0", divs_l_fits);
    register_pairs(p, "remu.l\t%d1,%d2:%d0", divu_l_fits);
    register_pairs(p, "rems.l\t%d1,%d2:%d0", divs_l_fits);
    for (const char *insn : {"adda.l\t%d1,%a0", "suba.l\t%d1,%a0", "cmpa.l\t%d1,%a0", "movea.l\t%d1,%a0", "movea.w\t%d1,%a0"})
        register_pairs(p, insn, {}, edges, edge_count, "%a0");
    // Shifts by a register: counts across 0, the width and 63.
    static constexpr uint32_t counts[] = {0, 1, 2, 7, 8, 15, 16, 31, 32, 33, 63, 64};
    for (const char *shift : {"asl.l", "asr.l", "lsl.l", "lsr.l"}) {
        std::size_t n = 0;
        for (uint32_t v : edges)
            for (uint32_t count : counts)
                for (int twice = 0; twice < 2; ++twice, ++n)
                    p.add(fmt::format("{} %d1,%d0 with d0={:#x} d1={}", shift, v, count), {set_d(0, v), set_d(1, count)},
                          ccr_of(n), fmt::format("{}\t%d1,%d0", shift));
        for (int count = 1; count <= 8; ++count) register_singles(p, fmt::format("{}\t#{},%d0", shift, count));
    }
    // One register.
    for (const char *insn : {"neg.l\t%d0", "negx.l\t%d0", "not.l\t%d0", "clr.b\t%d0", "clr.w\t%d0", "clr.l\t%d0", "tst.b\t%d0",
                             "tst.w\t%d0", "tst.l\t%d0", "ext.w\t%d0", "ext.l\t%d0", "extb.l\t%d0", "swap\t%d0",
                             "move.w\t%d0,%ccr"})
        register_singles(p, insn);
    for (int q = 1; q <= 8; ++q) {
        register_singles(p, fmt::format("addq.l\t#{},%d0", q));
        register_singles(p, fmt::format("subq.l\t#{},%d0", q));
    }
    for (int q : {1, 8}) {
        register_singles(p, fmt::format("addq.l\t#{},%a0", q));
        register_singles(p, fmt::format("subq.l\t#{},%a0", q));
    }
    for (int v : {0, 1, -1, 127, -128, 64}) every_state(p, fmt::format("moveq\t#{},%d0", v));
    for (const char *insn : {"move.w\t%sr,%d0", "move.w\t%ccr,%d0", "nop", "tpf", "tpf.w\t#1", "tpf.l\t#2"}) every_state(p, insn);
    // Immediate operands against every edge in D0.
    for (const char *insn : {"addi.l", "subi.l", "andi.l", "ori.l", "eori.l", "cmpi.l"}) {
        std::size_t n = 0;
        for (uint32_t a : edges)
            for (uint32_t b : edges)
                p.add(fmt::format("{} #{:#x},%d0 with d0={:#x}", insn, b, a), {set_d(0, a)}, ccr_of(n++),
                      fmt::format("{}\t#{:#x},%d0", insn, b));
    }
    for (const char *insn : {"btst", "bchg", "bclr", "bset"})
        for (int bit : {0, 1, 7, 8, 15, 16, 31, 32, 33})
            register_singles(p, fmt::format("{}\t#{},%d0", insn, bit));
    // Conditions: Scc and branches in every state.
    static const char *const conditions[] = {"t", "f", "hi", "ls", "cc", "cs", "ne", "eq",
                                             "vc", "vs", "pl", "mi", "ge", "lt", "gt", "le"};
    for (const char *cc : conditions) every_state(p, fmt::format("s{}\t%d0", cc));
    for (const char *cc : conditions) {
        if (std::string(cc) == "t" || std::string(cc) == "f") continue;
        every_state(p, fmt::format("b{}.s\t8f", cc), {}, Flow::branch);
        every_state(p, fmt::format("b{}.w\t8f", cc), {}, Flow::branch);
    }
    for (const char *insn : {"bra.s\t8f", "bra.w\t8f", "bsr.s\t8f", "bsr.w\t8f"}) every_state(p, insn, {}, Flow::branch);
    // Source operands through every addressing mode.
    for (const char *insn : {"add.l\t{},%d0", "sub.l\t{},%d0", "cmp.l\t{},%d0", "move.l\t{},%d0", "tst.l\t{}"})
        source_modes(p, insn, 4, all_modes);
    for (const char *insn : {"and.l\t{},%d0", "or.l\t{},%d0"}) source_modes(p, insn, 4, data_modes);
    for (const char *insn : {"adda.l\t{},%a0", "suba.l\t{},%a0", "cmpa.l\t{},%a0", "movea.l\t{},%a0"})
        source_modes(p, insn, 4, all_modes, {}, "%a0");
    source_modes(p, "movea.w\t{},%a0", 2, all_modes, {}, "%a0");
    for (const char *insn : {"move.w\t{},%d0", "tst.w\t{}"}) source_modes(p, insn, 2, all_modes);
    for (const char *insn : {"move.b\t{},%d0", "tst.b\t{}"}) source_modes(p, insn, 1, data_modes);
    for (const char *insn : {"mulu.w\t{},%d0", "muls.w\t{},%d0"}) source_modes(p, insn, 2, data_modes);
    source_modes(p, "divu.w\t{},%d0", 2, data_modes, divu_w_fits);
    source_modes(p, "divs.w\t{},%d0", 2, data_modes, divs_w_fits);
    for (const char *insn : {"mulu.l\t{},%d0", "muls.l\t{},%d0"}) source_modes(p, insn, 4, long_muldiv);
    source_modes(p, "divu.l\t{},%d0", 4, long_muldiv, divu_l_fits);
    source_modes(p, "divs.l\t{},%d0", 4, long_muldiv, divs_l_fits);
    source_modes(p, "remu.l\t{},%d4:%d0", 4, long_muldiv, divu_l_fits);
    source_modes(p, "rems.l\t{},%d4:%d0", 4, long_muldiv, divs_l_fits);
    source_modes(p, "move.w\t{},%ccr", 2, m_dn | m_imm);
    source_modes(p, "btst\t%d0,{}", 1, data_modes & ~m_dn & ~m_imm);
    source_modes(p, "btst\t#3,{}", 1, m_ind | m_post | m_pre | m_d16);
    // Destinations through every addressing mode.
    for (const char *insn : {"add.l\t%d1,{}", "sub.l\t%d1,{}", "and.l\t%d1,{}", "or.l\t%d1,{}", "eor.l\t%d1,{}",
                             "addq.l\t#3,{}", "subq.l\t#5,{}", "clr.l\t{}", "move.l\t%d1,{}"})
        destination_modes(p, insn, 4, memory_alterable);
    for (const char *insn : {"clr.w\t{}", "move.w\t%d1,{}"}) destination_modes(p, insn, 2, memory_alterable);
    for (const char *insn : {"clr.b\t{}", "move.b\t%d1,{}", "bchg\t%d1,{}", "bclr\t%d1,{}", "bset\t%d1,{}"})
        destination_modes(p, insn, 1, memory_alterable);
    for (const char *insn : {"bchg\t#4,{}", "bclr\t#7,{}", "bset\t#0,{}"})
        destination_modes(p, insn, 1, m_ind | m_post | m_pre | m_d16);
    for (const char *insn : {"move.l\t#0x8000FFFF,{}", "move.w\t#0x8001,{}", "move.b\t#0x81,{}"})
        destination_modes(p, insn, 4, m_ind | m_post | m_pre);
    // Memory to memory.
    for (const char *insn : {"move.l\t(%a1),(8,%a2)", "move.l\t(%a1)+,-(%a2)", "move.w\t(-8,%a1),(%a2)+",
                             "move.b\t(scratch+33).l,(%a2)", "move.l\t(4,%a1,%d2.l*4),(%a2)", "move.w\t(%a1),-(%a2)"})
        for (std::size_t i = 0; i < edge_count; ++i)
            p.add(fmt::format("{} with {:#x} around the source", insn, edges[i]),
                  {set_mem(32, edges[i], 4), set_mem(24, edges[(i + 4) % edge_count], 4), "moveq\t#2,%d2"}, ccr_of(i), insn);
    // Bytes on the stack move A7 by one (the ColdFire, unlike the 68000).
    for (const char *insn : {"move.b\t%d1,-(%sp)", "move.b\t(%sp)+,%d0", "move.b\t#0x5A,-(%sp)", "clr.b\t-(%sp)",
                             "tst.b\t(%sp)+", "move.b\t(%sp),%d0", "move.b\t(1,%sp),%d0", "move.w\t%d1,-(%sp)",
                             "move.w\t(%sp)+,%d0", "move.l\t%d1,-(%sp)", "move.l\t(%sp)+,%d0", "addq.l\t#1,(%sp)",
                             "pea\t(%a1)", "pea\t(-4,%sp)", "move.b\t(%sp)+,-(%sp)"})
        register_singles(p, insn);
    // Addresses and flow.
    for (const char *insn : {"lea\t(4,%a1,%d2.l*4),%a0", "lea\t(8,%a1),%a0", "lea\t(scratch).l,%a0", "lea\t(-4,%pc),%a0",
                             "lea\t(2,%pc,%d2.l),%a0", "lea\t(%a1),%a0", "lea\t(0x7000).w,%a0", "pea\t(8,%a1,%d3.l*2)",
                             "pea\t(scratch).l", "pea\t(6,%pc)", "link\t%a6,#-8", "link\t%a6,#16", "unlk\t%a6"})
        every_state(p, insn, {"moveq\t#3,%d3", "lea\tstack_top-16,%a6"});
    // A1 holds the address 2 before the target, D2 is 2.
    for (const char *insn : {"jmp\t(2,%a1)", "jsr\t(2,%a1)", "jmp\t(0,%a1,%d2.l)", "jsr\t(0,%a1,%d2.l*1)", "jmp\t8f",
                             "jsr\t8f", "jmp\t(8f,%pc)", "jsr\t(8f-2,%pc,%d2.l)"})
        for (unsigned ccr : {0u, 0x1Fu, 0x0Au, 0x15u})
            p.add(fmt::format("{} from ccr {:#04x}", insn, ccr), {"lea\t8f-2,%a1", "moveq\t#2,%d2"}, ccr, insn, Flow::branch);
    every_state(p, "jmp\t(%a1)", {"lea\t8f,%a1"}, Flow::branch);
    every_state(p, "jsr\t(%a1)", {"lea\t8f,%a1"}, Flow::branch);
    every_state(p, "rts", {"pea\t8f"}, Flow::branch);
    for (unsigned ccr = 0; ccr < 32; ++ccr)
        p.add(fmt::format("rte to sr {:#06x}", 0x2700 | ccr),
              {"pea\t8f", fmt::format("move.w\t#{:#x},-(%sp)", 0x2700 | ccr), "move.w\t#0x4000,-(%sp)"}, 0x1F & ~ccr, "rte",
              Flow::branch);
    for (unsigned ccr = 0; ccr < 32; ++ccr) {
        p.add(fmt::format("move.w #{:#x},%sr", 0x2700 | ccr), {}, 0x1F & ~ccr, fmt::format("move.w\t#{:#x},%sr", 0x2700 | ccr));
        p.add(fmt::format("move.w %d1,%sr with d1={:#x}", 0x2700 | ccr), {set_d(1, 0xFFFF2700 | ccr)}, 0x1F & ~ccr,
              "move.w\t%d1,%sr");
    }
    for (const char *insn : {"movem.l\t%d0-%d3,(%a1)", "movem.l\t%d0/%d7/%a0/%a6,(8,%a1)", "movem.l\t(%a1),%d0-%d3",
                             "movem.l\t(-8,%a1),%d1/%a3/%a5", "movem.l\t%d0-%d7/%a0-%a6,(-32,%a1)", "movem.l\t(-32,%a1),%d0-%d7/%a0-%a6"})
        every_state(p, insn);
    // Exceptions: traps (the next instruction stacked) and ILLEGAL; divide by zero is in the manual
    // rows. (Line A is left out: on QEMU's MCF5208, with its MAC unit, 0xA... opcodes are MAC
    // instructions, which the simulated core does not model.)
    for (const char *insn : {"trap\t#0", "trap\t#7", "trap\t#15", "illegal"}) every_state(p, insn);
    return p;
}

Program isa_b_cases() {
    Program p;
    for (const char *insn : {"cmp.b\t%d1,%d0", "cmp.w\t%d1,%d0"}) register_pairs(p, insn);
    for (const char *insn : {"cmpi.b", "cmpi.w"}) {
        std::size_t n = 0;
        const unsigned size = insn[5] == 'b' ? 1 : 2;
        for (uint32_t a : edges)
            for (uint32_t b : edges)
                p.add(fmt::format("{} #{:#x},%d0 with d0={:#x}", insn, sized(b, size), a), {set_d(0, a)}, ccr_of(n++),
                      fmt::format("{}\t#{:#x},%d0", insn, sized(b, size)));
    }
    source_modes(p, "cmp.w\t{},%d0", 2, all_modes);
    source_modes(p, "cmp.b\t{},%d0", 1, data_modes);
    return p;
}

// Each row names its rule from the ColdFire Programmer's Reference Manual (DIVS, DIVU, REMS,
// REMU): X is not affected; N is set if the quotient is negative and Z if it is zero, both
// cleared on overflow (REMS/REMU too: their flags come from the quotient, not the remainder); V is
// set on overflow, and then the destination is unaffected; C is always cleared; a zero divisor
// takes the divide-by-zero exception (vector 5, the faulting instruction's PC stacked) and no
// register is affected. QEMU stops on 0x80000000 / -1 and keeps N on an overflowing word divide,
// so these come from the manual.
const std::vector<ManualRow> &manual_rows() {
    constexpr uint32_t r = 0xD2D2D2D2;  // D2 before
    static const std::vector<ManualRow> rows = {
        {"divu.w\t%d1,%d0", 0x00010000, 1, Z, 0x00010000, r, V, false, "DIVU.W overflow: V set, N Z C cleared, Dn kept"},
        {"divu.w\t%d1,%d0", 0xFFFFFFFF, 2, X | N | C, 0xFFFFFFFF, r, X | V, false, "DIVU.W overflow: X kept, N C cleared"},
        {"divu.w\t%d1,%d0", 0x0001FFFF, 0x0002FFFF, N | V, 0x00010002, r, 0, false, "DIVU.W: the divisor is the low word"},
        {"divu.w\t%d1,%d0", 3, 4, N | Z | V | C, 0x00030000, r, Z, false, "DIVU.W: Z from a zero quotient"},
        {"divu.w\t%d1,%d0", 0x8000, 1, 0, 0x00008000, r, N, false, "DIVU.W: N from bit 15 of the quotient"},
        {"divs.w\t%d1,%d0", 0x80000000, 0xFFFF, N | Z, 0x80000000, r, V, false, "DIVS.W 0x80000000 / -1: overflow"},
        {"divs.w\t%d1,%d0", 0x00010000, 2, N | C, 0x00010000, r, V, false, "DIVS.W overflow: quotient +0x8000"},
        {"divs.w\t%d1,%d0", 0xFFFEFFFE, 2, X | Z, 0xFFFEFFFE, r, X | V, false, "DIVS.W overflow: quotient -0x8001"},
        {"divs.w\t%d1,%d0", 0xFFFF0000, 2, 0, 0x00008000, r, N, false, "DIVS.W: quotient -0x8000 fits"},
        {"divs.w\t%d1,%d0", static_cast<uint32_t>(-7), 2, Z | V | C, 0xFFFFFFFD, r, N, false,
         "DIVS.W: the remainder takes the dividend's sign"},
        {"divs.w\t%d1,%d0", 7, static_cast<uint32_t>(-2), 0, 0x0001FFFD, r, N, false, "DIVS.W 7 / -2"},
        {"divs.w\t%d1,%d0", 5, 7, N, 0x00050000, r, Z, false, "DIVS.W: Z from a zero quotient"},
        {"divu.w\t%d1,%d0", 0x1234, 0xFFFF0000, N | C, 0x1234, r, N | C, true, "DIVU.W by zero: exception, nothing changed"},
        {"divs.w\t%d1,%d0", 0x1234, 0, X | Z | V, 0x1234, r, X | Z | V, true, "DIVS.W by zero"},
        {"divu.l\t%d1,%d0", 100, 7, Z | V, 14, r, 0, false, "DIVU.L"},
        {"divu.l\t%d1,%d0", 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, r, N, false, "DIVU.L: N from bit 31 of the quotient"},
        {"divu.l\t%d1,%d0", 6, 7, X | N | C, 0, r, X | Z, false, "DIVU.L: Z, X kept"},
        {"divs.l\t%d1,%d0", 0x80000000, 0xFFFFFFFF, N | Z | C, 0x80000000, r, V, false, "DIVS.L 0x80000000 / -1: overflow"},
        {"divs.l\t%d1,%d0", 0x80000000, 1, 0, 0x80000000, r, N, false, "DIVS.L: N"},
        {"divs.l\t%d1,%d0", 0, static_cast<uint32_t>(-5), N | V, 0, r, Z, false, "DIVS.L: Z"},
        {"divu.l\t%d1,%d0", 0x5678, 0, V, 0x5678, r, V, true, "DIVU.L by zero"},
        {"divs.l\t%d1,%d0", 0x5678, 0, N | C, 0x5678, r, N | C, true, "DIVS.L by zero"},
        {"remu.l\t%d1,%d2:%d0", 6, 3, Z, 6, 0, 0, false, "REMU.L: Z from the quotient 2, not the remainder 0"},
        {"remu.l\t%d1,%d2:%d0", 2, 3, N, 2, 2, Z, false, "REMU.L: Z from the quotient 0"},
        {"remu.l\t%d1,%d2:%d0", 0xFFFFFFFF, 1, X, 0xFFFFFFFF, 0, X | N, false, "REMU.L: N from the quotient"},
        {"rems.l\t%d1,%d2:%d0", 7, static_cast<uint32_t>(-2), 0, 7, 1, N, false, "REMS.L: N from the quotient -3"},
        {"rems.l\t%d1,%d2:%d0", static_cast<uint32_t>(-7), 2, Z | C, static_cast<uint32_t>(-7), 0xFFFFFFFF, N, false,
         "REMS.L: the remainder takes the dividend's sign"},
        {"rems.l\t%d1,%d2:%d0", 5, 7, V, 5, 5, Z, false, "REMS.L: Z from the quotient 0"},
        {"rems.l\t%d1,%d2:%d0", 0x80000000, 0xFFFFFFFF, Z, 0x80000000, r, V, false, "REMS.L 0x80000000 / -1: overflow"},
        {"remu.l\t%d1,%d2:%d0", 9, 0, Z, 9, r, Z, true, "REMU.L by zero"},
        {"rems.l\t%d1,%d2:%d0", 9, 0, X | N, 9, r, X | N, true, "REMS.L by zero"},
    };
    return rows;
}

Program manual_cases() {
    Program p;
    for (const ManualRow &row : manual_rows())
        p.add(fmt::format("{} with d0={:#x} d1={:#x}: {}", row.instruction, row.dividend, row.divisor, row.rule),
              {set_d(0, row.dividend), set_d(1, row.divisor), set_d(2, 0xD2D2D2D2)}, row.ccr_before, row.instruction);
    return p;
}

}  // namespace cfbdm::lockstep

// The instruction set of the simulated core:
//   NOP, HALT, ILLEGAL, TPF, TRAP #n, RTE, RTS, JMP, JSR, LEA, PEA, LINK, UNLK, MOVEM.L, MOVEC,
//   MOVE/MOVEA (.B/.W/.L), MOVEQ, MOVE to/from SR and CCR, CLR, TST, NOT, NEG, NEGX, EXT, EXTB, SWAP,
//   ADD/ADDA/ADDQ/ADDI/ADDX, SUB/SUBA/SUBQ/SUBI/SUBX, CMP/CMPI (.B/.W/.L), CMPA.L,
//   AND/OR/EOR and ANDI/ORI/EORI, MULU/MULS (.W, .L), DIVU/DIVS (.W, .L), REMU/REMS,
//   BTST/BCHG/BCLR/BSET, ASL/ASR/LSL/LSR (register forms), Scc,
//   Bcc/BRA/BSR (8-, 16- and 32-bit displacements),
// with every addressing mode of the ColdFire (Dn, An, (An), (An)+, -(An), (d16,An), (d8,An,Xi),
// (xxx).W, (xxx).L, (d16,PC), (d8,PC,Xi), #imm). Operation sizes follow ColdFire ISA_A/ISA_B:
// arithmetic and logic are long-only except CMP/CMPI (ISA_B). The core always runs in supervisor
// mode with one stack pointer; interrupts, the trace bit, MAC and FPU are not modelled. Unlike
// the 68000, a byte access through (A7)+ or -(A7) moves A7 by one.
#include "cpu.h"

namespace cfbdm::sim {
namespace {

// Executes one instruction per call on a simulated ColdFire core, reading and writing registers
// through a CoreRegs reference and all memory through a Bus. execute_instruction builds a
// short-lived Exec, which records the instruction's start address, fetches the opcode and
// dispatches on its top four bits to a handler. Each handler decodes effective addresses, fetching
// extension words in the order they appear in the instruction stream, and updates the condition
// codes in SR. Faults are thrown as small exception types from anywhere in decoding or execution
// and caught in step, which maps each one to a vector and builds an exception frame. A failure
// while building that frame is reported as fault_on_fault. take_reset loads the initial stack
// pointer and PC from the first two longs of memory.
constexpr uint16_t flag_c = 0x01, flag_v = 0x02, flag_z = 0x04, flag_n = 0x08, flag_x = 0x10;
// sr_s is set by every exception and by reset; sr_t is cleared by exception processing.
constexpr uint16_t sr_s = 0x2000, sr_t = 0x8000;
constexpr uint16_t sr_mask = 0xB71F;  // T, S, M, I2-I0, X N Z V C

// Each vector number is scaled by 4 and added to VBR to find the handler address; TRAP #n uses
// vector_trap0 + n, so vectors 32 to 47.
constexpr unsigned vector_access_error = 2, vector_address_error = 3, vector_illegal = 4,
                   vector_divide_by_zero = 5, vector_line_a = 10, vector_line_f = 11,
                   vector_trap0 = 32;

// These empty types are thrown from deep inside decoding and caught in Exec::step, so a handler
// can abandon an instruction at any point without returning status codes.
struct BusFault {};      // an operand or fetch access ended in a bus error
struct AddressFault {};  // an instruction fetch at an odd address
struct Illegal {};       // not an instruction of this core
struct LineOpcode {      // an unimplemented 0xA... or 0xF... opcode, with a vector of its own
    unsigned vector;
};
struct DivideByZero {};

// Size 4 is special-cased because 1u << 32 is undefined in C++; for example, size 2 gives 0xFFFF.
constexpr uint32_t mask_of(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1; }
// For example, size 1 gives 0x80 and size 4 gives 0x80000000.
constexpr uint32_t msb_of(unsigned size) { return 1u << (size * 8 - 1); }
// Sign-extends the low byte or word to 32 bits through signed casts; for example, sext(0xFE, 1) is
// 0xFFFFFFFE. Size 4 returns v unchanged.
constexpr uint32_t sext(uint32_t v, unsigned size) {
    if (size == 1) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v & 0xFF)));
    if (size == 2) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v & 0xFFFF)));
    return v;
}

// Holds references to the caller's registers and bus for the length of one step or reset; its only
// state of its own is start_pc_.
class Exec {
public:
    // Both references must outlive the object; execute_instruction and take_reset create it on the
    // stack for a single call.
    Exec(CoreRegs &r, Bus &bus) : r_(r), bus_(bus) {}

    // start_pc_ must be captured before the opcode fetch advances PC, so that a faulting
    // instruction's frame holds its own address and branch displacements have a fixed base.
    StepResult step() {
        start_pc_ = r_.pc;
        unsigned vector;
        try {
            if (decode(fetch16())) return StepResult::halt_instruction;
            return StepResult::executed;
        } catch (const BusFault &) {
            vector = vector_access_error;
        } catch (const AddressFault &) {
            vector = vector_address_error;
        } catch (const Illegal &) {
            vector = vector_illegal;
        } catch (const LineOpcode &e) {
            vector = e.vector;
        } catch (const DivideByZero &) {
            vector = vector_divide_by_zero;
        }
        // The frame records start_pc_, so a handler returning with RTE re-runs the faulting
        // instruction. If the frame itself cannot be written or the vector read, the core reports
        // fault_on_fault.
        return exception(vector, start_pc_) ? StepResult::executed : StepResult::fault_on_fault;
    }

    // Sets S and an interrupt mask of 7 before loading A7 from address 0 and PC from address 4.
    // Returns false if either read faults, leaving SR and VBR already changed.
    bool reset() {
        r_.sr = 0x2700;
        r_.vbr = 0;
        try {
            r_.a[7] = read(0, 4);
            r_.pc = read(4, 4);
            return true;
        } catch (const BusFault &) {
            return false;
        }
    }

private:
    // Memory.
    uint32_t read(uint32_t address, unsigned size) {
        // Converts any non-ok bus result into a thrown BusFault, so callers never check status.
        uint32_t v = 0;
        if (bus_.read(address, size, v) != BusResult::ok) throw BusFault{};
        return v;
    }
    void write(uint32_t address, unsigned size, uint32_t v) {
        // Masks v to the access size so the bus never sees bits above it, for example from a long
        // register stored as a byte.
        if (bus_.write(address, size, v & mask_of(size)) != BusResult::ok) throw BusFault{};
    }
    void jump(uint32_t to) {
        // Every PC change other than straight-line fetches and exceptions is reported to the bus
        // as a branch.
        r_.pc = to;
        bus_.flow_change(FlowChange::branch, to);
    }
    uint16_t fetch16() {
        // An odd PC raises an address error before any bus access is made.
        if (r_.pc & 1) throw AddressFault{};
        uint32_t word = 0;
        if (bus_.fetch(r_.pc, 2, word) != BusResult::ok) throw BusFault{};
        // PC advances only after a successful fetch, so a faulting fetch leaves PC at the failing
        // address.
        auto v = static_cast<uint16_t>(word);
        r_.pc += 2;
        return v;
    }
    uint32_t fetch32() {
        // The high word is fetched first so the two words combine big-endian; the separate
        // statement fixes the order of the two fetches.
        uint32_t high = fetch16();
        return high << 16 | fetch16();
    }
    void push(uint32_t v) {
        // Pre-decrements A7 by 4 before writing, so A7 always points at the most recent long.
        r_.a[7] -= 4;
        write(r_.a[7], 4, v);
    }
    uint32_t pop() {
        uint32_t v = read(r_.a[7], 4);
        r_.a[7] += 4;
        return v;
    }

    // Exception processing: an 8-byte frame (format/vector/SR word, then PC) on a long-aligned A7.
    bool exception(unsigned vector, uint32_t pc) {
        // The stack pointer is long-aligned downward before the frame is written, and its low two
        // bits are saved in the format field as 4 + (sp & 3). For example, with A7 = 0x1003 the
        // format is 7, the frame goes at 0x0FF8, and RTE restores 0x0FF8 + 8 + 3 = 0x1003.
        try {
            uint16_t old_sr = r_.sr;
            r_.sr = static_cast<uint16_t>((r_.sr | sr_s) & ~sr_t);
            uint32_t sp = r_.a[7];
            uint32_t format = 4 + (sp & 3);
            sp &= ~3u;
            write(sp - 4, 4, pc);
            // The format goes in bits 31 to 28, the vector in bits 25 to 18, and the SR from
            // before the exception in bits 15 to 0.
            write(sp - 8, 4, format << 28 | vector << 18 | old_sr);
            r_.a[7] = sp - 8;
            // The handler address is read from the table at VBR + 4 × vector; for example, TRAP #1
            // reads VBR + 132.
            r_.pc = read(r_.vbr + vector * 4, 4);
            bus_.flow_change(FlowChange::exception, r_.pc);
            return true;
        } catch (const BusFault &) {
            return false;
        }
    }

    // Effective addresses.
    struct Ea {
        // Initialised by aggregate order kind, reg, address, value. A memory operand carries its
        // already-computed address, so a read-modify-write uses the same address twice without
        // recomputing the mode's side effects.
        enum Kind : uint8_t { dreg, areg, memory, immediate } kind;
        unsigned reg = 0;
        uint32_t address = 0;  // memory
        uint32_t value = 0;    // immediate
    };

    // Decodes the brief extension word: bit 15 selects An or Dn, bits 14 to 12 the register, bit
    // 11 long or sign-extended word index, bits 10 and 9 the scale, and bits 7 to 0 a signed
    // displacement. For example, ext 0x2A04 gives base + 4 + D2 × 2.
    uint32_t indexed(uint32_t base) {
        uint16_t ext = fetch16();
        if (ext & 0x0100) throw Illegal{};  // full extension words are not ColdFire
        unsigned n = (ext >> 12) & 7;
        uint32_t index = (ext & 0x8000) ? r_.a[n] : r_.d[n];
        if (!(ext & 0x0800)) index = sext(index, 2);
        index <<= (ext >> 9) & 3;
        return base + sext(ext & 0xFF, 1) + index;
    }

    // Computes an operand location and performs the mode's side effects right away: (An)+ and
    // -(An) change An by size, and any extension words are fetched here. Callers must therefore
    // call ea in instruction-stream order, and only once per operand.
    Ea ea(unsigned mode, unsigned reg, unsigned size) {
        switch (mode) {
        case 0: return {Ea::dreg, reg};
        case 1: return {Ea::areg, reg};
        case 2: return {Ea::memory, 0, r_.a[reg]};
        case 3: {
            uint32_t address = r_.a[reg];
            r_.a[reg] += size;
            return {Ea::memory, 0, address};
        }
        // Pre-decrement happens before the address is taken, so -(A7) of size 4 writes at the new
        // A7.
        case 4: r_.a[reg] -= size; return {Ea::memory, 0, r_.a[reg]};
        case 5: {
            uint32_t base = r_.a[reg];
            return {Ea::memory, 0, base + sext(fetch16(), 2)};
        }
        case 6: return {Ea::memory, 0, indexed(r_.a[reg])};
        default: break;
        }
        switch (reg) {
        // Absolute short addresses are sign-extended, so 0x8000 reaches 0xFFFF8000.
        case 0: return {Ea::memory, 0, sext(fetch16(), 2)};
        case 1: return {Ea::memory, 0, fetch32()};
        case 2: {
            uint32_t base = r_.pc;
            return {Ea::memory, 0, base + sext(fetch16(), 2)};
        }
        case 3: return {Ea::memory, 0, indexed(r_.pc)};
        case 4: {
            // A byte or word immediate occupies a full extension word, and only its low bits are
            // kept.
            uint32_t v = size == 4 ? fetch32() : fetch16() & mask_of(size);
            return {Ea::immediate, 0, 0, v};
        }
        default: throw Illegal{};
        }
    }
    // True for all register and memory modes plus absolute .W and .L; false for PC-relative and
    // immediate.
    static bool alterable(unsigned mode, unsigned reg) { return mode < 7 || reg < 2; }
    // Control modes have no side effects and no size: (An), (d16,An), (d8,An,Xi), absolute and
    // PC-relative. LEA, PEA, JMP and JSR use only the computed address.
    static bool control(unsigned mode, unsigned reg) {
        return mode == 2 || mode == 5 || mode == 6 || (mode == 7 && reg < 4);
    }
    // A data-alterable destination: not An, not PC-relative, not immediate.
    Ea destination(unsigned mode, unsigned reg, unsigned size) {
        // Rejecting An here means each caller that allows An as a destination has to handle it
        // before calling.
        if (mode == 1 || !alterable(mode, reg)) throw Illegal{};
        return ea(mode, reg, size);
    }

    // Register reads are masked to the size, so the byte and word forms see only the low bits.
    // Immediates were already masked when fetched.
    uint32_t load(const Ea &e, unsigned size) {
        switch (e.kind) {
        case Ea::dreg: return r_.d[e.reg] & mask_of(size);
        case Ea::areg: return r_.a[e.reg] & mask_of(size);
        case Ea::memory: return read(e.address, size);
        case Ea::immediate: return e.value;
        }
        return 0;
    }
    // A data-register store merges into the low bits and keeps the rest; for example, a byte store
    // of 0x12 into 0xAABBCCDD gives 0xAABBCC12. An address register is replaced whole.
    void store(const Ea &e, unsigned size, uint32_t v) {
        uint32_t m = mask_of(size);
        switch (e.kind) {
        case Ea::dreg: r_.d[e.reg] = (r_.d[e.reg] & ~m) | (v & m); break;
        case Ea::areg: r_.a[e.reg] = v; break;
        case Ea::memory: write(e.address, size, v); break;
        case Ea::immediate: throw Illegal{};
        }
    }

    // Condition codes.
    void set(uint16_t flag, bool on) {
        // Changes only the given bit of SR, leaving the others, including X, untouched.
        r_.sr = static_cast<uint16_t>(on ? r_.sr | flag : r_.sr & ~flag);
    }
    bool flag(uint16_t f) const { return (r_.sr & f) != 0; }
    // Used by moves and logic operations: N and Z follow the sized result, V and C are cleared,
    // and X is kept.
    void logic_flags(uint32_t v, unsigned size) {
        v &= mask_of(size);
        set(flag_n, v & msb_of(size));
        set(flag_z, v == 0);
        set(flag_v, false);
        set(flag_c, false);
    }
    // The sum is taken in 64 bits, so a carry out of the sized width shows as wide > m. V is set
    // when both operands have the same sign but the result does not; for example, byte 0x7F + 0x01
    // gives 0x80 with V set and C clear. With extend, Z can only be cleared, so a multi-word ADDX
    // chain keeps Z only if every part was zero.
    uint32_t add(uint32_t dst, uint32_t src, unsigned size, bool extend = false) {
        uint32_t m = mask_of(size), msb = msb_of(size);
        uint64_t wide = uint64_t{dst & m} + (src & m) + (extend && flag(flag_x) ? 1 : 0);
        auto res = static_cast<uint32_t>(wide) & m;
        set(flag_n, res & msb);
        set(flag_z, extend ? flag(flag_z) && res == 0 : res == 0);
        set(flag_v, ~(dst ^ src) & (dst ^ res) & msb);
        set(flag_c, wide > m);
        set(flag_x, wide > m);
        return res;
    }
    // Borrow is found by comparing src + borrow_in with dst in 64 bits, so src = 0xFFFFFFFF with a
    // borrow in does not wrap. V is set when the operands differ in sign and the result's sign
    // differs from dst. With compare, X is left as it was.
    uint32_t sub(uint32_t dst, uint32_t src, unsigned size, bool extend = false, bool compare = false) {
        uint32_t m = mask_of(size), msb = msb_of(size);
        uint32_t borrow_in = extend && flag(flag_x) ? 1 : 0;
        uint32_t res = (dst - src - borrow_in) & m;
        bool borrow = uint64_t{src & m} + borrow_in > (dst & m);
        set(flag_n, res & msb);
        set(flag_z, extend ? flag(flag_z) && res == 0 : res == 0);
        set(flag_v, (dst ^ src) & (dst ^ res) & msb);
        set(flag_c, borrow);
        if (!compare) set(flag_x, borrow);
        return res;
    }
    // Takes the standard 68000-family condition numbering. Code 1 (false) is never reached for
    // branches, because branch treats that code as BSR first.
    bool condition(unsigned cc) const {
        bool c = flag(flag_c), v = flag(flag_v), z = flag(flag_z), n = flag(flag_n);
        switch (cc) {
        case 0: return true;
        case 1: return false;
        case 2: return !c && !z;
        case 3: return c || z;
        case 4: return !c;
        case 5: return c;
        case 6: return !z;
        case 7: return z;
        case 8: return !v;
        case 9: return v;
        case 10: return !n;
        case 11: return n;
        case 12: return n == v;
        case 13: return n != v;
        case 14: return !z && n == v;
        default: return z || n != v;
        }
    }

    // Decoding; true when the instruction halts the core.
    bool decode(uint16_t op) {
        // rx is the register field in bits 11 to 9, used here only by MOVEQ.
        unsigned rx = (op >> 9) & 7;
        switch (op >> 12) {
        case 0x0:
            if ((op & 0x0100) || (op & 0x0F00) == 0x0800) {
                bit_op(op);
            } else {
                immediate_op(op);
            }
            return false;
        // The MOVE size field uses 1 for byte, 3 for word and 2 for long, hence the mapping in
        // these three cases.
        case 0x1: move(op, 1); return false;
        case 0x2: move(op, 4); return false;
        case 0x3: move(op, 2); return false;
        case 0x4: return misc(op);
        case 0x5: quick(op); return false;
        case 0x6: branch(op); return false;
        case 0x7:
            if (op & 0x0100) throw Illegal{};
            // MOVEQ sign-extends its 8-bit data into all 32 bits; for example, 0x7080 puts
            // 0xFFFFFF80 in D0.
            r_.d[rx] = sext(op & 0xFF, 1);
            logic_flags(r_.d[rx], 4);
            return false;
        case 0x8:
            if (((op >> 6) & 3) == 3) {
                divide_word(op);
            } else {
                logic(op, [](uint32_t a, uint32_t b) { return a | b; });
            }
            return false;
        case 0x9: arithmetic(op, false); return false;
        case 0xB: compare_or_eor(op); return false;
        case 0xC:
            if (((op >> 6) & 3) == 3) {
                multiply(op);
            } else {
                logic(op, [](uint32_t a, uint32_t b) { return a & b; });
            }
            return false;
        case 0xD: arithmetic(op, true); return false;
        case 0xE: shift(op); return false;
        case 0xA: throw LineOpcode{vector_line_a};
        case 0xF: throw LineOpcode{vector_line_f};
        default: throw Illegal{};
        }
    }

    // ORI/ANDI/SUBI/ADDI/EORI.L #imm,Dn and CMPI.B/W/L #imm,Dn.
    void immediate_op(uint16_t op) {
        // Only a data-register destination is accepted, so the mode field in bits 5 to 3 must be
        // zero. Bits 11 to 8 name the operation: 0 OR, 2 AND, 4 SUB, 6 ADD, A EOR, C CMP.
        unsigned n = op & 7;
        if ((op >> 3) & 7) throw Illegal{};
        unsigned kind = (op >> 8) & 0xF, size_bits = (op >> 6) & 3;
        // CMPI allows sizes 0 to 2 (byte, word, long); it sets flags only, through sub with
        // compare set, leaving X and Dn unchanged.
        if (kind == 0xC && size_bits < 3) {
            unsigned size = size_bits == 0 ? 1 : size_bits == 1 ? 2 : 4;
            uint32_t imm = size == 4 ? fetch32() : fetch16() & mask_of(size);
            sub(r_.d[n], imm, size, false, true);
            return;
        }
        // The other immediate operations accept long size only.
        if (size_bits != 2) throw Illegal{};
        uint32_t &d = r_.d[n];
        switch (kind) {
        case 0x0: { uint32_t imm = fetch32(); d |= imm; logic_flags(d, 4); return; }
        case 0x2: { uint32_t imm = fetch32(); d &= imm; logic_flags(d, 4); return; }
        case 0x4: { uint32_t imm = fetch32(); d = sub(d, imm, 4); return; }
        case 0x6: { uint32_t imm = fetch32(); d = add(d, imm, 4); return; }
        case 0xA: { uint32_t imm = fetch32(); d ^= imm; logic_flags(d, 4); return; }
        default: throw Illegal{};
        }
    }

    // The source is decoded and read before the destination's ea is computed, matching the order
    // of their extension words in the stream; so MOVE.L (A0)+,-(A0) sees A0 incremented before the
    // predecrement.
    void move(uint16_t op, unsigned size) {
        unsigned dst_mode = (op >> 6) & 7, dst_reg = (op >> 9) & 7;
        Ea src = ea((op >> 3) & 7, op & 7, size);
        uint32_t v = load(src, size);
        if (dst_mode == 1) {  // MOVEA
            if (size == 1) throw Illegal{};
            // MOVEA sign-extends a word to all 32 bits and sets no flags; for example, 0x8000
            // becomes 0xFFFF8000.
            r_.a[dst_reg] = sext(v, size);
            return;
        }
        store(destination(dst_mode, dst_reg, size), size, v);
        logic_flags(v, size);
    }

    bool misc(uint16_t op) {
        unsigned mode = (op >> 3) & 7, reg = op & 7, an = (op >> 9) & 7;
        switch (op) {
        case 0x4AC8: return true;  // HALT
        case 0x4E71: return false;  // NOP
        case 0x4AFC: throw Illegal{};  // ILLEGAL
        case 0x4E75: jump(pop()); return false;  // RTS
        case 0x4E73: {  // RTE
            // Reads the format and SR long and the PC without moving A7 first, so a bus fault
            // leaves the stack untouched.
            uint32_t frame = read(r_.a[7], 4);
            uint32_t pc = read(r_.a[7] + 4, 4);
            r_.sr = static_cast<uint16_t>(frame & sr_mask);
            // The low two bits of the format field undo the alignment applied by exception
            // processing, restoring the original A7.
            r_.a[7] += 8 + ((frame >> 28) & 3);
            jump(pc);
            return false;
        }
        default: break;
        }
        if (op == 0x4E7B) {  // MOVEC Rn,Rc
            // In the extension word, bit 15 selects An or Dn, bits 14 to 12 the register, and bits
            // 11 to 0 the control-register number. The bus decides which numbers exist, and an
            // unknown one is illegal.
            uint16_t ext = fetch16();
            uint32_t v = (ext & 0x8000) ? r_.a[(ext >> 12) & 7] : r_.d[(ext >> 12) & 7];
            if (!bus_.write_control(ext & 0xFFF, v)) throw Illegal{};
            return false;
        }
        if ((op & 0xFFF0) == 0x4E40) {  // TRAP #n: the frame holds the next instruction's PC
            // A failure to build the TRAP frame cannot be reported through step's catch list, so
            // FaultOnFault is thrown and caught in execute_instruction instead.
            if (!exception(vector_trap0 + (op & 0xF), r_.pc)) throw FaultOnFault{};
            return false;
        }
        if ((op & 0xFFF8) == 0x4E50) {  // LINK An,#d16
            // For example, with A7 = 0x1000, LINK A6,#-8 pushes A6, sets A6 = 0x0FFC and leaves A7
            // = 0x0FF4.
            uint32_t d16 = sext(fetch16(), 2);
            push(r_.a[reg]);
            r_.a[reg] = r_.a[7];
            r_.a[7] += d16;
            return false;
        }
        if ((op & 0xFFF8) == 0x4E58) {  // UNLK An
            // Undoes LINK: A7 returns to the frame pointer, then the saved An is popped, which
            // also adds 4 to A7.
            r_.a[7] = r_.a[reg];
            r_.a[reg] = pop();
            return false;
        }
        if ((op & 0xFF80) == 0x4E80) {  // JSR, JMP
            if (!control(mode, reg)) throw Illegal{};
            // The target is computed before the push, so the return address JSR stores is the PC
            // after all extension words. Bit 6 clear means JSR, set means JMP.
            uint32_t target = ea(mode, reg, 4).address;
            if (!(op & 0x40)) push(r_.pc);
            jump(target);
            return false;
        }
        if ((op & 0xFFC0) == 0x4840) {
            if (mode == 0) {  // SWAP
                // Exchanges the two 16-bit halves; flags follow the full 32-bit result.
                r_.d[reg] = r_.d[reg] << 16 | r_.d[reg] >> 16;
                logic_flags(r_.d[reg], 4);
            } else {  // PEA
                if (!control(mode, reg)) throw Illegal{};
                push(ea(mode, reg, 4).address);
            }
            return false;
        }
        if ((op & 0xFFF8) == 0x4880 || (op & 0xFFF8) == 0x48C0 || (op & 0xFFF8) == 0x49C0) {
            uint32_t &d = r_.d[reg];
            if ((op & 0xFFF8) == 0x4880) {  // EXT.W
                // EXT.W sign-extends the low byte into the low word and keeps the upper word.
                d = (d & 0xFFFF0000) | (sext(d, 1) & 0xFFFF);
                logic_flags(d, 2);
            } else {  // EXT.L, EXTB.L
                // Bit 8 separates EXTB.L (byte to long) from EXT.L (word to long).
                d = (op & 0x0100) ? sext(d, 1) : sext(d, 2);
                logic_flags(d, 4);
            }
            return false;
        }
        if ((op & 0xF1C0) == 0x41C0) {  // LEA (after EXTB.L, which shares its pattern)
            if (!control(mode, reg)) throw Illegal{};
            r_.a[an] = ea(mode, reg, 4).address;
            return false;
        }
        if ((op & 0xFF80) == 0x4C00) {  // MULU.L/MULS.L, DIVU.L/DIVS.L/REMU.L/REMS.L
            multiply_or_divide_long(op);
            return false;
        }
        // The mask matches 0x48C0 (registers to memory) and 0x4CC0 (memory to registers). Mode 0
        // of 0x48C0 was already taken by EXT.L above.
        if ((op & 0xFBC0) == 0x48C0) {  // MOVEM.L (An) or (d16,An)
            movem(op);
            return false;
        }
        unsigned size_bits = (op >> 6) & 3;
        // Size field 0, 1 and 2 mean byte, word and long; 3 marks the MOVE to or from SR and CCR
        // forms.
        unsigned size = size_bits == 0 ? 1 : size_bits == 1 ? 2 : 4;
        switch (op & 0xFF00) {
        case 0x4000:
            if (mode != 0) throw Illegal{};
            if (size_bits == 3) {  // MOVE SR,Dn
                // MOVE SR,Dn replaces only the low word of Dn.
                r_.d[reg] = (r_.d[reg] & 0xFFFF0000) | r_.sr;
            } else if (size_bits == 2) {  // NEGX.L Dn
                r_.d[reg] = sub(0, r_.d[reg], 4, true);
            } else {
                throw Illegal{};
            }
            return false;
        case 0x4200:
            if (size_bits == 3) {  // MOVE CCR,Dn
                if (mode != 0) throw Illegal{};
                r_.d[reg] = (r_.d[reg] & 0xFFFF0000) | (r_.sr & 0x1F);
            } else {  // CLR
                store(destination(mode, reg, size), size, 0);
                logic_flags(0, size);
            }
            return false;
        case 0x4400:
            if (size_bits == 3) {  // MOVE to CCR
                uint32_t v = load(ea(mode, reg, 2), 2);
                // MOVE to CCR keeps the upper byte of SR and takes only the five flag bits from
                // the source.
                r_.sr = static_cast<uint16_t>((r_.sr & 0xFF00) | (v & 0x1F));
            } else if (size_bits == 2 && mode == 0) {  // NEG.L
                r_.d[reg] = sub(0, r_.d[reg], 4);
            } else {
                throw Illegal{};
            }
            return false;
        case 0x4600:
            if (size_bits == 3) {  // MOVE to SR
                if (mode == 1) throw Illegal{};
                r_.sr = static_cast<uint16_t>(load(ea(mode, reg, 2), 2) & sr_mask);
            } else if (size_bits == 2 && mode == 0) {  // NOT.L
                r_.d[reg] = ~r_.d[reg];
                logic_flags(r_.d[reg], 4);
            } else {
                throw Illegal{};
            }
            return false;
        case 0x4A00:  // TST (TAS is not modelled)
            if (size_bits == 3) throw Illegal{};
            // A byte TST of an address register is rejected, while word and long are accepted.
            if (mode == 1 && size == 1) throw Illegal{};
            logic_flags(load(ea(mode, reg, size), size), size);
            return false;
        default: throw Illegal{};
        }
    }

    void movem(uint16_t op) {
        unsigned mode = (op >> 3) & 7, reg = op & 7;
        // Only (An) and (d16,An) are accepted, and An itself is never updated.
        if (mode != 2 && mode != 5) throw Illegal{};
        uint16_t list = fetch16();
        uint32_t address = r_.a[reg];
        // The displacement word follows the register mask in the stream, so it is fetched second.
        if (mode == 5) address += sext(fetch16(), 2);
        bool to_registers = op & 0x0400;
        // Registers go in ascending order D0 to D7, then A0 to A7, at consecutive long addresses.
        // For example, mask 0x0103 transfers D0, D1 and A0 at address, address + 4 and address +
        // 8.
        for (unsigned i = 0; i < 16; ++i) {
            if (!(list & (1u << i))) continue;
            uint32_t &r = i < 8 ? r_.d[i] : r_.a[i - 8];
            if (to_registers) {
                r = read(address, 4);
            } else {
                write(address, 4, r);
            }
            address += 4;
        }
    }

    // ADDQ, SUBQ, Scc, TPF.
    void quick(uint16_t op) {
        // Bits 7 and 6 equal to 3 mark Scc or TPF; otherwise this is ADDQ or SUBQ, which are
        // long-only.
        unsigned mode = (op >> 3) & 7, reg = op & 7;
        if (((op >> 6) & 3) == 3) {
            if (mode == 0) {  // Scc.B Dn
                bool c = condition((op >> 8) & 0xF);
                // Scc writes 0xFF or 0x00 into the low byte of Dn only and leaves the flags alone.
                r_.d[reg] = (r_.d[reg] & 0xFFFFFF00) | (c ? 0xFF : 0);
                return;
            }
            switch (op) {  // TPF with 0, 1 or 2 extension words: a no-operation
            case 0x51FC: return;
            // The extension words are skipped by moving PC without fetching them, so nothing is
            // read from the bus for them.
            case 0x51FA: r_.pc += 2; return;
            case 0x51FB: r_.pc += 4; return;
            default: throw Illegal{};
            }
        }
        if (((op >> 6) & 3) != 2) throw Illegal{};
        uint32_t data = (op >> 9) & 7;
        // A data field of 0 encodes 8, giving the range 1 to 8.
        if (data == 0) data = 8;
        bool subtract = op & 0x0100;
        if (mode == 1) {  // to An: whole register, no flags
            // For An the whole register is changed with no flags set, so SUBQ #1,A0 on 0 gives
            // 0xFFFFFFFF silently.
            r_.a[reg] = subtract ? r_.a[reg] - data : r_.a[reg] + data;
            return;
        }
        Ea dst = destination(mode, reg, 4);
        uint32_t v = load(dst, 4);
        store(dst, 4, subtract ? sub(v, data, 4) : add(v, data, 4));
    }

    void branch(uint16_t op) {
        unsigned cc = (op >> 8) & 0xF;
        // The displacement is relative to the word after the opcode, whatever extension words
        // follow; for example, BRA.B with byte 0xFE at 0x1000 jumps to 0x1000 + 2 − 2, branching
        // to itself.
        uint32_t base = start_pc_ + 2;
        uint32_t displacement = op & 0xFF;
        // A byte of 0x00 selects a 16-bit displacement word and 0xFF a 32-bit one; any other byte
        // is the displacement itself.
        if (displacement == 0) {
            displacement = sext(fetch16(), 2);
        } else if (displacement == 0xFF) {
            displacement = fetch32();
        } else {
            displacement = sext(displacement, 1);
        }
        if (cc == 1) {  // BSR
            // BSR pushes the PC after any displacement words, which is the address of the next
            // instruction.
            push(r_.pc);
            jump(base + displacement);
        } else if (condition(cc)) {
            jump(base + displacement);
        }
    }

    // OR and AND: <ea>,Dn (opmode 2) or Dn,<ea> (opmode 6), long only.
    template <class F>
    void logic(uint16_t op, F f) {
        // f is applied as f(Dn, source) or f(memory, Dn); both operations used here are
        // commutative.
        unsigned mode = (op >> 3) & 7, reg = op & 7, dn = (op >> 9) & 7, opmode = (op >> 6) & 7;
        if (opmode == 2) {
            if (mode == 1) throw Illegal{};
            r_.d[dn] = f(r_.d[dn], load(ea(mode, reg, 4), 4));
            logic_flags(r_.d[dn], 4);
        } else if (opmode == 6) {
            // The register-to-register form is encoded as <ea>,Dn, so opmode 6 requires a memory
            // destination here.
            if (mode < 2) throw Illegal{};
            Ea dst = destination(mode, reg, 4);
            uint32_t v = f(load(dst, 4), r_.d[dn]);
            store(dst, 4, v);
            logic_flags(v, 4);
        } else {
            throw Illegal{};
        }
    }

    // ADD/SUB (.L), ADDA/SUBA (.L), ADDX/SUBX (.L Dy,Dx).
    void arithmetic(uint16_t op, bool is_add) {
        // apply always works on longs; extend is set only for ADDX and SUBX.
        unsigned mode = (op >> 3) & 7, reg = op & 7, rx = (op >> 9) & 7, opmode = (op >> 6) & 7;
        auto apply = [&](uint32_t dst, uint32_t src, bool extend = false) {
            return is_add ? add(dst, src, 4, extend) : sub(dst, src, 4, extend);
        };
        switch (opmode) {
        // ADD or SUB <ea>,Dn reads the source first; an address-register source is read as a plain
        // long.
        case 2: r_.d[rx] = apply(r_.d[rx], load(ea(mode, reg, 4), 4)); return;
        case 6:
            if (mode == 0) {
                // Mode 0 under opmode 6 means ADDX or SUBX Dy,Dx, with X as carry or borrow in.
                r_.d[rx] = apply(r_.d[rx], r_.d[reg], true);
                return;
            }
            if (mode == 1) throw Illegal{};
            {
                Ea dst = destination(mode, reg, 4);
                // The memory operand is loaded and stored through the same Ea, so its address is
                // computed only once.
                store(dst, 4, apply(load(dst, 4), r_.d[rx]));
            }
            return;
        case 7: {
            uint32_t v = load(ea(mode, reg, 4), 4);
            // ADDA and SUBA change the whole address register and leave the flags alone.
            r_.a[rx] = is_add ? r_.a[rx] + v : r_.a[rx] - v;
            return;
        }
        default: throw Illegal{};
        }
    }

    // Line B: opmodes 0 to 2 are CMP by size, 6 is EOR to <ea>, and 7 is CMPA.L.
    void compare_or_eor(uint16_t op) {
        unsigned mode = (op >> 3) & 7, reg = op & 7, rx = (op >> 9) & 7, opmode = (op >> 6) & 7;
        switch (opmode) {
        case 0: case 1: case 2: {  // CMP.B/W/L <ea>,Dn
            unsigned size = opmode == 0 ? 1 : opmode == 1 ? 2 : 4;
            if (mode == 1 && size == 1) throw Illegal{};
            // compare set keeps X and discards the difference, so only N, Z, V and C change.
            sub(r_.d[rx], load(ea(mode, reg, size), size), size, false, true);
            return;
        }
        case 7:  // CMPA.L
            // CMPA.L compares all 32 bits of An with the source.
            sub(r_.a[rx], load(ea(mode, reg, 4), 4), 4, false, true);
            return;
        case 6: {  // EOR.L Dn,<ea>
            if (mode == 1) throw Illegal{};
            Ea dst = destination(mode, reg, 4);
            uint32_t v = load(dst, 4) ^ r_.d[rx];
            store(dst, 4, v);
            logic_flags(v, 4);
            return;
        }
        default: throw Illegal{};
        }
    }

    // BTST/BCHG/BCLR/BSET with the bit number in Dn or an immediate byte: a long in Dn (bit
    // modulo 32) or a byte in memory (bit modulo 8). Z is the bit before.
    void bit_op(uint16_t op) {
        // Kind in bits 7 and 6: 0 BTST, 1 BCHG, 2 BCLR, 3 BSET.
        unsigned mode = (op >> 3) & 7, reg = op & 7, kind = (op >> 6) & 3;
        if (mode == 1) throw Illegal{};
        // The immediate bit number's extension word comes before any extension words of the
        // operand, so it is fetched before ea is called.
        uint32_t number = (op & 0x0100) ? r_.d[(op >> 9) & 7] : fetch16() & 0xFF;
        unsigned size = mode == 0 ? 4 : 1;
        // BTST only reads, so it allows any source mode; the other kinds write back and need a
        // data-alterable destination.
        Ea e = kind == 0 ? ea(mode, reg, size) : destination(mode, reg, size);
        uint32_t v = load(e, size);
        // The bit number wraps at the operand size; for example, bit 9 of a memory byte addresses
        // bit 1, and bit 33 of Dn addresses bit 1.
        uint32_t bit = 1u << (number & (size * 8 - 1));
        set(flag_z, !(v & bit));
        switch (kind) {
        case 1: store(e, size, v ^ bit); break;
        case 2: store(e, size, v & ~bit); break;
        case 3: store(e, size, v | bit); break;
        default: break;
        }
    }

    // The ColdFire's divide flags: X kept, C cleared; an overflowing quotient sets V, clears N and
    // Z and leaves the destination as it was; otherwise N and Z follow the quotient (also for
    // REMU/REMS, whose result is the remainder).
    void divide_flags(bool overflow, bool negative, bool zero) {
        set(flag_c, false);
        set(flag_v, overflow);
        set(flag_n, !overflow && negative);
        set(flag_z, !overflow && zero);
    }

    // DIVU.W / DIVS.W <ea>,Dn: 32 / 16 bits, remainder in the high word, quotient in the low word.
    void divide_word(uint16_t op) {
        // The divisor is a word; the dividend is all 32 bits of Dn.
        unsigned mode = (op >> 3) & 7, reg = op & 7, dn = (op >> 9) & 7;
        if (mode == 1) throw Illegal{};
        uint32_t divisor = load(ea(mode, reg, 2), 2);
        // A zero divisor raises its exception before any flag or register changes.
        if (divisor == 0) throw DivideByZero{};
        uint32_t &d = r_.d[dn];
        bool overflow;
        uint32_t quotient, remainder;
        if (op & 0x0100) {
            // The divisor word is sign-extended, and the 64-bit arithmetic keeps the operations
            // defined for every dividend. The remainder takes the dividend's sign; for example, −7
            // / 2 gives quotient −3 and remainder −1.
            int64_t q = int64_t{static_cast<int32_t>(d)} / static_cast<int16_t>(divisor);
            int64_t rem = int64_t{static_cast<int32_t>(d)} % static_cast<int16_t>(divisor);
            overflow = q < -32768 || q > 32767;
            quotient = static_cast<uint32_t>(q) & 0xFFFF;
            remainder = static_cast<uint32_t>(rem) & 0xFFFF;
        } else {
            // For example, 0x00010000 / 1 gives 0x10000, which does not fit in 16 bits, so V is
            // set and Dn is kept.
            overflow = d / divisor > 0xFFFF;
            quotient = (d / divisor) & 0xFFFF;
            remainder = d % divisor;
        }
        divide_flags(overflow, quotient & 0x8000, quotient == 0);
        // For example, 100 / 7 gives quotient 14 and remainder 2, so Dn becomes 0x0002000E.
        if (!overflow) d = remainder << 16 | quotient;
    }

    // 0x4C00: MULU.L/MULS.L <ea>,Dl (the low 32 bits of the product);
    // 0x4C40: DIVU.L/DIVS.L <ea>,Dq, or REMU.L/REMS.L <ea>,Dr:Dq when Dr is not Dq.
    void multiply_or_divide_long(uint16_t op) {
        // In the extension word, bits 14 to 12 name Dl or Dq, bit 11 selects signed, and bits 2 to
        // 0 name Dr.
        unsigned mode = (op >> 3) & 7, reg = op & 7;
        if (mode == 1) throw Illegal{};
        uint16_t ext = fetch16();
        if (ext & 0x87F8) throw Illegal{};  // 64-bit forms are not ColdFire
        bool is_signed = ext & 0x0800;
        unsigned dl = (ext >> 12) & 7, dr = ext & 7;
        uint32_t src = load(ea(mode, reg, 4), 4);
        if (!(op & 0x0040)) {
            // Multiplication wraps modulo 2^32 in unsigned arithmetic, so the same code serves
            // MULU.L and MULS.L. V and C are cleared by logic_flags.
            uint32_t result = r_.d[dl] * src;  // the low 32 bits are the same signed or not
            r_.d[dl] = result;
            logic_flags(result, 4);
            return;
        }
        if (src == 0) throw DivideByZero{};
        uint32_t dividend = r_.d[dl], quotient, remainder;
        bool overflow = false;
        if (is_signed) {
            int64_t a = static_cast<int32_t>(dividend), b = static_cast<int32_t>(src);
            // The division is done in 64 bits, so 0x80000000 / −1 gives +2^31 instead of undefined
            // behaviour; that is the only signed case above INT32_MAX.
            overflow = a / b > INT32_MAX;  // 0x80000000 / -1
            quotient = static_cast<uint32_t>(a / b);
            remainder = static_cast<uint32_t>(a % b);
        } else {
            quotient = dividend / src;
            remainder = dividend % src;
        }
        // Flags follow the quotient even when only the remainder is stored.
        divide_flags(overflow, quotient >> 31, quotient == 0);
        if (overflow) return;
        // With Dr distinct from Dq only the remainder is written and Dq is left unchanged; with
        // them equal only the quotient is written.
        if (dr != dl) {
            r_.d[dr] = remainder;
        } else {
            r_.d[dl] = quotient;
        }
    }

    // N and Z follow the full 32-bit product; V and C are cleared.
    void multiply(uint16_t op) {  // MULU.W / MULS.W <ea>,Dn
        unsigned mode = (op >> 3) & 7, reg = op & 7, dn = (op >> 9) & 7;
        if (mode == 1) throw Illegal{};
        uint32_t src = load(ea(mode, reg, 2), 2);
        uint32_t &d = r_.d[dn];
        if (op & 0x0100) {
            d = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(d & 0xFFFF)) *
                                      static_cast<int32_t>(static_cast<int16_t>(src)));
        } else {
            // Both factors are at most 0xFFFF, so the product fits in 32 bits without wrapping.
            d = (d & 0xFFFF) * src;
        }
        logic_flags(d, 4);
    }

    // ASL/ASR/LSL/LSR.L, count 1-8 immediate or Dn modulo 64.
    void shift(uint16_t op) {
        // Only long size (bits 7 and 6 equal to 2) and the arithmetic (0) or logical (1) type in
        // bits 4 and 3 are accepted; rotates are rejected.
        if (((op >> 6) & 3) != 2 || ((op >> 3) & 3) > 1) throw Illegal{};
        unsigned count_field = (op >> 9) & 7, reg = op & 7;
        // Bit 5 selects a count taken from Dn modulo 64; otherwise the three-bit field gives 1 to
        // 8, with 0 meaning 8.
        unsigned count = (op & 0x20) ? r_.d[count_field] & 63 : (count_field ? count_field : 8);
        bool left = op & 0x0100, arithmetic_shift = ((op >> 3) & 3) == 0;
        uint32_t v = r_.d[reg], res = v;
        if (count != 0) {
            bool c;
            if (left) {
                // Counts of 32 or more are handled separately because C++ shifts by the full width
                // are undefined. C is the last bit shifted out, which for count 32 is bit 0 and
                // for larger counts is 0.
                res = count < 32 ? v << count : 0;
                c = count <= 32 && ((v >> (32 - count)) & 1);
            } else if (arithmetic_shift) {
                bool negative = v >> 31;
                // For counts of 32 or more, ASR fills the register with the sign bit, and C equals
                // that sign.
                res = count < 32 ? static_cast<uint32_t>(static_cast<int32_t>(v) >> count)
                                 : (negative ? 0xFFFFFFFF : 0);
                c = count <= 32 ? (v >> (count - 1)) & 1 : negative;
            } else {
                res = count < 32 ? v >> count : 0;
                // For example, LSR of 0x00000003 by 1 gives 1 with C and X set.
                c = count <= 32 && ((v >> (count - 1)) & 1);
            }
            set(flag_c, c);
            set(flag_x, c);
        } else {
            set(flag_c, false);
        }
        r_.d[reg] = res;
        set(flag_n, res >> 31);
        set(flag_z, res == 0);
        set(flag_v, false);  // the ColdFire ASL leaves V clear
    }

public:
    // Public so that execute_instruction, outside the class, can catch the escape from a failed
    // TRAP frame.
    struct FaultOnFault {};

private:
    CoreRegs &r_;
    Bus &bus_;
    // The address of the current instruction's opcode; set at the start of each step and used for
    // fault frames and branch bases.
    uint32_t start_pc_ = 0;
};

}  // namespace

// One Exec per instruction: no state carries over between calls except what lives in regs and on
// the bus.
StepResult execute_instruction(CoreRegs &regs, Bus &bus) {
    Exec exec(regs, bus);
    try {
        return exec.step();
    } catch (const Exec::FaultOnFault &) {
        return StepResult::fault_on_fault;
    }
}

// Returns false when either reset vector read fails on the bus.
bool take_reset(CoreRegs &regs, Bus &bus) { return Exec(regs, bus).reset(); }

}  // namespace cfbdm::sim

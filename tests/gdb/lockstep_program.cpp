/*
 * Builds the assembler text of a lockstep program and names the fields of each logged record.
 * `add` appends one case to a text body, and `source` wraps that body in start-up code, the
 * `snap`, `handler` and `reset_state` routines, the data tables and a table of each case's
 * instruction address. A case's index links its description, its `i<n>` label and its entry in
 * that table.
 */
#include "lockstep_program.h"

#include <fmt/format.h>

namespace cfbdm::lockstep {

// The order must match what `snap` writes: 15 registers, then SP, SR, PC after, the long at SP, 16
// scratch longs and 2 frame longs, which is 37 and equals record_longs.
std::vector<std::string> record_field_names() {
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back(fmt::format("d{}", i));
    for (int i = 0; i < 7; ++i) names.push_back(fmt::format("a{}", i));
    for (const char *n : {"sp", "sr", "pc after", "(sp)"}) names.emplace_back(n);
    for (unsigned i = 0; i < scratch_longs; ++i) names.push_back(fmt::format("scratch+{}", 4 * i));
    names.emplace_back("frame format/vector/sr");
    names.emplace_back("frame pc");
    return names;
}

void Program::add(std::string description, std::vector<std::string> setup, unsigned ccr, std::string instruction,
                  Flow flow) {
    // Taken before the push, so it is this case's index and matches the `i<n>` label and the n-th
    // `.long` of insn_addresses.
    const std::size_t n = descriptions_.size();
    // resume_at is set to this case's `9:` label so that an exception's handler jumps past the
    // instruction to the case's end.
    body_ += fmt::format("| {}: {}\n\tlea\tstack_top,%sp\n\tlea\t9f,%a0\n\tmove.l\t%a0,resume_at\n\tjsr\treset_state\n", n,
                         description);
    for (const std::string &line : setup) body_ += "\t" + line + "\n";
    // Set after the setup lines because their moves change the flags; only the five flag bits are
    // kept.
    body_ += fmt::format("\tmove.w\t#{},%ccr\ni{}:\n", ccr & 0x1F, n);
    body_ += "\t" + instruction + "\n";
    // Either path snaps exactly once: not taken falls through and skips to `9:`, taken lands on
    // `8:`.
    if (flow == Flow::branch) {
        body_ += "\tjsr\tsnap\n\tbra.s\t9f\n8:\tjsr\tsnap\n9:\n";  // not taken; taken
    } else {
        body_ += "\tjsr\tsnap\n9:\n";
    }
    descriptions_.push_back(std::move(description));
}

std::string Program::source() const {
    // The start-up loop runs with D1 from 255 down to 0, so it writes 256 vectors. A second loop
    // writes scratch+32 into base_regs+32..+56 as A0-A6.
    std::string s = fmt::format(R"(| Generated: one instruction a case, each followed by a record of the state.
	.text
	.globl	_start
_start:
	lea	stack_top,%sp
	lea	{vectors:#x},%a0
	move.l	#handler,%d0
	move.l	#255,%d1
1:	move.l	%d0,(%a0)+
	subq.l	#1,%d1
	bpl.s	1b
	lea	{vectors:#x},%a0
	movec	%a0,%vbr
	lea	{log:#x},%a0
	move.l	%a0,log_ptr
	lea	insn_addresses,%a0
	move.l	%a0,{table:#x}
	lea	base_regs,%a0
	lea	scratch+{an},%a1
	moveq	#6,%d1
2:	move.l	%a1,(32,%a0,%d1.l*4)
	subq.l	#1,%d1
	bpl.s	2b
)",
                                fmt::arg("vectors", vector_table), fmt::arg("log", log_address),
                                fmt::arg("table", table_pointer), fmt::arg("an", scratch_offset_of_an));
    s += body_;
    s += fmt::format(R"(done:
	halt
	nop

| The state after the instruction, into the log; the condition codes first, before anything
| can change them.
snap:
	lea	-64(%sp),%sp
	movem.l	%d0-%d7/%a0-%a6,(%sp)
	move.w	%sr,%d0
	movea.l	log_ptr,%a0
	lea	(%sp),%a1
	moveq	#14,%d1
1:	move.l	(%a1)+,(%a0)+
	subq.l	#1,%d1
	bpl.s	1b
	lea	68(%sp),%a1
	move.l	%a1,(%a0)+
	andi.l	#0xFFFF,%d0
	move.l	%d0,(%a0)+
	move.l	64(%sp),(%a0)+
	move.l	(%a1),(%a0)+
	lea	scratch,%a1
	moveq	#{last_scratch},%d1
2:	move.l	(%a1)+,(%a0)+
	subq.l	#1,%d1
	bpl.s	2b
	move.l	frame,(%a0)+
	move.l	frame+4,(%a0)+
	clr.l	frame
	clr.l	frame+4
	move.l	%a0,log_ptr
	lea	64(%sp),%sp
	rts

| Every exception: its frame into the record, then on with the next case.
handler:
	move.l	(%sp)+,frame
	move.l	(%sp)+,frame+4
	jsr	snap
	movea.l	resume_at,%a0
	jmp	(%a0)

| The start of every case: scratch memory and the registers as in the tables.
reset_state:
	lea	scratch_init,%a0
	lea	scratch,%a1
	movem.l	(%a0),%d0-%d7
	movem.l	%d0-%d7,(%a1)
	movem.l	(32,%a0),%d0-%d7
	movem.l	%d0-%d7,(32,%a1)
	lea	base_regs,%a0
	movem.l	(%a0),%d0-%d7/%a0-%a6
	rts

	.data
	.align	4
scratch_init:
	.long	0x00000000, 0x00000001, 0xFFFFFFFF, 0x0000007F, 0x00000080, 0x00007FFF, 0x00008000, 0x7FFFFFFF
	.long	0x80000000, 0x12345678, 0x80808080, 0x7F7F7F7F, 0xFFFF0000, 0x0000FFFF, 0xDEADBEEF, 0x00FF00FF
base_regs:
	.long	{d0:#x}, {d1:#x}, {d2:#x}, {d3:#x}, {d4:#x}, {d5:#x}, {d6:#x}, {d7:#x}
	.space	28
scratch:
	.space	{scratch_bytes}
	.long	0x13579BDF
resume_at:
	.long	0
log_ptr:
	.long	0
frame:
	.long	0, 0
	.space	4096
stack_top:
	.long	0xA1B2C3D4, 0x5566778F, 0x00010203, 0x04050607
	.align	4
insn_addresses:
)",
                     fmt::arg("last_scratch", scratch_longs - 1), fmt::arg("scratch_bytes", 4 * scratch_longs),
                     fmt::arg("d0", base_d[0]), fmt::arg("d1", base_d[1]), fmt::arg("d2", base_d[2]),
                     fmt::arg("d3", base_d[3]), fmt::arg("d4", base_d[4]), fmt::arg("d5", base_d[5]),
                     fmt::arg("d6", base_d[6]), fmt::arg("d7", base_d[7]));
    // Written in case order, so the table entry at index n holds label i<n>.
    for (std::size_t i = 0; i < descriptions_.size(); ++i) s += fmt::format("\t.long\ti{}\n", i);
    return s;
}

}  // namespace cfbdm::lockstep

| The NOR flash programming routine (AMD command set, x16), run from the target's SRAM by the
| flash programmer. Position independent; it keeps nothing on a stack. It serves two job slots in
| turn, the first right after the routine (16-byte aligned); the programmer fills one slot over
| the debug link while the routine works on the other, so the link and the chip are busy at once.
| A routine that finds its next slot empty halts (at offset 2) rather than spin, and the
| programmer says GO once it has filled it. A slot:
|   0 op      bit 0 program, bit 1 launch a sector erase afterwards, bit 2 launch a chip erase,
|             bit 3 load D0-D7 and A0-A6 from after the data and halt (the last job)
|   4 where to program                  8 bytes to program (a multiple of 2)
|  12 the sector to erase              16 the chip's base
|  20 the other slot                   24 the address of an error
|  28 state: the programmer writes -1 (a job to do) last, after the data and the rest of the
|     slot; the routine writes 0 when the job is done, or 3 << 16 | what the chip read, and halts,
|     when the chip reported a failure (DQ5)
|  32 the data
| Each job first waits for the erase the job before left running, then programs in unlock bypass,
| waiting for each word by data polling, then starts the next erase and hands the slot back. A1
| and D5 keep the erase under way from one job to the next.
        .text
        .globl  nor_routine
nor_routine:
        bra.s   start                   | the first run enters here
idle:   halt                            | no job in the slot yet: the programmer says GO once
        bra.s   entry                   | there is (this HALT stays at offset 2)
start:  moveq   #0,%d5
        move.w  #0x2700,%sr
        lea     params(%pc),%a0
entry:
        move.l  28(%a0),%d0             | a job in this slot?
        addq.l  #1,%d0
        bne.s   idle
        move.l  16(%a0),%a2
        lea     0xAAA(%a2),%a5          | word 0x555
        lea     0x554(%a2),%a6          | word 0x2AA
        move.l  (%a0),%d4
        | Wait for an erase under way: the sector reads erased once it is done; DQ5 says it failed.
        tst.l   %d5
        beq.s   ready
        move.l  %a1,%a3
        move.l  #0xFFFF,%d1
        moveq   #0,%d0
erasing:
        move.w  (%a3),%d0
        cmp.l   %d1,%d0
        beq.s   erased
        btst    #5,%d0
        beq.s   erasing
        move.w  (%a3),%d0
        cmp.l   %d1,%d0
        bne     fail
erased: clr.l   %d5
ready:  btst    #0,%d4
        beq     erase
        | Program in unlock bypass: two bus cycles a word. While the chip programs one word, the
        | routine already finds the next that is not erased, so that it goes as soon as the chip
        | is ready. A1: the next word's address (free now: no erase is under way while programming),
        | D7 its data, A4 where its data come from, D3 the bytes not yet looked at; A3 and D1:
        | the word the chip programs.
        move.l  #0xAA,%d0
        move.w  %d0,(%a5)
        moveq   #0x55,%d0
        move.w  %d0,(%a6)
        moveq   #0x20,%d0
        move.w  %d0,(%a5)
        move.l  4(%a0),%a1
        move.l  8(%a0),%d3
        lea     32(%a0),%a4
        move.l  #0xA0,%d2
        move.l  #0xFFFF,%d6
        moveq   #0,%d7
        moveq   #0,%d1
        moveq   #0,%d0
first:  subq.l  #2,%d3
        bmi.s   bypassed                | nothing to program
        move.w  (%a4)+,%d7
        cmp.l   %d6,%d7
        bne.s   issue
        addq.l  #2,%a1                  | erased already
        bra.s   first
issue:  move.w  %d2,(%a2)
        move.w  %d7,(%a1)
        move.l  %a1,%a3
        move.l  %d7,%d1
ahead:  addq.l  #2,%a1
        subq.l  #2,%d3
        bmi.s   final
        move.w  (%a4)+,%d7
        cmp.l   %d6,%d7
        beq.s   ahead                   | erased already
poll:   move.w  (%a3),%d0
        cmp.l   %d1,%d0
        beq.s   issue
        btst    #5,%d0
        beq.s   poll
        move.w  (%a3),%d0
        cmp.l   %d1,%d0
        beq.s   issue
        bra     fail
final:  move.w  (%a3),%d0               | the last word of the job
        cmp.l   %d1,%d0
        beq.s   bypassed
        btst    #5,%d0
        beq.s   final
        move.w  (%a3),%d0
        cmp.l   %d1,%d0
        bne     fail
bypassed:
        move.l  #0x90,%d0               | leave unlock bypass
        move.w  %d0,(%a2)
        moveq   #0,%d0
        move.w  %d0,(%a2)
erase:  btst    #1,%d4
        beq.s   chip
        move.l  12(%a0),%a1
        moveq   #0x30,%d2
        bra.s   launch
chip:   btst    #2,%d4
        beq.s   done
        move.l  %a2,%a1
        moveq   #0x10,%d2
        | Launch the erase and leave it running.
launch: move.l  #0xAA,%d0
        move.w  %d0,(%a5)
        moveq   #0x55,%d0
        move.w  %d0,(%a6)
        move.l  #0x80,%d0
        move.w  %d0,(%a5)
        move.l  #0xAA,%d0
        move.w  %d0,(%a5)
        moveq   #0x55,%d0
        move.w  %d0,(%a6)
        btst    #1,%d4
        beq.s   1f
        move.w  %d2,(%a1)
        bra.s   2f
1:      move.w  %d2,(%a5)
2:      moveq   #1,%d5
done:   btst    #3,%d4
        bne.s   last
        move.l  20(%a0),%d6             | read before the slot is handed back and rewritten
        clr.l   28(%a0)
        move.l  %d6,%a0
        bra     entry
last:   clr.l   28(%a0)
        move.l  8(%a0),%d0
        lea     32(%a0,%d0.l),%a1
        movem.l (%a1),%d0-%d7/%a0-%a6   | the registers as they were, given back at the end
stop:   halt
        bra.s   stop
fail:   move.w  #0xF0,%d1               | back to reading
        move.w  %d1,(%a2)
        move.l  %a3,24(%a0)
        and.l   #0xFFFF,%d0
        ori.l   #0x30000,%d0
        move.l  %d0,28(%a0)
        bra.s   stop

        .balign 16
params:

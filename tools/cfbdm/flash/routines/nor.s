| The NOR flash programming routine (AMD command set, x16), run from the target's SRAM by the
| flash programmer. Position independent; it keeps nothing on a stack. A0 points at its
| parameter block (right after the routine, 16-byte aligned), which the programmer writes together
| with the data before each run:
|   0 status  (written at the end of every run: 0, or the first error of the session)
|   4 op      bit 0 program, bit 1 launch a sector erase afterwards, bit 2 launch a chip erase,
|             bit 3 load D0-D7 and A0-A6 from the data before halting (the last run)
|   8 where to program                  12 bytes to program (a multiple of 2)
|  16 the sector to erase              20 the chip's base
|  24 the address of the first error   28 what the chip read there
|  32 the data
| Each run first waits for the erase the run before left running (the programmer moves the next
| data while the chip erases and the core halts), then programs in unlock bypass, waiting for
| each word by data polling, then starts the next erase, writes its status and halts; GO runs it
| again. D7 keeps the first error; A1 and D5 the erase under way.
        .text
        .globl  nor_routine
nor_routine:
        | The first run starts here: no error, no erase under way, interrupts masked, A0 at the
        | parameter block that follows the routine.
        moveq   #0,%d7
        moveq   #0,%d5
        move.w  #0x2700,%sr
        lea     params(%pc),%a0
entry:
        tst.l   %d7
        bne     done
        move.l  20(%a0),%a2
        lea     0xAAA(%a2),%a5          | word 0x555
        lea     0x554(%a2),%a6          | word 0x2AA
        move.l  4(%a0),%d4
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
        beq.s   erase
        | Program in unlock bypass: two bus cycles a word.
        move.l  #0xAA,%d0
        move.w  %d0,(%a5)
        moveq   #0x55,%d0
        move.w  %d0,(%a6)
        moveq   #0x20,%d0
        move.w  %d0,(%a5)
        move.l  8(%a0),%a3
        move.l  12(%a0),%d3
        lea     32(%a0),%a4
        move.l  #0xA0,%d2
        moveq   #0,%d1
        moveq   #0,%d0
next:   move.w  (%a4)+,%d1
        cmp.l   #0xFFFF,%d1
        beq.s   skip                    | erased already
        move.w  %d2,(%a2)
        move.w  %d1,(%a3)
poll:   move.w  (%a3),%d0
        cmp.l   %d1,%d0
        beq.s   skip
        btst    #5,%d0
        beq.s   poll
        move.w  (%a3),%d0
        cmp.l   %d1,%d0
        bne.s   fail
skip:   addq.l  #2,%a3
        subq.l  #2,%d3
        bgt.s   next
        move.l  #0x90,%d0               | leave unlock bypass
        move.w  %d0,(%a2)
        moveq   #0,%d0
        move.w  %d0,(%a2)
erase:  btst    #1,%d4
        beq.s   chip
        move.l  16(%a0),%a1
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
done:   move.l  %d7,(%a0)
        move.l  4(%a0),%d0
        btst    #3,%d0
        beq.s   stop
        movem.l 32(%a0),%d0-%d7/%a0-%a6  | the registers as they were, given back at the end
stop:   halt
        bra     entry
fail:   moveq   #3,%d7
        move.w  #0xF0,%d1               | back to reading
        move.w  %d1,(%a2)
        move.l  %a3,24(%a0)
        move.l  %d0,28(%a0)
        bra.s   done

        .balign 16
params:

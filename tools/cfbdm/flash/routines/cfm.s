| The flash module's programming routine, run from the target's SRAM by the flash programmer.
| Position independent; it keeps nothing on a stack. It serves two job slots in turn, the first
| right after the routine (16-byte aligned); the programmer fills one slot over the debug link
| while the routine works on the other, so the link and the flash are busy at once. A routine
| that finds its next slot empty halts (at offset 2) rather than spin, and the programmer says GO
| once it has filled it. A slot:
|   0 op      bit 0 program, bit 1 launch a page erase afterwards, bit 2 launch a mass erase,
|             bit 3 load D0-D7 and A0-A6 from after the data and halt (the last job)
|   4 where to program (backdoor address)       8 bytes to program (a multiple of 4)
|  12 page to erase (backdoor address)         16 the module's registers (IPSBAR + 0x1D0000)
|  20 the other slot                           24 the address of an error
|  28 state: the programmer writes -1 (a job to do) last, after the data and the rest of the
|     slot; the routine writes 0 when the job is done, or, when the module flags an error, 1 << 16
|     (ACCERR) or 2 << 16 (PVIOL) with CFMUSTAT in the low byte, and halts
|  32 the data
| Each job first waits for what the job before left running (an erase goes on in the flash while
| the link moves the next data), then programs, then starts the next erase and hands the slot
| back.
        .text
        .globl  cfm_routine
cfm_routine:
        bra.s   start                   | the first run enters here
idle:   halt                            | no job in the slot yet: the programmer says GO once
        bra.s   entry                   | there is (this HALT stays at offset 2)
start:  move.w  #0x2700,%sr
        lea     params(%pc),%a0
entry:
        move.l  28(%a0),%d0             | a job in this slot?
        addq.l  #1,%d0
        bne.s   idle
        move.l  16(%a0),%a2             | CFMUSTAT at 0x20, CFMCMD at 0x24
        move.l  (%a0),%d5
        move.l  12(%a0),%a3
        | Wait for the module to be idle (CCIF), with no error flag.
ready:  move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne     accerr
        btst    #5,%d6
        bne     pviol
        btst    #6,%d6
        beq.s   ready
        btst    #0,%d5
        beq.s   erase
        | Program: one longword a command; the module's buffer takes the next while one runs.
        move.l  4(%a0),%a3
        move.l  8(%a0),%d3
        lea     32(%a0),%a4
        moveq   #0x20,%d2
        moveq   #-128,%d1               | CBEIF
        moveq   #-1,%d4
next:   move.l  (%a4)+,%d0
        cmp.l   %d4,%d0
        beq.s   skip                    | erased already
buffer: move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne     accerr
        btst    #5,%d6
        bne     pviol
        btst    #7,%d6
        beq.s   buffer
        move.l  %d0,(%a3)
        move.b  %d2,0x24(%a2)
        move.b  %d1,0x20(%a2)
skip:   addq.l  #4,%a3
        subq.l  #4,%d3
        bgt.s   next
        move.l  12(%a0),%a3
erase:  btst    #1,%d5
        beq.s   mass
        moveq   #0x40,%d2
        bra.s   launch
mass:   btst    #2,%d5
        beq.s   done
        moveq   #0x41,%d2
        | Launch the erase and leave it running.
launch: move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne     accerr
        btst    #5,%d6
        bne     pviol
        btst    #7,%d6
        beq.s   launch
        move.l  %d2,(%a3)
        move.b  %d2,0x24(%a2)
        moveq   #-128,%d1
        move.b  %d1,0x20(%a2)
done:   btst    #3,%d5
        bne.s   drain
        move.l  20(%a0),%d6             | read before the slot is handed back and rewritten
        clr.l   28(%a0)
        move.l  %d6,%a0
        bra     entry
        | The last job waits for the commands still in the module, and for their errors.
drain:  move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne     accerr
        btst    #5,%d6
        bne     pviol
        btst    #6,%d6
        beq.s   drain
last:   clr.l   28(%a0)
        move.l  8(%a0),%d0
        lea     32(%a0,%d0.l),%a1
        movem.l (%a1),%d0-%d7/%a0-%a6   | the registers as they were, given back at the end
stop:   halt
        bra.s   stop
accerr: move.l  #0x10000,%d0
        bra.s   failed
pviol:  move.l  #0x20000,%d0
failed: move.l  %a3,24(%a0)
        and.l   #0xFF,%d6
        or.l    %d6,%d0
        move.l  %d0,28(%a0)
        bra.s   stop

        .balign 16
params:

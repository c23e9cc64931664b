| The flash module's programming routine, run from the target's SRAM by the flash programmer.
| Position independent; it keeps nothing on a stack. A0 points at its parameter block (right after
| the routine, 16-byte aligned), which the programmer writes together with the data before each
| run:
|   0 status  (written at the end of every run: 0, or the first error of the session)
|   4 op      bit 0 program, bit 1 launch a page erase afterwards, bit 2 launch a mass erase,
|             bit 3 load D0-D7 and A0-A6 from the data before halting (the last run)
|   8 where to program (backdoor address)       12 bytes to program (a multiple of 4)
|  16 page to erase (backdoor address)           20 the module's registers (IPSBAR + 0x1D0000)
|  24 the address of the first error             28 CFMUSTAT then
|  32 the data
| Each run first waits for what the run before left running (an erase goes on in the flash
| while the core halts and the programmer moves the next data), then programs, then starts the
| next erase, writes its status and halts; GO runs it again. D7 keeps the first error: once set,
| every further run only reports it.
        .text
        .globl  cfm_routine
cfm_routine:
        | The first run starts here: no error, no erase under way, interrupts masked, A0 at the
        | parameter block that follows the routine.
        moveq   #0,%d7
        moveq   #0,%d5
        move.w  #0x2700,%sr
        lea     params(%pc),%a0
entry:
        tst.l   %d7
        bne     done
        move.l  20(%a0),%a2             | CFMUSTAT at 0x20, CFMCMD at 0x24
        move.l  4(%a0),%d5
        move.l  16(%a0),%a3
        | Wait for the module to be idle (CCIF), with no error flag.
idle:   move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne     accerr
        btst    #5,%d6
        bne     pviol
        btst    #6,%d6
        beq.s   idle
        btst    #0,%d5
        beq.s   erase
        | Program: one longword a command; the module's buffer takes the next while one runs.
        move.l  8(%a0),%a3
        move.l  12(%a0),%d3
        lea     32(%a0),%a4
        moveq   #0x20,%d2
        moveq   #-128,%d1               | CBEIF
        moveq   #-1,%d4
next:   move.l  (%a4)+,%d0
        cmp.l   %d4,%d0
        beq.s   skip                    | erased already
buffer: move.b  0x20(%a2),%d6
        btst    #4,%d6
        bne.s   accerr
        btst    #5,%d6
        bne.s   pviol
        btst    #7,%d6
        beq.s   buffer
        move.l  %d0,(%a3)
        move.b  %d2,0x24(%a2)
        move.b  %d1,0x20(%a2)
skip:   addq.l  #4,%a3
        subq.l  #4,%d3
        bgt.s   next
        move.l  16(%a0),%a3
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
        bne.s   accerr
        btst    #5,%d6
        bne.s   pviol
        btst    #7,%d6
        beq.s   launch
        move.l  %d2,(%a3)
        move.b  %d2,0x24(%a2)
        moveq   #-128,%d1
        move.b  %d1,0x20(%a2)
done:   move.l  %d7,(%a0)
        move.l  4(%a0),%d0
        btst    #3,%d0
        beq.s   stop
        movem.l 32(%a0),%d0-%d7/%a0-%a6  | the registers as they were, given back at the end
stop:   halt
        bra     entry
accerr: moveq   #1,%d7
        bra.s   failed
pviol:  moveq   #2,%d7
failed: move.l  %a3,24(%a0)
        move.l  %d6,28(%a0)
        bra.s   done

        .balign 16
params:

| isa.s: runs through the instructions and addressing modes of the simulated core, with the edge
| cases of their flags, for the comparison with QEMU. Results stay in registers and in `data`.
        .text
        .globl  _start
_start:
        lea     stack_top,%sp
        lea     data,%a0
        suba.l  %a1,%a1
        moveq   #-1,%d0
        moveq   #127,%d1
        move.l  #0x80000000,%d2
        move.l  #0x12345678,%d3
| Arithmetic and its flags: carries, overflows, the extend bit.
        add.l   %d0,%d1
        addx.l  %d0,%d2
        sub.l   %d3,%d2
        subx.l  %d1,%d0
        neg.l   %d3
        cmp.l   %d0,%d1
        cmpi.l  #5,%d1
        addq.l  #3,%d1
        subq.l  #8,%d1
        addi.l  #0x7FFFFFFF,%d3
        subi.l  #1,%d3
        add.l   %d2,%d2
        adda.l  %d3,%a1
        suba.l  #4,%a1
        cmpa.l  %a1,%a0
        move.l  #0x7FFFFFFF,%d4
        addq.l  #1,%d4
        subq.l  #1,%d4
        moveq   #0,%d5
        subq.l  #1,%d5
        subx.l  %d5,%d5
        addx.l  %d5,%d5
| Logic.
        and.l   %d3,%d1
        or.l    %d2,%d1
        eor.l   %d0,%d1
        andi.l  #0xF0F0F0F0,%d1
        ori.l   #0x0F,%d1
        eori.l  #0xFF00,%d1
        not.l   %d1
        and.l   %d1,(%a0)
        or.l    %d1,4(%a0)
        eor.l   %d1,8(%a0)
| Shifts, by immediate counts and by register counts up to 63.
        lsl.l   #4,%d3
        lsr.l   #1,%d3
        asr.l   #8,%d2
        asl.l   #2,%d0
        move.l  #0xC0000001,%d6
        asl.l   #1,%d6
        moveq   #31,%d4
        move.l  %d6,%d7
        lsl.l   %d4,%d7
        moveq   #32,%d4
        move.l  %d6,%d7
        lsr.l   %d4,%d7
        moveq   #33,%d4
        move.l  %d6,%d7
        asr.l   %d4,%d7
        moveq   #0,%d4
        lsl.l   %d4,%d6
| Multiply and divide.
        move.l  #1000,%d5
        mulu.w  %d5,%d5
        muls.w  #-3,%d5
        move.l  #0x10001,%d6
        mulu.l  %d6,%d5
        muls.l  %d0,%d5
        move.l  #100000,%d6
        divu.w  #7,%d6
        move.l  #-100000,%d6
        divs.w  #7,%d6
        move.l  #0x10000000,%d6
        divu.w  #2,%d6
        moveq   #13,%d1
        move.l  #1000000,%d6
        divu.l  %d1,%d6
        move.l  #-1000000,%d6
        divs.l  %d1,%d6
        move.l  #1000000,%d6
        remu.l  %d1,%d7:%d6
        move.l  #-1000000,%d6
        rems.l  %d1,%d7:%d6
| Bits, in a register and in memory.
        bset    #3,%d7
        bclr    %d1,%d7
        bchg    #31,%d7
        btst    #0,%d7
        bset    #1,(%a0)
        btst    #1,(%a0)
        bclr    %d1,1(%a0)
        bchg    #7,3(%a0)
| Sign extension and swap.
        move.l  #0x000080FF,%d1
        ext.w   %d1
        ext.l   %d1
        move.l  #0x1234567F,%d2
        extb.l  %d2
        swap    %d2
| Moves through every addressing mode.
        move.l  %d1,(%a0)
        move.l  %d2,4(%a0)
        move.w  %d3,(%a0)+
        move.b  %d3,(%a0)+
        move.b  %d2,-(%a0)
        subq.l  #2,%a0
        moveq   #2,%d4
        move.l  %d3,(8,%a0,%d4.l*4)
        move.w  (8,%a0,%d4.l*2),%d5
        move.l  (%a0)+,%d5
        move.l  -(%a0),%d6
        move.l  data,%d7
        move.w  data+2,%d7
        move.l  (data,%pc),%d7
        bra.s   1f
near:   .byte   0x81, 0x02, 0x83, 0x04
1:      move.b  (near,%pc,%d4.l),%d7
        move.w  #0x8000,%d7
        move.b  #-1,%d7
        movea.w %d7,%a2
        movea.l %d3,%a3
        lea     (4,%a0),%a2
        lea     (0,%a0,%d4.l*4),%a3
        pea     (%a0)
        move.l  (%sp)+,%a4
        movem.l %d0-%d3/%a2,(%a0)
        movem.l (%a0),%d4-%d7/%a5
        movem.l %d0/%d1,(8,%a0)
        movem.l (8,%a0),%a4/%a5
        clr.l   %d0
        clr.w   (%a0)
        clr.b   1(%a0)
        tst.l   %d1
        tst.b   (%a0)
        tst.w   2(%a0)
| Conditions and the status register.
        cmp.l   %d2,%d3
        seq     %d0
        slt     %d1
        shi     %d2
        sle     %d3
        move.w  %sr,%d4
        move.w  #0x1F,%ccr
        move.w  %ccr,%d5
        move.w  #0x2700,%sr
        moveq   #0,%d0
        scs     %d0
| Control flow: calls, frames, loops, branches of every length.
        moveq   #3,%d0
loop:
        bsr.s   sub1
        subq.l  #1,%d0
        bne.s   loop
        jsr     sub2
        lea     sub1,%a2
        jsr     (%a2)
        bra.w   far
        nop
far:
        link    %a6,#-8
        move.l  %d0,(-4,%a6)
        move.l  (-4,%a6),%d1
        unlk    %a6
        tpf
        tpf.w   #1
        tpf.l   #2
        nop
        move.l  #0x7FFFFFFF,%d1
        cmpi.l  #-1,%d1
        bgt.s   1f
        moveq   #1,%d2
1:      bvs.s   2f
        bge.s   2f
        moveq   #2,%d2
2:      bls.s   3f
        moveq   #3,%d2
3:
        halt

sub1:
        addq.l  #1,%a1
        rts
sub2:
        move.l  %a1,%d6
        rts

        .data
        .align  4
data:   .long   0xFFFFFFFF, 0x00FF00FF, 0x12345678, 0, 0, 0, 0, 0
        .space  64
stack:  .space  128
stack_top:

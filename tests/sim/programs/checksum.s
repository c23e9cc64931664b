| A short ColdFire program for the simulator tests: a checksum over a table through a
| subroutine, a TRAP whose handler is found through VBR, some flag-dependent work, then HALT.
| Position-independent; the test loads it at 0x40000000 (SDRAM of an MCF5208).
        .equ    vector_base, 0x40100000  | VBR keeps only bits 31-20
        .text
start:
        lea     table(%pc),%a0
        moveq   #table_words,%d1
        jsr     checksum
        move.l  %d0,%d7
        movea.l #vector_base,%a1
        movec   %a1,%vbr
        lea     handler(%pc),%a2
        move.l  %a2,vector_base + 4 * (32 + 5)
        moveq   #0,%d6
        trap    #5                      | the handler sets d6
        move.l  #0x12345678,%d2
        lsr.l   #8,%d2                  | 0x00123456
        swap    %d2                     | 0x34560012
        cmpi.l  #0x34560012,%d2
        bne.s   wrong
        moveq   #1,%d5
        halt
wrong:
        moveq   #-1,%d5
        halt

| d0 := the sum of d1 words from (a0) as unsigned longs.
checksum:
        moveq   #0,%d0
1:      move.w  (%a0)+,%d3
        and.l   #0xFFFF,%d3
        add.l   %d3,%d0
        subq.l  #1,%d1
        bne.s   1b
        rts

handler:
        moveq   #0x55,%d6
        rte

        .align  2
table:
        .word   0x1000, 0x2000, 0x3000, 0xFFFF, 0x0001
        .equ    table_words, (. - table) / 2

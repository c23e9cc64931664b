| sum.s: adds up a table of five words and leaves the total in D0 and at `total`.
| Expected result: D0 = 0x0000008C (140), total = 0x0000008C, A0 = table + 10.
        .text
        .globl  _start
_start:
        lea     table,%a0
        moveq   #5,%d1          | words to add
        clr.l   %d0
loop:
        move.w  (%a0)+,%d2
        add.l   %d2,%d0
        subq.l  #1,%d1
        bne.s   loop
        move.l  %d0,total
        halt

        .align  2
table:  .word   10, 20, 30, 40, 40
total:  .long   0

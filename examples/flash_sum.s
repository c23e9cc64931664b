| flash_sum.s: a program linked for flash, as a board boots it: the reset vectors at 0, the flash
| configuration field at 0x400 (on the parts with a flash module; elsewhere plain data), the code
| after it, a table of constants further up in flash (after a gap), and a variable in SRAM.
| It adds the table to the variable and halts.
| Expected result: D0 = 0x00001088 (0x1000 + 1 + 2 + ... + 16), D1 = 0, A0 = table + 64.
        .section .vectors,"ax"
        .long   __stack                 | initial stack pointer: the top of the SRAM
        .long   _start                  | initial program counter
        .fill   254,4,0

| The flash configuration field: no backdoor key, no protection, no access restrictions, open.
        .long   0,0                     | backdoor key
        .long   0                       | CFMPROT
        .long   0                       | CFMSACC
        .long   0                       | CFMDACC
        .long   0                       | CFMSEC

        .text
        .globl  _start
_start:
        lea     table,%a0
        moveq   #16,%d1
        move.l  start_value,%d0
loop:
        add.l   (%a0)+,%d0
        subq.l  #1,%d1
        bne.s   loop
        halt

        .section .table,"a"
table:  .long   1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16

        .data
start_value:
        .long   0x1000

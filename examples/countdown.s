| countdown.s: counts D0 down from 3 through a subroutine call and stores each step.
| Expected result: the longs at `steps` are 3, 2, 1; D0 = 0; the core halts at `done`.
        .text
        .globl  _start
_start:
        lea     stack_top,%sp
        lea     steps,%a1
        moveq   #3,%d0
again:
        bsr.s   store
        subq.l  #1,%d0
        bne.s   again
done:
        halt

store:
        move.l  %d0,(%a1)+
        rts

        .align  2
steps:  .long   0, 0, 0
        .space  64
stack_top:

/* squares.c: fills a table with the squares of 1 to 4 through a function call and counts the
 * calls; a C program to try GDB on (cfbdm --sim gdb). Expected result: results = {1, 4, 9, 16},
 * counter = 4; the core halts at `done`. */
int results[4];
volatile int counter;

int square(int x)
{
    return x * x;
}

int main(void)
{
    for (int i = 0; i < 4; ++i) {
        results[i] = square(i + 1);
        counter = counter + 1;
    }
    return counter;
}

/* Start-up: a stack of its own, main, then HALT into background mode; resumed, it waits in
 * `idle` for ever. */
int stack[128];

__asm__(".pushsection .text\n"
        ".globl _start\n"
        "_start:\n"
        "    lea stack+512,%sp\n"
        "    jsr main\n"
        "done:\n"
        "    halt\n"
        "idle:\n"
        "    bra.s idle\n"
        ".popsection\n");

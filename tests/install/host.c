/* A host program in C, built against an installed libcfbdm as users build theirs. */
#include <cfbdm/cfbdm.h>
#include <stdio.h>

int main(void)
{
    printf("%u %s\n", (unsigned)get_dll_version(), version());
    return get_dll_version() == 573 ? 0 : 1;
}

// cfbdm: the command-line tool. For now it shows which library it runs on.
#include <cfbdm/cfbdm.h>

#include <cstdio>

int main() {
    std::printf("%s\n", version());
    return 0;
}

/* A host as debuggers are written: it loads libcfbdm.so, connects through one port and quits
 * without closing it, either returning from main with the library still loaded or unloading the
 * library first. Exit status: 0 when it got there, 2 for a bad command line, 3 when the library
 * could not be loaded, 4 when the target did not answer. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "return") != 0 && strcmp(argv[3], "unload") != 0)) {
        fprintf(stderr, "usage: %s LIBRARY PORT return|unload\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    void (*init_port)(int32_t) = (void (*)(int32_t))dlsym(library, "init_port");
    bool (*force_background_mode)(void) = (bool (*)(void))dlsym(library, "force_background_mode");
    uint32_t (*read_data_long)(uint32_t) = (uint32_t (*)(uint32_t))dlsym(library, "read_data_long");
    if (!init_port || !force_background_mode || !read_data_long) return 3;
    init_port(atoi(argv[2]));
    if (!force_background_mode()) return 4;
    printf("%08X\n", (unsigned)read_data_long(0));
    if (strcmp(argv[3], "unload") == 0) dlclose(library);
    return 0;
}

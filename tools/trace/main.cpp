// cfbdm-trace FILE: prints the lines of a trace file written by libcfbdm.
#include "trace_reader.h"

#include <cstdio>
#include <cstring>

// Prints each line of the trace file named by the single argument. -h or --help prints usage to
// stdout and exits 0. A wrong argument count prints usage to stderr and exits 2. A read or decode
// error exits 1.
int main(int argc, char **argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: cfbdm-trace FILE\nPrints the lines of a cfbdm trace file.\n");
        return argc == 2 ? 0 : 2;
    }
    try {
        for (const auto &line : cfbdm::read_trace_file(argv[1])) std::printf("%s\n", line.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cfbdm-trace: %s\n", e.what());
        return 1;
    }
    return 0;
}

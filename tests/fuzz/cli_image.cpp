// The command-line tool's image reader: ELF files (the format is chosen by the first bytes, so
// S-record and binary files come through here too). A file is a list of segments no larger than
// itself, or a CliError.
#include "fuzz_support.h"
#include "images.h"
#include "target.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm::cli;
    const std::string file(cfbdm::fuzz::as_text(data, size));
    try {
        std::size_t total = 0;
        for (const auto &segment : parse_image("input", file, 0x1000)) total += segment.bytes.size();
        if (total > file.size()) std::abort();
    } catch (const CliError &) {
    }
    return 0;
}

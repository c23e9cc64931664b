// The command-line tool's numbers and register names: a number in range or a CliError, and a
// number read back from its own hexadecimal and decimal forms.
#include "fuzz_support.h"
#include "numbers.h"
#include "target.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm::cli;
    const std::string text(cfbdm::fuzz::as_text(data, size));
    try {
        const uint32_t n = parse_number(text, "value", 0xFFFF);
        if (n > 0xFFFF) std::abort();
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", n);
        if (parse_number(hex, "value") != n || parse_number(std::to_string(n), "value") != n) std::abort();
    } catch (const CliError &) {
    }
    try {
        (void)register_number(text);
    } catch (const CliError &) {
    }
    return 0;
}

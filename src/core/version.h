// The library's version, from one text: the project's version, which the build passes in (so that
// the package, the CMake package and the library agree).
#pragma once
#include <cstdint>
#include <string_view>

namespace cfbdm {

#ifndef CFBDM_VERSION_TEXT
#error "the build defines CFBDM_VERSION_TEXT from the project's version"
#endif
inline constexpr std::string_view version_text = CFBDM_VERSION_TEXT;
inline constexpr std::string_view project_address = "https://cfbdm.org";

// The first three digits of the version text read as one decimal number: 573 for "5.73.00.00".
constexpr uint16_t version_number(std::string_view text) {
    uint16_t number = 0;
    int digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        number = static_cast<uint16_t>(number * 10 + (c - '0'));
        if (++digits == 3) break;
    }
    return number;
}
static_assert(version_number("5.73.00.00") == 573);

}  // namespace cfbdm

// Texts crossing the library's boundary.
#pragma once
#include <cstring>
#include <string>

namespace cfbdm {

inline constexpr std::size_t max_text = 255;

// A host's text argument: at most its first 255 characters; null reads as empty.
inline std::string host_text(const char *text) {
    if (text == nullptr) return {};
    return std::string(text, strnlen(text, max_text));
}

}  // namespace cfbdm

// Texts crossing the library's boundary.
#pragma once
#include <cstring>
#include <string>
#include <string_view>

namespace cfbdm {

inline constexpr std::size_t max_text = 255;

// A host's text argument: at most its first 255 characters; null reads as empty.
inline std::string host_text(const char *text) {
    if (text == nullptr) return {};
    return std::string(text, strnlen(text, max_text));
}

// The text without the blanks and control characters around it.
inline std::string trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace cfbdm

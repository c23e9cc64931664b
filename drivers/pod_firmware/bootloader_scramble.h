// The universal bootloader's scrambling, which host and interface must agree on: every payload
// byte of a bootloader command passes a substitution table, is XORed with the command's scramble
// value (bits 8..15 of its random value) and gets a key table entry, indexed by its position plus
// the scramble value, added; replies are scrambled the same way and taken back in reverse.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace cfbdm::bootloader {

inline constexpr std::array<uint8_t, 256> substitution = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i * 0x3B + 0x5C);  // 0x3B is odd: a permutation
    return t;
}();
inline constexpr std::array<uint8_t, 256> inverse_substitution = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[substitution[i]] = static_cast<uint8_t>(i);
    return t;
}();
inline constexpr std::array<uint8_t, 256> key = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>((i * 0x1D) ^ 0xA7);
    return t;
}();

inline uint8_t scramble(uint8_t byte, std::size_t position, uint8_t value) {
    return static_cast<uint8_t>((substitution[byte] ^ value) + key[(position + value) & 0xFF]);
}
inline uint8_t unscramble(uint8_t byte, std::size_t position, uint8_t value) {
    return inverse_substitution[static_cast<uint8_t>(byte - key[(position + value) & 0xFF]) ^ value];
}

}  // namespace cfbdm::bootloader

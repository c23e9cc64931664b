// The trace file's scrambler and its character set, shared by the library that writes trace files
// and the reader that support staff use. A file is one continuous stream: the state starts over only with a new file.
#pragma once
#include <cstdint>

namespace cfbdm {

// What a trace line may hold: text, tabs, the line feed some messages end with, and the
// character of code 1 that host messages can carry. The reader refuses a file with anything
// else, so the writer never writes anything else.
constexpr bool trace_can_carry(unsigned char c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' || c == 0x01;
}

struct TraceScrambler {
    static constexpr uint8_t start_key = 0xA7;
    static constexpr uint8_t start_offset = 0x3D;
    static constexpr uint8_t step = 0x1B;

    uint8_t key = start_key;
    uint8_t offset = start_offset;

    uint8_t scramble(uint8_t c) {
        auto b = static_cast<uint8_t>((c ^ key) + offset);
        advance(c);
        return b;
    }
    uint8_t unscramble(uint8_t b) {
        auto c = static_cast<uint8_t>(static_cast<uint8_t>(b - offset) ^ key);
        advance(c);
        return c;
    }

private:
    void advance(uint8_t plain) {
        key = plain;
        offset = static_cast<uint8_t>(offset + step);
    }
};

}  // namespace cfbdm

// S-records (S3 records of 32 data bytes, then an S7 end) that put each piece's bytes at its
// address: images for the tests and benches that load or program them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cfbdm::test {

using ImagePieces = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

inline std::string srecords(const ImagePieces &pieces) {
    auto hex = [](uint8_t b) {
        static const char digits[] = "0123456789ABCDEF";
        return std::string{digits[b >> 4], digits[b & 15]};
    };
    std::string out;
    auto record = [&](char type, std::vector<uint8_t> body) {
        body.insert(body.begin(), static_cast<uint8_t>(body.size() + 1));
        unsigned sum = 0;
        std::string line = std::string("S") + type;
        for (uint8_t b : body) {
            sum += b;
            line += hex(b);
        }
        out += line + hex(static_cast<uint8_t>(~sum)) + "\n";
    };
    for (const auto &[address, bytes] : pieces) {
        for (std::size_t at = 0; at < bytes.size(); at += 32) {
            const uint32_t a = address + static_cast<uint32_t>(at);
            std::vector<uint8_t> body{static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                      static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
            body.insert(body.end(), bytes.begin() + static_cast<long>(at),
                        bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 32)));
            record('3', body);
        }
    }
    record('7', {0, 0, 0, 0});
    return out;
}

}  // namespace cfbdm::test

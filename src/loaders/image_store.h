// The image store: the bytes of a firmware or object file as runs with 32-bit start addresses,
// filled by the firmware file reader and the object file loader, read back in ascending address
// order by the update sequences. Also the digit table and the checksums the update files and
// sequences share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace cfbdm::loaders {

struct ImageRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;  // at most 65535
};

// Bounds what an untrusted file can make us hold: far beyond any interface's flash.
inline constexpr std::size_t image_store_limit = 16u << 20;

void image_store_clear();
// False when the run is empty, longer than 65535 bytes, or would take the store past its limit.
bool image_store_add(uint32_t address, std::span<const uint8_t> bytes);
// The runs in ascending order of start address (compared as signed 32-bit numbers); sorts an
// unsorted store first. Runs with equal addresses keep no particular order.
const std::vector<ImageRun> &image_store_runs();
std::size_t image_store_bytes();

// Hex digits as the update files and object files write them: "0"-"9", "A"-"F", "a"-"f", and
// "H"-"P" standing for 1-9. Anything else is no digit: 65535.
uint16_t digit_value(char c);

// CRC-32 with the reflected polynomial 0xEDB88320, initial value `crc` (0 to start), no final
// complement.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
// CRC-8 with the polynomial 0x07, not reflected, initial value `crc` (0 to start).
uint8_t crc8_update(uint8_t crc, std::span<const uint8_t> bytes);

}  // namespace cfbdm::loaders

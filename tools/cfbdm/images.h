// Program images as users have them: ELF files from the compiler, S-record files, raw binaries.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cfbdm::cli {

enum class ImageFormat { elf, srecord, binary };

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

ImageFormat detect_format(const std::string &path);

// The bytes an image puts into memory: ELF loadable segments at their load addresses, S-record
// data records at their addresses, a binary at `binary_address`. Throws CliError for a file that
// cannot be read or does not parse (naming the line or the part that is wrong).
std::vector<Segment> read_image(const std::string &path, uint32_t binary_address);

// S-records for the segments (S3 records, 32 data bytes each), as the loader takes them.
std::vector<std::string> to_srecords(const std::vector<Segment> &segments);

}  // namespace cfbdm::cli

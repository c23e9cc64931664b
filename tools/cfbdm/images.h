// Program images as users have them: ELF files from the compiler, S-record files, raw binaries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::cli {

enum class ImageFormat { elf, srecord, intel_hex, binary };

struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

ImageFormat detect_format(const std::string &path);
ImageFormat detect_format_of(std::string_view head);  // from the file's first bytes

// The error for an Intel hex file, which the tool recognises but does not load.
class CliError;
CliError intel_hex_refused(const std::string &path);

// The contents of an image file: a regular file, of at most the size an image for the target's
// address space can have. Throws CliError otherwise.
std::string read_image_file(const std::string &path);

// The bytes an image puts into memory: ELF loadable segments at their load addresses, S-record
// data records at their addresses, a binary at `binary_address`. Throws CliError for a file that
// cannot be read or does not parse (naming the line or the part that is wrong).
std::vector<Segment> read_image(const std::string &path, uint32_t binary_address);
// The same for a file's contents; `name` stands for the file in messages.
std::vector<Segment> parse_image(const std::string &name, const std::string &data, uint32_t binary_address);

// Where the image starts the program: the S-record end record's address (S7, S8, S9) or the ELF
// header's entry point; nothing for a binary or an image that gives none.
std::optional<uint32_t> image_entry(const std::string &path);

// What is wrong with an S-record line whose characters are all hexadecimal and whose length
// agrees with its count, but whose checksum does not; nothing when it holds or when the line is
// not such a record.
std::optional<std::string> srecord_checksum_fault(const std::string &line);

// Refuses, before reading it, a file that cannot fit the target's 4 GiB address space (a binary
// loaded at `binary_address`; an S-record file needs two characters a byte).
void check_image_fits(const std::string &path, ImageFormat format, uint32_t binary_address);

// S-records for the segments (S3 records, 32 data bytes each), as the loader takes them.
std::vector<std::string> to_srecords(const std::vector<Segment> &segments);

}  // namespace cfbdm::cli

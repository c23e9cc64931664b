// Firmware update files: Motorola S-record text in the maker's file encoding (a 50-byte header,
// then every byte scrambled with a running XOR and counter). The plain mode skips the header; the
// strict mode of the universal bootloader files demands the maker's header and passes every byte
// through a substitution table first. cfbdm-fwpack writes these files, the update reads them.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cfbdm::firmware {

enum class FileMode : uint8_t { plain, strict };

inline constexpr std::size_t firmware_header_size = 50;

// The file's bytes for this S-record text.
std::string encode_firmware_file(std::string_view srecords, FileMode mode);
// The text back from a file's bytes; false when the file is too short or, in the strict mode,
// does not begin with the maker's header.
bool decode_firmware_file(std::string_view file, FileMode mode, std::string &srecords);

// S-records of a raw binary placed at `address`: a header record, data records of 32 bytes with
// the narrowest address field that holds the image's end, and the matching end record.
std::string binary_srecords(std::span<const uint8_t> binary, uint32_t address, std::string_view header);

// Reads a firmware file into a cleared image store: S1/S2/S3 records (also written "H", "I", "J"),
// consecutive bytes merged into runs of at most 256. False when the file cannot be read or decoded
// or a record is broken (its digits, its length or its checksum).
bool read_firmware_file(const std::string &path, FileMode mode);

}  // namespace cfbdm::firmware

/*
 * Converts between firmware update files and their S-record text, builds S-records from a raw
 * binary, and loads a decoded file into the image store. Encoding turns each text byte into a file
 * byte by subtracting a running counter, XORing with the previous file byte and, in the strict
 * mode, applying the inverse table. Decoding undoes those steps with the same seed and counter, so
 * both sides must stay in step byte for byte. read_firmware_file decodes, splits the text into
 * lines, checks each one with parse_record and hands runs of consecutive bytes to the image store.
 */
#include "firmware/firmware_file.h"

#include "core/trace.h"
#include "loaders/image_store.h"
#include "platform/files.h"

#include <array>
#include <fmt/format.h>
#include <vector>

namespace cfbdm::firmware {

using loaders::digit_value;
using loaders::image_store_add;
using loaders::image_store_clear;

namespace {

// The maker's file encoding. Any values work as long as the files agree; these are ours.
constexpr uint8_t seed = 0xA5;
// The counter starts here for the first text byte and wraps modulo 256 as it steps.
constexpr uint8_t counter_start = 0x3C;
constexpr uint8_t counter_step = 0x11;
constexpr std::string_view strict_header = "Tavix interface firmware image, universal format 1";
// The strict header must fill the whole header area, because decode compares all 50 bytes of it.
static_assert(strict_header.size() == firmware_header_size);

// A byte permutation (0x4D is odd, so multiplying by it is one) and its inverse.
constexpr std::array<uint8_t, 256> substitution = [] {
    std::array<uint8_t, 256> t{};
    // Multiplying by an odd number is invertible modulo 256, so the 256 results are all distinct;
    // the inverse table depends on that, since a repeated value would leave some inverse slot at
    // zero.
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i * 0x4D + 0x17);
    return t;
}();
constexpr std::array<uint8_t, 256> inverse_substitution = [] {
    std::array<uint8_t, 256> t{};
    // Each slot is written exactly once because the table above is a permutation.
    for (unsigned i = 0; i < 256; ++i) t[substitution[i]] = static_cast<uint8_t>(i);
    return t;
}();

}  // namespace

std::string encode_firmware_file(std::string_view srecords, FileMode mode) {
    // Plain-mode files get a shorter title; plain decoding checks only the header's length, never
    // its text.
    std::string out(mode == FileMode::strict ? strict_header : std::string_view("Tavix interface firmware image"));
    // Pads the title with spaces to the header size; the strict header already has that size.
    out.resize(firmware_header_size, ' ');
    uint8_t previous = seed, counter = counter_start;
    for (char c : srecords) {
        // The first byte uses the seed as its previous byte: 'S' (0x53) minus 0x3C gives 0x17, and
        // XOR 0xA5 gives 0xB2, which is the plain file byte.
        const auto mixed = static_cast<uint8_t>((static_cast<uint8_t>(c) - counter) ^ previous);
        const uint8_t raw = mode == FileMode::strict ? inverse_substitution[mixed] : mixed;
        out.push_back(static_cast<char>(raw));
        // Chaining uses the byte written to the file, after the table; decode chains on the same
        // file byte.
        previous = raw;
        counter = static_cast<uint8_t>(counter + counter_step);
    }
    return out;
}

bool decode_firmware_file(std::string_view file, FileMode mode, std::string &srecords) {
    srecords.clear();
    // A file shorter than the header fails with empty text; a file of exactly 50 bytes decodes to
    // empty text.
    if (file.size() < firmware_header_size) return false;
    if (mode == FileMode::strict && file.substr(0, firmware_header_size) != strict_header) return false;
    srecords.reserve(file.size() - firmware_header_size);
    uint8_t previous = seed, counter = counter_start;
    for (char c : file.substr(firmware_header_size)) {
        const auto raw = static_cast<uint8_t>(c);
        const uint8_t mixed = mode == FileMode::strict ? substitution[raw] : raw;
        // Reverses the encoding: 0xB2 XOR 0xA5 gives 0x17, plus 0x3C gives 0x53 ('S') again.
        srecords.push_back(static_cast<char>(static_cast<uint8_t>((mixed ^ previous) + counter)));
        previous = raw;
        counter = static_cast<uint8_t>(counter + counter_step);
    }
    return true;
}

std::string binary_srecords(std::span<const uint8_t> binary, uint32_t address, std::string_view header) {
    const uint64_t end = uint64_t{address} + binary.size();
    // The width comes from the exclusive end address: 100 bytes at 0xFFC0 end at 0x10024, above
    // 0x10000, so 3-byte addresses are used.
    const int width = end <= 0x10000 ? 2 : end <= 0x1000000 ? 3 : 4;
    const auto record = [](char type, int address_bytes, uint32_t at, std::span<const uint8_t> data) {
        // The count byte covers the address bytes, the data and the checksum byte.
        std::vector<uint8_t> bytes{static_cast<uint8_t>(address_bytes + data.size() + 1)};
        for (int i = address_bytes - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(at >> (8 * i)));
        bytes.insert(bytes.end(), data.begin(), data.end());
        unsigned sum = 0;
        std::string line{'S', type};
        for (uint8_t b : bytes) sum += b, line += fmt::format("{:02X}", b);
        // The checksum is the one's complement of the low byte of the sum of count, address and
        // data bytes.
        return line + fmt::format("{:02X}\r\n", ~sum & 0xFF);
    };
    // The header record's title is cut to 64 bytes.
    const std::vector<uint8_t> title(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(header.size(), 64)));
    std::string out = record('0', 2, 0, title);
    for (std::size_t at = 0; at < binary.size(); at += 32)
        out += record(static_cast<char>('0' + width - 1), width, address + static_cast<uint32_t>(at),
                      binary.subspan(at, std::min<std::size_t>(32, binary.size() - at)));
    // Data records are type 1, 2 or 3 for widths 2, 3 or 4, and the end record is the matching 9,
    // 8 or 7; it carries the start address.
    out += record(static_cast<char>('0' + 11 - width), width, address, {});
    return out;
}

namespace {

// One S1/S2/S3 record of a decoded line; false when it is broken. Lines of other kinds give no
// data.
bool parse_record(std::string_view line, uint32_t &address, std::vector<uint8_t> &data) {
    data.clear();
    // Lines too short or not starting with 'S' (including the empty piece between CR and LF) give
    // no data and no error.
    if (line.size() < 2 || line[0] != 'S') return true;
    int width = 0;
    switch (line[1]) {
    case '1': case 'H': width = 2; break;
    case '2': case 'I': width = 3; break;
    case '3': case 'J': width = 4; break;
    default: return true;
    }
    std::size_t at = 2;
    const auto byte = [&](unsigned &value) {
        if (at + 2 > line.size()) return false;
        // A record fails when its two digits give a value above 255 or when the line ends before a
        // full pair.
        value = digit_value(line[at]) * 16u + digit_value(line[at + 1]);
        at += 2;
        return value <= 255;
    };
    unsigned length = 0, sum = 0, value = 0;
    // The count must at least cover the address field and the checksum byte.
    if (!byte(length) || length < static_cast<unsigned>(width) + 1) return false;
    sum = length;
    address = 0;
    for (int i = 0; i < width; ++i) {
        if (!byte(value)) return false;
        address = address << 8 | value;
        sum += value;
    }
    // Reads count minus width minus one data bytes.
    for (unsigned i = 0; i + static_cast<unsigned>(width) + 1 < length; ++i) {
        if (!byte(value)) return false;
        data.push_back(static_cast<uint8_t>(value));
        sum += value;
    }
    if (!byte(value)) return false;
    // The sum of every byte including the checksum must end in 0xFF.
    if (((sum + value) & 0xFF) != 0xFF) return false;
    // Data may end exactly at 2^32 but not beyond it.
    return uint64_t{address} + data.size() <= uint64_t{1} << 32;
}

}  // namespace

bool read_firmware_file(const std::string &path, FileMode mode) {
    // The store is cleared first, so after a broken record it holds only the runs flushed before
    // that record.
    image_store_clear();
    const auto file = platform::read_small_file(path);
    std::string text;
    if (file.status != platform::FileText::ok || !decode_firmware_file(file.text, mode, text)) {
        tracef("Firmware file {} cannot be read", path);
        return false;
    }
    std::vector<uint8_t> run, data;
    uint32_t run_address = 0;
    const auto flush = [&] {
        // An empty run counts as flushed; a refusal from image_store_add ends the read with false.
        const bool ok = run.empty() || image_store_add(run_address, run);
        run.clear();
        return ok;
    };
    std::size_t at = 0;
    uint32_t number = 0;
    while (at < text.size()) {
        // A line ends at CR or LF, so a CRLF pair yields one empty piece that parse_record passes
        // over.
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        uint32_t address = 0;
        if (!parse_record(line, address, data)) {
            tracef("Firmware file {}: broken record in line {}", path, number);
            return false;
        }
        for (std::size_t i = 0; i < data.size(); ++i) {
            const uint32_t a = address + static_cast<uint32_t>(i);
            // A new run starts on an address gap or at 256 bytes: 32 bytes at 0x100 followed by a
            // record at 0x120 extend one run, while a record at 0x200 starts another.
            if (run.empty() || a != run_address + run.size() || run.size() == 256) {
                if (!flush()) return false;
                run_address = a;
            }
            run.push_back(data[i]);
        }
    }
    // The last open run is stored here.
    return flush();
}

}  // namespace cfbdm::firmware

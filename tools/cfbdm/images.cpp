/*
 * Turns a program image held in memory into blocks of bytes with their target addresses. ELF files
 * are read through their section and program headers, S-record files record by record, and
 * anything unrecognised becomes one raw block; Intel hex is recognised only to be refused.
 * parse_image picks the reader from the first bytes through detect_format_of. read_elf uses
 * LoadMap to place each allocated section at its load address, and check_sections_apart to refuse
 * overlaps before any bytes are copied. to_srecords goes the other way, writing segments as S3
 * records, while image_entry and check_image_fits work from the file's path on their own.
 */
#include "images.h"

#include "files.h"
#include "target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace cfbdm::cli {
namespace {

// No image for the 4 GiB address space is larger: an S-record file takes two characters a byte.
constexpr uint64_t max_image_file = uint64_t{2} << 32;



// Reads `bytes` (1 to 4) bytes at `at` as a big-endian number, with no bounds check, so callers
// first make sure the range lies inside `data`. For the bytes 12 34 56 78 with `bytes` 4, the
// value is 0x12345678.
uint32_t be(const std::string &data, std::size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(data[at + i]);
    return value;
}

// One allocated section, with its section-header index kept for messages. `offset` and `size` are
// in the file. `address` is 64-bit so that address plus size can be compared with 4 GiB without
// wrapping.
struct AllocatedSection {
    uint32_t index = 0, offset = 0, size = 0;
    uint64_t address = 0;  // where it loads
};

// Where a file offset loads: the physical address within the loadable segment that holds it,
// else the section's own address.
class LoadMap {
public:
    // Keeps only PT_LOAD program headers that carry file bytes, reading p_offset, p_paddr and
    // p_filesz at their standard ELF32 positions; read_elf has already checked that the table lies
    // within the file. Sorting by file offset lets address_of use a binary search.
    LoadMap(const std::string &data, uint32_t phoff, uint32_t phentsize, uint32_t phnum) {
        constexpr uint32_t pt_load = 1;
        for (uint32_t i = 0; i < phnum; ++i) {
            const std::size_t h = phoff + std::size_t{i} * phentsize;
            const Load load{be(data, h + 4, 4), be(data, h + 12, 4), be(data, h + 16, 4)};
            if (be(data, h, 4) == pt_load && load.filesz > 0) loads_.push_back(load);
        }
        std::stable_sort(loads_.begin(), loads_.end(),
                         [](const Load &a, const Load &b) { return a.offset < b.offset; });
    }

    // Example: segments at offsets 0x100 (paddr 0x1000, filesz 0x200) and 0x400. Offset 0x180
    // makes upper_bound find the one at 0x400, which steps back to 0x100, and 0x80 < 0x200 gives
    // 0x1080. An offset before every segment, or past the filesz of the one before it, falls back
    // to `vaddr`.
    uint64_t address_of(uint32_t offset, uint32_t vaddr) const {
        auto it = std::upper_bound(loads_.begin(), loads_.end(), offset,
                                   [](uint32_t o, const Load &l) { return o < l.offset; });
        if (it == loads_.begin()) return vaddr;
        --it;  // the last segment starting at or before the offset: segments do not share bytes
        // The subtraction cannot wrap, because the chosen segment starts at or before the offset.
        if (offset - it->offset < it->filesz) return uint64_t{it->paddr} + (offset - it->offset);
        return vaddr;
    }

private:
    struct Load {
        uint32_t offset, paddr, filesz;
    };
    std::vector<Load> loads_;
};

// Sections that share file bytes or target memory would make the image larger than its file
// (one crafted file could ask for gigabytes): such a file is refused.
void check_sections_apart(const std::string &name, std::vector<AllocatedSection> sections) {
    // Sorting by the given start makes any overlap show between neighbours, so one pass over
    // adjacent pairs suffices; the sums are 64-bit, so a section ending at 4 GiB does not wrap.
    // `sections` is a copy, so this sorting leaves read_elf's list in section-header order.
    auto check = [&](auto start, const char *where) {
        std::sort(sections.begin(), sections.end(),
                  [&](const AllocatedSection &a, const AllocatedSection &b) { return start(a) < start(b); });
        for (std::size_t i = 1; i < sections.size(); ++i)
            if (start(sections[i - 1]) + sections[i - 1].size > start(sections[i]))
                throw CliError(fmt::format("{}: sections {} and {} overlap {}", name, sections[i - 1].index,
                                           sections[i].index, where));
    };
    // Shared file bytes and shared target addresses are checked separately, each with its own
    // sort.
    check([](const AllocatedSection &s) { return uint64_t{s.offset}; }, "in the file");
    check([](const AllocatedSection &s) { return s.address; }, "in the target's memory");
}

// The contents of the allocated sections, each at its load address (the address within the
// load segment that holds it). Segments alone would also carry the file's headers, which the
// linker often places in front of the first section.
std::vector<Segment> read_elf(const std::string &name, const std::string &data) {
    // Needs at least the 52-byte ELF32 header. Byte 4 (class) equal to 1 means 32-bit, and byte 5
    // (data) equal to 2 means big-endian; the magic was already matched by detect_format_of in
    // parse_image.
    if (data.size() < 52 || data[4] != 1 || data[5] != 2)
        throw CliError(fmt::format("{}: not a 32-bit big-endian ELF file", name));
    const uint32_t phoff = be(data, 28, 4), shoff = be(data, 32, 4);
    const uint32_t phentsize = be(data, 42, 2), phnum = be(data, 44, 2);
    const uint32_t shentsize = be(data, 46, 2), shnum = be(data, 48, 2);
    // Entry sizes below 32 and 40 would let the reads at h+16 and h+20 stray past an entry. The
    // table ends are computed in 64 bits, so a large count times size cannot wrap past this check.
    if (phentsize < 32 || uint64_t{phoff} + uint64_t{phnum} * phentsize > data.size() ||
        shentsize < 40 || uint64_t{shoff} + uint64_t{shnum} * shentsize > data.size())
        throw CliError(fmt::format("{}: damaged ELF headers", name));
    const LoadMap loads(data, phoff, phentsize, phnum);
    std::vector<AllocatedSection> sections;
    for (uint32_t i = 0; i < shnum; ++i) {
        const std::size_t h = shoff + std::size_t{i} * shentsize;
        const uint32_t type = be(data, h + 4, 4), flags = be(data, h + 8, 4), addr = be(data, h + 12, 4),
                       offset = be(data, h + 16, 4), size = be(data, h + 20, 4);
        constexpr uint32_t sht_nobits = 8, shf_alloc = 2;
        // Skips NOBITS sections, which have no file bytes to load, sections not allocated in
        // memory such as debug information, and empty sections.
        if (type == sht_nobits || !(flags & shf_alloc) || size == 0) continue;
        if (uint64_t{offset} + size > data.size())
            throw CliError(fmt::format("{}: section {} lies beyond the end of the file", name, i));
        // The load address comes from the segment holding the section's file bytes; the section's
        // own address is used only when no segment holds them.
        const uint64_t address = loads.address_of(offset, addr);
        // Example: a section at 0xFFFFFF00 of 0x200 bytes would end at 0x100000100, past 4 GiB,
        // and is refused.
        if (address + size > (uint64_t{1} << 32))
            throw CliError(fmt::format("{}: section {} runs past the end of the address space", name, i));
        sections.push_back({i, offset, size, address});
    }
    if (sections.empty()) throw CliError(fmt::format("{}: nothing to load", name));
    // Runs before any bytes are copied, so the copies below total at most the file's size.
    check_sections_apart(name, sections);
    std::vector<Segment> segments;
    for (const auto &s : sections)
        segments.push_back({static_cast<uint32_t>(s.address),
                            {data.begin() + s.offset, data.begin() + s.offset + s.size}});
    return segments;
}

// Returns the value of one hexadecimal digit of either case, or -1 for any other character;
// callers test for the negative.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lines are split on '\n' and numbered from 1, counting every line, so messages point to the
// file's own lines. Only the S1, S2 and S3 data records are read, with 2, 3 and 4 address bytes
// (type + 1); all other lines and records are skipped unchecked.
std::vector<Segment> read_srec(const std::string &path, const std::string &data) {
    std::vector<Segment> segments;
    std::size_t line_no = 0, begin = 0;
    while (begin < data.size()) {
        auto end = data.find('\n', begin);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(begin, end - begin);
        begin = end + 1;
        ++line_no;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() < 2 || line[0] != 'S') continue;
        const int type = line[1] - '0';
        if (type < 1 || type > 3) continue;
        const int address_bytes = type + 1;
        auto bad = [&] { return CliError(fmt::format("{}:{}: malformed S{} record", path, line_no, type)); };
        // 'S' plus the type digit plus whole hex pairs always gives an even length.
        if (line.size() % 2 != 0) throw bad();
        std::vector<uint8_t> bytes;
        for (std::size_t i = 2; i < line.size(); i += 2) {
            int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
            if (hi < 0 || lo < 0) throw bad();
            bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        // The count covers the address, data and checksum, so it equals the decoded bytes less
        // one. Example: an S1 record with count 0x13 decodes to 20 bytes; at least count + 2
        // address + checksum are needed.
        if (bytes.empty() || bytes[0] + 1u != bytes.size() || bytes.size() < 2u + address_bytes) throw bad();
        // By here the line is all hex with a matching count, so only a wrong checksum can be
        // reported.
        if (auto fault = srecord_checksum_fault(line)) throw CliError(fmt::format("{}:{}: {}", path, line_no, *fault));
        uint32_t address = 0;
        for (int i = 0; i < address_bytes; ++i) address = address << 8 | bytes[1 + i];
        std::vector<uint8_t> payload(bytes.begin() + 1 + address_bytes, bytes.end() - 1);
        // A record starting exactly where the last segment ends extends it: records at 0x1000 with
        // 16 bytes and at 0x1010 form one segment. Any gap or out-of-order record starts a new
        // segment.
        if (!segments.empty() && segments.back().address + segments.back().bytes.size() == address)
            segments.back().bytes.insert(segments.back().bytes.end(), payload.begin(), payload.end());
        else
            segments.push_back({address, std::move(payload)});
    }
    return segments;
}

}  // namespace

CliError intel_hex_refused(const std::string &path) {
    return CliError(fmt::format("{} is an Intel hex file, which cfbdm does not load; convert it to "
                                "S-records (srec_cat {} -intel -o file.s19)", path, path));
}

// Only the first bytes matter: the ELF magic, 'S' and a digit, or ':' and a hex digit. Anything
// else, including an empty head, counts as a raw binary.
ImageFormat detect_format_of(std::string_view head) {
    if (head.size() >= 4 && head.substr(0, 4) == "\x7F" "ELF") return ImageFormat::elf;
    if (head.size() >= 2 && head[0] == 'S' && head[1] >= '0' && head[1] <= '9') return ImageFormat::srecord;
    if (head.size() >= 2 && head[0] == ':' && std::isxdigit(static_cast<unsigned char>(head[1])))
        return ImageFormat::intel_hex;
    return ImageFormat::binary;
}

ImageFormat detect_format(const std::string &path) {
    return detect_format_of(read_regular_head(path, 4, max_image_file));
}

// A binary becomes one segment holding the whole data at `binary_address`. The return after the
// switch is reached only for a value outside the four formats.
std::vector<Segment> parse_image(const std::string &name, const std::string &data, uint32_t binary_address) {
    switch (detect_format_of(data)) {
    case ImageFormat::elf: return read_elf(name, data);
    case ImageFormat::srecord: return read_srec(name, data);
    case ImageFormat::intel_hex: throw intel_hex_refused(name);
    case ImageFormat::binary: return {{binary_address, {data.begin(), data.end()}}};
    }
    return {};
}

std::string read_image_file(const std::string &path) { return read_regular_file(path, max_image_file); }

std::vector<Segment> read_image(const std::string &path, uint32_t binary_address) {
    return parse_image(path, read_image_file(path), binary_address);
}

// Each segment is cut into records of at most 32 data bytes. Example: 40 bytes at 0x1000 give a
// record at 0x1000 with count 0x25 (4 address + 32 data + 1 checksum) and one at 0x1020 with count
// 0x0D.
std::vector<std::string> to_srecords(const std::vector<Segment> &segments) {
    std::vector<std::string> records;
    for (const auto &s : segments) {
        for (std::size_t at = 0; at < s.bytes.size(); at += 32) {
            const auto n = std::min<std::size_t>(32, s.bytes.size() - at);
            const uint32_t address = s.address + static_cast<uint32_t>(at);
            std::string record = fmt::format("S3{:02X}{:08X}", n + 5, address);
            // The checksum is the ones' complement of the low byte of the sum of count, address
            // and data bytes; `~sum & 0xFF` keeps only that byte.
            unsigned sum = static_cast<unsigned>(n + 5) + (address >> 24) + ((address >> 16) & 0xFF) +
                           ((address >> 8) & 0xFF) + (address & 0xFF);
            for (std::size_t i = 0; i < n; ++i) {
                record += fmt::format("{:02X}", s.bytes[at + i]);
                sum += s.bytes[at + i];
            }
            record += fmt::format("{:02X}", ~sum & 0xFF);
            records.push_back(std::move(record));
        }
    }
    return records;
}

// Returns nothing for any line that is not a well-formed record: shorter than 6 characters, not
// starting with 'S', of odd length, with a non-hex digit, or with a count that disagrees with the
// length. Callers can therefore pass any line, and only a pure checksum error is reported.
std::optional<std::string> srecord_checksum_fault(const std::string &line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() < 6 || text[0] != 'S' || text.size() % 2 != 0) return std::nullopt;
    unsigned sum = 0, last = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        last = static_cast<unsigned>(hi << 4 | lo);
        sum += last;
        ++bytes;
    }
    // Characters 2 and 3 are known to be hex here; count + 1 must equal the decoded bytes, because
    // the count does not include itself.
    const unsigned count = static_cast<unsigned>(hex_value(text[2]) << 4 | hex_value(text[3]));
    if (count + 1 != bytes) return std::nullopt;
    // The checksum byte is left out of the sum. Example: S1030000FC has count 03 and address 0000,
    // so the sum is 3 and the expected byte is ~3 & 0xFF = FC, which holds.
    const unsigned expected = ~(sum - last) & 0xFF;
    if (last == expected) return std::nullopt;
    return fmt::format("S-record checksum {:02X} is wrong (the record's bytes give {:02X})", last, expected);
}

std::optional<uint32_t> image_entry(const std::string &path) {
    const auto data = read_image_file(path);
    switch (detect_format(path)) {
    case ImageFormat::elf:
        if (data.size() < 28) return std::nullopt;
        // e_entry sits at offset 24 of the ELF32 header.
        return be(data, 24, 4);
    case ImageFormat::srecord: {
        std::optional<uint32_t> entry;
        std::size_t begin = 0;
        while (begin < data.size()) {
            auto end = data.find('\n', begin);
            if (end == std::string::npos) end = data.size();
            const std::string_view line(data.data() + begin, end - begin);
            begin = end + 1;
            // Only the end records S7, S8 and S9 give an entry; each overwrites `entry`, so the
            // last one with valid digits wins.
            if (line.size() < 4 || line[0] != 'S' || line[1] < '7' || line[1] > '9') continue;
            const std::size_t digits = 2 * static_cast<std::size_t>('9' - line[1] + 2);  // S9: 4, S8: 6, S7: 8
            if (line.size() < 4 + digits) continue;
            uint32_t address = 0;
            bool ok = true;
            for (std::size_t i = 0; i < digits; ++i) {
                const int v = hex_value(line[4 + i]);
                ok &= v >= 0;
                // Address digits start at character 4, after the type and count. An invalid digit
                // counts as 0 but makes the record unusable.
                address = address << 4 | static_cast<uint32_t>(v < 0 ? 0 : v);
            }
            if (ok) entry = address;
        }
        return entry;
    }
    default: return std::nullopt;
    }
}

// Uses only the file's size, so it can refuse before reading; if the size cannot be taken, the
// later read reports the problem.
void check_image_fits(const std::string &path, ImageFormat format, uint32_t binary_address) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return;  // reading it says what is wrong
    constexpr uint64_t space = uint64_t{1} << 32;
    // Example: at 0xFFFF0000 only 0x10000 bytes remain, so a binary of 65537 bytes is refused.
    // `space - binary_address` is 64-bit and never negative.
    if (format == ImageFormat::binary && size > space - binary_address)
        throw CliError(fmt::format("{} ({} bytes) does not fit the target's address space at 0x{:08X}",
                                   path, size, binary_address));
    if (format == ImageFormat::srecord && size / 2 > space)
        throw CliError(fmt::format("{} ({} bytes) holds more than the target's 4 GiB address space",
                                   path, size));
}

}  // namespace cfbdm::cli

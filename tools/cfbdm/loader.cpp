/*
 * Writes a program image into the target's memory through the library's file loaders, which take
 * only paths. Each piece of data is staged in an in-memory file and handed over by its /proc path.
 * S-record and ELF images both travel as S-records, the ELF sections converted with to_srecords,
 * in pieces of about 16 KiB of data; a binary goes as raw pieces. After each piece the library's
 * error bits are read, and a failed S-record piece is replayed record by record to name the record
 * or address at fault. load_image clears the error bits first and reads them again at the end, so
 * only the load's own errors count.
 */
#include "loader.h"

#include "images.h"
#include "target.h"

#include <cfbdm/cfbdm.h>

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace cfbdm::cli {
namespace {

// Data bytes per library call. An S-record piece can exceed it by up to one record, because
// records are added until the total reaches it.
constexpr std::size_t piece_bytes = 16 * 1024;

// A file in memory that the library can open by name: the loaders take paths.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("cfbdm-load", MFD_CLOEXEC)) {
        if (fd_ < 0) throw CliError(fmt::format("cannot stage the image: {}", std::strerror(errno)));
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    // Truncating first makes each write replace the previous piece entirely, since one file is
    // reused for every piece; the returned path names the same descriptor each time.
    const std::string &write(const void *data, std::size_t size) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
            throw CliError(fmt::format("cannot stage the image: {}", std::strerror(errno)));
        return path_;
    }

private:
    int fd_;
    // Initialised after `fd_`, because members are built in declaration order, so the path names
    // the descriptor just opened.
    std::string path_ = fmt::format("/proc/self/fd/{}", fd_);
};

// One S-record line with its 1-based file line (0 for records made from ELF sections) and the data
// bytes it carries.
struct Record {
    std::string text;
    std::size_t line = 0;
    uint32_t data_bytes = 0;
};

// The data bytes a record carries, as far as its count field tells.
uint32_t data_bytes_of(const std::string &line) {
    if (line.size() < 4 || line[0] != 'S' || line[1] < '1' || line[1] > '3') return 0;
    unsigned count = 0;
    if (std::sscanf(line.c_str() + 2, "%2x", &count) != 1) return 0;
    // Address bytes (type + 1) plus the checksum: 3 for S1, 4 for S2, 5 for S3. Example: S3 with
    // count 0x25 carries 32 bytes; other record types count 0.
    const unsigned overhead = static_cast<unsigned>(line[1] - '0') + 2;
    return count > overhead ? count - overhead : 0;
}

// Every line is kept, including headers, end records and blank lines, so line numbers match the
// file and the library receives its records unchanged.
std::vector<Record> records_of_file(const std::string &path) {
    std::istringstream in(read_image_file(path));
    std::vector<Record> records;
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        // The library's loader takes a record whatever its checksum: a damaged file is refused
        // here, before anything of it is written.
        if (auto fault = srecord_checksum_fault(line)) throw CliError(fmt::format("{}:{}: {}", path, n, *fault));
        records.push_back({line, n, data_bytes_of(line)});
    }
    return records;
}

std::vector<Record> records_of_segments(const std::vector<Segment> &segments) {
    std::vector<Record> records;
    for (auto &text : to_srecords(segments)) records.push_back({text, 0, data_bytes_of(text)});
    return records;
}

uint64_t total_of(const std::vector<Record> &records) {
    uint64_t total = 0;
    for (const auto &r : records) total += r.data_bytes;
    return total;
}

// Joins records [first, last) with newlines in the staged file and loads them with `offset` added
// to their addresses, returning the library's success.
bool load_records(MemoryFile &file, const std::vector<Record> &records, std::size_t first,
                  std::size_t last, uint32_t offset) {
    std::string text;
    for (std::size_t i = first; i < last; ++i) text += records[i].text + "\n";
    return load_srec_file(file.write(text.data(), text.size()).c_str(), offset);
}

// The error bits of the transfers since the last look: the interface gone ends the load here.
bool writes_refused() {
    // Each call sees only the transfers since the previous one, which load_image's first call
    // relies on. Bit 8 is taken as the interface gone and bit 2 as a refused write, as the
    // messages say.
    const auto errors = check_critical_error();
    if (errors & 8) throw CliError("the interface stopped answering");
    return errors & 2;
}

CliError refused(const std::string &path, uint32_t address, uint64_t loaded) {
    return CliError(fmt::format("the target refused the write at 0x{:08X} while loading {} (a bus error: no memory "
                                "there that takes BDM writes); {}",
                                address, path, loaded ? fmt::format("the {} bytes before it were loaded", loaded)
                                                      : std::string("nothing of the file was loaded")));
}

// The address of a data record's first byte.
uint32_t record_address(const std::string &line) {
    // Twice the address bytes: 4 digits for S1, 6 for S2, 8 for S3; the loop stops early on a
    // short line.
    const int digits = 2 * (line[1] - '0' + 1);
    uint32_t address = 0;
    for (int i = 0; i < digits && 4u + static_cast<std::size_t>(i) < line.size(); ++i) {
        const char c = line[4 + static_cast<std::size_t>(i)];
        address = address << 4 | static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return address;
}

LoadResult load_srecords(const std::string &path, const std::vector<Record> &records, uint32_t offset,
                         const Progress &progress) {
    MemoryFile file;
    LoadResult result;
    const uint64_t total = total_of(records);
    std::size_t first = 0;
    while (first < records.size()) {
        std::size_t last = first;
        uint64_t piece = 0;
        while (last < records.size() && piece < piece_bytes) piece += records[last++].data_bytes;
        if (!load_records(file, records, first, last, offset) || writes_refused()) {
            // Find the record the loader stopped at, or the first the target refused: each one
            // alone again. Writing the good ones a second time leaves the same bytes in memory.
            for (std::size_t i = first; i < last; ++i) {
                if (!load_records(file, records, i, i + 1, offset))
                    throw CliError(fmt::format("{}:{}: malformed record; stopped there after "
                                               "loading {} bytes", path, records[i].line, result.bytes));
                if (writes_refused()) throw refused(path, record_address(records[i].text) + offset, result.bytes);
                result.bytes += records[i].data_bytes;
            }
            // The replay already added the piece record by record; subtracting it lets the line
            // below add it once, so `result.bytes` ends the same either way.
            result.bytes -= piece;
        }
        result.bytes += piece;
        // Reported once per piece, against the data bytes of all records.
        if (progress) progress(result.bytes, total);
        first = last;
    }
    return result;
}

LoadResult load_binary_file(const std::string &path, uint32_t address, const Progress &progress) {
    // Reached only for binaries, so `read_image` gives one segment holding the whole file.
    const auto segments = read_image(path, address);
    const auto &bytes = segments.front().bytes;
    MemoryFile file;
    LoadResult result;
    for (std::size_t at = 0; at < bytes.size(); at += piece_bytes) {
        const auto n = std::min(piece_bytes, bytes.size() - at);
        const uint32_t where = address + static_cast<uint32_t>(at);
        if (!load_bin_file(file.write(bytes.data() + at, n).c_str(), where))
            throw CliError(fmt::format("cannot load {}", path));
        if (writes_refused()) {
            // The first address of the piece that answers with a bus error is where the memory ends.
            std::vector<uint8_t> data(n), bad(n);
            // Reading the piece back marks in `bad` the bytes that answer with an error; the error
            // bits this leaves are read and discarded on the next line.
            get_data_block(where, static_cast<uint32_t>(n), 1, data.data(), bad.data());
            check_critical_error();
            const auto first_bad = std::find_if(bad.begin(), bad.end(), [](uint8_t e) { return e != 0; });
            // If no byte fails on reading, the piece's start is reported, with none of it counted
            // as loaded. Example: a piece at 0x20000 whose first failing byte is at 0x100 reports
            // 0x20100 and `result.bytes` + 256.
            const auto good = static_cast<uint64_t>(first_bad == bad.end() ? 0 : first_bad - bad.begin());
            throw refused(path, where + static_cast<uint32_t>(good), result.bytes + good);
        }
        result.bytes += n;
        if (progress) progress(result.bytes, bytes.size());
    }
    return result;
}

}  // namespace

LoadResult load_image(const std::string &path, std::optional<uint32_t> address, uint32_t offset,
                      const Progress &progress) {
    const auto start = std::chrono::steady_clock::now();
    check_critical_error();  // start from clear error bits: the load's own are read below
    LoadResult result;
    const auto format = detect_format(path);
    // A binary is checked at its final address, address + offset.
    check_image_fits(path, format, address.value_or(0) + offset);
    switch (format) {
    case ImageFormat::srecord: result = load_srecords(path, records_of_file(path), offset, progress); break;
    case ImageFormat::elf:
        // The ELF's allocated sections travel as S3 records. The 0 only matters for binaries;
        // `offset` shifts every record.
        result = load_srecords(path, records_of_segments(read_image(path, 0)), offset, progress);
        break;
    case ImageFormat::intel_hex: throw intel_hex_refused(path);
    case ImageFormat::binary:
        if (!address) throw CliError(fmt::format("{} is a binary file: give its --address", path));
        result = load_binary_file(path, *address + offset, progress);
        break;
    }
    if (writes_refused()) throw CliError(fmt::format("the target refused writes while loading {}", path));
    // The time covers everything from the first error-bit read, including reading and parsing the
    // file.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace cfbdm::cli

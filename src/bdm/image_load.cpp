#include "bdm/image_load.h"

#include "bdm/memory.h"
#include "core/library_state.h"
#include "core/trace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::bdm {
namespace {

auto &st = library_state;

constexpr std::size_t max_line = 255;  // characters of a record that are looked at

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

File open_file(const std::string &path) {
    File file(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) trace_line("Can not open file.");
    return file;
}

void reset_stage() {
    st.stage_count = 0;
    st.expected_address = -1;
}

// Hands out the lines of a file, read in large blocks: at most 255 characters of each (the rest
// of a longer line is passed over), without the line feed. A line that lies whole in the block is
// not copied.
class LineReader {
public:
    explicit LineReader(std::FILE *file) : file_(file), block_(block_size) {}

    // False at the end of the file.
    bool next(std::string_view &line) {
        partial_.clear();
        bool in_line = false;  // part of this line came from an earlier block
        for (;;) {
            if (pos_ < end_) {
                const char *start = block_.data() + pos_;
                const auto *feed = static_cast<const char *>(std::memchr(start, '\n', end_ - pos_));
                const std::size_t length = feed ? static_cast<std::size_t>(feed - start) : end_ - pos_;
                pos_ += length + (feed ? 1 : 0);
                if (feed && !in_line) {
                    line = std::string_view(start, std::min(length, max_line));
                    return true;
                }
                partial_.append(start, std::min(length, max_line - partial_.size()));
                in_line = true;
                if (feed) break;
            }
            if (!refill()) {
                if (!in_line) return false;
                break;
            }
        }
        line = partial_;
        return true;
    }

private:
    static constexpr std::size_t block_size = 64 * 1024;

    bool refill() {
        pos_ = 0;
        end_ = std::fread(block_.data(), 1, block_.size(), file_);
        return end_ > 0;
    }

    std::FILE *file_;
    std::vector<char> block_;
    std::size_t pos_ = 0, end_ = 0;
    std::string partial_;  // a line that runs over the end of a block, cut at 255 characters
};

// The value of each hexadecimal character (either case); not_hex for every other byte.
constexpr uint8_t not_hex = 0xFF;
constexpr std::array<uint8_t, 256> hex_values = [] {
    std::array<uint8_t, 256> t{};
    t.fill(not_hex);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
}();

// The byte written by the two characters at p, or -1 when either is not hexadecimal.
int hex_byte(const char *p) {
    const uint8_t high = hex_values[static_cast<uint8_t>(p[0])], low = hex_values[static_cast<uint8_t>(p[1])];
    return (high | low) & 0xF0 ? -1 : high << 4 | low;  // digits are 0-15, not_hex has high bits
}

enum class LineKind { data, skipped, malformed };

// Largest count of data bytes a record can hold within 255 characters.
constexpr std::size_t max_record_data = max_line / 2;

struct DataRecord {
    uint32_t address = 0;
    std::size_t count = 0;
    std::array<uint8_t, max_record_data> data{};
};

// S1, S2 and S3 carry data (16-, 24- and 32-bit addresses); every other line is skipped. Each
// character is decoded once, and the whole record before any of it is written, so a malformed
// record writes nothing.
LineKind parse_record(std::string_view line, DataRecord &record) {
    if (line.size() < 2 || line[0] != 'S') return LineKind::skipped;
    std::size_t address_bytes = 0;
    switch (line[1]) {
    case '1': address_bytes = 2; break;
    case '2': address_bytes = 3; break;
    case '3': address_bytes = 4; break;
    default: return LineKind::skipped;
    }
    const std::size_t data_pos = 4 + 2 * address_bytes;
    if (line.size() < data_pos) return LineKind::malformed;
    const int count = hex_byte(line.data() + 2);
    if (count < 0) return LineKind::malformed;
    uint32_t address = 0;
    for (std::size_t i = 0; i < address_bytes; ++i) {
        const int b = hex_byte(line.data() + 4 + 2 * i);
        if (b < 0) return LineKind::malformed;
        address = address << 8 | static_cast<uint32_t>(b);
    }
    // A count too small for its address carries no data.
    record.count = static_cast<std::size_t>(std::max(count - 1 - static_cast<int>(address_bytes), 0));
    if (line.size() < data_pos + 2 * record.count) return LineKind::malformed;
    const char *text = line.data() + data_pos;
    for (std::size_t i = 0; i < record.count; ++i, text += 2) {
        const int b = hex_byte(text);
        if (b < 0) return LineKind::malformed;
        record.data[i] = static_cast<uint8_t>(b);
    }
    record.address = address;
    return LineKind::data;
}

}  // namespace

void stage_byte(uint8_t byte) {
    if (static_cast<int64_t>(st.load_address) != st.expected_address) flush_stage();
    if (st.stage_count == 0) {
        st.stage_start = st.load_address & ~1u;
        if (st.load_address & 1u) {
            // The run starts mid-word: keep the even byte as the target has it.
            st.stage_buffer[0] = static_cast<uint8_t>(read_data_word(st.stage_start) >> 8);
            st.stage_buffer[1] = byte;
            st.stage_count = 2;
        } else {
            st.stage_buffer[st.stage_count++] = byte;
        }
    } else {
        st.stage_buffer[st.stage_count++] = byte;
    }
    if (st.stage_count >= stage_capacity) flush_stage();
    ++st.load_address;
    st.expected_address = st.load_address;
}

void stage_bytes(const uint8_t *bytes, std::size_t count) {
    while (count > 0) {
        // A new run, or one that must first be written, takes its first byte the careful way.
        if (st.stage_count == 0 || static_cast<int64_t>(st.load_address) != st.expected_address) {
            stage_byte(*bytes++);
            --count;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(count, stage_capacity - st.stage_count);
        std::memcpy(st.stage_buffer.data() + st.stage_count, bytes, n);
        st.stage_count = static_cast<uint16_t>(st.stage_count + n);
        if (st.stage_count >= stage_capacity) flush_stage();
        st.load_address += static_cast<uint32_t>(n);
        st.expected_address = st.load_address;
        bytes += n;
        count -= n;
    }
}

void flush_stage() {
    if (st.stage_count > 0) PUT_DATA_BYTE_BLOCK(st.stage_start, st.stage_count, st.stage_buffer.data());
    reset_stage();
}

bool load_bin_file(const std::string &path, uint32_t address) {
    reset_stage();
    File file = open_file(path);
    if (!file) return false;
    st.load_address = address;
    std::array<uint8_t, 4096> buffer;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) stage_bytes(buffer.data(), n);
    flush_stage();
    return !std::ferror(file.get());
}

bool load_srec_file(const std::string &path, uint32_t offset) {
    reset_stage();
    File file = open_file(path);
    if (!file) return false;
    LineReader lines(file.get());
    std::string_view line;
    DataRecord record;
    while (lines.next(line)) {
        const LineKind kind = parse_record(line, record);
        if (kind == LineKind::malformed) {
            flush_stage();
            return false;
        }
        if (kind == LineKind::data) {
            st.load_address = record.address + offset;
            stage_bytes(record.data.data(), record.count);
        }
    }
    flush_stage();
    return !std::ferror(file.get());
}

}  // namespace cfbdm::bdm

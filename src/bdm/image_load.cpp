#include "bdm/image_load.h"

#include "bdm/memory.h"
#include "frame/library_state.h"
#include "frame/trace.h"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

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

// One line of at most 255 characters; the rest of a longer line is passed over. False at the end.
bool read_line(std::FILE *file, std::string &line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < max_line) line.push_back(static_cast<char>(c));
    }
    return any;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The hexadecimal field of `length` characters at `pos` (0-based); nothing if it is missing or
// not hexadecimal.
std::optional<uint32_t> hex_field(std::string_view line, std::size_t pos, std::size_t length) {
    if (pos + length > line.size()) return std::nullopt;
    uint32_t value = 0;
    for (char c : line.substr(pos, length)) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

struct DataRecord {
    uint32_t address = 0;
    std::size_t data_pos = 0;  // where the data bytes start
    int data_count = 0;
};

enum class LineKind { data, skipped, malformed };

// S1, S2 and S3 carry data (16-, 24- and 32-bit addresses); every other line is skipped. The whole
// record is checked before any of it is written, so a malformed record writes nothing.
LineKind parse_record(std::string_view line, DataRecord &record) {
    if (line.size() < 2 || line[0] != 'S') return LineKind::skipped;
    std::size_t address_chars = 0;
    switch (line[1]) {
    case '1': address_chars = 4; break;
    case '2': address_chars = 6; break;
    case '3': address_chars = 8; break;
    default: return LineKind::skipped;
    }
    const auto count = hex_field(line, 2, 2);
    const auto address = hex_field(line, 4, address_chars);
    if (!count || !address) return LineKind::malformed;
    record.address = *address;
    record.data_pos = 4 + address_chars;
    record.data_count = static_cast<int>(*count) - 1 - static_cast<int>(address_chars / 2);
    for (int i = 0; i < record.data_count; ++i)
        if (!hex_field(line, record.data_pos + 2 * static_cast<std::size_t>(i), 2)) return LineKind::malformed;
    return LineKind::data;
}

void feed_record(std::string_view line, const DataRecord &record, uint32_t offset) {
    st.load_address = record.address + offset;
    for (int i = 0; i < record.data_count; ++i)
        stage_byte(static_cast<uint8_t>(*hex_field(line, record.data_pos + 2 * static_cast<std::size_t>(i), 2)));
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
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
        for (std::size_t i = 0; i < n; ++i) stage_byte(buffer[i]);
    flush_stage();
    return !std::ferror(file.get());
}

bool load_srec_file(const std::string &path, uint32_t offset) {
    reset_stage();
    File file = open_file(path);
    if (!file) return false;
    std::string line;
    DataRecord record;
    while (read_line(file.get(), line)) {
        const LineKind kind = parse_record(line, record);
        if (kind == LineKind::malformed) {
            flush_stage();
            return false;
        }
        if (kind == LineKind::data) feed_record(line, record, offset);
    }
    flush_stage();
    return !std::ferror(file.get());
}

}  // namespace cfbdm::bdm

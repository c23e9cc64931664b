/*
 * Loads an object file into the image store through a table of readers, each a set of plain
 * functions sharing the process-wide LoadContext. A reader's next_block fills block_address,
 * block_count and block_bytes with one record, or sets error_code. load_object_file first picks
 * the first reader whose test leaves error_code at 0. It then clears the store, opens the file and
 * pulls blocks until one comes back empty or with an error, adding each block to the store and
 * counting records and bytes. install_readers must have run, or every load returns false.
 */
#include "loaders/loadall.h"

#include "core/host.h"
#include "loaders/image_store.h"
#include "platform/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <optional>

namespace cfbdm::loaders {
namespace {

// Names longer than this are refused outright rather than cut.
constexpr std::size_t max_name = 255;

// The load context: one for the process, shared by the loader and its readers.
struct LoadContext {
    std::string file_name;
    uint8_t error_code = 0;
    std::string error_text;
    uint32_t block_address = 0;
    // A block_count of 0 with error_code 0 ends the load. The 256 bytes hold any record, since
    // both formats give the byte count in one byte.
    uint16_t block_count = 0;
    std::array<uint8_t, 256> block_bytes{};
    uint32_t record_count = 0;
    uint32_t byte_count = 0;
    // This is 1-based so that 0 can mean no reader was detected.
    int detected = 0;  // 1-based position in the table, 0 for none
};
LoadContext ctx;

struct Reader {
    const char *name;
    const char *filter;
    // `test` must leave error_code at 0 when the file belongs to this reader, and error_text turns
    // error_code into ctx.error_text.
    void (*test)();
    void (*open)();
    void (*next_block)();
    void (*close)();
    void (*error_text)();
};

bool regular_file(const std::string &path) {
    struct stat st {};
    // S_ISREG makes a folder fail just as a missing name does.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file's text handed out line by line (carriage returns and line feeds end lines), counting
// lines so that errors can name them.
class Lines {
public:
    bool load(const std::string &path) {
        auto file = platform::read_small_file(path);
        // A failed read returns false and leaves the text loaded before, and its position, as they
        // were.
        if (file.status != platform::FileText::ok) return false;
        text_ = std::move(file.text);
        at_ = 0;
        number_ = 0;
        return true;
    }
    void clear() { *this = Lines(); }
    // False at the end of the text.
    bool next(std::string &line) {
        if (at_ >= text_.size()) return false;
        // find_first_of gives npos for a last line with no ending, and min turns that into the
        // text's end.
        const std::size_t end = std::min(text_.find_first_of("\r\n", at_), text_.size());
        line.assign(text_, at_, end - at_);
        at_ = end;
        // A CR, an LF, or a CR followed by LF each end one line. An LF followed by CR counts as
        // two endings with an empty line between them.
        if (at_ < text_.size() && text_[at_] == '\r') ++at_;
        if (at_ < text_.size() && text_[at_] == '\n') ++at_;
        // Lines are counted as they are handed out, so after a failed record number() is that
        // record's line.
        ++number_;
        return true;
    }
    uint32_t number() const { return number_; }

private:
    std::string text_;
    std::size_t at_ = 0;
    uint32_t number_ = 0;
};

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string without_blanks(std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\t'; });
    return s;
}

bool is_blank(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Pairs of hex digits from a record's text, through the digit table.
struct Fields {
    // byte() does no bounds check, so each reader compares the line's length with the record's
    // count before reading its bytes.
    const std::string &line;
    std::size_t at;
    bool bad_digit = false;
    uint8_t byte() {
        const uint16_t hi = loaders::digit_value(line[at]), lo = loaders::digit_value(line[at + 1]);
        at += 2;
        // digit_value returns 65535 for anything that is not a digit, so a half above 15 marks the
        // byte. The flag stays set, so one check after several reads catches any bad digit.
        if (hi > 15 || lo > 15) bad_digit = true;
        return static_cast<uint8_t>(hi << 4 | lo);
    }
};

// The companion of F with another extension: F's folder, F's name without its extension.
std::string companion(const std::string &file, std::string_view extension) {
    // Only '/' separates folders. For example, "dir.v2/app" gives "dir.v2/app.hex", because its
    // dot lies before the name, while "dir/app.s19" with ".MAP" gives "dir/app.MAP".
    const auto slash = file.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = file.rfind('.');
    const std::size_t stem_end = dot == std::string::npos || dot < name_at ? file.size() : dot;
    return file.substr(0, stem_end) + std::string(extension);
}

// ---- S-record reader ----

namespace srec {

enum Error : uint8_t { none, not_found, checksum = 2, truncated, bad_digit, past_4g };

struct State {
    std::string srec_file, map_file;
    Lines lines;
    bool srec_open = false, map_open = false;
    uint32_t error_line = 0;
} s;

bool map_file_test(const std::string &path) {
    // The file must be longer than the signature and start with it exactly, case included.
    static constexpr std::string_view signature = "Tavix Objectworks Map File";
    auto file = platform::read_small_file(path);
    return file.status == platform::FileText::ok && file.text.size() > signature.size() &&
           file.text.compare(0, signature.size(), signature) == 0;
}

bool srecord_test(const std::string &path) {
    Lines lines;
    if (!lines.load(path)) return false;
    std::string line;
    while (lines.next(line)) {
        // Blanks are removed and the line is upper-cased. A line qualifies when it is longer than
        // 7 characters, is an S1, S2 or S3 line, and every character after the S is a hex digit;
        // the first such line anywhere in the file settles it.
        line = upper(without_blanks(line));
        if (line.size() > 7 && line[0] == 'S' && (line[1] == '1' || line[1] == '2' || line[1] == '3') &&
            std::all_of(line.begin() + 1, line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return true;
    }
    return false;
}

void close() { s = State(); }

void open() {
    close();
    ctx.error_code = none;
    const std::string &f = ctx.file_name;
    // A given file that exists but is neither a map nor an S-record file fails at once, without a
    // companion search. A name that is no regular file goes straight to that search.
    if (regular_file(f)) {
        if (map_file_test(f)) {
            s.map_open = true;
            s.map_file = f;
        } else if (srecord_test(f)) {
            s.srec_open = true;
            s.srec_file = f;
        } else {
            ctx.error_code = not_found;
            return;
        }
    }
    // Case matters here, unlike where these files come from: try both spellings.
    for (const char *ext : {".MAP", ".map"}) {
        if (s.map_open) break;
        const std::string map = companion(f, ext);
        if (regular_file(map) && map_file_test(map)) s.map_open = true, s.map_file = map;
    }
    for (const char *ext : {".S19", ".s19"}) {
        if (s.srec_open) break;
        const std::string srec = companion(f, ext);
        if (regular_file(srec) && srecord_test(srec)) s.srec_open = true, s.srec_file = srec;
    }
    if (!s.map_open && !s.srec_open) ctx.error_code = not_found;
    // The S-record text is loaded here, so the later blocks read from memory; a failed load counts
    // as not found.
    if (s.srec_open && !s.lines.load(s.srec_file)) ctx.error_code = not_found;
}

void fail(Error e) {
    ctx.error_code = e;
    // The line is the number of the record being read, taken before block_count is cleared.
    s.error_line = s.lines.number();
    ctx.block_count = 0;
}

void next_block() {
    ctx.block_count = 0;
    ctx.error_code = none;
    // This reader also serves as its own test, since the table's test entry is srec::open.
    if (!s.srec_open) return;  // a map file alone carries no object bytes
    std::string line;
    while (s.lines.next(line)) {
        // Only trailing blanks are trimmed; unlike the test, blanks inside the record stay and
        // fail as bad digits.
        line = upper(line);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Short lines and anything other than S0 to S3 are passed over; S0 header records are
        // skipped next.
        if (line.size() <= 7 || line[0] != 'S' || line[1] < '0' || line[1] > '3') continue;
        if (line[1] == '0') continue;
        // S1 gives 2 address bytes, S2 gives 3 and S3 gives 4.
        const int address_size = line[1] - '0' + 1;
        Fields f{line, 2};
        const unsigned count = f.byte();
        if (f.bad_digit) return fail(bad_digit);
        // The record needs 4 characters of type and count plus two per counted byte.
        if (line.size() < 4 + 2 * std::size_t{count}) return fail(truncated);
        // A record holding only an address is skipped before its checksum is read.
        if (count < static_cast<unsigned>(address_size) + 1) continue;  // no data bytes
        uint32_t address = 0;
        // The count, address, data and checksum bytes must sum to 0xFF in their low byte. For
        // example, an S1 record with count 4, address 0x1000 and data 0xAA sums to 0xBE, so its
        // checksum must be 0x41.
        unsigned sum = count;
        for (int i = 0; i < address_size; ++i) {
            const uint8_t b = f.byte();
            address = address << 8 | b;
            sum += b;
        }
        // For example, an S1 record with count 4 carries 4 - 2 - 1 = 1 data byte.
        const unsigned n = count - static_cast<unsigned>(address_size) - 1;
        for (unsigned i = 0; i < n; ++i) sum += ctx.block_bytes[i] = f.byte();
        sum += f.byte();
        if (f.bad_digit) return fail(bad_digit);
        if ((sum & 0xFF) != 0xFF) return fail(checksum);
        // A record whose count covers just the address and checksum passes the check and is
        // skipped here.
        if (n == 0) continue;
        // An address of 0xFFFFFFFE with 2 bytes ends exactly at 2^32 and is accepted; with 3 bytes
        // it fails.
        if (uint64_t{address} + n > uint64_t{1} << 32) return fail(past_4g);
        ctx.block_address = address;
        // Each call hands out one record; when the text runs out, block_count stays 0 and the load
        // ends.
        ctx.block_count = static_cast<uint16_t>(n);
        return;
    }
}

void error_text() {
    const std::string &f = ctx.file_name;
    // Line-based texts name the S-record file, while not found names the file the caller gave.
    const std::string at = fmt::format("line {} of file {}", s.error_line, s.srec_file);
    switch (ctx.error_code) {
    case not_found: ctx.error_text = "ERROR - Neither MAP nor S-Record file " + f + " exists."; break;
    case checksum: ctx.error_text = "ERROR - Checksum error in " + at; break;
    case truncated: ctx.error_text = "ERROR - The record in " + at + " is shorter than its count field claims"; break;
    case bad_digit: ctx.error_text = "ERROR - A character that is no hex digit in " + at; break;
    case past_4g: ctx.error_text = "ERROR - The record in " + at + " runs past address $FFFFFFFF"; break;
    default: ctx.error_text = "ERROR - Unknown"; break;
    }
}

}  // namespace srec

// ---- Intel hex reader ----

namespace ihex {

enum Error : uint8_t {
    none, not_found, unexpected_text, segment_address = 4, unknown_type, checksum, truncated, bad_digit,
    past_4g, malformed,
};

struct State {
    std::string file;  // the file the reader chose
    Lines lines;
    bool open = false;
    uint32_t upper_address = 0;
    uint32_t error_line = 0;
} s;

// Names holding '*' or '?' are refused before the file system is asked about them.
bool usable(const std::string &path) {
    return path.find_first_of("*?") == std::string::npos && regular_file(path);
}

// The given name is tried first, then its .hex companion. On failure s.file keeps the companion,
// so the not-found text names it: for example, "app.s19" gives "app.hex".
bool choose_file() {
    s.file.clear();
    if (usable(ctx.file_name)) {
        s.file = ctx.file_name;
        return true;
    }
    const std::string hex = companion(ctx.file_name, ".hex");
    if (usable(hex)) {
        s.file = hex;
        return true;
    }
    s.file = hex;
    return false;
}

void close() {
    const std::string chosen = s.file;
    s = State();
    // s.file survives the reset, so error_text still names the file after close.
    s.file = chosen;  // error texts name it after the close
}

void test() {
    ctx.error_code = none;
    if (!choose_file()) {
        ctx.error_code = not_found;
        return;
    }
    Lines lines;
    std::string line;
    if (lines.load(s.file))
        while (lines.next(line)) {
            if (is_blank(line)) continue;
            // The line is not blank, so a non-blank character is always found.
            const auto first = line.find_first_not_of(" \t");
            if (line[first] == ':') return;
            break;
        }
    // An unreadable or empty file, or a first non-blank line that does not start with ':', ends
    // here.
    ctx.error_code = unexpected_text;
}

void open() {
    close();
    ctx.error_code = none;
    if (!choose_file() || !s.lines.load(s.file)) {
        ctx.error_code = not_found;
        return;
    }
    s.open = true;
    // Every open starts with no extended linear address.
    s.upper_address = 0;
}

void fail(Error e) {
    ctx.error_code = e;
    ctx.block_count = 0;
    s.error_line = s.lines.number();
    const std::string chosen = s.file;
    const uint32_t line = s.error_line;
    // Closing makes any later next_block return nothing. The file and line are put back for
    // error_text.
    close();
    s.error_line = line;
    s.file = chosen;
}

void read_block() {
    std::string line;
    while (s.lines.next(line)) {
        if (is_blank(line)) continue;
        // The line held something other than blanks, so line[0] exists after they are removed.
        line = without_blanks(upper(line));
        if (line[0] != ':') return fail(unexpected_text);
        Fields f{line, 1};
        // The colon plus count, address, type and checksum fields take 1 + 2 + 4 + 2 + 2 = 11
        // characters.
        if (line.size() < 11) return fail(truncated);
        const unsigned n = f.byte();
        if (f.bad_digit) return fail(bad_digit);
        if (line.size() < 11 + 2 * std::size_t{n}) return fail(truncated);
        const uint8_t high = f.byte(), low = f.byte(), type = f.byte();
        // All bytes, checksum included, must sum to 0 modulo 256. For example, count 1, address 0,
        // type 0 and data 0x55 need a checksum of 0xAA.
        unsigned sum = n + high + low + type;
        for (unsigned i = 0; i < n; ++i) sum += ctx.block_bytes[i] = f.byte();
        sum += f.byte();
        if (f.bad_digit) return fail(bad_digit);
        if ((sum & 0xFF) != 0) return fail(checksum);
        switch (type) {
        case 0: {
            // An empty data record returns with block_count 0, which load_object_file takes as the
            // end.
            if (n == 0) return;  // ends the load
            // The upper address plus the record's 16-bit offset: upper 0x00010000 with offset
            // 0x0100 gives 0x00010100.
            const uint64_t address = uint64_t{s.upper_address} + (high << 8 | low);
            if (address + n > uint64_t{1} << 32) return fail(past_4g);
            ctx.block_address = static_cast<uint32_t>(address);
            ctx.block_count = static_cast<uint16_t>(n);
            return;
        }
        case 1:
        case 3:
        // Types 1, 3 and 5 are read past, so reading goes on to the next line.
        case 5: continue;
        case 2: return fail(segment_address);
        case 4:
            if (n < 2) return fail(malformed);
            // The first two data bytes give the upper 16 bits: 0x12 and 0x34 make 0x12340000, and
            // any further bytes are ignored.
            s.upper_address = uint32_t{ctx.block_bytes[0]} << 24 | uint32_t{ctx.block_bytes[1]} << 16;
            continue;
        default: return fail(unknown_type);
        }
    }
}

void next_block() {
    ctx.block_count = 0;
    ctx.error_code = none;
    if (!s.open) return;
    try {
        // A throw from reading is reported as a warning and ends the load as if the file had
        // ended.
        read_block();
    } catch (...) {
        ctx.block_count = 0;
        report_message("WARNING - An unknown error has occurred.");
    }
}

void error_text() {
    // Messages name the file the reader chose, which may be the .hex companion.
    const std::string &f = s.file;
    const std::string at = fmt::format("line {} of file {}", s.error_line, f);
    switch (ctx.error_code) {
    case not_found: ctx.error_text = "ERROR - File " + f + " does not exist"; break;
    case unexpected_text: ctx.error_text = "ERROR - Unexpected text in file " + f; break;
    case segment_address: ctx.error_text = "ERROR - Extended Segment Address Record not supported"; break;
    case unknown_type: ctx.error_text = "ERROR - Unknown record type"; break;
    case checksum: ctx.error_text = "ERROR - Checksum error in " + at; break;
    case truncated: ctx.error_text = "ERROR - The record in " + at + " is shorter than its byte count claims"; break;
    case bad_digit: ctx.error_text = "ERROR - A character that is no hex digit in " + at; break;
    case past_4g: ctx.error_text = "ERROR - The record in " + at + " runs past address $FFFFFFFF"; break;
    case malformed: ctx.error_text = "ERROR - The extended linear address record in " + at + " has no address"; break;
    default: ctx.error_text = "ERROR - Unknown"; break;
    }
}

}  // namespace ihex

// The IEEE-695, ELF/DWARF and ImageCraft readers are not built: they leave the detection order,
// which keeps its order otherwise.
constexpr Reader srec_reader{"S-RECORD/Tavix-MAP", "S-RECORD/Tavix-MAP Object/Debug | *.map;*.s19;*.s;*.srec",
                             srec::open, srec::open, srec::next_block, srec::close, srec::error_text};
// This reader has a test apart from its open, and the test reads only the first non-blank line.
constexpr Reader ihex_reader{"Intel Hexadecimal", "Intel Hexadecimal | *.hex", ihex::test, ihex::open,
                             ihex::next_block, ihex::close, ihex::error_text};

// Filled at load, from another file's static initialisation: plain data, set before anything runs.
struct Table {
    // Five slots are reserved; install_readers fills two of them.
    std::array<const Reader *, 5> readers{};
    std::size_t count = 0;
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    const Reader *operator[](std::size_t i) const { return readers[i]; }
} table;

const Reader *detect() {
    ctx.detected = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Reader &r = *table[i];
        // error_code is cleared before each test, so one reader's failure cannot decide the next
        // reader's result.
        ctx.error_code = 0;
        r.test();
        if (ctx.error_code == 0) {
            // The chosen reader is closed after its test, so that its open starts from a fresh
            // state.
            r.close();
            ctx.detected = static_cast<int>(i + 1);
            return &r;
        }
        // A rejected reader still fills ctx.error_text, so after a failed detection
        // load_error_text shows the last reader's reason.
        r.error_text();
        r.close();
    }
    return nullptr;
}

}  // namespace

void install_readers() {
    table.readers = {&srec_reader, &ihex_reader};
    table.count = 2;
}
// The pointers stay in place, but a zero count makes every load return false until install_readers
// runs again.
void remove_readers() { table.count = 0; }

bool load_object_file(const std::string &file_name) {
    ctx.error_text.clear();
    ctx.record_count = ctx.byte_count = 0;
    ctx.detected = 0;
    // The counters were cleared before this return, so a failed load never reports the previous
    // file's counts.
    if (table.empty()) return false;
    // A longer name would be cut to another file's name: it is no file of ours.
    const Reader *reader = nullptr;
    // A name that is too long or contains a NUL takes the same path as an unknown file type.
    if (file_name.size() <= max_name && file_name.find('\0') == std::string::npos) {
        ctx.file_name = file_name;
        reader = detect();
    }
    if (!reader) {
        report_message("Error (" + file_name.substr(0, max_name) + ") : File not found -or- Unknown file type.");
        return false;
    }
    // The store is cleared only after a reader was found, so a failed detection keeps the previous
    // image.
    loaders::image_store_clear();
    ctx.error_code = 0;
    reader->open();
    if (ctx.error_code != 0) {
        // A failed open only fills the text for load_error_text, while block errors below are also
        // reported through report_message.
        reader->error_text();
        reader->close();
        return false;
    }
    bool ok = true;
    for (;;) {
        ctx.error_code = 0;
        reader->next_block();
        if (ctx.error_code != 0) {
            reader->error_text();
            report_message(ctx.error_text);
            ok = false;
            break;
        }
        if (ctx.block_count == 0) break;
        // The store refuses a block past its 16 MiB limit. Blocks added before the refused one
        // stay in the store.
        if (!loaders::image_store_add(ctx.block_address, std::span(ctx.block_bytes.data(), ctx.block_count))) {
            report_message("Error - out of memory.");
            ok = false;
            break;
        }
        ++ctx.record_count;
        ctx.byte_count += ctx.block_count;
    }
    // The reader is closed whatever the outcome, so the next load starts from a fresh state.
    reader->close();
    return ok;
}

std::string_view detected_reader_name() {
    const auto i = static_cast<std::size_t>(ctx.detected);
    // A detected value of 0 gives an empty name, as does one beyond a table shrunk by
    // remove_readers.
    return i >= 1 && i <= table.size() ? table[i - 1]->name : "";
}
uint32_t loaded_records() { return ctx.record_count; }
uint32_t loaded_bytes() { return ctx.byte_count; }
std::string_view load_error_text() { return ctx.error_text; }

}  // namespace cfbdm::loaders

// The object file loader against files written by srec_cat and objcopy: every record type the
// tools write lands byte for byte at its address, and each broken record ends the load with a
// message that names the file (and the line), keeping the runs read before it.
#include "loaders/image_store.h"
#include "loaders/loadall.h"
#include "temp_dir.h"

#include "core/host.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace cfbdm;

namespace {

// The fixture files and the two section addresses come from the build's definitions; the expected
// maps below place text.bin at text_address and data.bin at data_address.
const std::string fixture = CFBDM_LOADER_FIXTURE_DIR;
constexpr uint32_t text_address = CFBDM_TEXT_ADDRESS, data_address = CFBDM_DATA_ADDRESS;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::vector<uint8_t> read_bytes(const std::string &path) {
    const std::string t = read_text(path);
    return {t.begin(), t.end()};
}
// getline drops each newline, and joined puts one back after every line, the last included, so an
// edited file is rebuilt with a trailing newline.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += l + "\n";
    return out;
}

// Records written by hand, with their checksums right.
std::string srec(int type, uint32_t address, std::vector<uint8_t> data) {
    const int size = type == 0 || type == 1 || type == 9 ? 2 : type == 2 || type == 8 ? 3 : 4;
    std::vector<uint8_t> bytes{static_cast<uint8_t>(size + data.size() + 1)};
    for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = fmt::format("S{}", type);
    for (uint8_t b : bytes) sum += b, line += fmt::format("{:02X}", b);
    return line + fmt::format("{:02X}", ~sum & 0xFF);
}
// The checksum is the two's complement of the low byte of the sum of count, address, type and
// data. For example, ihex(0, 0x10, {1, 2}) sums 0x15 and gives ":020010000102EB";
// ":020000040001F9" below sums 0x07.
std::string ihex(int type, uint16_t address, std::vector<uint8_t> data) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    for (uint8_t b : bytes) sum += b, line += fmt::format("{:02X}", b);
    return line + fmt::format("{:02X}", -sum & 0xFF);
}

// The message callback gets no context, so what it receives lands in this file-level list, cleared
// in SetUp and before each case.
std::vector<std::string> messages;
// Drops a leading 'U' and a trailing newline so the expected messages can be written without them.
uint8_t collect(const char *text) {
    std::string m(text);
    if (!m.empty() && m.front() == 'U') m.erase(0, 1);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    messages.push_back(m);
    return 0;
}

// The store as address -> byte; also checks the runs come back in ascending order.
std::map<uint32_t, uint8_t> stored() {
    std::map<uint32_t, uint8_t> out;
    int32_t last = INT32_MIN;
    for (const auto &run : loaders::image_store_runs()) {
        EXPECT_GE(static_cast<int32_t>(run.address), last);
        last = static_cast<int32_t>(run.address);
        for (std::size_t i = 0; i < run.bytes.size(); ++i) out[run.address + static_cast<uint32_t>(i)] = run.bytes[i];
    }
    return out;
}
// Builds the expected map the same way, so it compares directly with stored().
std::map<uint32_t, uint8_t> placed(std::initializer_list<std::pair<uint32_t, std::vector<uint8_t>>> parts) {
    std::map<uint32_t, uint8_t> out;
    for (const auto &[address, bytes] : parts)
        for (std::size_t i = 0; i < bytes.size(); ++i) out[address + static_cast<uint32_t>(i)] = bytes[i];
    return out;
}

class ObjectLoader : public ::testing::Test {
protected:
    void SetUp() override {
        messages.clear();
        // Value-initialized, so every callback but message_output is left empty.
        cfbdm_host_callbacks host{};
        host.message_output = collect;
        install_host_callbacks(host);
    }
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return dir.file(name);
    }
    test::TempDir dir;
};

// Each tool-written file must be recognized by the named reader and land byte for byte.
// loaded_bytes must equal the number of distinct addresses expected. The S2 file sits at the odd
// address 0x21001, which needs the 3-byte address.
TEST_F(ObjectLoader, FilesWrittenByTheToolsLandByteForByte) {
    const auto text = read_bytes(fixture + "/text.bin"), data = read_bytes(fixture + "/data.bin");
    ASSERT_EQ(text.size(), 640u);
    ASSERT_GT(data.size(), 300u);
    struct Case {
        const char *file, *reader;
        std::map<uint32_t, uint8_t> expected;
    };
    const Case cases[] = {
        {"program.s19", "S-RECORD/Tavix-MAP", placed({{text_address, text}, {data_address, data}})},
        {"program.hex", "Intel Hexadecimal", placed({{text_address, text}, {data_address, data}})},
        {"text_s1.srec", "S-RECORD/Tavix-MAP", placed({{0x1000, text}})},
        {"text_s2.srec", "S-RECORD/Tavix-MAP", placed({{0x21001, text}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(loaders::load_object_file(fixture + "/" + c.file));
        EXPECT_EQ(loaders::detected_reader_name(), c.reader);
        EXPECT_EQ(stored(), c.expected);
        EXPECT_EQ(loaders::loaded_bytes(), c.expected.size());
        EXPECT_TRUE(messages.empty());
    }
}

TEST_F(ObjectLoader, ABrokenRecordEndsTheLoadNamingFileAndLineAndKeepsWhatCameBefore) {
    const auto s19 = lines_of(read_text(fixture + "/program.s19"));
    const auto hex = lines_of(read_text(fixture + "/program.hex"));
    ASSERT_EQ(s19[1].substr(0, 4), "S315");
    ASSERT_EQ(hex[0].substr(0, 9), ":02000004");
    const auto changed = [](std::vector<std::string> lines, std::size_t i, std::string line) {
        lines[i] = std::move(line);
        return lines;
    };
    // Character 12 is a data digit in both an S3 line (S3, count, 8 address digits) and an Intel
    // hex line (colon, count, address, type). Toggling it between '0' and '1' always changes the
    // sum, so the stored checksum no longer matches.
    auto flipped = [](std::string line) {
        line[12] = line[12] == '0' ? '1' : '0';
        return line;
    };
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        const char *file;
        std::string message;  // {} stands for the file
        std::size_t bytes_kept;
    };
    // In the "past 4 GiB" cases, 0xFFFFFFF8 plus 16 bytes ends at 0x100000007. The extended
    // address 0xFFFF with offset 0xFFF8 and 9 bytes goes one byte past $FFFFFFFF. The "no hex
    // digit" case puts the 'G' at character 9, the first data digit.
    const Case cases[] = {
        {"S-record checksum", changed(s19, 3, flipped(s19[3])), "a.s19", "ERROR - Checksum error in line 4 of file {}", 32},
        {"Intel hex checksum", changed(hex, 2, flipped(hex[2])), "a.hex", "ERROR - Checksum error in line 3 of file {}", 16},
        {"S-record cut short", changed(s19, 2, s19[2].substr(0, 20)), "b.s19",
         "ERROR - The record in line 3 of file {} is shorter than its count field claims", 16},
        {"Intel hex cut short", changed(hex, 1, hex[1].substr(0, 25)), "b.hex",
         "ERROR - The record in line 2 of file {} is shorter than its byte count claims", 0},
        {"S3 past 4 GiB", changed(s19, 2, srec(3, 0xFFFFFFF8, std::vector<uint8_t>(16, 0xAB))), "c.s19",
         "ERROR - The record in line 3 of file {} runs past address $FFFFFFFF", 16},
        {"Intel hex past 4 GiB", {ihex(4, 0, {0xFF, 0xFF}), ihex(0, 0xFFF8, std::vector<uint8_t>(9, 1))}, "c.hex",
         "ERROR - The record in line 2 of file {} runs past address $FFFFFFFF", 0},
        {"no hex digit", changed(hex, 1, ":10" + hex[1].substr(3, 6) + "G" + hex[1].substr(10)), "d.hex",
         "ERROR - A character that is no hex digit in line 2 of file {}", 0},
        {"extended segment address", lines_of(read_text(fixture + "/low.hex")), "low.hex",
         "ERROR - Extended Segment Address Record not supported", 0},
        {"unknown record type", {ihex(0, 0x10, {1, 2}), ihex(6, 0, {})}, "e.hex", "ERROR - Unknown record type", 2},
        {"text among the records", {ihex(0, 0x10, {1, 2}), "; a comment"}, "f.hex",
         "ERROR - Unexpected text in file {}", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        const std::string path = write(c.file, joined(c.lines));
        EXPECT_FALSE(loaders::load_object_file(path));
        // The message is a runtime string, so fmt::runtime is needed to substitute the path for
        // {}.
        EXPECT_EQ(messages, std::vector<std::string>{fmt::format(fmt::runtime(c.message), path)});
        EXPECT_EQ(loaders::image_store_bytes(), c.bytes_kept);
    }
}

// A file that no reader accepts, whether empty or holding only S0 and S9 records, fails with one
// generic message and an empty reader name.
TEST_F(ObjectLoader, DetectionTakesTheFirstReaderThatAcceptsTheFile) {
    const std::string s1 = read_text(fixture + "/text_s1.srec"), s2 = read_text(fixture + "/text_s2.srec");
    const auto text = read_bytes(fixture + "/text.bin");
    struct Case {
        const char *what;
        std::string content;
        bool loads;
        const char *reader;
        std::map<uint32_t, uint8_t> expected;
    };
    // The first case shows that a hex line among S-records does not stop the S-record reader. The
    // fifth shows that an empty Intel data record ends the load, so the record at 8 and the "junk"
    // after it are never read.
    const Case cases[] = {
        {"S1 and S2 records of two tools' files, with hex lines between", s1 + ihex(0, 0, {9}) + "\n" + s2, true,
         "S-RECORD/Tavix-MAP", placed({{0x1000, text}, {0x21001, text}})},
        {"an S1 record without data bytes is passed over", srec(0, 0, {}) + "\nS1030000FC\n" + srec(1, 0x40, {7, 8}),
         true, "S-RECORD/Tavix-MAP", placed({{0x40, {7, 8}}})},
        {"extended linear address", ":020000040001F9\n:0400100001020304E2\n:00000001FF\n", true, "Intel Hexadecimal",
         placed({{0x00010010, {1, 2, 3, 4}}})},
        {"start segment records are passed over", "\n  " + ihex(3, 0, {0, 0, 0x10, 0}) + "\n" + ihex(0, 0x20, {5}), true,
         "Intel Hexadecimal", placed({{0x20, {5}}})},
        {"an empty data record ends the load", ihex(0, 0, {1}) + "\n" + ihex(0, 0, {}) + "\n" + ihex(0, 8, {2}) + "\n" + "junk",
         true, "Intel Hexadecimal", placed({{0, {1}}})},
        {"only S0 and S9 records: no reader's format", srec(0, 0, {0x41}) + "\n" + srec(9, 0, {}) + "\n", false, "", {}},
        {"an empty file", "", false, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        const std::string path = write("file.obj", c.content);
        EXPECT_EQ(loaders::load_object_file(path), c.loads);
        EXPECT_EQ(loaders::detected_reader_name(), c.reader);
        if (c.loads) {
            EXPECT_EQ(stored(), c.expected);
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{"Error (" + path + ") : File not found -or- Unknown file type."});
        }
    }
}

// The map file's companion is found with an uppercase .S19 extension, and a name without extension
// finds board.hex. A missing file and a directory both give the same not-found message.
TEST_F(ObjectLoader, CompanionFilesAreFoundBesideTheNamedOne) {
    // A map file names the program: the object bytes come from the S-record file beside it.
    write("prog.map", "Tavix Objectworks Map File\nsymbols ...\n");
    write("prog.S19", srec(1, 0x100, {1, 2, 3}) + "\n");
    ASSERT_TRUE(loaders::load_object_file(dir.file("prog.map")));
    EXPECT_EQ(stored(), placed({{0x100, {1, 2, 3}}}));
    // A map file alone loads nothing.
    write("lonely.map", "Tavix Objectworks Map File\n");
    ASSERT_TRUE(loaders::load_object_file(dir.file("lonely.map")));
    EXPECT_EQ(loaders::image_store_bytes(), 0u);
    // An Intel hex file named without its extension.
    write("board.hex", ihex(0, 0x10, {4}) + "\n");
    ASSERT_TRUE(loaders::load_object_file(dir.file("board")));
    EXPECT_EQ(stored(), placed({{0x10, {4}}}));
    // Nothing there at all, and a folder in the file's place.
    for (const std::string &missing : {dir.file("absent.s19"), dir.path().string()}) {
        messages.clear();
        EXPECT_FALSE(loaders::load_object_file(missing));
        EXPECT_EQ(messages, std::vector<std::string>{"Error (" + missing + ") : File not found -or- Unknown file type."});
    }
}

// As signed values, 0x80000000 and 0xFFFFFF00 are negative, so they come back first, ahead of the
// low addresses in ascending order.
TEST(ImageStore, RunsComeBackInAscendingSignedOrder) {
    loaders::image_store_clear();
    for (uint32_t address : {0x100u, 0x80000000u, 0x40u, 0x200u, 0x150u, 0xFFFFFF00u})
        ASSERT_TRUE(loaders::image_store_add(address, std::vector<uint8_t>{1}));
    std::vector<uint32_t> order;
    for (const auto &run : loaders::image_store_runs()) order.push_back(run.address);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x80000000u, 0xFFFFFF00u, 0x40, 0x100, 0x150, 0x200}));
    EXPECT_FALSE(loaders::image_store_add(0, {})) << "an empty run";
    // A single run of exactly image_store_limit bytes is refused.
    EXPECT_FALSE(loaders::image_store_add(0, std::vector<uint8_t>(loaders::image_store_limit))) << "past the store's limit";
}

// crc32_update neither inverts on entry nor on exit. Starting from 0 it therefore gives
// 0x2DFD2D88, while inverting around it by hand reproduces the standard check value 0xCBF43926.
TEST(Checksums, KnownValues) {
    const std::string check = "123456789";
    const std::vector<uint8_t> bytes(check.begin(), check.end());
    // Initial value 0 and no final complement: the standard CRC-32's "check" value differs.
    EXPECT_EQ(loaders::crc32_update(0, bytes), 0x2DFD2D88u);
    EXPECT_EQ(loaders::crc32_update(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF, 0xCBF43926u) << "same table as zlib's";
    EXPECT_EQ(loaders::crc8_update(0, bytes), 0xF4) << "CRC-8/SMBUS check value";
}

}  // namespace

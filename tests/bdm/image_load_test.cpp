// Image loading through the pod path: images made by real tools land byte for byte, touching
// records are combined into 500-byte blocks, and a malformed record stops the load after what came
// before it.
#include "engine_fixture.h"

#include "bdm/image_load.h"

#include <cfbdm/cfbdm.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

const std::string fixture_dir = CFBDM_FIXTURE_DIR;
// The address the fixture images are linked at; every case below must put the image's first byte
// here.
constexpr uint32_t link_address = CFBDM_FIXTURE_ADDRESS;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, which the
// size check in the first test then catches.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps "\r\n" line ends and embedded '\0' characters exactly as the generated records
// hold them.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class ImageLoad : public PodPathTest {
protected:
    // Block writes of the loader, as (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> block_writes() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // Only packets whose second byte is 0x19 are block writes; their length is big-endian in
        // bytes 2-3 and their address big-endian in bytes 4-7.
        for (const auto &p : pod.packets)
            if (p.bytes[1] == 0x19)
                out.emplace_back(p.bytes[4] << 24 | p.bytes[5] << 16 | p.bytes[6] << 8 | p.bytes[7],
                                 p.bytes[2] << 8 | p.bytes[3]);
        return out;
    }
    TempDir dir;
};

TEST_F(ImageLoad, ImagesMadeByRealToolsLandByteForByte) {
    const auto image = read_file(fixture_dir + "/counter.bin");
    // More than three full 500-byte blocks' worth, so the block-split check below has several
    // blocks to compare.
    ASSERT_GT(image.size(), 1500u);
    struct Case {
        const char *file;
        std::function<bool(const std::string &)> load;
    };
    // The offset is added to each record's address, so the S1 file's addresses start at 0x1000 and
    // the S2 file's at the odd address 0x21001; both still land at link_address.
    const Case cases[] = {
        {"counter.s19", [](const std::string &p) { return load_srec_file(p.c_str(), 0); }},
        {"counter_s1.srec", [](const std::string &p) { return load_srec_file(p.c_str(), link_address - 0x1000); }},
        {"counter_s2.srec", [](const std::string &p) { return load_srec_file(p.c_str(), link_address - 0x21001); }},
        {"counter.bin", [](const std::string &p) { return load_bin_file(p.c_str(), link_address); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // Cleared per case so that the byte count and the block list belong to this case alone.
        pod.memory.clear();
        pod.packets.clear();
        ASSERT_TRUE(c.load(fixture_dir + "/" + c.file));
        for (uint32_t i = 0; i < image.size(); ++i) ASSERT_EQ(pod.peek(link_address + i), image[i]) << i;
        EXPECT_EQ(pod.memory.size(), image.size()) << "nothing else written";
        // Touching records make one run, written in blocks of 500 bytes.
        const auto blocks = block_writes();
        // For example, a 1234-byte image gives 2 full blocks and a rest of 234, so 3 block writes;
        // a rest of 3 would leave 2 block writes and single writes for the tail.
        const std::size_t full_blocks = image.size() / 500, rest = image.size() % 500;
        ASSERT_EQ(blocks.size(), full_blocks + (rest >= 4 ? 1 : 0)) << "a tail under 4 bytes goes as single writes";
        // The last block may be short, so only the blocks before it are checked for address and
        // length 500.
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], std::make_pair(link_address + 500 * static_cast<uint32_t>(i), 500u));
        EXPECT_FALSE(buss_error_value());
    }
}

// Three bytes at 0x1001 become one 4-byte block write at 0x1000 whose first byte is the one the
// target already holds there (FakePod::pattern), sent after a first packet to 0x1000.
TEST_F(ImageLoad, RunStartingMidWordKeepsTheTargetsEvenByte) {
    const auto path = dir.file("three.bin");
    write_file(path, "\x11\x22\x33");
    ASSERT_TRUE(load_bin_file(path.c_str(), 0x1001));
    ASSERT_EQ(pod.packets.size(), 2u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x11, 0x19, 0x40, 0, 0, 0x10, 0x00}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x19, 0, 4, 0, 0, 0x10, 0x00, FakePod::pattern(0x1000), 0x11, 0x22, 0x33}));
}

// Count 07 in an S1 record means 2 address bytes, 4 data bytes and 1 checksum byte, so each S1
// line here carries AABBCCDD-sized data.
TEST_F(ImageLoad, RecordsOutOfOrderFlushTheRunAndTheChecksumIsNotChecked) {
    const auto path = dir.file("records.srec");
    write_file(path,
               "S00600004844521B\r\n"
               "S1070100AABBCCDD00\r\n"       // wrong checksum: still loaded
               "s1050200eeff00\r\n"           // not an S record
               "S107010411223344FF\r\n"       // continues the first
               "S2080300000102030400\r\n"     // elsewhere: a new run
               "S30900000010a1b2c3d400\r\n"   // lower-case hex
               "S9030000FC\r\n");
    ASSERT_TRUE(load_srec_file(path.c_str(), 0));
    EXPECT_EQ(pod.peek(0x100, 4), 0xAABBCCDDu);
    EXPECT_EQ(pod.peek(0x104, 4), 0x11223344u);
    EXPECT_EQ(pod.peek(0x30000, 4), 0x01020304u);
    EXPECT_EQ(pod.peek(0x10, 4), 0xA1B2C3D4u);
    // The lower-case "s1" line is skipped whole, because a record must begin with a capital 'S'.
    EXPECT_EQ(pod.memory.count(0x200), 0u);
    // 0x104 follows 0x100 plus 4, so the first two records form one 8-byte run; each jump
    // elsewhere flushes the run and starts a new one.
    EXPECT_EQ(block_writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x100, 8}, {0x30000, 4}, {0x10, 4}}));
}

TEST_F(ImageLoad, MalformedRecordStopsTheLoadAfterWhatCameBefore) {
    const std::string good = "S1070100AABBCCDD00\n";
    const std::string after = "S1070200AABBCCDD00\n";
    // Each bad record comes before a good one at 0x200, so the check shows the load stops there; a
    // short record fails because a field would run past the line's end.
    const std::string bad_records[] = {
        "S1070104AABBCXDD00\n",  // bad data character
        "S10G0104AABBCCDD00\n",  // bad count
        "S1070Z04AABBCCDD00\n",  // bad address
        "S1070104AABB\n",        // ends before its data
        "S1\n",                  // ends before its count
    };
    for (const auto &bad : bad_records) {
        SCOPED_TRACE(bad);
        pod.memory.clear();
        const auto path = dir.file("bad.srec");
        write_file(path, good + bad + after);
        EXPECT_FALSE(load_srec_file(path.c_str(), 0));
        EXPECT_EQ(pod.peek(0x100, 4), 0xAABBCCDDu) << "the records before are written";
        // Only the good record's 4 bytes: the staged run is flushed before the failure returns,
        // and nothing of the bad line is staged.
        EXPECT_EQ(pod.memory.size(), 4u) << "nothing of the bad record or after it";
    }
}

TEST_F(ImageLoad, HeaderOnlyFileWritesNothingAndMissingFilesFail) {
    const auto path = dir.file("empty.srec");
    // S0 and S9 records are skipped, so the load succeeds without sending any packet.
    write_file(path, "S00600004844521B\nS9030000FC\n");
    TraceCapture trace;
    EXPECT_TRUE(load_srec_file(path.c_str(), 0));
    EXPECT_TRUE(pod.packets.empty());
    EXPECT_FALSE(load_srec_file(dir.file("missing.srec").c_str(), 0));
    EXPECT_FALSE(load_bin_file(dir.file("missing.bin").c_str(), 0));
    EXPECT_FALSE(load_bin_file(nullptr, 0));
    EXPECT_FALSE(load_bin_file(dir.path().c_str(), 0)) << "a folder cannot be read";
    // Of the four failing calls, three are expected to leave this trace line.
    EXPECT_EQ(trace.count("Can not open file."), 3);
    EXPECT_TRUE(pod.packets.empty());
}

TEST_F(ImageLoad, WriteErrorsDoNotStopTheLoad) {
    // The record at 0x10 hits a bus error, yet the load goes on, writes the record at 0x100 and
    // reports the error only through error_flags.
    pod.bus_error_at = [](uint32_t a) { return a < 0x100; };
    const auto path = dir.file("two.srec");
    write_file(path, "S1070010AABBCCDD00\nS1070100AABBCCDD00\n");
    EXPECT_TRUE(load_srec_file(path.c_str(), 0));
    EXPECT_EQ(pod.peek(0x100, 4), 0xAABBCCDDu);
    EXPECT_EQ(library_state.error_flags & error_bus, error_bus);
}

// ---- The parser against the one it replaced ----

// The S-record loader as it was first written (one getc at a time, each field checked and then
// decoded again into stage_byte): the reference the faster parser must match byte for byte.
namespace reference {

// Keeps at most 255 characters of a line and drops the rest; a '\r' before '\n' stays in the line,
// after the checksum where no field reads it. A last line without '\n' is still returned, since
// only reading nothing at all gives false.
bool read_line(std::FILE *file, std::string &line) {
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < 255) line.push_back(static_cast<char>(c));
    }
    return any;
}

// Fails when the field runs past the line or holds a non-hex character; digits build big-endian,
// so "0104" gives 0x0104.
std::optional<uint32_t> hex_field(std::string_view line, std::size_t pos, std::size_t length) {
    if (pos + length > line.size()) return std::nullopt;
    uint32_t value = 0;
    for (char c : line.substr(pos, length)) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

bool load_srec_file(const std::string &path, uint32_t offset) {
    auto &st = library_state;
    // expected_address of -1 makes the first staged byte start a new run.
    st.stage_count = 0;
    st.expected_address = -1;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::string line;
    while (read_line(file, line)) {
        // S0, S5, S9, lower-case and blank lines are skipped, not errors.
        if (line.size() < 2 || line[0] != 'S' || line[1] < '1' || line[1] > '3') continue;
        // Address width from the record digit: S1 gives 4 characters, S2 gives 6, S3 gives 8.
        const std::size_t address_chars = 2 * static_cast<std::size_t>(line[1] - '0' + 1);
        const auto count = hex_field(line, 2, 2);
        const auto address = hex_field(line, 4, address_chars);
        // Count minus the checksum byte minus the address bytes: count 07 in S1 gives 7-1-2 = 4;
        // "S102FFFF00" gives -1, so no data.
        const int data_count = count ? static_cast<int>(*count) - 1 - static_cast<int>(address_chars / 2) : 0;
        bool good = count && address;
        // Every field is checked before any byte is staged, so a bad record stages nothing; the
        // checksum is never read.
        for (int i = 0; good && i < data_count; ++i) good = hex_field(line, 4 + address_chars + 2 * i, 2).has_value();
        if (!good) {
            bdm::flush_stage();
            std::fclose(file);
            return false;
        }
        // Unsigned addition wraps, so offset 0x80000001 or an S3 address near the top goes round
        // through zero.
        st.load_address = *address + offset;
        for (int i = 0; i < data_count; ++i)
            bdm::stage_byte(static_cast<uint8_t>(*hex_field(line, 4 + address_chars + 2 * i, 2)));
    }
    bdm::flush_stage();
    std::fclose(file);
    return true;
}

}  // namespace reference

// Files that try the parser's corners: record kinds and lengths, runs that touch, jump, start at
// odd addresses and wrap round the top of memory, both line ends and letter cases, lines over 255
// characters and over a read block, skipped and malformed lines.
std::string generated_records(unsigned seed, bool with_fault) {
    // Seeded, so each seed gives the same file on every run.
    std::mt19937 gen(seed);
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    std::string text;
    uint32_t address = static_cast<uint32_t>(gen()) & 0xFFFF;
    const int records = 100 + pick(1500);
    const int fault_at = with_fault ? pick(records) : -1;
    for (int r = 0; r < records; ++r) {
        const int kind = 1 + pick(3);
        const int address_bytes = kind + 1;
        // The step ranges from -100 to 4899, so some jumps go backwards.
        if (pick(8) == 0) address += static_cast<uint32_t>(pick(5000)) - 100;  // a jump
        // An S3 address within 16 bytes of the top makes a record's data wrap past zero.
        if (kind == 3 && pick(50) == 0) address = 0xFFFFFFF0u + static_cast<uint32_t>(pick(8));
        // The address cut to the record's width: an S1 record at 0x12345 shows 0x2345. The 64-bit
        // shift avoids shifting a 32-bit 1 by 32 for S3.
        const uint32_t shown = address & static_cast<uint32_t>((uint64_t{1} << (8 * address_bytes)) - 1);
        // Now and then a record whose data ends right at the last character that is read.
        const int data = pick(25) == 0 ? (254 - 4 - 2 * address_bytes) / 2 : pick(64);
        char head[16];
        // The count covers the data, the address and one checksum byte; the head needs at most 13
        // of its 16 characters.
        std::snprintf(head, sizeof head, "S%d%02X%0*X", kind, data + address_bytes + 1, 2 * address_bytes, shown);
        std::string line = head;
        for (int i = 0; i < data; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, pick(10) == 0 ? "%02x" : "%02X", static_cast<unsigned>(gen() & 0xFF));
            line += hex;
        }
        // The checksum is always "00", right or not, because neither parser checks it.
        line += "00";
        // Spaces, a '\0' and text after the checksum must be ignored, since fields are read by
        // position.
        if (pick(30) == 0) line += std::string(static_cast<std::size_t>(pick(300)), ' ') + '\0' + "after the data";
        if (r == fault_at) {
            switch (pick(3)) {
            // A bad character in the checksum or past it leaves the record well-formed, so not
            // every fault stops the load.
            case 0: line[2 + static_cast<std::size_t>(pick(static_cast<int>(line.size()) - 2))] = "GZ :"[pick(4)]; break;
            // Cutting only into the checksum also leaves a good record.
            case 1: line.resize(2 + static_cast<std::size_t>(pick(static_cast<int>(line.size()) - 2))); break;
            default:  // data beyond the 255 characters that are read
                line = head;
                // Count 0x80 asks for data up to character 258 for every kind (S1: 8 + 2*125),
                // past the 255 that are kept.
                line.replace(2, 2, "80");
                line += std::string(260, 'A');
            }
        }
        text += line + (pick(3) == 0 ? "\r\n" : "\n");
        // The next record touches this one unless a jump moves it.
        address += static_cast<uint32_t>(data);
        switch (pick(40)) {
        case 0: text += "S0" + std::string(static_cast<std::size_t>(pick(400)), '4') + "\n"; break;
        case 1: text += "\n"; break;
        case 2: text += "S5030001FB\n"; break;
        case 3: text += "not a record\n"; break;
        case 4: text += "S\n"; break;
        // The line starts with 'X', so the S1 record after its '\0' is skipped along with it.
        case 5: text += std::string("X") + '\0' + "S1050100AA00\n"; break;
        case 6: text += "S102FFFF00\n"; break;  // a count too small for its address: no data
        default: break;
        }
    }
    // read_line still returns this last record even without a line end.
    if (pick(2) == 0) text += "S9030000FC";  // no line end at the end of the file
    return text;
}

TEST_F(ImageLoad, ParserSendsExactlyWhatTheReferenceSends) {
    std::vector<std::string> files = {fixture_dir + "/counter.s19", fixture_dir + "/counter_s1.srec",
                                      fixture_dir + "/counter_s2.srec"};
    // A line longer than a whole read block, and lines across block boundaries.
    write_file(dir.file("huge_line.srec"), "S1070100AABBCCDD00\nS0" + std::string(200000, 'A') +
                                               "\nS1070104AABBCCDD00\n" + generated_records(1, false));
    files.push_back(dir.file("huge_line.srec"));
    // Seeds 3, 6, 9 and 12 carry a fault.
    for (unsigned seed = 2; seed < 14; ++seed) {
        const auto path = dir.file("gen" + std::to_string(seed) + ".srec");
        write_file(path, generated_records(seed, seed % 3 == 0));
        files.push_back(path);
    }
    pod.record_events = false;
    int complete = 0, stopped = 0;
    for (const auto &path : files) {
        // The odd offset shifts every run to an odd start and makes high addresses wrap.
        for (const uint32_t offset : {0u, 0x80000001u}) {
            SCOPED_TRACE(path + " offset " + std::to_string(offset));
            struct Run {
                bool ok;
                std::vector<Packet> packets;
                std::vector<std::string> trace;
                uint32_t load_address;
            };
            // Each run starts from an empty pod and its own trace capture, so packets, trace lines
            // and the final load_address compare one to one.
            auto run = [&](auto load) {
                pod.packets.clear();
                pod.memory.clear();
                TraceCapture trace;
                const bool ok = load(path, offset);
                return Run{ok, pod.packets, trace.lines(), library_state.load_address};
            };
            const Run expected = run(reference::load_srec_file);
            const Run got = run([](const std::string &p, uint32_t o) { return bdm::load_srec_file(p, o); });
            EXPECT_EQ(got.ok, expected.ok);
            EXPECT_EQ(got.load_address, expected.load_address);
            ASSERT_EQ(got.packets.size(), expected.packets.size());
            for (std::size_t i = 0; i < got.packets.size(); ++i)
                ASSERT_EQ(got.packets[i].bytes, expected.packets[i].bytes) << "packet " << i;
            EXPECT_EQ(got.trace, expected.trace);
            ++(expected.ok ? complete : stopped);
        }
    }
    EXPECT_GT(complete, 0);
    // At least one generated fault has to land where it makes its record malformed.
    EXPECT_GT(stopped, 0) << "some files hold a malformed record";
}

}  // namespace

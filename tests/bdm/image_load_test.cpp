// Image loading through the pod path: images made by real tools land byte for byte, touching
// records are combined into 500-byte blocks, and a malformed record stops the load after what came
// before it.
#include "engine_fixture.h"

#include "bdm/image_load.h"

#include <cfbdm/cfbdm.h>

#include <fstream>
#include <iterator>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

const std::string fixture_dir = CFBDM_FIXTURE_DIR;
constexpr uint32_t link_address = CFBDM_FIXTURE_ADDRESS;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class ImageLoad : public PodPathTest {
protected:
    // Block writes of the loader, as (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> block_writes() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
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
    ASSERT_GT(image.size(), 1500u);
    struct Case {
        const char *file;
        std::function<bool(const std::string &)> load;
    };
    const Case cases[] = {
        {"counter.s19", [](const std::string &p) { return load_srec_file(p.c_str(), 0); }},
        {"counter_s1.srec", [](const std::string &p) { return load_srec_file(p.c_str(), link_address - 0x1000); }},
        {"counter_s2.srec", [](const std::string &p) { return load_srec_file(p.c_str(), link_address - 0x21001); }},
        {"counter.bin", [](const std::string &p) { return load_bin_file(p.c_str(), link_address); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        pod.memory.clear();
        pod.packets.clear();
        ASSERT_TRUE(c.load(fixture_dir + "/" + c.file));
        for (uint32_t i = 0; i < image.size(); ++i) ASSERT_EQ(pod.peek(link_address + i), image[i]) << i;
        EXPECT_EQ(pod.memory.size(), image.size()) << "nothing else written";
        // Touching records make one run, written in blocks of 500 bytes.
        const auto blocks = block_writes();
        const std::size_t full_blocks = image.size() / 500, rest = image.size() % 500;
        ASSERT_EQ(blocks.size(), full_blocks + (rest >= 4 ? 1 : 0)) << "a tail under 4 bytes goes as single writes";
        for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
            EXPECT_EQ(blocks[i], std::make_pair(link_address + 500 * static_cast<uint32_t>(i), 500u));
        EXPECT_FALSE(buss_error_value());
    }
}

TEST_F(ImageLoad, RunStartingMidWordKeepsTheTargetsEvenByte) {
    const auto path = dir.file("three.bin");
    write_file(path, "\x11\x22\x33");
    ASSERT_TRUE(load_bin_file(path.c_str(), 0x1001));
    ASSERT_EQ(pod.packets.size(), 2u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x11, 0x19, 0x40, 0, 0, 0x10, 0x00}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x19, 0, 4, 0, 0, 0x10, 0x00, FakePod::pattern(0x1000), 0x11, 0x22, 0x33}));
}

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
    EXPECT_EQ(pod.memory.count(0x200), 0u);
    EXPECT_EQ(block_writes(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x100, 8}, {0x30000, 4}, {0x10, 4}}));
}

TEST_F(ImageLoad, MalformedRecordStopsTheLoadAfterWhatCameBefore) {
    const std::string good = "S1070100AABBCCDD00\n";
    const std::string after = "S1070200AABBCCDD00\n";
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
        EXPECT_EQ(pod.memory.size(), 4u) << "nothing of the bad record or after it";
    }
}

TEST_F(ImageLoad, HeaderOnlyFileWritesNothingAndMissingFilesFail) {
    const auto path = dir.file("empty.srec");
    write_file(path, "S00600004844521B\nS9030000FC\n");
    TraceCapture trace;
    EXPECT_TRUE(load_srec_file(path.c_str(), 0));
    EXPECT_TRUE(pod.packets.empty());
    EXPECT_FALSE(load_srec_file(dir.file("missing.srec").c_str(), 0));
    EXPECT_FALSE(load_bin_file(dir.file("missing.bin").c_str(), 0));
    EXPECT_FALSE(load_bin_file(nullptr, 0));
    EXPECT_FALSE(load_bin_file(dir.path().c_str(), 0)) << "a folder cannot be read";
    EXPECT_EQ(trace.count("Can not open file."), 3);
    EXPECT_TRUE(pod.packets.empty());
}

TEST_F(ImageLoad, WriteErrorsDoNotStopTheLoad) {
    pod.bus_error_at = [](uint32_t a) { return a < 0x100; };
    const auto path = dir.file("two.srec");
    write_file(path, "S1070010AABBCCDD00\nS1070100AABBCCDD00\n");
    EXPECT_TRUE(load_srec_file(path.c_str(), 0));
    EXPECT_EQ(pod.peek(0x100, 4), 0xAABBCCDDu);
    EXPECT_EQ(library_state.error_flags & error_bus, error_bus);
}

}  // namespace

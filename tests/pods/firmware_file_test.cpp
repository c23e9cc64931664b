// Firmware update files as cfbdm-fwpack writes them and the update reads them back: every byte at
// its address in both encodings, a file of the other encoding or with a damaged byte refused, and
// the tool's own errors.
#include "firmware/firmware_file.h"
#include "loaders/image_store.h"
#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <map>

using namespace cfbdm;

namespace {

using test::slurp;
using ToolRun = test::ProgramRun;

// Runs the tool named by CFBDM_FWPACK with the given arguments appended after one space, in the
// temporary folder; the caller reads its status, standard output and standard error.
test::ProgramRun fwpack(const test::TempDir &dir, const std::string &args) {
    return test::run_command(std::string(CFBDM_FWPACK) + " " + args, dir);
}

// Byte i is i*seed + (i>>8) + 3, kept to 8 bits; the i>>8 term shifts the pattern every 256 bytes,
// so with seed 1 byte 0 is 3 but byte 256 is 4.
std::vector<uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * seed + (i >> 8) + 3);
    return out;
}

// Flattens the store's runs into an address-to-byte map; if two runs cover one address, the later
// run's byte wins.
std::map<uint32_t, uint8_t> stored() {
    std::map<uint32_t, uint8_t> out;
    for (const auto &run : loaders::image_store_runs()) {
        // Every run the reader stores may hold at most 256 bytes.
        EXPECT_LE(run.bytes.size(), 256u);
        for (std::size_t i = 0; i < run.bytes.size(); ++i) out[run.address + static_cast<uint32_t>(i)] = run.bytes[i];
    }
    return out;
}

// The address goes out in decimal through std::to_string, and the stem is made a path inside the
// folder so the packed file lands there.
std::string fmt_args(const test::TempDir &dir, uint32_t address, const char *version, const std::string &stem,
                     bool universal) {
    return dir.file("fw.bin") + " --address " + std::to_string(address) + " --version " + version + " --stem " +
           dir.file(stem) + (universal ? " --universal" : "");
}

}  // namespace

TEST(FirmwareFile, PackedBinariesReadBackByteForByte) {
    struct Case {
        uint32_t address;
        std::size_t size;
        bool universal;
        const char *version, *file;
    };
    // One case per record width the tool chooses from the address and size, over both encodings.
    const Case cases[] = {
        {0xF8000, 0x4000, false, "5.06", "usbqncf20_ens.506"},  // S2 records
        {0x8000, 0x4000, false, "312", "usbqncf_ens.312"},      // S1 records
        {0x60000, 70001, true, "5.10", "usbqnfsufcfens.0510"},
        {0x1000000, 14848, true, "1234", "logic.1234"},  // S3 records
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        test::TempDir dir;
        // The seed is the address shifted down 12 bits with the low bit set: 0xF8000 gives 0xF8 |
        // 1 = 0xF9.
        const auto binary = pattern(c.size, c.address >> 12 | 1);
        std::ofstream(dir.file("fw.bin"), std::ios::binary).write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
        // The stem is the expected file name up to its first dot, so "usbqncf20_ens.506" gives
        // "usbqncf20_ens"; the tool must add the version suffix and print the full path.
        const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
        const ToolRun r = fwpack(dir, fmt_args(dir, c.address, c.version, stem, c.universal));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, dir.file(c.file) + "\n");
        const auto mode = c.universal ? firmware::FileMode::strict : firmware::FileMode::plain;
        ASSERT_TRUE(firmware::read_firmware_file(dir.file(c.file), mode));
        std::map<uint32_t, uint8_t> expected;
        for (std::size_t i = 0; i < binary.size(); ++i) expected[c.address + static_cast<uint32_t>(i)] = binary[i];
        // The whole map must match, so a missing, shifted or extra byte fails.
        EXPECT_EQ(stored(), expected);
        // The other encoding does not read it.
        const auto other = c.universal ? firmware::FileMode::plain : firmware::FileMode::strict;
        // Either the read is refused or it stores no bytes at all.
        EXPECT_TRUE(!firmware::read_firmware_file(dir.file(c.file), other) || loaders::image_store_bytes() == 0);
        // A damaged byte in the middle breaks its record's checksum (or its digits).
        std::string bytes = slurp(dir.file(c.file));
        // Flips the low bit of the middle character of the text file.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        std::ofstream(dir.file("damaged"), std::ios::binary) << bytes;
        EXPECT_FALSE(firmware::read_firmware_file(dir.file("damaged"), mode));
    }
}

TEST(FirmwareFile, ToolRefusesWhatItCannotPack) {
    test::TempDir dir;
    // A 64-byte input and an empty one; the empty one must be refused.
    std::ofstream(dir.file("fw.bin"), std::ios::binary) << std::string(64, 'x');
    std::ofstream(dir.file("empty.bin"), std::ios::binary);
    const std::string bin = dir.file("fw.bin");
    struct Case {
        std::string args, message;
    };
    const Case cases[] = {
        {bin + " --version 5.6 --stem a", "the minor version has two digits"},
        {bin + " --version 5x --stem a", "is neither major.minor"},
        {bin + " --version 1000 --stem a", "a classic file's version has three digits"},
        {bin + " --version 506", "give --stem or --output"},
        {bin + " --version 506 --stem a --address 0xFFFFFFF0", "runs past address 0xFFFFFFFF"},
        {bin + " --version 506 --stem a --address -4", "is not a 32-bit number"},
        {dir.file("empty.bin") + " --version 506 --stem a", "is empty"},
        {bin + " --version 506 -o " + dir.file("fw.bin") + "/x", "cannot make the folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = fwpack(dir, c.args);
        // Each refusal exits with status 1 and names its reason in standard error.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

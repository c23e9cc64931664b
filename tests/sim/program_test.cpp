// A program assembled with m68k-linux-gnu-as, loaded over the cable with WRITE and FILL frames,
// started with GO and run until it executes HALT.
#include "sim_host.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace cfbdm::sim {
namespace {

#ifdef CFBDM_SIM_PROGRAMS
// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, which
// ASSERT_GT below catches.
std::vector<uint8_t> program(const std::string &name) {
    std::ifstream in(std::string(CFBDM_SIM_PROGRAMS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
#endif

// PUT_DATA_BYTE_BLOCK's long path: one WRITE long, then FILL long for the rest.
void load_over_bdm(CableHost &host, uint32_t address, std::vector<uint8_t> bytes) {
    // Pads with zeros to whole longs, e.g. 0x53 bytes become (0x53 + 3) & ~3 = 0x54.
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Big-endian: bytes 41 FA 00 52 give 0x41FA0052, the first long checked after loading.
        uint32_t v = uint32_t{bytes[i]} << 24 | bytes[i + 1] << 16 | bytes[i + 2] << 8 | bytes[i + 3];
        if (i == 0) {
            ASSERT_EQ(host.write_long(address, v), response::complete);
        } else {
            // FILL frames carry no address, so each long lands after the one before, starting from
            // the WRITE's address.
            host.swap(cmd::fill_l);
            host.swap(static_cast<uint16_t>(v >> 16));
            host.swap(static_cast<uint16_t>(v));
            // The NOP frame brings back FILL's completion status.
            ASSERT_EQ(host.swap(cmd::nop), response::complete) << "FILL at offset " << i;
        }
    }
}

TEST(Program, AssembledProgramRunsToHalt) {
#ifndef CFBDM_SIM_PROGRAMS
    GTEST_SKIP() << "built without m68k-linux-gnu-as";
#else
    std::vector<uint8_t> code = program("checksum.bin");
    ASSERT_GT(code.size(), 0x50u);
    load_world(default_world_json());
    Cable *cable = world().lpt(1);
    CableHost host(*cable);
    host.out(0, 0xFC);
    host.assert_bkpt();
    // BKPT is asserted and the halted indication must already show on the next status read.
    ASSERT_TRUE(host.halted_indication());

    constexpr uint32_t base = 0x40000000;
    load_over_bdm(host, base, code);
    EXPECT_EQ(host.read_long(base), 0x41FA0052u) << "lea table(pc),a0";
    // cmd::wdreg + 8 + 7 selects A7, the stack pointer, read back at the end.
    host.write_register(cmd::wdreg + 8 + 7, 0x80004000);
    ASSERT_EQ(host.write_control(control::pc, base), response::complete);
    // Read-modify-write so only csr::emu is added to the CSR's other bits.
    host.write_csr(host.read_csr() | csr::emu);
    host.go();

    bool halted = false;
    // Bounded wait: at most 1000 status reads for the program to reach HALT.
    for (int i = 0; i < 1000 && !halted; ++i) halted = host.halted_indication();
    ASSERT_TRUE(halted);
    EXPECT_EQ(host.read_csr() & csr::status, csr::halt);
    EXPECT_EQ(host.read_register(cmd::rdreg + 7), 0x16000u) << "the checksum";
    EXPECT_EQ(host.read_register(cmd::rdreg + 6), 0x55u) << "set by the TRAP handler";
    EXPECT_EQ(host.read_register(cmd::rdreg + 5), 1u) << "the flags of cmpi were right";
    EXPECT_EQ(host.read_register(cmd::rdreg + 2), 0x34560012u);
    EXPECT_EQ(host.read_control(control::vbr), 0x40100000u);
    EXPECT_EQ(host.read_control(control::pc), base + 0x3A) << "after the first HALT";
    EXPECT_EQ(host.read_register(cmd::rdreg + 8 + 7), 0x80004000u);
#endif
}

}  // namespace
}  // namespace cfbdm::sim

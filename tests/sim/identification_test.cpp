// Every device profile, identified over BDM frames the way a debugger's detection reads it (CSR
// HRL, the chip identification words, the V4 identification long behind MBAR), must arrive at the
// device the profile documents; and the registers the set-up after detection writes must take the
// writes.
#include "sim_host.h"

#include "cfbdm_sim/profiles.h"

#include <set>

namespace cfbdm::sim {
namespace {

// A READ that tells whether it ended in a bus error.
bool read_word(FrameHost &h, uint32_t address, uint16_t &value) {
    // Each swap exchanges one frame. The command and the two address halves go out first, and the
    // read's data and status come back on the frame that the following nop carries.
    h.swap(cmd::read_w);
    h.swap(static_cast<uint16_t>(address >> 16));
    h.swap(static_cast<uint16_t>(address));
    Frame f = h.swap(cmd::nop);
    value = f.data;
    // A set status bit in the answering frame marks a bus error.
    return !f.status;
}

bool in(unsigned p, std::initializer_list<unsigned> set) { return std::find(set.begin(), set.end(), p) != set.end(); }
bool between(unsigned p, unsigned low, unsigned high) { return p >= low && p <= high; }

std::string detect(FrameHost &h) {
    // HRL is bits 20 to 23 of CSR.
    unsigned hrl = (h.read_csr() >> 20) & 0xF;
    // Any HRL not listed, for example 0, maps to class 0. That class skips the class-4 probes and
    // goes straight to the 52xx probe at 0x4011000A.
    int cls = hrl == 1 ? 1 : hrl == 2 ? 2 : hrl == 3 ? 3 : hrl == 9 ? 4 : hrl == 11 ? 5 : hrl == 15 ? 6 : 0;
    switch (cls) {
    case 1: return "5307";
    case 2: return "5407";
    case 5: return "5445x";
    case 6: return "5441x";
    case 3: {
        // MBAR is saved and written back afterwards, so detection leaves the register as it found
        // it. The test checks this.
        uint32_t saved = h.read_control(control::mbar);
        h.write_control(control::mbar, 0x20000001);
        // The identification long is at offset 0x50 of the block, with the top four bits masked
        // off. For example, mcf5485 reads 0x1800C01D, which becomes 0x800C01D and falls in the
        // 548x range.
        uint32_t id = h.read_long(0x20000050) & 0x0FFFFFFF;
        // The three writes in MBAR space each have to complete before MBAR is restored.
        for (uint32_t a : {0x20000260u, 0x2000025Cu, 0x20000258u}) EXPECT_EQ(h.write_long(a, 0xFF), response::complete);
        h.write_control(control::mbar, saved);
        // Both ranges also require the low 12 bits to be 0x01D.
        if (id >= 0x800C01D && id <= 0x801101D && (id & 0xFFF) == 0x01D) return "548x";
        if (id >= 0x801201D && id <= 0x801701D && (id & 0xFFF) == 0x01D) return "547x";
        return "Generic 54xx";
    }
    default: break;
    }
    uint16_t w = 0;
    // Class 4 first tries the identification word at 0xFC0A000A. Shifting right by 6 drops the low
    // six bits before comparing against the lists.
    if (cls == 4 && read_word(h, 0xFC0A000A, w)) {
        unsigned p = w >> 6;
        if (in(p, {84, 88, 89, 97})) return "5327_28_89";
        if (in(p, {68, 69})) return "5207_08";
        if (in(p, {101, 104, 105, 107})) return "537x_L";
        if (in(p, {108, 110})) return "5227x";
        if (between(p, 115, 120) || in(p, {124, 128})) return "5301x";
    }
    // Other classes, and class-4 parts without a match above, try the word at 0x4011000A. The
    // matches after the class-4 block apply whatever the class.
    if (read_word(h, 0x4011000A, w)) {
        unsigned p = w >> 6;
        if (cls == 4) {
            if (in(p, {60, 66, 67})) return "5211_12_13";
            if (between(p, 85, 88)) return "521xx_5221x";
            if (between(p, 80, 83)) return "5222x";
            if (between(p, 72, 78)) return "5223x";
            if (between(p, 131, 146)) return "5225x";
        }
        if (in(p, {45, 47, 48, 49})) return "5232_33_34_35";
        if (in(p, {46, 50})) return "5270_71";
        // This test looks only at the upper byte of the word.
        if ((w >> 8) == 0x20) return "5280_81_82";
    }
    // Any part that fails both probes, or matches nothing, ends here.
    return "Generic 52xx";
}

TEST(Identification, EveryProfileIdentifiesAsDocumented) {
    std::set<std::string_view> devices;
    std::set<int> classes;
    for (const Profile &p : profiles()) {
        SCOPED_TRACE(p.name);
        load_single_target(R"({"profile": ")" + std::string(p.name) + R"(", "state": "halted"})");
        Target *t = world().target("lpt1");
        ASSERT_NE(t, nullptr);
        PortHost host(*t);
        EXPECT_EQ(detect(host), p.identifies_as);
        EXPECT_EQ(host.read_control(control::mbar), 0u) << "restored";
        devices.insert(p.identifies_as);
        // Gathering debug_revision_class of each profile's HRL lets the test below require that
        // profiles cover every class from 0 to 6.
        classes.insert(debug_revision_class(p.hrl));
    }
    EXPECT_EQ(classes, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
    // The number of distinct identify_as strings must equal the number of profiles.
    EXPECT_EQ(devices.size(), profiles().size()) << "each profile reaches a device of its own";
}

TEST(Identification, SetUpAfterDetectionFindsItsRegisters) {
    struct Case {
        const char *profile;
        // For example, 0x40100051 is odd, so its byte is the low half of its word, while
        // 0x40100074 is even and sits in the high half.
        uint32_t byte_address;  // 0: none
        bool mbar_c8;
    };
    for (Case c : {Case{"mcf5213", 0x40100051, false}, Case{"mcf52235", 0x40100074, false},
                   Case{"mcf5206e", 0, true}, Case{"mcf5282", 0, true}}) {
        SCOPED_TRACE(c.profile);
        load_single_target(R"({"profile": ")" + std::string(c.profile) + R"(", "state": "halted"})");
        PortHost host(*world().target("lpt1"));
        if (c.byte_address) {
            uint16_t v = 0;
            // Reading the containing word first checks that the address is mapped before the byte
            // is written to it.
            ASSERT_TRUE(read_word(host, c.byte_address & ~1u, v));
            // A byte write goes out as four frames: the command, the two address halves and the
            // data, 0x0F.
            for (uint16_t w : {cmd::write_b, uint16_t(c.byte_address >> 16), uint16_t(c.byte_address), uint16_t(0x0F)}) {
                host.swap(w);
            }
            EXPECT_EQ(host.swap(cmd::nop), response::complete);
            ASSERT_TRUE(read_word(host, c.byte_address & ~1u, v));
            // Memory is big-endian, so an odd byte address is the low byte of its word and an even
            // one the high byte.
            EXPECT_EQ((c.byte_address & 1) ? v & 0xFF : v >> 8, 0x0F);
        }
        if (c.mbar_c8) {
            // In these cases, offset 0xC8 of the block at 0x20000000 must read 0 and then take
            // 0x20. Writing 0 to MBAR afterwards leaves it invalid again.
            host.write_control(control::mbar, 0x20000001);
            EXPECT_EQ(host.read_long(0x200000C8), 0u);
            EXPECT_EQ(host.write_long(0x200000C8, 0x20), response::complete);
            EXPECT_EQ(host.read_long(0x200000C8) & 0xFFFF, 0x20u);
            host.write_control(control::mbar, 0);
        }
    }
}

TEST(Identification, MbarBlockFollowsTheRegisterAndHidesWhenInvalid) {
    load_single_target(R"({"profile": "mcf5485", "state": "halted"})");
    PortHost host(*world().target("lpt1"));
    uint16_t w = 0;
    // With MBAR invalid, nothing answers at 0x20000050, so the read ends in a bus error.
    EXPECT_FALSE(read_word(host, 0x20000050, w)) << "no block while MBAR is invalid";
    host.write_control(control::mbar, 0x10000001);
    EXPECT_EQ(host.read_long(0x10000050), 0x1800C01Du);
    EXPECT_EQ(host.write_long(0x10000050, 0), response::complete);
    EXPECT_EQ(host.read_long(0x10000050), 0x1800C01Du) << "the identification is read-only";
    // This offset holds ordinary storage, so the value written here must reappear at the new base
    // after MBAR moves.
    EXPECT_EQ(host.write_long(0x10000100, 0xA5A5A5A5), response::complete);
    host.write_control(control::mbar, 0x20000001);
    EXPECT_EQ(host.read_long(0x20000100), 0xA5A5A5A5u) << "the block moved with MBAR";
    EXPECT_EQ(host.read_long(0x00000000), 0x80008000u) << "SDRAM below it is untouched";
}

}  // namespace
}  // namespace cfbdm::sim

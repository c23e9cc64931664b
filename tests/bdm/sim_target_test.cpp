// The whole library against the simulated world: entering background mode and identifying the
// device, memory and registers, run control on a real program and image loading, on every link
// (the parallel cable, and the pod path over the USB, FTDI and open-source pods), and the fault paths of the direct path's word
// exchange.
#include "library_host.h"

#include "cfbdm_sim/profiles.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <random>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

// The fixture directory and program address are set at build time; every image-loading and
// run-control test reads its files from here.
const std::string fixture_dir = CFBDM_FIXTURE_DIR;
constexpr uint32_t program_address = CFBDM_FIXTURE_ADDRESS;  // the 5208's SRAM

// Reads the whole file as bytes through stream iterators; a missing file gives an empty vector
// rather than an error.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills n bytes from a Mersenne Twister seeded with seed, so each seed gives the same bytes on
// every run and a failure can be replayed.
std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// Ports 11 to 19 are opened through init_brevon_port with 10 taken off (12 opens number 2); every
// other number, including the 21 used by the FTDI and open-source rows, goes to init_port.
void open(Library &lib, int32_t port) {
    if (port > 10 && port < 20)
        lib.init_brevon_port(port - 10);
    else
        lib.init_port(port);
}

// Opens the port and requires entry into background mode; with no port given it uses lpt1, which
// is where world_with puts its profile.
void connect(Library &lib, int32_t port = lpt1) {
    open(lib, port);
    ASSERT_TRUE(lib.force_background_mode());
}

// The engine's main paths run alike on every link: the cable's direct path and the pod path over
// each device link (USB kit, FTDI, open-source pod), each with a 5208 behind it.
struct Link {
    int32_t port;
    // Name passed to target() to reach the simulated core behind this link.
    const char *target;
    const char *world;  // null: the default world
    // The open-source pod's library moves a block read chunk in one call: one failed element
    // marks the whole chunk.
    bool chunk_errors = false;
};

// Every TEST_P below runs once per Link row, with the port, target and world taken from
// GetParam().
class EngineOnEveryLink : public testing::TestWithParam<Link> {
protected:
    int32_t port() const { return GetParam().port; }
    sim::Target &link_target() const { return target(GetParam().target); }
    void connect_link(Library &lib) const { connect(lib, port()); }
    // Runs the body inside with_library, using the row's world text when it has one and an empty
    // string otherwise.
    void run(const std::function<void(Library &)> &body) const {
        with_library(body, GetParam().world ? GetParam().world : "");
    }
};

// Four rows, each named by its target field, e.g. "ftdi1". Only the open-source pod row sets
// chunk_errors; the FTDI and open-source rows open port 21 in a world that holds just that one
// pod.
INSTANTIATE_TEST_SUITE_P(
    Links, EngineOnEveryLink,
    testing::Values(Link{lpt1, "lpt1", nullptr}, Link{usb1, "usb1", nullptr},
                    Link{21, "ftdi1", R"({"ftdi_pods": [{"target": {"profile": "mcf5208"}}]})"},
                    Link{21, "osbdm1", R"({"osbdm_pods": [{"target": {"profile": "mcf5208"}}]})", true}),
    [](const testing::TestParamInfo<Link> &p) { return std::string(p.param.target); });

// Builds a world with one parallel port, number 1 at base 0x378, whose target uses the given
// profile.
std::string world_with(const std::string &profile) {
    return R"({"lpt": [{"number": 1, "base": "0x378", "target": {"profile": ")" + profile + R"("}}]})";
}

// ---- Background mode and identification ----

TEST(EngineEntry, ForcedBackgroundModeIdentifiesEachDefaultTarget) {
    // One row per default link: port to open, simulated target name, and the device name the
    // detection trace must report.
    struct Case {
        int32_t port;
        const char *target, *device;
    };
    for (const Case &c : {Case{lpt1, "lpt1", "5207_08"}, Case{lpt2, "lpt2", "548x"}, Case{pci_card1, "pci1", "5232_33_34_35"},
                          Case{usb1, "usb1", "5207_08"}, Case{ftdi1, "ftdi1", "5445x"}, Case{osbdm1, "osbdm1", "537x_L"}}) {
        SCOPED_TRACE(c.target);
        with_library([&](Library &lib) {
            bool entered = false;
            // traced collects the library's trace lines produced while the lambda runs, so only
            // the open and entry are inspected.
            const auto lines = traced(lib, [&] {
                open(lib, c.port);
                entered = lib.force_background_mode();
            });
            EXPECT_TRUE(entered);
            EXPECT_TRUE(contains(lines, std::string("Auto-detected device is ") + c.device + "."));
            EXPECT_TRUE(target(c.target).halted());
            int32_t state = 0;
            EXPECT_TRUE(lib.get_target_state(&state));
            // After entry the state reads 3; the run-control test below shows 2 while the core
            // runs and 3 again once halted.
            EXPECT_EQ(state, 3);
            EXPECT_EQ(lib.check_critical_error(), 0) << "probing for the part number leaves no errors";
        });
    }
}

TEST(EngineDirectEntry, EveryProfileIsIdentifiedAsItsDevice) {
    // Puts each simulator profile behind lpt1 in its own world and checks the reported device
    // against that profile's identifies_as.
    for (const auto &profile : sim::profiles()) {
        SCOPED_TRACE(std::string(profile.name));
        with_library(
            [&](Library &lib) {
                const auto lines = traced(lib, [&] { connect(lib); });
                EXPECT_TRUE(contains(lines, "Auto-detected device is " + std::string(profile.identifies_as) + "."));
            },
            world_with(std::string(profile.name)));
    }
}

TEST(EngineDirectEntry, ForcedDeviceSkipsDetection) {
    with_library([](Library &lib) {
        // The device code is written through special_features before connecting, so entry logs the
        // forced device instead of detecting one; the test expects 28 to yield "548x".
        uint8_t device = 28;
        ASSERT_TRUE(lib.special_features(0x40000013, 1, &device));
        const auto lines = traced(lib, [&] { connect(lib); });
        EXPECT_TRUE(contains(lines, "Forcing device to 548x."));
    });
}

TEST_P(EngineOnEveryLink, ATargetThatNeverHaltsIsReportedAsFailed) {
    run([this](Library &lib) {
        // The fault is set before the port is opened, so the entry attempt itself never sees the
        // core halt.
        link_target().faults().never_freezes = true;
        open(lib, port());
        std::vector<std::string> lines;
        bool entered = true;
        lines = traced(lib, [&] { entered = lib.force_background_mode(); });
        EXPECT_FALSE(entered);
        EXPECT_TRUE(contains(lines, "ERROR  $1F"));
        EXPECT_TRUE(contains(lines, "Failed."));
    });
}

// ---- Memory ----

TEST_P(EngineOnEveryLink, SingleAccessesAtEverySizeAndAlignment) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &t = link_target();
        for (uint32_t align = 0; align < 4; ++align) {
            SCOPED_TRACE(align);
            // Each pass uses its own 32-byte slot starting align bytes in, so align 2 writes the
            // long at 0x80000142, the word at 0x8000014A and the byte at 0x80000152.
            const uint32_t a = 0x80000100 + 32 * align + align;
            lib.write_data_long(a, 0x11223340 + align);
            lib.write_data_word(a + 8, static_cast<uint16_t>(0xA1B0 + align));
            lib.write_data_byte(a + 16, static_cast<uint8_t>(0xC0 + align));
            // The simulated memory is read back directly, confirming that the long and the word
            // reach the target big-endian.
            EXPECT_EQ(peek(t, a, 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, static_cast<uint8_t>(0x40 + align)}));
            EXPECT_EQ(peek(t, a + 8, 2), (std::vector<uint8_t>{0xA1, static_cast<uint8_t>(0xB0 + align)}));
            EXPECT_EQ(lib.read_data_long(a), 0x11223340u + align);
            EXPECT_EQ(lib.read_data_word(a + 8), 0xA1B0 + align);
            EXPECT_EQ(lib.read_data_byte(a + 16), 0xC0 + align);
            // The value kept from the last read is the byte just read, not the long or the word
            // before it.
            EXPECT_EQ(lib.data_from_cpu_value(), 0xC0u + align);
        }
        EXPECT_FALSE(lib.buss_error_value());
        EXPECT_EQ(lib.check_critical_error(), 0);
    });
}

TEST(EngineMemory, BlockRoundTripsAtEverySizeAndAlignmentAcrossChunks) {
    // RAM base differs by link: the PCI card's target has its RAM at 0x20000400, the others at
    // 0x80000400.
    struct Case {
        int32_t port;
        const char *target;
        uint32_t ram;
    };
    const auto data = random_bytes(1701, 7);  // crosses the 597-, 596- and 796-byte chunks
    for (const Case &c : {Case{lpt1, "lpt1", 0x80000400}, Case{pci_card1, "pci1", 0x20000400}, Case{usb1, "usb1", 0x80000400},
                          Case{ftdi1, "ftdi1", 0x80000400}, Case{osbdm1, "osbdm1", 0x80000400}}) {
        SCOPED_TRACE(c.target);
        with_library([&](Library &lib) {
            connect(lib, c.port);
            auto &t = target(c.target);
            for (uint32_t size : {1u, 2u, 4u}) {
                for (uint32_t offset : {0u, 1u, 2u, 3u}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " offset " << offset);
                    const uint32_t base = c.ram + offset;
                    // Eight bytes longer than the data and loaded 4 bytes before base, so 4 guard
                    // bytes of 0xEE sit on each side of the block.
                    const std::vector<uint8_t> fill(data.size() + 8, 0xEE);
                    ASSERT_TRUE(t.load(base - 4, fill));
                    ASSERT_TRUE(lib.put_data_block(base, static_cast<uint32_t>(data.size()), size, data.data()));
                    EXPECT_EQ(peek(t, base, data.size()), data);
                    EXPECT_EQ(peek(t, base - 4, 4), std::vector<uint8_t>(4, 0xEE)) << "nothing before";
                    EXPECT_EQ(peek(t, base + static_cast<uint32_t>(data.size()), 4), std::vector<uint8_t>(4, 0xEE))
                        << "nothing after";
                    // Error marks start at 0xFF, so the all-zero check proves that get_data_block
                    // wrote every mark.
                    std::vector<uint8_t> back(data.size()), errors(data.size(), 0xFF);
                    ASSERT_TRUE(lib.get_data_block(base, static_cast<uint32_t>(back.size()), size, back.data(), errors.data()));
                    EXPECT_EQ(back, data);
                    EXPECT_EQ(errors, std::vector<uint8_t>(data.size(), 0));
                }
            }
            EXPECT_EQ(lib.check_critical_error(), 0);
        });
    }
}

// A fault region in the middle of a 64-byte block shows how each link reports per-element errors
// while still returning the good bytes.
TEST_P(EngineOnEveryLink, FailingAddressesInsideABlockRead) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &t = link_target();
        const auto data = random_bytes(64, 3);
        ASSERT_TRUE(t.load(0x80000800, data));
        t.faults().bus_error = {{0x80000812, 5}};  // 0x80000812-0x80000816
        for (uint32_t size : {1u, 2u, 4u}) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> back(64), errors(64);
            ASSERT_TRUE(lib.get_data_block(0x80000800, 64, size, back.data(), errors.data()));
            for (uint32_t i = 0; i < 64; ++i) {
                // A failed element marks all its bytes.
                const uint32_t first = 0x12 / size * size, last = (0x16 / size + 1) * size;
                const bool failed = i >= first && i < last;
                // The cable marks a failed byte 1, a pod with its status byte.
                EXPECT_EQ(errors[i] != 0, failed || GetParam().chunk_errors) << i;
                if (!failed) {
                    EXPECT_EQ(back[i], data[i]) << i;
                }
            }
            // Skipped for the open-source pod, whose whole-chunk error leaves no clean last access
            // to check.
            if (!GetParam().chunk_errors) {
                EXPECT_FALSE(lib.buss_error_value()) << "the last access read well";
            }
            // A failed element in a block read leaves critical-error code 2.
            EXPECT_EQ(lib.check_critical_error(), 2);
        }
        std::vector<uint8_t> back(16), errors(16);
        // The 16 bytes from 0x80000808 cover the fault; the expected marks are the whole second
        // half, 0x80000810-0x80000817, which is wider than the failing 0x80000812-0x80000816.
        lib.get_data_byte_block_with_errors(0x80000808, 16, back.data(), errors.data());
        // Reduces each mark to 0 or 1, since a pod writes its status byte rather than 1.
        for (auto &e : errors) e = e != 0;
        const std::vector<uint8_t> marked = GetParam().chunk_errors
                                                ? std::vector<uint8_t>(16, 1)
                                                : std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(errors, marked);
    });
}

TEST_P(EngineOnEveryLink, BlockWriteStopsAtTheFailingAddress) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &t = link_target();
        for (uint32_t size : {1u, 2u, 4u}) {
            SCOPED_TRACE(size);
            // Memory is zeroed again for each size, so bytes written by the previous size cannot
            // pass as this one's.
            ASSERT_TRUE(t.load(0x80000900, std::vector<uint8_t>(64, 0)));
            // Four failing bytes at offset 0x20; the checks skip 0x20-0x23 and require the 0x1C
            // bytes from offset 0x24 to stay zero.
            t.faults().bus_error = {{0x80000920, 4}};
            const auto data = random_bytes(64, size);
            EXPECT_FALSE(lib.put_data_block(0x80000900, 64, size, data.data()));
            EXPECT_TRUE(lib.buss_error_value());
            EXPECT_EQ(lib.check_critical_error(), 2);
            // The fault is cleared before peeking so the direct read is not refused.
            t.faults().bus_error.clear();
            const auto written = peek(t, 0x80000900, 64);
            EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 0x20),
                      std::vector<uint8_t>(data.begin(), data.begin() + 0x20));
            EXPECT_EQ(std::vector<uint8_t>(written.begin() + 0x24, written.end()), std::vector<uint8_t>(0x1C, 0))
                << "nothing after the failure";
        }
    });
}

// ---- Registers ----

TEST_P(EngineOnEveryLink, RegistersRoundTripThroughEveryNumberingAndTheDump) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &core = link_target().core();
        // Numbers 0 to 7 reach D0-D7 and 8 to 15 reach A0-A7; the product wraps at 32 bits, so
        // n=15 stores 0x02030400.
        for (uint32_t n = 0; n < 16; ++n) ASSERT_TRUE(lib.set_register(n, 0x10203040u * (n + 1)));
        for (uint32_t n = 0; n < 8; ++n) {
            EXPECT_EQ(core.d[n], 0x10203040u * (n + 1));
            EXPECT_EQ(core.a[n], 0x10203040u * (n + 9));
        }
        // Numbers 16, 19 and 99 land in PC, SR and VBR, as the core checks below show.
        EXPECT_TRUE(lib.set_register(16, 0x80000010));
        EXPECT_TRUE(lib.set_register(19, 0x2704));
        EXPECT_TRUE(lib.set_register(99, 0x80000000));
        EXPECT_EQ(core.pc, 0x80000010u);
        EXPECT_EQ(core.sr, 0x2704);
        EXPECT_EQ(core.vbr, 0x80000000u);

        uint32_t value = 0;
        for (uint32_t n = 0; n < 16; ++n) {
            EXPECT_TRUE(lib.get_register(n, &value));
            EXPECT_EQ(value, 0x10203040u * (n + 1)) << n;
        }
        // The library's other numbering, 0x10000000 plus a control-register code, is expected to
        // read back the PC value just set.
        EXPECT_TRUE(lib.get_register(0x10000000 + 0x080F, &value));
        EXPECT_EQ(value, 0x80000010u);
        EXPECT_EQ(lib.get_pc_value(), 0x80000010u);
        EXPECT_EQ(lib.get_ccr_value(), 0x2704);
        EXPECT_EQ(lib.get_vbr_value(), 0x80000000u);
        lib.put_data_reg(2, 0xCAFEF00D);
        EXPECT_EQ(lib.get_data_reg(2), 0xCAFEF00Du);
        lib.put_add_reg(6, 0x80003FF0);
        EXPECT_EQ(lib.get_add_reg(6), 0x80003FF0u);
        lib.put_control(0x0801, 0x80100000);
        EXPECT_EQ(lib.get_control(0x0801), 0x80100000u);

        uint32_t c[19] = {};
        // The dump fills its 19 outputs in a fixed order: A7 down to A0, D7 down to D0, then PC,
        // VBR and SR.
        lib.get_register_block(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9], &c[10], &c[11],
                               &c[12], &c[13], &c[14], &c[15], &c[16], &c[17], &c[18]);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(c[i], core.a[7 - i]) << "A" << 7 - i;
            EXPECT_EQ(c[8 + i], core.d[7 - i]) << "D" << 7 - i;
        }
        EXPECT_EQ(c[16], core.pc);
        EXPECT_EQ(c[17], core.vbr);
        EXPECT_EQ(c[18], core.sr);
        EXPECT_EQ(lib.check_critical_error(), 0);
    });
}

// ---- Run control on a program ----

TEST_P(EngineOnEveryLink, StepGoAndHaltOnAnAssembledProgram) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &t = link_target();
        auto &core = t.core();
        // The S-record is loaded at its own addresses (offset 0) before the PC is pointed at the
        // program's start.
        ASSERT_TRUE(lib.load_srec_file((fixture_dir + "/counter.s19").c_str(), 0));
        lib.put_pc_value(program_address);

        lib.single_step();  // clr.l d0
        EXPECT_EQ(core.pc, program_address + 2);
        lib.single_step();  // moveq #1,d1
        EXPECT_EQ(core.pc, program_address + 4);
        EXPECT_EQ(core.d[1], 1u);
        EXPECT_TRUE(t.halted());
        // Bits under mask 0x30 of debug-module register 0 are expected clear once the step
        // returns.
        EXPECT_EQ(lib.read_debug_module(0) & 0x30, 0u) << "step mode is off again after the step";

        lib.resume();
        bool halted = false;
        // Polls up to 100 times because resume returns while the core is still running.
        for (int i = 0; i < 100 && !halted; ++i) halted = lib.test_for_freeze();
        ASSERT_TRUE(halted) << "the program ends in a HALT instruction";
        EXPECT_EQ(core.d[0], 55u);
        EXPECT_EQ(lib.get_data_reg(0), 55u);
        // Address of the long the program is expected to leave its total in, derived from the size
        // of the binary image.
        const uint32_t total = program_address + static_cast<uint32_t>(read_file(fixture_dir + "/counter.bin").size()) - 1536 - 4;
        EXPECT_EQ(lib.read_data_long(total), 55u);

        // The HALT instruction left bit 25. The read that finds it clears it on the target and keeps
        // it for the host's next read; the one after shows the target's own bits.
        EXPECT_EQ(lib.read_debug_module(0) & 0x0F000000, 0x02000000u);
        EXPECT_EQ(lib.read_debug_module(0) & 0x0F000000, 0x02000000u);
        // The simulated CSR has already lost the bit, although the host still reported it once
        // more above.
        EXPECT_EQ(t.csr() & 0x0F000000, 0u);
        EXPECT_EQ(lib.read_debug_module(0) & 0x0F000000, 0u);

        // Starts the core again so go_to_background can be tested on a core that never halts by
        // itself.
        lib.resume();  // into the endless branch after the HALT
        int32_t state = 0;
        lib.get_target_state(&state);
        EXPECT_EQ(state, 2);
        EXPECT_FALSE(t.halted());
        EXPECT_TRUE(lib.go_to_background());
        EXPECT_TRUE(t.halted());
        lib.get_target_state(&state);
        EXPECT_EQ(state, 3);
        const uint32_t pc = lib.get_pc_value();
        // The halt may land on either instruction of the spin loop, two bytes apart.
        EXPECT_TRUE(pc == total - 4 || pc == total - 2) << std::hex << pc << " is not in the spin loop";
        EXPECT_EQ(lib.check_critical_error(), 0);
    });
}

TEST_P(EngineOnEveryLink, StickyHaltBitsLastUntilTheCoreRunsAgain) {
    run([this](Library &lib) {
        connect_link(lib);
        uint8_t on = 1;
        // With this feature switched on, the halt-cause bits are expected to read the same three
        // times in a row, unlike the default, where the third read shows 0.
        ASSERT_TRUE(lib.special_features(0x40000020, 1, &on));
        ASSERT_TRUE(lib.load_srec_file((fixture_dir + "/counter.s19").c_str(), 0));
        lib.put_pc_value(program_address);
        lib.resume();
        // Waits for the HALT at the end of the program, at most 100 polls.
        for (int i = 0; i < 100 && !lib.test_for_freeze(); ++i) {
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lib.read_debug_module(0) & 0x0F000000, 0x02000000u) << i;
        lib.resume();
        // Halting a running core with go_to_background replaces the halt cause, 0x02000000
        // becoming 0x01000000.
        lib.go_to_background();
        EXPECT_EQ(lib.read_debug_module(0) & 0x0F000000, 0x01000000u) << "now the BKPT halt";
    });
}

// ---- Image loading ----

TEST_P(EngineOnEveryLink, ImagesLoadByteForByteAndAMalformedRecordStopsTheLoad) {
    run([this](Library &lib) {
        connect_link(lib);
        auto &t = link_target();
        const auto image = read_file(fixture_dir + "/counter.bin");
        // Two bytes longer than the image so the odd-address binary load further down still lands
        // on zeroed memory.
        const std::vector<uint8_t> zeros(image.size() + 2, 0);
        struct Case {
            const char *file;
            uint32_t offset;
        };
        // Each file's offset is chosen so its data lands at program_address, which the peek
        // against the raw image confirms.
        for (const Case &c : {Case{"counter.s19", 0}, Case{"counter_s1.srec", program_address - 0x1000},
                              Case{"counter_s2.srec", program_address - 0x21001}}) {
            SCOPED_TRACE(c.file);
            // Memory is zeroed before each load, so bytes left by the previous file cannot satisfy
            // the check.
            ASSERT_TRUE(t.load(program_address, zeros));
            ASSERT_TRUE(lib.load_srec_file((fixture_dir + "/" + c.file).c_str(), c.offset));
            EXPECT_EQ(peek(t, program_address, image.size()), image);
        }
        ASSERT_TRUE(t.load(program_address + 0x1000, zeros));
        // Sets the even byte just before the odd load address, to show an odd-address load leaves
        // it alone.
        ASSERT_TRUE(t.load(program_address + 0x1000, std::vector<uint8_t>{0x5A}));
        ASSERT_TRUE(lib.load_bin_file((fixture_dir + "/counter.bin").c_str(), program_address + 0x1001));
        EXPECT_EQ(peek(t, program_address + 0x1001, image.size()), image);
        EXPECT_EQ(peek(t, program_address + 0x1000, 1), std::vector<uint8_t>{0x5A}) << "the even byte kept";

        // The same S-records with the last data record broken.
        std::ifstream in(fixture_dir + "/counter.s19");
        std::vector<std::string> records;
        for (std::string line; std::getline(in, line);) records.push_back(line);
        // Searches backwards for the last record that starts with "S3", the S-record type with a
        // 4-byte address.
        auto last_data = std::find_if(records.rbegin(), records.rend(), [](const std::string &r) { return r.rfind("S3", 0) == 0; });
        ASSERT_NE(last_data, records.rend());
        // In an S3 record the 8 hex digits after the type and byte count are the load address.
        const uint32_t broken_at = static_cast<uint32_t>(std::stoul(last_data->substr(4, 8), nullptr, 16));
        (*last_data)[14] = 'G';
        TempDir dir;
        {
            std::ofstream out(dir.file("broken.s19"));
            for (const auto &r : records) out << r << "\n";
        }
        ASSERT_TRUE(t.load(program_address, zeros));
        // The load fails; the checks below expect every record before the broken one written and
        // nothing written from its address onward.
        EXPECT_FALSE(lib.load_srec_file(dir.file("broken.s19").c_str(), 0));
        const uint32_t before = broken_at - program_address;
        const auto loaded = peek(t, program_address, image.size());
        EXPECT_EQ(std::vector<uint8_t>(loaded.begin(), loaded.begin() + before),
                  std::vector<uint8_t>(image.begin(), image.begin() + before));
        EXPECT_EQ(std::vector<uint8_t>(loaded.begin() + before, loaded.end()), std::vector<uint8_t>(image.size() - before, 0));
    });
}

// ---- Fault paths of the word exchange ----

TEST(EngineDirectFaults, NotReadyIsRetriedThenForcedAndTheForcedCompletionIsABusError) {
    with_library([](Library &lib) {
        connect(lib);
        auto &t = target();
        // Not at an address whose low word is 0: its frame would look like a NOP in the trace.
        ASSERT_TRUE(t.load(0x80000004, std::vector<uint8_t>{1, 2, 3, 4}));
        t.faults().not_ready_frames = 2;
        // Two not-ready frames stay within the retry limit, so the read still succeeds with no
        // error code.
        EXPECT_EQ(lib.read_data_long(0x80000004), 0x01020304u) << "two not-ready frames are retried";
        EXPECT_EQ(lib.check_critical_error(), 0);

        // Far more not-ready frames than the retries allow, so the library gives up and forces the
        // cycle to end.
        t.faults().not_ready_frames = 100;
        uint32_t value = 1;
        const auto lines = traced(lib, [&] { value = lib.read_data_long(0x80000004); });
        EXPECT_EQ(value, 0u);
        EXPECT_TRUE(lib.buss_error_value());
        EXPECT_EQ(lib.check_critical_error(), 2);
        EXPECT_EQ(count(lines, "SWAP($0000) = $0000   S=1"), 3) << "three frames, then the forced acknowledge";
        EXPECT_TRUE(contains(lines, "Bus Error."));
        EXPECT_TRUE(contains(lines, "ERROR  $19"));
        EXPECT_FALSE(contains(lines, "Not Ready Response from chip."));
    });
}

TEST(EngineDirectFaults, AHungCycleIsForcedToEndAsABusError) {
    with_library([](Library &lib) {
        connect(lib);
        // A hung cycle covers the 4 bytes at 0x80000040, so the next word at 0x80000044 lies
        // outside it.
        target().faults().hung = {{0x80000040, 4}};
        EXPECT_EQ(lib.read_data_word(0x80000040), 0);
        EXPECT_EQ(lib.check_critical_error(), 2);
        EXPECT_EQ(lib.read_data_word(0x80000044), 0) << "the next access works again";
        EXPECT_FALSE(lib.buss_error_value());
    });
}

TEST(EngineDirectFaults, IllegalResponseClearedByTheFirstNopReportsNoCode) {
    with_library([](Library &lib) {
        connect(lib);
        // The simulator refuses this command, and the refusal is seen on the frame that follows.
        target().faults().illegal_commands = {sim::BdmCommand::rcreg};
        bool first = true, second = false;
        const auto lines = traced(lib, [&] {
            first = lib.data_xchng(0x2980, 0);
            second = lib.data_xchng(0x0000, 0);
        });
        EXPECT_FALSE(first) << "the response to RCREG comes with the next frame";
        EXPECT_TRUE(second);
        EXPECT_TRUE(contains(lines, "Illegal Command Error."));
        EXPECT_FALSE(contains(lines, "ERROR  $1B"));
        EXPECT_FALSE(contains(lines, "BIT SHIFT TO RECOVER"));
        EXPECT_EQ(lib.check_critical_error(), 0);
        // With the fault cleared, an ordinary register read must agree with the core, showing the
        // link is in step.
        target().faults().illegal_commands.clear();
        EXPECT_EQ(lib.get_data_reg(0), target().core().d[0]);
    });
}

TEST(EngineDirectFaults, FramesOutOfStepAreRecoveredByClockingSingleBits) {
    with_library([](Library &lib) {
        connect(lib);
        auto &t = target();
        ASSERT_TRUE(t.load(0x80000000, std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
        // The edge is dropped two frames from now, inside the read that follows.
        t.faults().drop_edge_after_frames = t.bdm().frames() + 2;
        const auto lines = traced(lib, [&] { lib.read_data_long(0x80000000); });
        const int rounds = count(lines, "BIT SHIFT TO RECOVER");
        EXPECT_GE(rounds, 1);
        // Must recover in fewer rounds than the 17 at which the next test shows recovery giving
        // up.
        EXPECT_LT(rounds, 17) << "back in step before the limit";
        EXPECT_TRUE(contains(lines, "ERROR  $1B"));
        // Frame loss sets bit 4 of the critical-error value; other bits may also be set.
        EXPECT_EQ(lib.check_critical_error() & 4, 4);
        EXPECT_EQ(lib.read_data_long(0x80000000), 0xDEADBEEFu) << "frames are in step again";
        EXPECT_FALSE(lib.buss_error_value());
    });
}

TEST(EngineDirectFaults, RecoveryGivesUpAfterSeventeenRounds) {
    with_library([](Library &lib) {
        connect(lib);
        target().faults().silent_when_halted = true;  // the port floats: every frame reads S=1 $FFFF
        bool failed = false;
        const auto lines = traced(lib, [&] { failed = lib.data_xchng(0x0000, 0); });
        EXPECT_TRUE(failed);
        EXPECT_EQ(count(lines, "BIT SHIFT TO RECOVER"), 17);
        EXPECT_EQ(count(lines, "ERROR  $1B"), 1);
        // Here the value is exactly 4, with no bus error alongside.
        EXPECT_EQ(lib.check_critical_error(), 4);
    });
}

TEST(EngineDirectFaults, ForcedAcknowledgeAndRawFrames) {
    with_library([](Library &lib) {
        connect(lib);
        const auto lines = traced(lib, [&] {
            lib.do_dsack();
            lib.force_ta();
        });
        EXPECT_TRUE(contains(lines, "DO_DSACK"));
        // Of the two calls, exactly one frame starts "SWAP($0002) = $".
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("SWAP($0002) = $", 0) == 0; }), 1);
        EXPECT_EQ(lib.check_critical_error(), 0);
    });
}

}  // namespace

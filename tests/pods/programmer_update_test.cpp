// The stand-alone programmer's own firmware update through the built library, on simulated
// programmers over USB and UDP, from files made by cfbdm-fwpack: the two-stage format with its
// kernel stage, the one-stage format, the FPGA design and the universal bootloader's regions, each
// from an old version to the new one read back; and the faults ending as they must.
//
// Each programmer reset waits its 5.5 s settle time, as the real device needs: the sequences that
// reset cost that much each.
#include "library_host.h"

#include "cfbdm_sim/programmer_server.h"

#include <fmt/format.h>

#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t network_programmer1 = 61, network_trace_pod1 = 121, usb_programmer1 = 101;
constexpr uint32_t image_start = 0x400;  // where the programmer's images begin in their regions

sim::Programmer &programmer() { return found(sim::world().programmer("prog1"), "programmer prog1"); }

// A firmware binary that carries its version as "M.mm" at offset 0x58.
Bytes firmware(std::size_t size, uint16_t version, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * seed + (i >> 9));
    const std::string digits = fmt::format("{}.{:02}", version / 100, version % 100);
    std::copy(digits.begin(), digits.end(), out.begin() + 0x58);
    return out;
}

// stem.version (three digits, four with `universal`) in `dir`, made by cfbdm-fwpack.
void pack(const TempDir &dir, const std::string &stem, uint16_t version, uint32_t address, const Bytes &binary,
          bool universal = false) {
    const std::string bin = dir.file("fw.bin");
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
    const std::string command = fmt::format("{} {} --version {} --address {} --stem {} {} >/dev/null", CFBDM_FWPACK, bin,
                                            version, address, dir.file(stem), universal ? "--universal" : "");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// One programmer, prog1, on USB (or only on the network with `usb` false).
std::string world(int model, int version, const std::string &extra = "", bool usb = true) {
    return fmt::format(R"({{"programmers": [{{"name": "prog1", "model": {}, "version": {}, "usb": {} {},
                        "target": {{"profile": "mcf5208"}}}}]}})",
                       model, version, usb ? "true" : "false", extra.empty() ? "" : ", " + extra);
}

// Serves prog1 on loopback and names it in the library's settings (network port 61).
struct Served {
    TempDir dir;
    std::unique_ptr<sim::ProgrammerServer> server;
    Served() {
        {
            std::lock_guard lock(sim::world_mutex());
            for (auto &p : sim::world().programmers()) p->set_latency(false);
        }
        sim::ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        server = std::make_unique<sim::ProgrammerServer>("prog1", udp_only);
        std::ofstream(dir.file("drelmlibnew.ini")) << "[NETWORK]\nADDRESSES=127.0.0.1:" << server->udp_port() << "\n";
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
    }
};

// The first connect to `port` with the firmware files of `dir`: its trace lines.
std::vector<std::string> connect(Library &lib, const TempDir &dir, int32_t port = usb_programmer1) {
    setenv("CFBDM_FIRMWARE_DIR", dir.path().c_str(), 1);
    lib.init_port(port);
    return traced(lib, [&] { lib.reset_hardware_interface(); });
}

bool received(const Bytes &command) {
    std::lock_guard lock(sim::world_mutex());
    const auto &all = programmer().commands();
    return std::find(all.begin(), all.end(), command) != all.end();
}

void engine_still_works(Library &lib) {
    ASSERT_TRUE(lib.force_background_mode());
    lib.write_data_long(0x80000000, 0x12345678);
    EXPECT_EQ(lib.read_data_long(0x80000000), 0x12345678u);
}

}  // namespace

// A Vorlan Max at 7.52, an intermediate kernel version: the kernel stage with its unlock step,
// the primary kernel, then the main firmware across both device regions.
TEST(ProgrammerUpdate, TwoStageFormatRunsTheKernelStageAndEndsOnTheNewVersion) {
    TempDir dir;
    pack(dir, "maxkernelen2", 2, image_start, firmware(0x3000, 753, 3));  // .002, the main kernel
    pack(dir, "maxkernelen2", 1, image_start, firmware(0x2000, 120, 5));  // .001, the primary kernel
    // Past 0x7FF00 the image goes on in the second region.
    pack(dir, "vorlanmaxen2", 760, image_start, firmware(0x7FB00 + 0x1200, 760, 7));
    pack(dir, "vorlanmaxens", 770, image_start, firmware(0x1000, 770, 9));  // pattern C wins over B
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "VORLAN detected - Flash Version 7.52"));
            EXPECT_TRUE(contains(lines, "Looking for kernel file: " + dir.file("maxkernelen2.002")));
            // 7.52 keeps the intermediate kernel's block locked: its erase passed because it was unlocked.
            EXPECT_TRUE(contains(lines, "Erasing main kernel firmware block...  "));
            EXPECT_FALSE(contains(lines, "Failed Erasing Main Kernel Firmware."));
            EXPECT_TRUE(contains(lines, "Looking for kernel file: " + dir.file("maxkernelen2.001")));
            EXPECT_TRUE(contains(lines, "Updating PRIMARY firmware ..."));
            EXPECT_TRUE(contains(lines, "Updating main firmware 100%"));
            EXPECT_TRUE(contains(lines, fmt::format("Transferred {} bytes", 0x7FB00 + 0x1200)));
            EXPECT_EQ(count(lines, "Reseting device (may take up to 45 seconds)."), 3);
            EXPECT_TRUE(contains(lines, "FPGA Version is 1.02"));
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS"));
            EXPECT_EQ(lib.get_cable_version(), 760);
            {
                std::lock_guard lock(sim::world_mutex());
                EXPECT_EQ(programmer().flash().version_text(), "7.60");
                EXPECT_EQ(programmer().flash().region_name(), "PRIMARY");
                EXPECT_EQ(programmer().flash().be32(0xF010FFF4), 0xF0040000u) << "region 1 names region 2";
            }
            // Once per library lifetime, and the programmer works on.
            const auto again = traced(lib, [&] { lib.reset_hardware_interface(); });
            EXPECT_FALSE(contains(again, "Loading new Firmware data ..."));
            engine_still_works(lib);
        },
        world(1, 752));
}

// Which kernel stage a type-0 programmer's version text asks for: every sector erase fails here,
// so each row stops at its first erase and shows how far the decision took it.
TEST(ProgrammerUpdate, TheVersionTextDecidesTheKernelStage) {
    TempDir dir;
    pack(dir, "prokernelen2", 2, image_start, firmware(0x1000, 817, 3));
    pack(dir, "prokernelen2", 1, image_start, firmware(0x1000, 120, 5));
    pack(dir, "vorlanproen2", 900, image_start, firmware(0x1000, 900, 7));
    struct Row {
        int version;
        bool kernel_stage, unlock;
    };
    const Row rows[] = {{816, true, true}, {817, false, false}, {810, true, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        with_library(
            [&](Library &lib) {
                Served served;
                const auto lines = connect(lib, dir, network_programmer1);
                EXPECT_EQ(contains(lines, "Looking for kernel file: " + dir.file("prokernelen2.002")), row.kernel_stage);
                EXPECT_EQ(received({1, 0x30, 3}), row.unlock);
                EXPECT_EQ(count(lines, row.kernel_stage ? "Failed Erasing Main Kernel Firmware."
                                                        : "Cant Erase Main Kernel Image firmware block."),
                          3)
                    << "tried, then retried twice";
                EXPECT_TRUE(contains(lines, "Loading new Firmware data ..."));
                EXPECT_EQ(lib.get_cable_version(), row.version);
            },
            world(0, row.version, R"("faults": {"erase_failures": 99})", false));
    }
}

// A trace pod takes its two-stage file without a kernel stage; one whose firmware debugs another
// architecture counts as having none, so that even an older ColdFire file replaces it.
TEST(ProgrammerUpdate, TracePodOfAnotherArchitectureTakesTheColdFireFirmware) {
    TempDir dir;
    pack(dir, "sentrelcfen2", 480, image_start, firmware(0x3000, 480, 13));
    pack(dir, "sentrelkernelen2", 2, image_start, firmware(0x1000, 100, 3));
    for (const char *architecture : {"ColdFire", "Kinetis"}) {
        SCOPED_TRACE(architecture);
        const bool other = std::string(architecture) != "ColdFire";
        with_library(
            [&](Library &lib) {
                Served served;
                const auto lines = connect(lib, dir, network_trace_pod1);
                EXPECT_TRUE(contains(lines, "SENTREL detected - Flash Version 5.05"));
                EXPECT_EQ(contains(lines, "All steps completed successfully."), other);
                EXPECT_FALSE(contains(lines, "Looking for kernel file: " + dir.file("sentrelkernelen2.002")));
                EXPECT_EQ(lib.get_cable_version(), other ? 480 : 505);
            },
            world(2, 505, fmt::format(R"("architecture": "{}")", architecture), false));
    }
}

TEST(ProgrammerUpdate, OneStageFormatThenTheFpgaDesign) {
    TempDir dir;
    const Bytes image = firmware(0x6000, 510, 11);
    pack(dir, "vorlanmaxens", 510, image_start, image);
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "Erasing MCU Firmware \"update\" block ... "));
            uint32_t crc = 0;
            for (uint8_t b : image) {
                crc ^= b;
                for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            EXPECT_TRUE(contains(lines, fmt::format("Success. Length = {} bytes, CRC = ${:08X}", image.size(), crc)));
            EXPECT_TRUE(contains(lines, "Updating FPGA version from 1.02 to 1.07, please wait up to 60 seconds..."));
            EXPECT_TRUE(contains(lines, "Successfully upgraded the FPGA design."));
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_EQ(lib.get_cable_version(), 510);
            EXPECT_TRUE(received({2, 0x1F, 1})) << "the FPGA update, sub-kind 1";
            {
                std::lock_guard lock(sim::world_mutex());
                EXPECT_EQ(programmer().fpga_version(), "1.07");
                for (std::size_t i = 0; i < image.size(); i += 0x7FF)
                    ASSERT_EQ(programmer().flash_byte(0xF0090400 + static_cast<uint32_t>(i)), image[i]);
            }
            engine_still_works(lib);
        },
        world(1, 505, R"("fpga": "1.02", "fpga_pending": "1.07")"));
}

TEST(ProgrammerUpdate, AOneStageImageReachingPast0x80000StopsBeforeAnythingIsErased) {
    TempDir dir;
    pack(dir, "vorlanmaxens", 510, 0x7FF00, firmware(0x200, 510, 11));
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_EQ(count(lines, "Firmware is too big for current updating mechanism."), 3);
            EXPECT_FALSE(contains(lines, "Erasing MCU Firmware \"update\" block ... "));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"));
            {
                std::lock_guard lock(sim::world_mutex());
                for (const Bytes &c : programmer().commands()) EXPECT_FALSE(c.size() >= 2 && c[0] == 2 && c[1] == 0x05);
                EXPECT_EQ(programmer().flash().version_text(), "5.05");
            }
            EXPECT_EQ(lib.get_cable_version(), 505);
            // Declined for this lifetime: no further attempt, and the programmer works on.
            const auto again = traced(lib, [&] { lib.reset_hardware_interface(); });
            EXPECT_FALSE(contains(again, "Loading new Firmware data ..."));
            engine_still_works(lib);
        },
        world(1, 505));
}

// A write stored wrong fails the region's CRC check; the retry writes it right.
TEST(ProgrammerUpdate, AVerifyMismatchIsSavedByTheRetry) {
    TempDir dir;
    pack(dir, "vorlanmaxen2", 760, image_start, firmware(0x4000, 760, 7));
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_EQ(count(lines, "Done. Firmware update failed. Retry?"), 1) << "the CRC check fails without a message";
            EXPECT_FALSE(contains(lines, "Looking for kernel file: " + dir.file("maxkernelen2.002"))) << "7.55: no kernel stage";
            EXPECT_EQ(count(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"), 1);
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_EQ(lib.get_cable_version(), 760);
        },
        world(1, 755, R"("faults": {"verify_mismatches": 1})"));
}

// A programmer that never comes back from its reset: the update ends as failed, without hanging.
TEST(ProgrammerUpdate, AProgrammerThatDoesNotComeBackEndsTheUpdateAsFailed) {
    TempDir dir;
    pack(dir, "vorlanmaxens", 510, image_start, firmware(0x1000, 510, 11));
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "Failure after resetting device."));
            EXPECT_TRUE(contains(lines, "Error. Check Port, Power, and Connections. Firmware update failed. Retry?"));
            EXPECT_FALSE(contains(lines, "All steps completed successfully."));
            EXPECT_FALSE(lib.force_background_mode());
        },
        world(1, 505, R"("faults": {"gone_after_reset": true})"));
}

// The power goes while the image is written: the programmer starts again on its primary kernel
// (1.00, the main firmware's region spoilt), and the retry updates it from there.
TEST(ProgrammerUpdate, PowerLossMidUpdateIsSavedByTheRetry) {
    TempDir dir;
    pack(dir, "vorlanmaxens", 510, image_start, firmware(0x6000, 510, 11));
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_EQ(count(lines, "Updating Main Firmware : ERROR!!! Firmware update failed. Retry?"), 1);
            EXPECT_EQ(count(lines, "Erasing MCU Firmware \"update\" block ... "), 2);
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_EQ(lib.get_cable_version(), 510);
            engine_still_works(lib);
        },
        world(1, 505, R"("faults": {"power_loss_after_writes": 40})"));
}

// What a power loss leaves: the primary kernel runs, and a new library lifetime updates it.
TEST(ProgrammerUpdate, AfterAPowerLossTheNextStartRunsThePrimaryKernel) {
    std::lock_guard lock(sim::world_mutex());
    sim::load_world(world(1, 505, R"("faults": {"power_loss_after_writes": 2})"));
    sim::Programmer &p = programmer();
    const Bytes erase = {0x05, 23}, write = {0x07, 0xF0, 0x10, 0, 0, 0, 1, 0xAA};
    for (uint8_t block : {uint8_t{2}, uint8_t{4}}) ASSERT_TRUE(p.execute(1, Bytes{0x30, block}));
    ASSERT_EQ(p.execute(2, erase), Bytes{1});
    ASSERT_EQ(p.execute(2, write), Bytes{1});
    EXPECT_FALSE(p.execute(2, write)) << "the power went";
    EXPECT_TRUE(p.absent());
    EXPECT_EQ(p.flash().version_text(), "1.00");
    EXPECT_EQ(p.flash().region_name(), "PRIMARY");
}

// A Vorlan Universal: its BootloaderPP, eMMC Boot1 application and Bootstrap regions, in that
// order, each from its own file; a read-back CRC that fails on the eMMC ends the update there.
TEST(ProgrammerUpdate, UniversalRegionsAreWrittenAndTheirVersionsReadBack) {
    TempDir all, no_bootloader;
    for (const TempDir *dir : {&all, &no_bootloader}) {
        if (dir == &all) pack(*dir, "VorlanLCunivBootPens", 160, 0x88000, firmware(0x3000, 160, 3), true);
        pack(*dir, "VorlanLCunivappens", 600, 0x8000000, firmware(0x5000, 600, 5), true);
        pack(*dir, "VorlanLCunivBootSens", 110, 0x88000, firmware(0x2000, 110, 7), true);
    }
    struct Case {
        const char *what;
        const TempDir &dir;
        const char *faults;
        bool emmc_passes;
        uint16_t bootloader_after;
    };
    // Without a newer BootloaderPP file the eMMC application's first write is the first of all.
    const Case cases[] = {{"all three", all, "{}", true, 160},
                          {"an eMMC write stored wrong", no_bootloader, R"({"verify_mismatches": 1})", false, 150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                const auto lines = connect(lib, c.dir);
                EXPECT_TRUE(contains(lines, "BootloaderPP version is: 1.50"));
                EXPECT_TRUE(contains(lines, "External Application version on Boot1 is: 5.5"));
                EXPECT_EQ(contains(lines, "Successfully found " + c.dir.file("VorlanLCunivBootPens.0160")), c.emmc_passes);
                EXPECT_TRUE(contains(lines, c.emmc_passes ? "CRC after reading back from eMMC passed"
                                                          : "CRC after reading back from eMMC failed"));
                EXPECT_EQ(contains(lines, "Successfully found " + c.dir.file("VorlanLCunivBootSens.0110")), c.emmc_passes);
                EXPECT_EQ(count(lines, "All steps completed successfully."), c.emmc_passes ? 3 : 0);
                {
                    std::lock_guard lock(sim::world_mutex());
                    EXPECT_EQ(programmer().flash().region_version(0), c.bootloader_after);
                    EXPECT_EQ(programmer().flash().region_version(1), c.emmc_passes ? 600 : 0);
                    EXPECT_EQ(programmer().flash().region_version(5), c.emmc_passes ? 110 : 100);
                }
                engine_still_works(lib);
            },
            world(14, 505, std::string(R"("faults": )") + c.faults));
    }
}

// Over the network a universal reboot cannot be followed by a re-attach: the port is closed, and
// opened again by its number once the programmer has had its time to restart.
TEST(ProgrammerUpdate, AUniversalRebootOverTheNetworkReopensThePort) {
    TempDir dir;
    pack(dir, "VorlanLCunivBootPens", 160, 0x88000, firmware(0x3000, 160, 3), true);
    with_library(
        [&](Library &lib) {
            Served served;
            const auto lines = connect(lib, dir, network_programmer1);
            EXPECT_EQ(count(lines, "Rebooting ... "), 2) << "before erasing and at the end";
            EXPECT_FALSE(contains(lines, "Error rebooting."));
            EXPECT_EQ(count(lines, "All steps completed successfully."), 1);
            {
                std::lock_guard lock(sim::world_mutex());
                EXPECT_EQ(programmer().flash().region_version(0), 160);
            }
            engine_still_works(lib);
        },
        world(14, 505, "", false));
}

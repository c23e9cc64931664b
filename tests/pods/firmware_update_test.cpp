// Interface firmware updates through the built library, on simulated USB pods, from files made by
// cfbdm-fwpack: the classic sequence and the universal bootloader sequence from an old version to
// the new one, the version read back, once per library lifetime, and each fault ending as it must:
// retried where a retry can save the pod, and a pod that lost power mid-update found in its boot
// loader and updated by the next start. The FX pod also gets its logic device's design.
#include "library_host.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

sim::PodFlash &flash() { return sim::world().usb_device("usb1")->firmware().flash(); }

// A firmware binary that carries its version as "M.mm" at offset 0x58, as the pods read it.
std::vector<uint8_t> firmware(std::size_t size, uint16_t version, unsigned seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * seed + (i >> 7));
    const std::string digits = fmt::format("{}.{:02}", version / 100, version % 100);
    std::copy(digits.begin(), digits.end(), out.begin() + 0x58);
    return out;
}

void write_binary(const std::string &path, const std::vector<uint8_t> &binary) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(binary.data()), static_cast<std::streamsize>(binary.size()));
}

void pack(const TempDir &dir, const std::string &stem, uint16_t version, uint32_t address, const std::vector<uint8_t> &binary,
          bool universal, const std::string &more = "") {
    const std::string bin = dir.file("fw.bin");
    write_binary(bin, binary);
    const std::string command = fmt::format("{} {} --version {} --address {} --stem {} {} {} >/dev/null", CFBDM_FWPACK, bin,
                                            version, address, dir.file(stem), universal ? "--universal" : "", more);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A classic pod ("(FS)": its update commands start at 138) at version 5.05.
std::string classic_world(const std::string &update_faults = "{}") {
    return R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic", "version": 505,
               "update_faults": )" + update_faults + R"(, "target": {"profile": "mcf5208"}}]})";
}
std::string universal_world(const std::string &update_faults = "{}") {
    return R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS02", "version": 505,
               "update_faults": )" + update_faults + R"(, "target": {"profile": "mcf5208"}}]})";
}

constexpr uint32_t classic_window = 0xF8000;
constexpr uint32_t universal_window = 0x60000;

// The classic pod's updated block as the pod holds it (its pod addresses 0x4000-0x7FFD).
std::vector<uint8_t> classic_block() {
    std::vector<uint8_t> out;
    for (uint32_t a = 0x4000; a < 0x7FFE; a += 2) {
        const uint16_t w = flash().memory_word(static_cast<uint16_t>(a));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// For tests that load the library themselves (in a child): the stand-in drivers and this world.
void use_world(const std::string &json) {
    setenv("CFBDM_DRIVER_PATH", std::getenv("CFBDM_TEST_SIM_DRIVERS"), 1);
    std::lock_guard lock(sim::world_mutex());
    sim::load_world(json);
    for (auto &device : sim::world().usb_devices()) device->set_latency_us(0);
}

// Connects to usb1 with firmware files in `dir`; the trace lines of the first connect.
std::vector<std::string> connect(Library &lib, const TempDir &dir) {
    setenv("CFBDM_FIRMWARE_DIR", dir.path().c_str(), 1);
    lib.init_port(21);  // USB1: these worlds hold that one pod
    return traced(lib, [&] { lib.reset_hardware_interface(); });
}

}  // namespace

TEST(ClassicPodUpdate, OldFirmwareIsReplacedOnceAndTheNewVersionReadsBack) {
    TempDir dir;
    const auto image = firmware(0x3FFE, 506, 7);
    pack(dir, "usbqnfs20cfens", 506, classic_window, image, false);
    // Older, unnumbered and other pods' files lie beside it and are not taken.
    pack(dir, "usbqnfs20cfens", 504, classic_window, firmware(0x3FFE, 504, 3), false);
    std::ofstream(dir.file("usbqnfs20cfens.bak")) << "x";
    pack(dir, "usbqncf20_ens", 999, classic_window, firmware(0x3FFE, 999, 5), false);
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            // The "(FS)" pod is listed as a Quenlo Universal, and the detected line says so too.
            EXPECT_TRUE(contains(lines, "Quenlo Universal detected - Flash Version 5.05"));
            EXPECT_TRUE(contains(lines, "Quenlo Cable Rom Versions - 5.05(Updated)/1.00(Original)"));
            EXPECT_EQ(count(lines, "Updating Quenlo Firmware ..."), 256);
            EXPECT_TRUE(contains(lines, "Quenlo Cable Rom Versions - 5.06(Updated)/1.00(Original)"));
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS"));
            EXPECT_EQ(lib.get_cable_version(), 506);
            EXPECT_EQ(classic_block(), image);
            EXPECT_FALSE(flash().in_boot_loader());
            // Once per library lifetime, and the pod works on.
            const auto again = traced(lib, [&] { lib.reset_hardware_interface(); });
            EXPECT_FALSE(contains(again, "Booting Quenlo to original firmware (please wait) ... "));
            ASSERT_TRUE(lib.force_background_mode());
            lib.write_data_long(0x80000000, 0x12345678);
            EXPECT_EQ(lib.read_data_long(0x80000000), 0x12345678u);
        },
        classic_world());
}

TEST(ClassicPodUpdate, NothingHappensWithoutANewerFile) {
    TempDir dir;
    pack(dir, "usbqnfs20cfens", 505, classic_window, firmware(0x3FFE, 505, 7), false);
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_FALSE(contains(lines, "Booting Quenlo to original firmware (please wait) ... "));
            EXPECT_EQ(lib.get_cable_version(), 505);
            EXPECT_EQ(flash().update_writes(), 0u);
        },
        classic_world());
}

TEST(ClassicPodUpdate, FaultsEndAsTheyMustAndARetrySavesThePodWhereItCan) {
    TempDir dir;
    pack(dir, "usbqnfs20cfens", 506, classic_window, firmware(0x3FFE, 506, 7), false);
    struct Case {
        const char *what, *faults;
        const char *failure;  // the status line of the failed attempt, or null
        int attempts;
        uint16_t version_after;
    };
    const Case cases[] = {
        {"a page that fails to erase twice", R"({"erase_failures": 2})", nullptr, 1, 506},
        {"a byte written wrong", R"({"verify_mismatches": 1})", "Verifying Firmware : ERROR!!!", 2, 506},
        {"power lost while writing", R"({"power_loss_after_writes": 100})", "Updating Quenlo Firmware : ERROR!!!", 2, 506},
        // Nothing saves a page that never erases: three attempts, then the pod runs its factory copy.
        {"a page that never erases", R"({"erase_failures": 99})", "Flash Erase Failed. Result = $00E1", 3, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                const auto lines = connect(lib, dir);
                const int failures = c.failure ? count(lines, c.failure) : 0;
                EXPECT_EQ(failures, c.attempts - (c.version_after == 506 ? 1 : 0));
                EXPECT_EQ(count(lines, "Booting Quenlo to original firmware (please wait) ... "), c.attempts);
                EXPECT_EQ(count(lines, "All steps completed successfully."), c.version_after == 506 ? 1 : 0);
                EXPECT_EQ(lib.get_cable_version(), c.version_after);
                if (c.version_after != 506) {
                    EXPECT_TRUE(contains(lines, std::string(c.failure) + " Firmware update failed. Retry?"));
                }
            },
            classic_world(c.faults));
    }
}

TEST(UniversalPodUpdate, TheApplicationIsReplacedAndTheNewVersionReadsBack) {
    TempDir dir;
    const auto image = firmware(5000, 510, 11);
    pack(dir, "usbqnfsufcfens", 510, universal_window, image, true);
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "Internal version is: 5.5"));
            EXPECT_TRUE(contains(lines, "Successfully found " + dir.file("usbqnfsufcfens.0510")));
            EXPECT_EQ(count(lines, "Rebooting ... "), 2);
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_EQ(lib.get_cable_version(), 510);
            EXPECT_FALSE(flash().in_boot_loader());
            ASSERT_TRUE(lib.force_background_mode());
            lib.write_data_long(0x80000000, 0x0BADCAFE);
            EXPECT_EQ(lib.read_data_long(0x80000000), 0x0BADCAFEu);
        },
        universal_world());
}

// The universal path asks nothing: a pod that lost its power mid-update is left in its boot loader,
// and the next library lifetime finds it there and updates it.
TEST(UniversalPodUpdate, PowerLossLeavesTheBootLoaderAndTheNextStartUpdates) {
    TempDir dir;
    pack(dir, "usbqnfsufcfens", 510, universal_window, firmware(5000, 510, 11), true);
    in_child([&] {
        use_world(universal_world(R"({"power_loss_after_writes": 2})"));
        {
            Library first;
            const auto lines = connect(first, dir);
            EXPECT_TRUE(contains(lines, "Programming Application firmware : ERROR!!!"));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"));
            EXPECT_TRUE(flash().in_boot_loader());
        }
        Library second;
        const auto lines = connect(second, dir);
        EXPECT_TRUE(contains(lines, "Quenlo Universal detected - Flash Version 0.00"));
        EXPECT_TRUE(contains(lines, "All steps completed successfully."));
        EXPECT_EQ(second.get_cable_version(), 510);
        EXPECT_FALSE(flash().in_boot_loader());
    });
}

// A pod that never comes back from its reboot: the user is asked to replug it, and when it stays
// away the update ends as failed, without hanging the host.
TEST(UniversalPodUpdate, APodThatDoesNotComeBackEndsTheUpdateAsFailed) {
#ifdef CFBDM_SKIP_SLOW_FIRMWARE_CASES
    GTEST_SKIP() << "runs in the plain build";
#endif
    TempDir dir;
    pack(dir, "usbqnfsufcfens", 510, universal_window, firmware(5000, 510, 11), true);
    with_library(
        [&](Library &lib) {
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "Please unplug the USB cable from the Quenlo hardware, wait 3 seconds, then "
                                        "reconnect the USB cable. Click Ok. "));
            EXPECT_TRUE(contains(lines, "Error rebooting."));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"));
            EXPECT_FALSE(contains(lines, "All steps completed successfully."));
            EXPECT_FALSE(lib.force_background_mode());
        },
        universal_world(R"({"gone_after_reboot": true})"));
}

// Without a folder of the user's, the update file is found beside the library itself.
TEST(ClassicPodUpdate, TheFileBesideTheLibraryIsFound) {
    TempDir dir;
    std::filesystem::copy_file(built_library_path(), dir.file("libcfbdm.so"));
    pack(dir, "usbqnfs20cfens", 506, classic_window, firmware(0x3FFE, 506, 7), false);
    in_child([&] {
        use_world(classic_world());
        unsetenv("CFBDM_FIRMWARE_DIR");
        Library lib(dir.file("libcfbdm.so"));
        lib.init_port(21);  // USB1: the world's one pod
        lib.reset_hardware_interface();
        EXPECT_EQ(lib.get_cable_version(), 506);
    });
}

// The FX pod's update file also holds the design of the pod's logic device, which is written after
// the firmware through the pod's JTAG command, on the classic and on the universal path; a design
// that does not verify fails the update, and the retry writes it again. A file without a design
// leaves the logic as it is.
TEST(FxPodUpdate, TheLogicDesignIsWrittenAfterTheFirmwareAndVerified) {
    std::vector<uint8_t> design(0x3A00);
    for (std::size_t i = 0; i < design.size(); ++i) design[i] = static_cast<uint8_t>(i * 5 + (i >> 9));
    struct Case {
        const char *what, *boot;
        bool design;
        uint32_t logic_mismatches;
        uint16_t version_after;
    };
    const Case cases[] = {
        {"classic", "classic", true, 0, 506},
        {"universal", "universal", true, 0, 510},
        {"classic, a logic row written wrong", "classic", true, 1, 506},
        {"classic, no design in the file", "classic", false, 0, 506},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_binary(dir.file("logic.bin"), design);
        const std::string logic = c.design ? "--part " + dir.file("logic.bin") + "@0x1000000" : "";
        pack(dir, "usbqnfx20cfens", 506, classic_window, firmware(0x3FFE, 506, 7), false, logic);
        pack(dir, "usbqnfxufcfens", 510, universal_window, firmware(5000, 510, 11), true, logic);
        with_library(
            [&](Library &lib) {
                sim::LogicDevice *device = sim::world().usb_device("usb1")->firmware().logic_device();
                ASSERT_NE(device, nullptr);
                device->verify_mismatches = c.logic_mismatches;
                const auto factory_main = device->main_array();
                const auto lines = connect(lib, dir);
                const int attempts = !c.design ? 0 : c.logic_mismatches ? 2 : 1;
                EXPECT_EQ(count(lines, "Updating Quenlo FX Logic, please wait ..."), attempts);
                EXPECT_EQ(count(lines, "Erasing Logic ..."), attempts);
                EXPECT_EQ(count(lines, "Programming Logic Main Array ..."), attempts);
                EXPECT_EQ(count(lines, "Programming Logic Secondary Array ..."), attempts);
                EXPECT_EQ(count(lines, "Verifying Logic Arrays ..."), attempts);
                EXPECT_EQ(count(lines, "Failed on verification of Logic Arrays"), c.logic_mismatches ? 1 : 0);
                EXPECT_EQ(count(lines, "All steps completed successfully."), 1);
                EXPECT_EQ(lib.get_cable_version(), c.version_after);
                if (c.design) {
                    const std::vector<uint8_t> main(design.begin(), design.begin() + 0x3800), secondary(design.begin() + 0x3800, design.end());
                    EXPECT_EQ(device->main_array(), main);
                    EXPECT_EQ(device->secondary_array(), secondary);
                } else {
                    EXPECT_EQ(device->main_array(), factory_main);
                }
                EXPECT_TRUE(device->running());
            },
            fmt::format(R"({{"usb_pods": [{{"identity": "Tavix,USB-QN-CF FX,SIMFX01", "bootloader": "{}", "version": 505,
                            "target": {{"profile": "mcf5208"}}}}]}})",
                        c.boot));
    }
}

// A file that is written whole but does not hold the firmware its name promises: the interface,
// restarted, reports another version (or none it can read), and the update fails saying what was
// expected and what came. The same file is not written again at the next start while the
// interface still reports that version, and the host's check of the folder says why; a changed
// file is tried again.
TEST(UpdateCheck, AFileThatTheInterfaceDoesNotTakeFailsAndIsNotWrittenAgain) {
    std::vector<uint8_t> noise(4096);
    uint32_t x = 12345;
    for (auto &b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    struct Case {
        const char *what, *world, *stem;
        uint32_t address;
        std::vector<uint8_t> binary;
        bool universal;
        uint16_t reported;
        const char *role;
    };
    const std::string ftdi = R"({"ftdi_pods": [{"version": 505, "target": {"profile": "mcf5208"}}]})";
    const Case cases[] = {
        // Random bytes, as a damaged file holds: the pod then reads as its factory copy.
        {"FTDI pod, no firmware in the file", ftdi.c_str(), "usbqncf_ens", classic_window, noise, false, 100, "Firmware"},
        {"classic pod, firmware 5.04 named 5.06", nullptr, "usbqnfs20cfens", classic_window, firmware(0x3FFE, 504, 7), false,
         504, "Firmware"},
        {"universal pod, application 5.09 named 5.10", nullptr, "usbqnfsufcfens", universal_window, firmware(5000, 509, 11), true,
         509, "Application"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, settings;
        const uint16_t named = c.universal ? 510 : 506;
        pack(dir, c.stem, named, c.address, c.binary, c.universal);
        const std::string file = c.universal ? fmt::format("{}.{:04}", c.stem, named) : fmt::format("{}.{:03}", c.stem, named);
        in_child([&] {
            use_world(c.world ? c.world : c.universal ? universal_world() : classic_world());
            for (auto &pod : sim::world().ftdi_pods()) pod->set_latency_us(0);
            setenv("CFBDM_SETTINGS_DIR", settings.path().c_str(), 1);
            const std::string failed = fmt::format("Version check failed: expected {}{} from {}, but the interface reports {} after its "
                                                   "restart.",
                                                   c.universal ? "Application " : "", c.universal ? "5.10" : "5.06", file,
                                                   fmt::format("{}.{:02}", c.reported / 100, c.reported % 100));
            {
                Library first;
                const auto lines = connect(first, dir);
                EXPECT_TRUE(contains(lines, failed));
                EXPECT_EQ(count(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"), 1) << "one attempt, no retry";
                EXPECT_FALSE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS"));
                EXPECT_FALSE(contains(lines, failed + " Firmware update failed. Retry?"));
                EXPECT_EQ(first.get_cable_version(), c.reported);
            }
            {
                Library second;
                const auto lines = connect(second, dir);
                EXPECT_TRUE(contains(lines, fmt::format("Firmware update skipped: {} ({}) was written to this interface before, and it "
                                                        "then reported {}.{:02}; it is tried again when the file changes.",
                                                        file, c.universal ? "5.10" : "5.06", c.reported / 100, c.reported % 100)));
                EXPECT_EQ(count(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"), 0);
                EXPECT_EQ(second.get_cable_version(), c.reported);
                // The host's check of the folder gives the same answer.
                cfbdm_firmware_check query{dir.path().c_str(), nullptr};
                ASSERT_TRUE(second.special_features(0x77000010, 0, &query));
                EXPECT_TRUE(std::string(query.report).find(fmt::format("role\t{}\t{}\ttried\t{}\t{}\t{}\t", c.role, c.reported, file,
                                                                        named, c.reported)) != std::string::npos)
                    << query.report;
            }
            // A new file is tried again; this one holds the version it names.
            pack(dir, c.stem, named, c.address, c.universal ? firmware(5000, 510, 11) : firmware(0x3FFE, 506, 7), c.universal);
            Library third;
            const auto lines = connect(third, dir);
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS"));
            EXPECT_EQ(third.get_cable_version(), named);
        });
    }
}

// Firmware updates of the pods on the other device links, through the built library, from files
// made by cfbdm-fwpack: the FTDI pod's classic sequence, and the embedded open-source pod's
// boot-loader sequence with a user at the pod who follows the instructions the update shows
// (the host's message output). Each ends with the version read back, and each fault as it must.
#include "library_host.h"

#include "cfbdm_sim/pod_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

void write_binary(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs cfbdm-fwpack with the binary at `address` and the further arguments.
void fwpack(const TempDir &dir, const std::vector<uint8_t> &binary, uint32_t address, const std::string &arguments) {
    const std::string bin = dir.file(fmt::format("part{:08X}.bin", address));
    write_binary(bin, binary);
    const std::string command = fmt::format("{} {} --address {} {} >/dev/null", CFBDM_FWPACK, bin, address, arguments);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * seed + (i >> 7));
    return out;
}

// ---- The FTDI pod ----

sim::PodFlash &ftdi_flash() { return sim::world().ftdi_pods()[0]->firmware().flash(); }

std::string ftdi_world(const std::string &update_faults = "{}") {
    return R"({"ftdi_pods": [{"version": 505, "update_faults": )" + update_faults +
           R"(, "target": {"profile": "mcf5208"}}]})";
}

// A classic firmware block with its version digits at 0x58, as the pods read them.
std::vector<uint8_t> classic_firmware(uint16_t version) {
    auto out = pattern(0x3FFE, 7);
    const std::string digits = fmt::format("{}.{:02}", version / 100, version % 100);
    std::copy(digits.begin(), digits.end(), out.begin() + 0x58);
    return out;
}

std::vector<std::string> connect(Library &lib, const TempDir &dir, int32_t port = 21) {
    setenv("CFBDM_FIRMWARE_DIR", dir.path().c_str(), 1);
    lib.init_port(port);
    return traced(lib, [&] { lib.reset_hardware_interface(); });
}

TEST(FtdiPodUpdate, TheClassicSequenceRunsOverTheFtdiLinkAndRetriesWhereItHelps) {
    TempDir dir;
    fwpack(dir, classic_firmware(506), 0xF8000, "--version 506 --stem " + dir.file("usbqncf_ens"));
    struct Case {
        const char *what, *faults, *failure;
    };
    const Case cases[] = {
        {"no fault", "{}", nullptr},
        {"a byte written wrong", R"({"verify_mismatches": 1})", "Verifying Firmware : ERROR!!!"},
        {"power lost while writing", R"({"power_loss_after_writes": 40, "power_off_ms": 100})",
         "Updating Quenlo Firmware : ERROR!!!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                const auto lines = connect(lib, dir);
                // Named as the port list names the pod, not after its firmware's 5.xx family.
                EXPECT_TRUE(contains(lines, "Tavix ColdFire USB-ML-CF Pod detected - Flash Version 5.05"));
                EXPECT_TRUE(contains(lines, "Quenlo Cable Rom Versions - 5.05(Updated)/1.00(Original)"));
                EXPECT_EQ(count(lines, "Booting Quenlo to original firmware (please wait) ... "), c.failure ? 2 : 1);
                if (c.failure) {
                    EXPECT_EQ(count(lines, c.failure), 1);
                }
                EXPECT_TRUE(contains(lines, "Quenlo Cable Rom Versions - 5.06(Updated)/1.00(Original)"));
                EXPECT_EQ(count(lines, "All steps completed successfully."), 1);
                EXPECT_EQ(lib.get_cable_version(), 506);
                EXPECT_FALSE(ftdi_flash().in_boot_loader());
                ASSERT_TRUE(lib.force_background_mode());
                lib.write_data_long(0x80000000, 0x600DF00D);
                EXPECT_EQ(lib.read_data_long(0x80000000), 0x600DF00Du);
            },
            ftdi_world(c.faults));
    }
}

// ---- The open-source pod ----

const std::string jumper_in = "Old OSJTAG/OSBDM firmware has been detected. The embedded firmware needs to be in "
                              "bootloader mode to update. Please unplug the USB cable, insert a jumper on the 2-pin "
                              "bootloader header (connecting JM60 IRQ to ground), and reconnect the USB cable.";
const std::string jumper_out = "The embedded OSJTAG/OSBDM needs to enter run mode to start the debug/programming "
                               "session. Please unplug the USB cable, remove the jumper from the 2-pin bootloader "
                               "header, and reconnect the USB cable.";

sim::OsbdmPod &osbdm_pod() { return *sim::world().osbdm_pods()[0]; }

// The user at the board: does what the update asks, and after a failed attempt pulls the jumper
// and replugs the board, to see it come up (in the boot loader when its firmware is broken).
struct User {
    int replugs = 0;
    std::vector<bool> boot_loader_after_failure;
};
User user;

uint8_t user_reads(const char *text) {
    std::string line(text);
    if (line.starts_with("U")) line.erase(0, 1);  // the message kind the host's window takes
    std::lock_guard lock(sim::world_mutex());
    // The host shows at most 255 characters of a message.
    const auto shows = [&](const std::string &message) { return line.starts_with(message.substr(0, 200)); };
    if (shows(jumper_in) || shows(jumper_out)) {
        osbdm_pod().replug(shows(jumper_in));
        ++user.replugs;
    } else if (line.find("Firmware update failed. Retry?") != std::string::npos) {
        osbdm_pod().replug(false);
        user.boot_loader_after_failure.push_back(osbdm_pod().in_boot_loader());
    }
    return 0;
}

std::string osbdm_world(const std::string &update_faults = "{}") {
    return R"({"osbdm_pods": [{"version": 310, "update_faults": )" + update_faults +
           R"(, "target": {"profile": "mcf5208"}}]})";
}

// The pod's firmware: its version in its first two bytes, its relocated reset vector at 0xFBFE.
void pack_osbdm(const TempDir &dir, uint16_t version, const std::string &extra = "") {
    auto code = pattern(0x1000, 5);
    code[0] = static_cast<uint8_t>(version / 100);
    code[1] = static_cast<uint8_t>(version % 100);
    write_binary(dir.file("vector.bin"), {0x10, 0xB2});
    fwpack(dir, code, 0x10B0,
           fmt::format("--version {} --part {}@0xFBFE --stem {} {}", version, dir.file("vector.bin"),
                       dir.file("osbdmens_embedded_cfv234"), extra));
}

void as_the_user(Library &lib) {
    user = {};
    cfbdm_host_callbacks host{};
    host.message_output = user_reads;
    lib.init_interface(&host);
}

TEST(OsbdmPodUpdate, TheBootLoaderWritesTheNewFirmwareAndThePodComesBackWithIt) {
    TempDir dir;
    pack_osbdm(dir, 311);
    with_library(
        [&](Library &lib) {
            as_the_user(lib);
            const auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "Embedded CFV234 OSBDM/OSJTAG Device detected - Flash Version 3.10"));
            EXPECT_TRUE(contains(lines, jumper_in));
            EXPECT_TRUE(contains(lines, "Booting OSBDM to bootloader (please wait) ... "));
            EXPECT_TRUE(contains(lines, "Erasing Address $00001200"));
            EXPECT_TRUE(contains(lines, "Erasing Address $0000FA00"));
            EXPECT_EQ(count(lines, "Erasing Address $0000FC00"), 0);
            EXPECT_TRUE(contains(lines, "Flash Erase Success."));
            EXPECT_EQ(count(lines, "Updating OSBDM/OSJTAG firmware ..."), 17);  // 16 runs of code, the vector
            EXPECT_EQ(count(lines, "Verifying OSBDM/OSJTAG firmware ..."), 17);
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_TRUE(contains(lines, jumper_out));
            EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_SUCCESS"));
            EXPECT_EQ(user.replugs, 2);
            EXPECT_EQ(lib.get_cable_version(), 311);
            EXPECT_FALSE(osbdm_pod().in_boot_loader());
            ASSERT_TRUE(lib.force_background_mode());
            lib.write_data_long(0x80000000, 0x0517A600);
            EXPECT_EQ(lib.read_data_long(0x80000000), 0x0517A600u);
        },
        osbdm_world());
}

TEST(OsbdmPodUpdate, FaultsEndAsTheyMustAndARetrySavesThePod) {
    TempDir dir;
    pack_osbdm(dir, 311);
    struct Case {
        const char *what, *faults, *failure;
        bool boot_loader_after_failure;  // the firmware was left broken
    };
    const Case cases[] = {
        // Written whole, the firmware starts (and is wrong): the user needs the jumper again.
        {"a byte written wrong", R"({"verify_mismatches": 1})", "Verifying OSBDM/OSJTAG firmware : ERROR!!!", false},
        {"an erase that fails", R"({"erase_failures": 1})", "Flash Erase Failed.", false},
        {"power lost while writing", R"({"power_loss_after_writes": 5, "power_off_ms": 0})",
         "Updating OSBDM/OSJTAG firmware : ERROR!!!", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                as_the_user(lib);
                const auto lines = connect(lib, dir);
                EXPECT_EQ(count(lines, c.failure), 1);
                EXPECT_TRUE(contains(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"));
                // Replugged without its jumper, a pod with broken firmware stays in its boot loader,
                // and the second attempt needs no jumper.
                EXPECT_EQ(user.boot_loader_after_failure, std::vector<bool>{c.boot_loader_after_failure});
                EXPECT_EQ(count(lines, jumper_in), c.boot_loader_after_failure ? 1 : 2);
                EXPECT_EQ(count(lines, "All steps completed successfully."), 1);
                EXPECT_EQ(lib.get_cable_version(), 311);
                EXPECT_FALSE(osbdm_pod().in_boot_loader());
            },
            osbdm_world(c.faults));
    }
}

// Nobody puts the jumper in: the update fails once, with the error naming what to do, and is not
// run again (without a person at a window a retry would only wait for the pod once more).
TEST(OsbdmPodUpdate, WithoutItsJumperTheErrorSaysToInsertIt) {
    TempDir dir;
    pack_osbdm(dir, 311);
    static std::vector<std::string> shown;
    shown.clear();
    with_library(
        [&](Library &lib) {
            cfbdm_host_callbacks host{};
            host.message_output = [](const char *text) -> uint8_t {
                shown.emplace_back(text);
                return 0;
            };
            lib.init_interface(&host);
            const auto lines = connect(lib, dir);
            const std::string error = "Error. Check Port, Power, and Connections. The pod did not start in its bootloader: unplug "
                                      "the USB cable, insert a jumper on the 2-pin bootloader header (connecting JM60 IRQ to "
                                      "ground), reconnect the USB cable and connect again.";
            EXPECT_EQ(count(lines, error), 1);
            EXPECT_EQ(count(lines, jumper_in), 1);
            EXPECT_EQ(count(lines, "ASKUPDATE_BDMQUENLO : CABLE_FAILURE"), 1);
            EXPECT_FALSE(contains(lines, error + " Firmware update failed. Retry?"));
            EXPECT_FALSE(contains(lines, "Booting OSBDM to bootloader (please wait) ... "));
            // The host's user reads it.
            EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string &m) {
                return m.find("insert a jumper on the 2-pin bootloader header") != std::string::npos &&
                       m.find("did not start in its bootloader") != std::string::npos;
            }));
            EXPECT_EQ(lib.get_cable_version(), 310);
            ASSERT_TRUE(lib.force_background_mode());
        },
        osbdm_world());
}

// A pod that never comes back from its last replug: the update is written, the pod is lost, and
// the host goes on without it (no hang).
TEST(OsbdmPodUpdate, APodThatDoesNotComeBackLeavesTheHostWithoutAPod) {
    TempDir dir;
    pack_osbdm(dir, 311);
    with_library(
        [&](Library &lib) {
            as_the_user(lib);
            auto lines = connect(lib, dir);
            EXPECT_TRUE(contains(lines, "All steps completed successfully."));
            EXPECT_TRUE(contains(lines, "The open-source pod did not come back in debug mode."));
            EXPECT_FALSE(lib.force_background_mode());
        },
        osbdm_world(R"({"gone_after_reboot": true})"));
}

// Files that are no update files of the maker's: an object file is read by the object loader, and
// one without a byte in the firmware window leaves the pod's firmware as it was. (An update file
// without such a byte is no object file either: "Cant find Update file.")
TEST(OsbdmPodUpdate, AnObjectFileIsTakenAndAFileWithoutDataChangesNothing) {
    {
        TempDir dir;
        pack_osbdm(dir, 312, "--raw");
        with_library(
            [&](Library &lib) {
                as_the_user(lib);
                const auto lines = connect(lib, dir);
                EXPECT_EQ(count(lines, "Success."), 3);  // the reader, the object loader, the verification
                EXPECT_TRUE(contains(lines, "All steps completed successfully."));
                EXPECT_EQ(lib.get_cable_version(), 312);
            },
            osbdm_world());
    }
    TempDir dir;
    fwpack(dir, pattern(0x100, 3), 0x20000, "--raw --version 312 --stem " + dir.file("osbdmens_embedded_cfv234"));
    with_library(
        [&](Library &lib) {
            as_the_user(lib);
            const auto lines = connect(lib, dir);
            EXPECT_EQ(count(lines, "ERROR - No data to program!"), 3);  // the first attempt and two retries
            EXPECT_FALSE(contains(lines, "Erasing MCU Firmware \"update\" block ... "));
            std::lock_guard lock(sim::world_mutex());
            EXPECT_EQ(osbdm_pod().version_record()[2], 3);
            EXPECT_EQ(osbdm_pod().version_record()[5], 10);
            EXPECT_FALSE(osbdm_pod().in_boot_loader());  // the user replugged it without its jumper
        },
        osbdm_world());
}

}  // namespace

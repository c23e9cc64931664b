// Target power through the built library, against the simulated programmer and USB pods: the
// power-off when the interface closes, only when the settings ask for it and only on interfaces
// that switch power; the simulated target losing RAM and core state, and coming back through
// reset; the power exports that do nothing.
#include "library_host.h"

#include "cfbdm_sim/programmer_server.h"

#include <array>
#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kind_usb_pod = 3, kind_programmer_ethernet = 6;
constexpr uint32_t sram = 0x20000000;  // of the MCF52259 behind the programmer and the pods

// Dereferences the lookup without a check, so every test here needs a world that declares prog1,
// as programmer_world and the server's worlds do.
sim::Programmer &programmer() { return *sim::world().programmer("prog1"); }

// The programmer on loopback, named in the library's settings, with the power options given.
struct Served {
    TempDir dir;
    std::unique_ptr<sim::ProgrammerServer> server;
    // The order matters: latency is switched off before the server starts, and the settings file
    // and CFBDM_SETTINGS_DIR are in place before the test calls open_port. Each power_settings
    // text must end in a newline (or be empty) so that its last line does not run into
    // VorlanPro_PowerDownDelay.
    explicit Served(const std::string &power_settings) {
        {
            // Simulated state is guarded by world_mutex; every read or change of it in these tests
            // takes the lock first.
            std::lock_guard lock(sim::world_mutex());
            programmer().set_latency(false);
        }
        sim::ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        server = std::make_unique<sim::ProgrammerServer>("prog1", udp_only);
        std::ofstream(dir.file("drelmlibnew.ini"))
            << "[NETWORK]\nADDRESSES=127.0.0.1:" << server->udp_port() << "\n[STARTUP]\n"
            << power_settings << "VorlanPro_PowerDownDelay=0\nQuenlo_PowerDownDelay=0\n";
        // The third argument 1 overwrites any earlier value, so each Served points the library at
        // its own directory.
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
    }
};

constexpr const char *programmer_world =
    R"({"programmers": [{"name": "prog1", "target": {"profile": "mcf52259"}}]})";

// The model is spliced into the middle of the identity; for example, "USB-QN-CF REV C" gives
// "Tavix,USB-QN-CF REV C,SIM000001".
std::string pod_world(const std::string &model) {
    return R"({"usb_pods": [{"name": "usb1", "identity": "Tavix,)" + model +
           R"(,SIM000001", "target": {"profile": "mcf52259"}}]})";
}

bool powered(sim::Target &t) {
    std::lock_guard lock(sim::world_mutex());
    return t.powered();
}

// The pod command packets the programmer got on channel 8, as the pod firmware takes them.
std::vector<Bytes> programmer_packets() {
    std::lock_guard lock(sim::world_mutex());
    std::vector<Bytes> out;
    // Rewrites each channel-8 command into the pod form so it can be compared with a USB pod's
    // payloads: {8, 134} becomes {7, 34}, which is power_off_packet. The subtraction is on
    // uint8_t, so a second byte below 100 wraps around (50 gives 206).
    for (const auto &c : programmer().commands())
        if (c.size() >= 2 && c[0] == 8) out.push_back({7, static_cast<uint8_t>(c[1] - 100)});
    return out;
}

// Matches whole packets only, so a packet with the same bytes plus extra bytes does not count.
bool sent(const std::vector<Bytes> &packets, const Bytes &packet) {
    return std::find(packets.begin(), packets.end(), packet) != packets.end();
}

const Bytes power_off_packet = {7, 34};

}  // namespace

// Power goes off only in the last case, where both settings are 1. The first case leaves both
// settings at their defaults.
TEST(TargetPower, OffOnExitOnlyWhenBothSettingsAskForIt) {
    struct Case {
        const char *settings;
        bool off;
    };
    const Case cases[] = {
        {"", false},  // the defaults: relays on, power off on exit off
        {"USE_VORLANPRO_RELAYS=1\nVorlanPro_poweroffonexit=0\n", false},
        {"USE_VORLANPRO_RELAYS=0\nVorlanPro_poweroffonexit=1\n", false},
        {"USE_VORLANPRO_RELAYS=1\nVorlanPro_poweroffonexit=1\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        with_library(
            [&](Library &lib) {
                // Served is built inside the with_library callback, so its settings file exists
                // before open_port reads it.
                Served served(c.settings);
                ASSERT_TRUE(lib.open_port(kind_programmer_ethernet, 1));
                ASSERT_TRUE(lib.force_background_mode());
                CFBDM_EXPORT(lib.lib, close_interface)();
                // Both checks must agree: the pod-form packet was sent, and the simulated target
                // lost power.
                EXPECT_EQ(sent(programmer_packets(), power_off_packet), c.off);
                EXPECT_EQ(powered(*programmer().target()), !c.off);
            },
            programmer_world);
    }
}

// With poweroffonexit=1 and the relay setting at its default, close_interface cuts the power. The
// test then checks three things in turn: what fails with no power, that a reset restores power,
// and what the core and RAM hold afterwards.
TEST(TargetPower, OffWipesTheTargetAndResetBringsItBack) {
    with_library(
        [](Library &lib) {
            Served served("VorlanPro_poweroffonexit=1\n");
            ASSERT_TRUE(lib.open_port(kind_programmer_ethernet, 1));
            ASSERT_TRUE(lib.force_background_mode());
            lib.write_data_long(sram, 0x12345678);
            lib.put_data_reg(3, 0xCAFEF00D);
            int32_t state = 0;
            ASSERT_TRUE(lib.get_target_state(&state));
            EXPECT_EQ(state, 3);
            CFBDM_EXPORT(lib.lib, close_interface)();
            ASSERT_FALSE(powered(*programmer().target()));

            // The port reopens even though the target has no power; only the accesses to the
            // target fail.
            ASSERT_TRUE(lib.open_port(kind_programmer_ethernet, 1));
            lib.read_data_long(sram);
            EXPECT_TRUE(lib.buss_error_value()) << "nothing answers without power";
            ASSERT_TRUE(lib.get_target_state(&state));
            EXPECT_EQ(state, 1) << "not responding";

            ASSERT_TRUE(lib.force_background_mode()) << "the reset switches the supply on again";
            EXPECT_TRUE(powered(*programmer().target()));
            ASSERT_TRUE(lib.get_target_state(&state));
            EXPECT_EQ(state, 3) << "halted in background mode out of the power-on reset";
            EXPECT_EQ(lib.read_data_long(sram), 0u) << "RAM forgot its contents";
            EXPECT_EQ(lib.get_data_reg(3), 0u) << "and the core its registers";
            uint32_t reset_pc = 0;
            {
                std::lock_guard lock(sim::world_mutex());
                // Reads the reset vector at address 4 straight from the simulated target with
                // peek, without going through the library, and assembles it big-endian; for
                // example, bytes 00 00 04 00 give 0x00000400.
                std::array<uint8_t, 4> vector{};
                ASSERT_TRUE(programmer().target()->peek(4, vector));
                reset_pc = uint32_t{vector[0]} << 24 | vector[1] << 16 | vector[2] << 8 | vector[3];
            }
            EXPECT_EQ(lib.get_pc_value(), reset_pc) << "flash kept the reset vector";
        },
        programmer_world);
}

// Only the settings file is written here, with no network section, because the pod is reached over
// USB. poweroffonexit=1 asks each pod to power off on close.
TEST(TargetPower, UsbPodsSwitchPowerOnlyWhenTheyCan) {
    struct Case {
        const char *model;
        bool off;
        bool not_implemented_line;
    };
    const Case cases[] = {
        {"USB-QN-CF FX REV A", true, false},   // the FX pod switches the target's power
        {"USB-QN-CF MINI REV A", false, true},  // a MINI pod of another model says it cannot
        {"USB-QN-CF REV C", false, false},      // any other pod is not asked
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        with_library(
            [&](Library &lib) {
                TempDir dir;
                std::ofstream(dir.file("drelmlibnew.ini"))
                    << "[STARTUP]\nVorlanPro_poweroffonexit=1\nQuenlo_PowerDownDelay=0\n";
                setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
                ASSERT_TRUE(lib.open_port(kind_usb_pod, 1));
                ASSERT_TRUE(lib.force_background_mode());
                const auto lines = traced(lib, [&] { CFBDM_EXPORT(lib.lib, close_interface)(); });
                std::lock_guard lock(sim::world_mutex());
                sim::UsbDevice &pod = *sim::world().usb_device("usb1");
                // The payloads are copied into a vector so that sent() can be reused on them.
                EXPECT_EQ(sent(std::vector<Bytes>(pod.payloads().begin(), pod.payloads().end()), power_off_packet), c.off);
                EXPECT_EQ(pod.target()->powered(), !c.off);
                EXPECT_EQ(contains(lines, "Error 15002: poweruptarget not implemented"), c.not_implemented_line);
            },
            pod_world(c.model));
    }
}

// Command_count is sampled under the lock before the power exports run. Equal counts afterwards
// show that none of the exports reached the programmer.
TEST(TargetPower, ThePowerExportsDoNothing) {
    with_library(
        [](Library &lib) {
            Served served("");
            ASSERT_TRUE(lib.open_port(kind_programmer_ethernet, 1));
            ASSERT_TRUE(lib.force_background_mode());
            uint64_t before = 0;
            {
                std::lock_guard lock(sim::world_mutex());
                before = programmer().command_count();
            }
            CFBDM_EXPORT(lib.lib, vorlanpromax_turn_power_off)();
            CFBDM_EXPORT(lib.lib, set_vorlanpromax_power_options_during_reset)();
            CFBDM_EXPORT(lib.lib, vorlanpromax_turn_power_on)();
            lib.drive_bgnd_low();
            CFBDM_EXPORT(lib.lib, drive_bgnd_tristate)();
            EXPECT_EQ(CFBDM_EXPORT(lib.lib, do_sync_return_frequency)(), 0u);
            std::lock_guard lock(sim::world_mutex());
            EXPECT_EQ(programmer().command_count(), before);
            EXPECT_TRUE(programmer().target()->powered());
        },
        programmer_world);
}

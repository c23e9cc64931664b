// The connection a host leaves to the library (setup_connection_debuggerdriven) and the interface
// reset (reset_hardware_interface), through the built library against simulated worlds: the saved
// port opened, the interface reset, the core in background mode and checked by the register round
// trip or, with [CWDBG] Connect, by the debug module's CSR; and each way it fails. No display: the
// connection dialog does not exist, so a failed check ends the set-up.
#include "isolated_user.h"
#include "library_host.h"

#include <string>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

constexpr uint32_t csr_bit16 = 1u << 16;

bool traced_reset_cable(const std::vector<std::string> &lines) {
    for (const auto &line : lines)
        if (line.find("RESET_CABLE") != std::string::npos) return true;
    return false;
}

class ConnectionSetup : public IsolatedUser {
protected:
    void saved(const std::string &text) { write_text(dir.file("settings") + "/drelmlibnew.ini", text); }
};

}  // namespace

TEST_F(ConnectionSetup, TheSavedPortConnectsByEitherCheck) {
    struct Case {
        const char *what, *settings;
        int32_t code;
        bool pod;  // a pod, whose interface the set-up resets (its version read)
    };
    const Case cases[] = {
        {"LPT2, register round trip", "[STARTUP]\nPORT=2\n", 1, false},
        {"LPT2, debug module check", "[STARTUP]\nPORT=2\n[CWDBG]\nConnect=1\n", 2, false},
        // Saved by name: the USB kit's pod, wherever it enumerates now.
        {"the kit pod by its serial", "[STARTUP]\nPORT=21\nPORT_NAME_STRING=sim000001\n", 1, true},
        {"the kit pod, debug module check", "[STARTUP]\nPORT=22\n[CWDBG]\nConnect=1\n", 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        saved(c.settings);
        with_library([&](Library &lib) {
            auto setup = CFBDM_EXPORT(lib.lib, setup_connection_debuggerdriven);
            int32_t code = -1;
            bool connected = false;
            const auto lines = traced(lib, [&] { connected = setup(&code); });
            EXPECT_TRUE(connected);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(traced_reset_cable(lines), c.pod);
            EXPECT_EQ(lib.get_cable_version(), c.pod ? 505 : 0);
            // The checks left what they touched as it was; the round trip's core is in background
            // mode, the debug module's check leaves it as it found it (running).
            EXPECT_EQ(lib.read_debug_module(0) & csr_bit16, 0u) << "CSR is written back after its check";
            EXPECT_EQ(lib.test_for_freeze(), c.code == 1);
            if (c.code == 1) {
                EXPECT_NE(lib.get_add_reg(0), 0x12345678u) << "A0 is written back after the round trip";
                lib.write_data_long(0x80000000, 0xCAFEF00D);
                EXPECT_EQ(lib.read_data_long(0x80000000), 0xCAFEF00Du);
            }
            EXPECT_EQ(lib.check_critical_error(), 0);
            // A host that wants no result code passes none.
            EXPECT_TRUE(setup(nullptr));
        });
    }
}

TEST_F(ConnectionSetup, EachFailureGivesCodeZero) {
    constexpr const char *no_target = R"({"lpt": [{"number": 1, "base": "0x378", "target": null},
                                                  {"number": 2, "base": "0x278", "target": {"profile": "mcf5208"}}]})";
    struct Case {
        const char *what, *settings;
        bool wdmreg_refused;  // the debug module takes no write: CSR bit 16 stays clear
    };
    const Case cases[] = {
        {"a port that is not there", "[STARTUP]\nPORT=9\n", false},
        {"no target behind the cable", "[STARTUP]\nPORT=1\n", false},
        {"no target, debug module check", "[STARTUP]\nPORT=1\n[CWDBG]\nConnect=1\n", false},
        {"CSR bit 16 does not take the write", "[STARTUP]\nPORT=2\n[CWDBG]\nConnect=1\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        saved(c.settings);
        with_library(
            [&](Library &lib) {
                if (c.wdmreg_refused) target("lpt2").faults().illegal_commands = {sim::BdmCommand::wdmreg};
                auto setup = CFBDM_EXPORT(lib.lib, setup_connection_debuggerdriven);
                int32_t code = -1;
                EXPECT_FALSE(setup(&code));
                EXPECT_EQ(code, 0);
            },
            no_target);
    }
}

// Only pods and programmers have an interface to reset; the cable and an empty port are left alone.
TEST_F(ConnectionSetup, TheInterfaceResetTouchesOnlyPodsAndProgrammers) {
    with_library([&](Library &lib) {
        EXPECT_FALSE(traced_reset_cable(traced(lib, [&] { lib.reset_hardware_interface(); }))) << "nothing open";
        ASSERT_TRUE(lib.open_port(1, 1));
        EXPECT_FALSE(traced_reset_cable(traced(lib, [&] { lib.reset_hardware_interface(); }))) << "a parallel cable";
        EXPECT_EQ(lib.check_critical_error(), 0);
        for (const char *pod : {"TAVIX4000001", "SIM000001", "SER01"}) {
            SCOPED_TRACE(pod);
            const int32_t port = usb_pod_port(lib, pod);
            ASSERT_NE(port, 0);
            ASSERT_TRUE(lib.open_port(3, static_cast<int16_t>(port - 20)));
            EXPECT_TRUE(traced_reset_cable(traced(lib, [&] { lib.reset_hardware_interface(); })));
            EXPECT_NE(lib.get_cable_version(), 0);
            ASSERT_TRUE(lib.force_background_mode());
        }
    });
}

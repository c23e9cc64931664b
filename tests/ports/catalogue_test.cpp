// The port catalogue over whole simulated worlds: every kind present, absent and at its limits, the
// descriptors of the numbers at the kinds' edges, and each of the names a port is looked up by.
#include "child_process.h"
#include "temp_dir.h"

#include "cfbdm_sim/world.h"
#include "ports/catalogue.h"
#include "ports/port_lookup.h"
#include "ports/user_store.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

using namespace cfbdm;
using cfbdm::test::in_child;
using cfbdm::test::TempDir;

namespace {

// A fresh library in a child, its drivers the simulator's stand-ins serving `world`, its user
// store and settings in a folder of their own (`settings` is the settings file's text).
void with_world(const std::string &world, const std::string &settings, const std::function<void(const TempDir &)> &body) {
    in_child([&] {
        TempDir dir;
        setenv("CFBDM_DRIVER_PATH", CFBDM_TEST_SIM_DRIVER_DIR, 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
        std::ofstream(dir.file("drelmlibnew.ini")) << settings;
        {
            std::lock_guard lock(sim::world_mutex());
            sim::load_world(world);
        }
        body(dir);
    });
}

std::string long_text(uint32_t kind, uint8_t index) { return get_port_descriptor(kind, index); }
std::string short_text(uint32_t kind, uint8_t index) { return get_port_descriptor_short(kind, index); }

// COM1-COM4 and COM7 exist (any file that opens stands for a serial device), COM5 does not.
std::string serial_settings(const TempDir &dir) {
    std::string s = "[SERIAL]\n";
    for (int com : {1, 2, 3, 4, 7}) s += fmt::format("COM{}={}\n", com, "/dev/null");
    s += "COM5=" + dir.file("no-such-device") + "\n";
    return s;
}

constexpr const char *every_kind_world = R"({
  "lpt": [{"number": 1, "base": "0x378", "target": null}, {"number": 2, "base": "0x278", "target": null}],
  "pci": [{"target": null}, {"target": null}],
  "usb_pods": [
    {"serial": "POD1", "target": null},
    {"serial": "POD2", "identity": "Tavix,USB-QN-CF MINI REV C,POD2", "target": null},
    {"serial": "PROGUSB", "identity": "Tavix,1,PROGUSB", "target": null},
    {"serial": "TRACEUSB", "identity": "Tavix,2,TRACEUSB", "target": null},
    {"serial": "SDAUSB", "identity": "Tavix,3,SDAUSB", "target": null}
  ],
  "ftdi_pods": [{"serial": "FT000099", "target": null}, {"serial": "TAVIX4000009", "target": null}],
  "osbdm_pods": [{"target": null}]
})";

}  // namespace

TEST(Catalogue, EveryKindPresentWithItsCountAndTexts) {
    TempDir settings_dir;
    with_world(every_kind_world, serial_settings(settings_dir), [](const TempDir &) {
        user_store::add_network_address("10.0.0.5");
        struct Case {
            uint32_t kind;
            int32_t count;
            uint8_t index;
            const char *long_text;
            const char *short_text;
        };
        const Case cases[] = {
            {1, 2, 2, "LPT2 : Parallel Port 2 (Address 0278)", "0278"},
            {2, 2, 2, "PCI2 : BDM Brevon Card 2 (Address 00000100)", "00000100"},
            // The FTDI pods whose serial begins with TAVIX4, the kit's pods, the open-source pods.
            {3, 4, 1, "USB1 : Tavix ColdFire USB-ML-CF Pod (TAVIX4000009)", "TAVIX4000009"},
            {3, 4, 3, "USB3 : USB-QN-CF MINI REV C (POD2)", "POD2"},
            {3, 4, 4, "USB4 : Embedded CFV234 OSBDM/OSJTAG Device (SER01)", "SER01"},
            {4, 4, 4, "COM4 : Serial Port 4", "COM4"},
            {5, 1, 1, "USB1 : Vorlan Max (PROGUSB)", "PROGUSB"},
            {6, 1, 1, "IP=10.0.0.5 , Name=User Specified     (Vorlan)", "10.0.0.5"},
            {7, 1, 1, "USB1 : Sentrel (TRACEUSB)", "TRACEUSB"},
            {8, 1, 1, "10.0.0.5  :  User Specified", "10.0.0.5"},
            {9, 1, 1, "USB1 : OpenSDA (SDAUSB)", "SDAUSB"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.long_text);
            EXPECT_EQ(get_enumerated_number_of_ports(c.kind), c.count);
            EXPECT_EQ(long_text(c.kind, c.index), c.long_text);
            EXPECT_EQ(short_text(c.kind, c.index), c.short_text);
            // The port after the last of its kind is absent.
            const auto next = static_cast<uint8_t>(c.count + 1);
            EXPECT_EQ(short_text(c.kind, next), c.kind == 4 ? "COM5" : "") << "every COM port has its name";
        }
        EXPECT_EQ(long_text(4, 7), "COM7 : Serial Port 7") << "listed, though the count stops at the gap";
        EXPECT_EQ(long_text(3, 5), "USB5 : Not Detected.");
        EXPECT_EQ(long_text(6, 2), "Ethernet Device : Not Detected.");
    });
}

TEST(Catalogue, EveryKindAbsent) {
    TempDir settings_dir;
    with_world("{}", "[SERIAL]\nCOM1=" + settings_dir.file("none") + "\n", [](const TempDir &) {
        for (uint32_t kind = 1; kind <= 9; ++kind) {
            SCOPED_TRACE(kind);
            EXPECT_EQ(get_enumerated_number_of_ports(kind), 0);
            EXPECT_EQ(short_text(kind, 1), kind == 4 ? "COM1" : "");
        }
        EXPECT_EQ(long_text(1, 1), "LPT1 : Parallel Port 1 (Not Detected)");
        EXPECT_EQ(long_text(5, 1), "USB1 : Not Detected.");
        EXPECT_EQ(long_text(8, 1), "Ethernet Device : Not Detected.");
    });
}

TEST(Catalogue, KindsAtTheirLimits) {
    // 20 pods of the three kinds: the list of USB pods holds 19, the last open-source pod left out.
    std::string ftdi, kit, osbdm;
    for (int i = 1; i <= 8; ++i) {
        ftdi += fmt::format(R"({}{{"serial": "TAVIX40000{:02}", "target": null}})", i > 1 ? "," : "", i);
        kit += fmt::format(R"({}{{"serial": "POD{:02}", "target": null}})", i > 1 ? "," : "", i);
    }
    for (int i = 1; i <= 4; ++i) osbdm += fmt::format(R"({}{{"target": null}})", i > 1 ? "," : "");
    const std::string world =
        R"({"usb_pods": [)" + kit + R"(], "ftdi_pods": [)" + ftdi + R"(], "osbdm_pods": [)" + osbdm + "]}";
    with_world(world, "", [](const TempDir &) {
        // 45 addresses typed by the user: each network list holds 39 of them.
        for (int i = 1; i <= 45; ++i) user_store::add_network_address(fmt::format("10.1.0.{}", i));
        EXPECT_EQ(get_enumerated_number_of_ports(3), 19);
        EXPECT_EQ(long_text(3, 8), "USB8 : Tavix ColdFire USB-ML-CF Pod (TAVIX4000008)");
        EXPECT_EQ(long_text(3, 16), "USB16 : USB-QN-CF REV C (POD08)");
        EXPECT_EQ(long_text(3, 19), "USB19 : Embedded CFV234 OSBDM/OSJTAG Device (SER03)");
        EXPECT_EQ(get_enumerated_number_of_ports(6), 39);
        EXPECT_EQ(get_enumerated_number_of_ports(8), 39);
        EXPECT_EQ(short_text(6, 39), "10.1.0.39");
        EXPECT_EQ(short_text(8, 39), "10.1.0.39");
        EXPECT_EQ(catalogue::entry(99).presence, 256);
        EXPECT_EQ(catalogue::entry(159).presence, 256);
    });
}

TEST(Catalogue, DescriptorsOfTheNumbersAtTheKindsEdges) {
    with_world(every_kind_world, "", [](const TempDir &) {
        struct Case {
            uint32_t kind;
            uint8_t index;
            const char *long_text;
        };
        const Case cases[] = {
            {1, 0, "Port0 is Invalid."},
            {2, 0, "Port10 is Invalid."},
            {9, 9, "USB9 : Not Detected."},  // port 189, the last
            {9, 10, "Port190 is Invalid."},
            {9, 1, "USB1 : OpenSDA (SDAUSB)"},
            // The port number is the 8-bit sum: 180 + 77 is port 1, 120 + 200 port 64, 100 + 200 port 44.
            {9, 77, "LPT1 : Parallel Port 1 (Address 0378)"},
            {8, 200, "Ethernet Device : Not Detected."},
            {5, 200, "COM4 : Serial Port 4"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(fmt::format("kind {} index {}", c.kind, c.index));
            EXPECT_EQ(long_text(c.kind, c.index), c.long_text);
        }
        EXPECT_EQ(short_text(9, 10), "");
        EXPECT_EQ(short_text(9, 77), "0378");
    });
}

TEST(Catalogue, EachLookupNameFindsItsPortWithinItsClass) {
    TempDir settings_dir;
    with_world(every_kind_world, serial_settings(settings_dir), [](const TempDir &) {
        user_store::add_network_address("10.0.0.5");
        catalogue::build();
        struct Case {
            const char *name;
            int32_t hint;  // a port of the class to look in; 0: any class
            std::optional<uint16_t> port;
        };
        const Case cases[] = {
            {"1", 0, 1},          {"lpt2", 0, 2},      {" LPT2 ", 3, 2},     {"PCI2", 11, 12},
            {"pod2", 21, 23},     {"USB2", 21, 22},    {"USB2", 0, std::nullopt},  // positional: only in its class
            {"tavix4000009", 0, 21}, {"SER01", 0, 24},  {"FT000099", 0, std::nullopt},
            {"COM3", 41, 43},     {"ttyS3", 0, 43},    {"10.0.0.5", 61, 61},  {"10.0.0.5", 121, 121},
            {"PROGUSB", 0, 101},  {"USB1", 101, 101},  {"TRACEUSB", 161, 161}, {"USB1", 161, 161},
            {"SDAUSB", 0, 181},   {"USB1", 181, 181},  {"LPT2", 21, std::nullopt}, {"nothing", 0, std::nullopt},
            {"", 0, std::nullopt},
            {"10.0.0.5", 0, std::nullopt},  // the user's own address is a positional name
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(fmt::format("'{}' hint {}", c.name, c.hint));
            EXPECT_EQ(catalogue::find_port_by_name(c.name, c.hint), c.port);
        }
        // Saving names a port by its first name that is not the user's placeholder.
        EXPECT_EQ(catalogue::name_for_saving(21), "TAVIX4000009");
        EXPECT_EQ(catalogue::name_for_saving(23), "POD2");
        EXPECT_EQ(catalogue::name_for_saving(24), "SER01");
        EXPECT_EQ(catalogue::name_for_saving(61), "10.0.0.5");
        EXPECT_EQ(catalogue::name_for_saving(101), "PROGUSB");
        EXPECT_EQ(catalogue::name_for_saving(3), "");

        // A dotted address sought among programmers or trace pods joins both network lists.
        EXPECT_EQ(catalogue::find_port_by_name("10.0.0.7", 61), 62);
        EXPECT_EQ(catalogue::find_port_by_name("10.0.0.7", 121), 122);
        EXPECT_EQ(catalogue::find_port_by_name("10.0.0.8", 21), std::nullopt) << "not among USB pods";
        EXPECT_EQ(catalogue::find_port_by_name("10.0.0.256", 61), std::nullopt);
        EXPECT_EQ(catalogue::count(catalogue::kind_programmer_ethernet), 2);
    });
}

TEST(Catalogue, ReenumerationAndTheCountQueriesLookAgain) {
    with_world(every_kind_world, "", [](const TempDir &) {
        EXPECT_EQ(get_enumerated_number_of_ports(6), 0);
        user_store::add_network_address("10.0.0.9");
        EXPECT_EQ(get_enumerated_number_of_ports(6), 0) << "the catalogue is kept until asked to look again";
        EXPECT_TRUE(reenumerate_all_port_types());
        EXPECT_EQ(get_enumerated_number_of_ports(6), 1);
        {
            std::lock_guard lock(sim::world_mutex());
            sim::load_world(R"({"lpt": [{"number": 1, "base": "0x3BC", "target": null}]})");
        }
        EXPECT_EQ(get_enumerated_number_of_ports(1), 2);
        EXPECT_EQ(query_number_of_parallel_ports(), 1);
        EXPECT_EQ(short_text(1, 1), "03BC");
    });
}

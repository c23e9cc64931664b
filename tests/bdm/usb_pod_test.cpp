// The USB pod through the built library and the stand-in USB kit: the pod command packets as they
// reach the pod, frames by product and release, the device lists and port texts, and every link
// fault ending in the export's default, the right trace lines and error state, then recovering.
#include "pod_engine_cases.h"

#include <functional>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

// Looks up the simulated USB device by name; found fails the test, naming the device, when the
// world has none.
sim::UsbDevice &pod(const char *name = "usb1") {
    return found(sim::world().usb_device(name), std::string("USB device ") + name);
}

// Resolves the pod with serial SIM000001 to the port number the library gives it, then requires
// background-mode entry.
void connect_pod(Library &lib) {
    lib.init_port(usb_pod_port(lib, "SIM000001"));
    ASSERT_TRUE(lib.force_background_mode());
}

// Wraps the given pod entries as the world's usb_pods list.
std::string pods_world(const std::string &pods) { return R"({"usb_pods": [)" + pods + "]}"; }

}  // namespace

TEST(UsbPodProtocol, EngineCommandsReachThePodByteForByte) {
    with_library([](Library &lib) {
        connect_pod(lib);
        expect_engine_packets(lib, pod().firmware());
    });
}

TEST(UsbPodProtocol, ResetCableReadsTheVersionAndAnnouncesThePodOnce) {
    with_library([](Library &lib) {
        lib.init_port(usb_pod_port(lib, "SIM000001"));
        // Before the first reset the cable version reads 0; two resets must produce one
        // announcement and version 505.
        EXPECT_EQ(lib.get_cable_version(), 0);
        const auto lines = traced(lib, [&] {
            lib.reset_hardware_interface();
            lib.reset_hardware_interface();
        });
        EXPECT_EQ(count(lines, "USB-QN-CF detected - Flash Version 5.05"), 1);
        EXPECT_EQ(lib.get_cable_version(), 505);
    });
}

// Long frames go whole to products 1-8 and 136-141 and to releases 0x0910-0x0939 (which also use
// the other tags), in 256-byte chunks to every other device; the stand-in refuses the wrong form.
TEST(UsbPodFrames, BlocksRoundTripWholeOrInChunksByProductAndRelease) {
    struct Case {
        const char *what, *pod;
    };
    const Case cases[] = {
        {"whole", R"({"product_id": 6, "target": {"profile": "mcf5208"}})"},
        {"chunks", R"({"product_id": "0x40", "target": {"profile": "mcf5208"}})"},
        {"other tags", R"({"product_id": "0x40", "release": "0x0920", "target": {"profile": "mcf5208"}})"},
    };
    std::vector<uint8_t> data(1700);
    // Deterministic pattern modulo 256, e.g. index 20 gives 265, stored as 9.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                connect_pod(lib);
                const auto frames = pod().frames_in();
                ASSERT_TRUE(lib.put_data_block(0x80000400, static_cast<uint32_t>(data.size()), 4, data.data()));
                EXPECT_EQ(pod().frames_in() - frames, 2u) << "1192 and 508 bytes: two long frames";
                std::vector<uint8_t> back(data.size()), errors(data.size());
                ASSERT_TRUE(lib.get_data_block(0x80000400, static_cast<uint32_t>(back.size()), 4, back.data(), errors.data()));
                EXPECT_EQ(back, data);
                EXPECT_EQ(lib.check_critical_error(), 0);
            },
            pods_world(c.pod));
    }
}

TEST(UsbPodDevices, IdentitiesSortTheDevicesIntoTheirListsAndPortTexts) {
    // Six identities: a duplicate pair, three of other kinds and one the library is not expected
    // to list.
    const std::string world = pods_world(R"(
        {"identity": "Tavix,USB-QN-CF REV C,A1234567"},
        {"identity": "Tavix,USB-QN-CF REV C,A1234567"},
        {"identity": "Tavix,1,P0001"},
        {"identity": "Tavix,2,T0001"},
        {"identity": "Tavix,3A,S0001"},
        {"identity": "XYZ,X,Y"})");
    with_library(
        [](Library &lib) {
            // The numbers 3, 5, 7 and 9 select separate device lists, each expected to hold one
            // device here.
            EXPECT_EQ(lib.get_enumerated_number_of_ports(3), 1) << "two identical pods are listed once";
            EXPECT_EQ(lib.get_enumerated_number_of_ports(5), 1);
            EXPECT_EQ(lib.get_enumerated_number_of_ports(7), 1);
            EXPECT_EQ(lib.get_enumerated_number_of_ports(9), 1);
            EXPECT_STREQ(lib.get_port_descriptor(3, 1), "USB1 : USB-QN-CF REV C (A1234567)");
            EXPECT_STREQ(lib.get_port_descriptor_short(3, 1), "A1234567");
            // A number past the last listed device reads "Not Detected." instead of failing.
            EXPECT_STREQ(lib.get_port_descriptor(3, 2), "USB2 : Not Detected.");
            EXPECT_STREQ(lib.get_port_descriptor(5, 1), "USB1 : Vorlan Max (P0001)");
            EXPECT_STREQ(lib.get_port_descriptor(7, 1), "USB1 : Sentrel (T0001)");
            EXPECT_STREQ(lib.get_port_descriptor(9, 1), "USB1 : OpenSDA (S0001)");
            EXPECT_TRUE(lib.open_port(3, 1));
            EXPECT_FALSE(lib.open_port(3, 2)) << "no second pod";
        },
        world);
    // A world with only a parallel port has no pod, so opening USB list 3 fails.
    with_library([](Library &lib) { EXPECT_FALSE(lib.open_port(3, 1)); }, R"({"lpt": [{"number": 1}]})");
}

TEST(UsbPodDevices, AListedPodThatIsGoneIsTriedSevenTimes) {
    with_library([](Library &lib) {
        ASSERT_EQ(lib.get_enumerated_number_of_ports(3), 1);
        // Unplugged for a minute, far longer than the test, so every open attempt fails.
        pod().unplug(std::chrono::minutes(1));
        bool opened = true;
        const auto lines = traced(lib, [&] { opened = lib.open_port(3, 1); });
        EXPECT_FALSE(opened);
        for (const char *line : {"Failed 1st Open.", "Failed 2st Open.", "Failed 3rd Open.", "Failed 4th Open.",
                                 "Failed 5th Open.", "Failed 6th Open."})
            EXPECT_EQ(count(lines, line), 1) << line;
        // Failing to open is not counted as a lost interface, since no pod was open.
        EXPECT_EQ(lib.check_critical_error() & 8, 0) << "no pod open, nothing lost";
    }, pods_world(R"({"target": {"profile": "mcf5208"}})"));
}

// Every link fault: the export returns its default, the interface counts as lost, and a later
// RESET_CABLE (here from reset_hardware_interface) brings the pod back.
TEST(UsbPodFaults, EachFaultEndsInTheDefaultAndResetCableRecovers) {
    struct Case {
        const char *what;
        std::function<void(sim::UsbFaults &)> inject;
        const char *line;  // a trace line the fault leaves
    };
    // Each case sets one field of the pod's fault set and names a trace line that fault must
    // produce.
    const Case cases[] = {
        {"wrong acknowledge", [](sim::UsbFaults &f) { f.ack = 0xED; },
         "(HC=$FFxx/HE=$FFxx) : ACK WRONG CHARACTER IN PROTOCOL - NOT EE!"},
        {"missing acknowledge", [](sim::UsbFaults &f) { f.missing_acks = 1; },
         "(HC=$FFxx/HE=$00xx) : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"},
        {"time-out", [](sim::UsbFaults &f) { f.timeout_reads = 1; },
         "Read : ReadWritePipesMenu: WDU_Transfer() failed: error $20000015"},
        {"short read", [](sim::UsbFaults &f) { f.short_reads = 1; },
         "(HC=$FFxx/HE=$00xx) : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"},
        {"a reply tagged 99 67", [](sim::UsbFaults &f) { f.unknown_tags = 1; },
         "(HC=$FFxx/HE=$00xx) : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"},
        {"pod stops answering", [](sim::UsbFaults &f) { f.silent = true; },
         "Read : (\"Time-out expired\")"},
    };
    with_library([&](Library &lib) {
        connect_pod(lib);
        ASSERT_TRUE(target("usb1").load(0x80000020, std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
        // The faults run one after another on the same library, so each recovery must leave the
        // pod ready for the next case.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            c.inject(pod().faults());
            // The cleanup resets all pod faults to their defaults before recovery is checked.
            expect_fault_then_recovery(lib, c.line, [] { pod().faults() = {}; });
        }
    });
}

TEST(UsbPodFaults, ADetachDuringATransferReopensTheDeviceAndTheCommandCompletes) {
    with_library([](Library &lib) {
        connect_pod(lib);
        ASSERT_TRUE(target("usb1").load(0x80000020, std::vector<uint8_t>{0xCA, 0xFE, 0xBA, 0xBE}));
        // The detach fires once the transfer count reaches its current value, that is, on the next
        // transfer.
        pod().faults().detach_after_transfers = pod().transfers();  // the next transfer
        uint32_t value = 0;
        const auto lines = traced(lib, [&] { value = lib.read_data_long(0x80000020); });
        EXPECT_EQ(value, 0xCAFEBABEu);
        EXPECT_TRUE(contains(lines, "Attempting to re-open the device..."));
        EXPECT_TRUE(contains(lines, "Result = TRUE"));
        EXPECT_EQ(lib.check_critical_error(), 0);
        EXPECT_EQ(lib.read_data_long(0x80000020), 0xCAFEBABEu) << "and the re-opened device stays usable";
    });
}

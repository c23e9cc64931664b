// The FTDI pod and the embedded open-source pod through the built library and their stand-in
// driver libraries: the engine's packets, the pod lists and port texts, the open-source pod's
// payload limit, accepted codes and block calls, and link faults ending in the export's default
// without a hang.
#include "pod_engine_cases.h"

#include <cstdio>
#include <filesystem>
#include <span>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

sim::FtdiPod &ftdi() { return found(sim::world().ftdi_pod("ftdi1"), "FTDI pod"); }
sim::OsbdmPod &osbdm() { return found(sim::world().osbdm_pod("osbdm1"), "open-source pod"); }

void connect(Library &lib, const char *pod_name) {
    const int32_t port = usb_pod_port(lib, pod_name);
    ASSERT_NE(port, 0) << pod_name << " is not listed";
    lib.init_port(port);
    ASSERT_TRUE(lib.force_background_mode());
}

// The default world's FTDI pod and open-source pod, each with what the table needs of it.
struct Link {
    const char *what, *port_name, *target;
    std::function<sim::PodFirmware &()> firmware;
    bool speed_command;
};
const Link links[] = {
    {"FTDI pod", "TAVIX4000001", "ftdi1", []() -> sim::PodFirmware & { return ftdi().firmware(); }, true},
    {"open-source pod", "SER01", "osbdm1", []() -> sim::PodFirmware & { return osbdm().firmware(); }, false},
};

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 29 + 7);
    return data;
}

}  // namespace

TEST(PodLinks, EngineCommandsReachEachPodByteForByte) {
    for (const Link &l : links) {
        SCOPED_TRACE(l.what);
        with_library([&](Library &lib) {
            connect(lib, l.port_name);
            expect_engine_packets(lib, l.firmware(), l.speed_command);
        });
    }
}

TEST(PodLinks, ResetCableReadsEachPodsVersion) {
    for (const Link &l : links) {
        SCOPED_TRACE(l.what);
        with_library([&](Library &lib) {
            lib.init_port(usb_pod_port(lib, l.port_name));
            lib.reset_hardware_interface();
            // The FTDI pod keeps its version digits in its flash, the open-source pod's library
            // reports BUILD_VER and BUILD_VER_REV.
            EXPECT_EQ(lib.get_cable_version(), l.speed_command ? 505 : 310);
            EXPECT_TRUE(lib.hs_good());
        });
    }
}

// One single step sends each of its operations once, on each device link: CSR read and write with
// the step bits, PC read and write back, the GO frame (BKPT released), BKPT asserted again, the
// freeze test, CSR restored. BKPT, still asserted after the freeze, is not written again.
TEST(PodLinks, ASingleStepSendsEachOperationOnce) {
    struct Pod {
        const char *what, *port_name, *target;
        std::function<sim::PodFirmware &()> firmware;
    };
    const Pod pods[] = {
        {"USB pod", "SIM000001", "usb1", [] () -> sim::PodFirmware & { return found(sim::world().usb_device("usb1"), "USB pod").firmware(); }},
        {links[0].what, links[0].port_name, links[0].target, links[0].firmware},
        {links[1].what, links[1].port_name, links[1].target, links[1].firmware},
    };
    for (const Pod &p : pods) {
        SCOPED_TRACE(p.what);
        with_library([&](Library &lib) {
            const int32_t port = usb_pod_port(lib, p.port_name);
            ASSERT_NE(port, 0);
            lib.init_port(port);
            ASSERT_TRUE(lib.force_background_mode());
            ASSERT_TRUE(target(p.target).load(0x80000000, std::vector<uint8_t>{0x60, 0xFE}));  // BRA.S *
            lib.put_pc_value(0x80000000);
            for (int step = 0; step < 2; ++step) {
                std::vector<Bytes> sent = packets_of(p.firmware(), [&] { lib.single_step(); });
                std::vector<int> codes;
                for (const Bytes &packet : sent) codes.push_back(packet.size() >= 2 ? packet[1] : -1);
                EXPECT_EQ(codes, (std::vector<int>{0x13, 0x16, 0x11, 0x14, 0x02, 0x01, 0x12, 0x16}));
                if (sent.size() == 8) {
                    EXPECT_EQ(sent[4], bytes({7, 0x02, 0xFC, 0x0C, 0x00})) << "GO with BKPT released";
                    EXPECT_EQ(sent[5], bytes({7, 0x01, 0xF8})) << "BKPT asserted again";
                }
                EXPECT_EQ(lib.get_pc_value(), 0x80000000u);
            }
        });
    }
}

// The pod's data register changes only by a data-port write and by a raw frame (which leaves its
// drive bits there): a write of what it already holds is not sent, anything else is, and after
// RESET_CABLE nothing is taken for granted.
TEST(PodLinks, ADataPortWriteIsSentUnlessThePodHoldsTheValue) {
    with_library([](Library &lib) {
        lib.init_port(usb_pod_port(lib, "SIM000001"));
        ASSERT_TRUE(lib.force_background_mode());
        sim::PodFirmware &firmware = found(sim::world().usb_device("usb1"), "USB pod").firmware();
        constexpr int16_t data_port = 256;
        const auto write = [&](uint8_t value) { return packets_of(firmware, [&] { lib.outp(data_port, value); }); };
        EXPECT_EQ(write(0xF0), std::vector<Bytes>{bytes({7, 0x01, 0xF0})});
        EXPECT_EQ(write(0xF0), std::vector<Bytes>{}) << "the pod holds it already";
        // A raw frame, shifted with the image 0xF8.
        ASSERT_EQ(packets_of(firmware, [&] { lib.force_ta(); }),
                  std::vector<Bytes>{bytes({7, 0x02, 0xF8, 0x00, 0x02})});
        EXPECT_EQ(write(0xF8), std::vector<Bytes>{}) << "the frame left its image there";
        EXPECT_EQ(write(0xF0), std::vector<Bytes>{bytes({7, 0x01, 0xF0})});
        lib.reset_hardware_interface();
        EXPECT_EQ(write(0xF0), std::vector<Bytes>{bytes({7, 0x01, 0xF0})}) << "after RESET_CABLE";
        EXPECT_EQ(lib.inp(data_port), 0xF0);
    });
}

// Serial and description prefixes in any letter case, and no more than 19 pods.
TEST(FtdiPodLink, PodsAreListedByPrefixesUpToNineteen) {
    std::string pods = R"({"serial": "tavix41234", "description": "TAVIX COLD fire pod"},
                          {"serial": "TAVIX41235", "description": "Other pod"},
                          {"serial": "XAVIX41236", "description": "Tavix ColdFire"})";
    for (int i = 0; i < 19; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "TAVIX49%04d", i);
        pods += std::string(R"(, {"serial": ")") + serial + R"("})";
    }
    with_library(
        [](Library &lib) {
            EXPECT_EQ(lib.get_enumerated_number_of_ports(3), 19);
            EXPECT_STREQ(lib.get_port_descriptor(3, 1), "USB1 : TAVIX COLD fire pod (tavix41234)");
            EXPECT_STREQ(lib.get_port_descriptor_short(3, 19), "TAVIX490017") << "the twentieth is not listed";
            EXPECT_TRUE(lib.open_port(3, 19));
            EXPECT_FALSE(lib.open_port(3, 20));
        },
        R"({"ftdi_pods": [)" + pods + "]}");
}

// Every fault ends in the export's default with the interface counted as lost; RESET_CABLE brings
// the pod back once the fault is gone. A silent FTDI pod costs the link's read time-out, which is
// the packet's own wait, and no more.
TEST(PodLinks, FaultsEndInTheDefaultAndResetCableRecovers) {
    struct Case {
        const char *what;
        std::function<void(sim::PodLinkFaults &)> inject;
        const char *line;
    };
    const Case ftdi_cases[] = {
        {"wrong acknowledge", [](sim::PodLinkFaults &f) { f.ack = 0xED; },
         "(HC=$FFxx/HE=$FFxx) : ACK WRONG CHARACTER IN PROTOCOL - NOT EE!"},
        {"pod stops answering", [](sim::PodLinkFaults &f) { f.silent = true; },
         "(HC=$FFxx/HE=$FFxx) : ACK WRONG CHARACTER IN PROTOCOL - NOT EE!"},
    };
    const Case osbdm_cases[] = {
        {"wrong acknowledge", [](sim::PodLinkFaults &f) { f.ack = 0xED; },
         "(HC=$FFxx/HE=$00xx) : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"},
        {"pod stops answering", [](sim::PodLinkFaults &f) { f.silent = true; },
         "(HC=$FFxx/HE=$00xx) : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!"},
    };
    for (const Link &l : links) {
        SCOPED_TRACE(l.what);
        const bool is_ftdi = l.speed_command;
        with_library([&](Library &lib) {
            connect(lib, l.port_name);
            ASSERT_TRUE(target(l.target).load(0x80000020, std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
            for (const Case &c : is_ftdi ? std::span<const Case>(ftdi_cases) : std::span<const Case>(osbdm_cases)) {
                SCOPED_TRACE(c.what);
                auto &faults = is_ftdi ? ftdi().faults() : osbdm().faults();
                c.inject(faults);
                expect_fault_then_recovery(lib, c.line, [&] { faults = {}; });
            }
        });
    }
}

// A pod unplugged in the middle of a block: the block fails, the export returns and the interface
// counts as lost.
TEST(PodLinks, APodUnpluggedMidTransferFailsTheBlockWithoutAHang) {
    for (const Link &l : links) {
        SCOPED_TRACE(l.what);
        const bool is_ftdi = l.speed_command;
        with_library([&](Library &lib) {
            connect(lib, l.port_name);
            // FTDI: after the first of four sub-blocks. The open-source pod's library writes the
            // whole block in one call, and reads it in chunks of 1200 bytes.
            (is_ftdi ? ftdi().faults() : osbdm().faults()).unplug_after_packets = is_ftdi ? 1 : 0;
            const auto data = pattern(4000);
            EXPECT_FALSE(lib.put_data_block(0x80000400, static_cast<uint32_t>(data.size()), 4, data.data()));
            std::vector<uint8_t> back(2400), errors(2400);
            EXPECT_TRUE(lib.get_data_block(0x80000400, 2400, 4, back.data(), errors.data()));
            EXPECT_EQ(back, std::vector<uint8_t>(2400, 0));
            EXPECT_EQ(errors, std::vector<uint8_t>(2400, 2)) << "every byte failed";
            EXPECT_FALSE(lib.hs_good());
            EXPECT_NE(lib.check_critical_error(), 0);
        });
    }
}

// Packets beyond 56 bytes and codes outside the accepted set never reach the library; the pod
// counts as lost until RESET_CABLE.
TEST(OsbdmPodLink, PayloadLimitAndAcceptedCodes) {
    struct Case {
        const char *what;
        std::vector<uint8_t> packet;
        const char *refusal;  // null: the packet is passed on
    };
    std::vector<uint8_t> longest(56, 0x21), too_long(57, 0x21);
    longest[0] = too_long[0] = 7;
    longest[1] = too_long[1] = 10;
    const Case cases[] = {
        {"56 bytes", longest, nullptr},
        {"57 bytes", too_long, "OSBDM_sendpacket: Error... OSBDM packet too large 57 bytes"},
        {"read all registers", {7, 24}, "ERROR - Command is OSBDM_ILLEGAL."},
        {"pod memory read", {4, 0x40, 0x58, 4}, "ERROR - Command is OSBDM_ILLEGAL."},
        {"the open-source pod's reset", {7, 51}, nullptr},
    };
    with_library([&](Library &lib) {
        connect(lib, "SER01");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<Bytes> reached;
            const auto lines = traced(lib, [&] {
                reached = packets_of(osbdm().firmware(), [&] {
                    for (std::size_t i = 0; i + 1 < c.packet.size(); ++i) lib.send8(c.packet[i]);
                    lib.send_cmd(c.packet.back());
                });
            });
            if (c.refusal) {
                EXPECT_TRUE(reached.empty());
                EXPECT_TRUE(contains(lines, c.refusal));
                EXPECT_FALSE(lib.hs_good());
                lib.reset_hardware_interface();
            } else {
                EXPECT_EQ(reached, std::vector<Bytes>{c.packet});
            }
            EXPECT_TRUE(lib.hs_good());
        }
    });
}

TEST(OsbdmPodLink, BlocksGoThroughTheLibrarysBlockCalls) {
    with_library([](Library &lib) {
        connect(lib, "SER01");
        const auto data = pattern(2400);
        const uint64_t calls = osbdm().block_calls();
        const auto packets = packets_of(osbdm().firmware(), [&] {
            ASSERT_TRUE(lib.put_data_block(0x80000400, static_cast<uint32_t>(data.size()), 4, data.data()));
            std::vector<uint8_t> back(data.size());
            ASSERT_TRUE(lib.get_data_block(0x80000400, static_cast<uint32_t>(back.size()), 4, back.data(), nullptr));
            EXPECT_EQ(back, data);
        });
        EXPECT_TRUE(packets.empty()) << "no pod command packets for whole blocks";
        EXPECT_EQ(osbdm().block_calls() - calls, 3u) << "one write, two 1200-byte reads";
    });
}

// Descriptions by architecture, the boot-loader entry after the pods, and the two pods that
// cannot be opened.
TEST(OsbdmPodLink, PodsAreListedWithTheirArchitectureAndOnlyColdFirePodsOpen) {
    const std::string world = R"({"osbdm_pods": [
        {"target": {"profile": "mcf5373"}},
        {"target_type": 7},
        {"bootloader": true}]})";
    with_library(
        [](Library &lib) {
            ASSERT_EQ(lib.get_enumerated_number_of_ports(3), 3);
            EXPECT_STREQ(lib.get_port_descriptor(3, 1), "USB1 : Embedded CFV234 OSBDM/OSJTAG Device (SER01)");
            EXPECT_STREQ(lib.get_port_descriptor(3, 2), "USB2 : Embedded Kinetis OSBDM/OSJTAG Device (SER02)");
            EXPECT_STREQ(lib.get_port_descriptor(3, 3), "USB3 : Embedded OSBDM/OSJTAG Device - Bootloader Mode ()");
            bool opened = true;
            auto lines = traced(lib, [&] { opened = lib.open_port(3, 2); });
            EXPECT_FALSE(opened);
            EXPECT_TRUE(contains(lines, "Error - The OSBDM/OSJTAG is the wrong debug architecture(Kinetis-Embedded). "));
            lines = traced(lib, [&] { opened = lib.open_port(3, 3); });
            EXPECT_FALSE(opened);
            EXPECT_TRUE(contains(lines,
                                 "Error - The OSBDM/OSJTAG is currently in bootloader mode. Remove the bootloader jumper "
                                 "on the IRQ line, plug and unplug the board with the OSBDM/OSJTAG circuit, and retry "
                                 "the connection."));
            EXPECT_TRUE(lib.open_port(3, 1));
            EXPECT_TRUE(lib.force_background_mode());
        },
        world);
}

// A driver library that is missing, or lacks one function, lists no pods of its kind; the other
// pods stay usable.
TEST(PodLinks, AMissingOrIncompleteDriverLibraryListsNoPods) {
    const std::string sim_drivers = std::getenv("CFBDM_TEST_SIM_DRIVERS");
    // Folders holding some of the stand-ins.
    TempDir without_osbdm, neither;
    for (const char *file : {"libtavixdrv.so", "libzeraverozed2.so", "libtavixusbv1.so"})
        std::filesystem::create_symlink(sim_drivers + "/" + file, without_osbdm.path() / file);
    for (const char *file : {"libtavixdrv.so", "libzeraverozed2.so"})
        std::filesystem::create_symlink(sim_drivers + "/" + file, neither.path() / file);
    struct Case {
        const char *what;
        std::string driver_path;
        std::vector<const char *> lines;
        int32_t pods;  // USB pods still listed
    };
    const Case cases[] = {
        {"no open-source pod library", without_osbdm.path().string(),
         {"Unable to load OSBDMDRIVER : TAVIXOSBDMV1.DLL", "osbdm_enumerate_usb_devices Early Exit - DLL is not loaded."},
         2},
        {"incomplete libraries", std::string(CFBDM_INCOMPLETE_DRIVERS) + ":" + neither.path().string(),
         {"FT_SetLatencyTimer not found in Tavix USB-FTDI DLL.",
          "link_function_to_dll : DLL Load ERROR : osbdm_write_fill not assigned(2).",
          "link_function_to_dll : osbdm_write_block linked properly.", "Result is FALSE"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        with_library(
            [&](Library &lib) {
                int32_t pods = 0;
                const auto lines = traced(lib, [&] { pods = lib.get_enumerated_number_of_ports(3); });
                EXPECT_EQ(pods, c.pods);
                for (const char *line : c.lines) EXPECT_TRUE(contains(lines, line)) << line;
                EXPECT_FALSE(lib.open_port(3, static_cast<int16_t>(pods + 1)));
                connect(lib, "SIM000001");
            },
            {}, c.driver_path);
    }
}

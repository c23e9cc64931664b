// Opening and closing a port of every kind in turn, against the simulated world on the loopback of
// a network namespace of the test's own (programmers found by discovery, and on a pseudo-terminal
// behind COM1): each opens, and closing leaves no descriptor, socket or device open behind it.
#include "child_process.h"
#include "network_namespace.h"
#include "temp_dir.h"

#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"
#include "core/library_state.h"
#include "programmer/ethernet.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace cfbdm;
using cfbdm::test::in_child;
using cfbdm::test::TempDir;

namespace {

// The process's open descriptors and what each refers to.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
    }
    return fds;
}

std::string leaked(const std::map<int, std::string> &before, const std::map<int, std::string> &after) {
    std::string text;
    for (const auto &[fd, what] : after)
        if (!before.count(fd)) text += std::to_string(fd) + " -> " + what + "\n";
    return text;
}

constexpr const char *world = R"({
  "lpt": [{"number": 1, "base": "0x378", "target": {"profile": "mcf5208"}}],
  "pci": [{"target": {"profile": "mcf5235"}}],
  "usb_pods": [
    {"serial": "POD1", "target": {"profile": "mcf5208"}},
    {"serial": "SDA1", "identity": "Tavix,3,SDA1", "target": null}
  ],
  "ftdi_pods": [{"target": {"profile": "mcf54455"}}],
  "osbdm_pods": [{"target": {"profile": "mcf5373"}}],
  "programmers": [
    {"name": "prog1", "model": 14, "target": {"profile": "mcf52259"}},
    {"name": "trace1", "model": 2, "target": {"profile": "mcf5485"}},
    {"name": "progusb", "model": 14, "usb": true, "target": {"profile": "mcf52259"}},
    {"name": "traceusb", "model": 2, "usb": true, "target": {"profile": "mcf5485"}}
  ]
})";

}  // namespace

TEST(OpenEveryKind, EachKindOpensAndClosingLeavesNothingOpen) {
    if (const std::string why = test::enter_private_network(false); !why.empty()) GTEST_SKIP() << why;
    in_child([] {
        TempDir dir;
        {
            std::lock_guard lock(sim::world_mutex());
            sim::load_world(world);
            for (const char *name : {"prog1", "trace1"}) sim::world().programmer(name)->set_latency(false);
        }
        // prog1 and trace1 on loopback addresses of their own, answering discovery; prog1 also
        // behind COM1.
        std::vector<std::unique_ptr<sim::ProgrammerServer>> servers;
        for (const auto &[name, address] : {std::pair{"prog1", "127.0.0.9"}, std::pair{"trace1", "127.0.0.10"}}) {
            sim::ProgrammerServer::Options o;
            o.udp_address = address;
            o.udp_port = programmer::ethernet::device_port;
            o.pty = std::string(name) == "prog1";
            servers.push_back(std::make_unique<sim::ProgrammerServer>(name, o));
        }
        setenv("CFBDM_DRIVER_PATH", (std::string(CFBDM_TEST_SIM_DRIVER_DIR) + ":" + CFBDM_TEST_SERIAL_DRIVER_DIR).c_str(), 1);
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        std::ofstream(dir.file("drelmlibnew.ini")) << "[SERIAL]\nCOM1=" << servers[0]->pty_path() << "\n";
        // The endpoint made at load lives in the namespace the process started in.
        set_local_machine_ip_number("127.0.0.1");
        ASSERT_TRUE(reenumerate_all_port_types());

        struct Kind {
            uint32_t kind;
            int16_t index;
            const char *what;
        };
        // The USB pods: the FTDI pod, the USB kit's pod, the open-source pod.
        const Kind kinds[] = {{1, 1, "parallel port"},    {2, 1, "PCI card"},
                              {3, 1, "FTDI pod"},         {3, 2, "USB kit pod"},
                              {3, 3, "open-source pod"},  {5, 1, "programmer on USB"},
                              {6, 1, "programmer on the network"}, {7, 1, "trace pod on USB"},
                              {8, 1, "trace pod on the network"},  {9, 1, "OpenSDA adapter"},
                              {4, 1, "programmer on COM1"}};
        for (const Kind &k : kinds) ASSERT_GE(get_enumerated_number_of_ports(k.kind), k.index) << k.what;
        EXPECT_STREQ(get_port_descriptor_short(3, 1), "TAVIX4000001");
        EXPECT_STREQ(get_port_descriptor_short(3, 2), "POD1");
        EXPECT_STREQ(get_port_descriptor_short(3, 3), "SER01");
        // Whatever a first open loads for good (driver libraries, the USB kit's thread) is loaded
        // by a first round; the serial line is left for the measured one (it settles for 5.5 s).
        for (const Kind &k : kinds)
            if (k.kind != 4) {
                EXPECT_TRUE(open_port(k.kind, k.index)) << k.what;
                close_port();
            }
        for (const Kind &k : kinds) {
            SCOPED_TRACE(k.what);
            const auto before = open_descriptors();
            EXPECT_TRUE(open_port(k.kind, k.index));
            EXPECT_TRUE(library_state.port_open);
            if (k.kind == 3) {
                EXPECT_EQ(library_state.pod_subkind, k.index - 1) << "0 FTDI, 1 USB kit, 2 open-source";
            }
            close_port();
            EXPECT_FALSE(library_state.port_open);
            EXPECT_EQ(leaked(before, open_descriptors()), "");
        }
        // A network port left open when the whole interface closes: nothing more either.
        const auto before = open_descriptors();
        EXPECT_TRUE(open_port(6, 1));
        close_interface();
        EXPECT_FALSE(library_state.port_open);
        EXPECT_EQ(leaked(before, open_descriptors()), "");
    });
}

// The engine through a stand-alone programmer and a trace pod, as a host drives the built library:
// on the network (UDP on loopback), on a serial line (a pseudo-terminal) and on USB (the stand-in
// USB kit), each served by the simulator. Pod command packets reach the programmer on channel 8
// with their command codes raised by 100.
#include "engine_path_cases.h"
#include "library_host.h"

#include "cfbdm_sim/programmer_server.h"

#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Ports of the catalogue: COM1, the first network programmer and trace pod, the first USB programmer.
constexpr int32_t com1 = 41, network_programmer1 = 61, network_trace_pod1 = 121, usb_programmer1 = 101;

constexpr const char *programmer_world =
    R"({"programmers": [{"name": "prog1", "usb": true, "target": {"profile": "mcf5208"}},
                        {"name": "trace1", "model": 2, "target": {"profile": "mcf5485"}}]})";

sim::Programmer &programmer(const char *name = "prog1") {
    sim::Programmer *p = sim::world().programmer(name);
    if (!p) throw std::runtime_error(std::string("no programmer ") + name);
    return *p;
}

// The commands the programmer received on a channel while `body` ran.
std::vector<Bytes> commands_of(uint8_t channel, const std::function<void()> &body, const char *name = "prog1") {
    std::size_t before = 0;
    {
        std::lock_guard lock(sim::world_mutex());
        before = programmer(name).commands().size();
    }
    body();
    std::lock_guard lock(sim::world_mutex());
    const auto &all = programmer(name).commands();
    std::vector<Bytes> out;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
        if (!it->empty() && it->front() == channel) out.emplace_back(it->begin() + 1, it->end());
    return out;
}

// Serves the world's programmers on loopback and a pseudo-terminal, and names them in the
// library's settings: the first as the network address list and behind COM1.
struct Served {
    TempDir dir;
    std::unique_ptr<sim::ProgrammerServer> prog, trace;
    Served() {
        {
            std::lock_guard lock(sim::world_mutex());
            for (auto &p : sim::world().programmers()) p->set_latency(false);
        }
        prog = std::make_unique<sim::ProgrammerServer>("prog1", sim::ProgrammerServer::Options{});
        sim::ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        trace = std::make_unique<sim::ProgrammerServer>("trace1", udp_only);
        std::ofstream(dir.file("drelmlibnew.ini"))
            << "[NETWORK]\nADDRESSES=127.0.0.1:" << prog->udp_port() << ",127.0.0.1:" << trace->udp_port() << "\n"
            << "[SERIAL]\nCOM1=" << prog->pty_path() << "\n";
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
    }
};

void engine_paths_reach_the_programmer(int32_t port) {
    with_library(
        [port](Library &lib) {
            Served served;
            lib.init_port(port);
            ASSERT_TRUE(lib.force_background_mode());
            for (const EnginePathCase &c : engine_path_cases(lib)) {
                SCOPED_TRACE(c.what);
                if (c.packet[1] == 10) {
                    // The programmer takes the shift speed by its own command: bits 0-4, bits 5-11.
                    const uint8_t speed = c.packet[2];
                    const Bytes command = {0x1D, static_cast<uint8_t>(speed & 0x1F), static_cast<uint8_t>(speed >> 5)};
                    EXPECT_EQ(commands_of(2, c.call), std::vector<Bytes>{command});
                    continue;
                }
                Bytes command(c.packet.begin() + 1, c.packet.end());
                command[0] = static_cast<uint8_t>(command[0] + 100);
                EXPECT_EQ(commands_of(8, c.call), std::vector<Bytes>{command});
            }
            lib.recv16();
            EXPECT_EQ(lib.data_from_cpu_value(), 0x0100u) << "the host's freeze test: halted";
            lib.write_data_long(0x80000020, 0x12345678);
            EXPECT_EQ(lib.read_data_long(0x80000020), 0x12345678u);
            std::vector<uint8_t> block(1000), back(1000), errors(1000);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
            ASSERT_TRUE(lib.put_data_block(0x80000100, static_cast<uint32_t>(block.size()), 4, block.data()));
            ASSERT_TRUE(lib.get_data_block(0x80000100, static_cast<uint32_t>(back.size()), 4, back.data(), errors.data()));
            EXPECT_EQ(back, block);
            EXPECT_EQ(peek(*programmer().target(), 0x80000100, 16), Bytes(block.begin(), block.begin() + 16));
            EXPECT_TRUE(lib.hs_good());
            EXPECT_EQ(lib.check_critical_error(), 0);
        },
        programmer_world);
}

TEST(ProgrammerEngine, MainPathsOverUdp) { engine_paths_reach_the_programmer(network_programmer1); }
TEST(ProgrammerEngine, MainPathsOverAPseudoTerminal) { engine_paths_reach_the_programmer(com1); }
TEST(ProgrammerEngine, MainPathsOverUsb) { engine_paths_reach_the_programmer(usb_programmer1); }

TEST(ProgrammerEngine, ResetCableIdentifiesReadsTheVersionAndAnnouncesOnce) {
    with_library(
        [](Library &lib) {
            Served served;
            lib.init_port(network_programmer1);
            const auto lines = traced(lib, [&] {
                lib.reset_hardware_interface();
                lib.reset_hardware_interface();
            });
            EXPECT_EQ(count(lines, "VORLAN detected - Flash Version 5.05"), 1);
            EXPECT_EQ(lib.get_cable_version(), 505);
            std::lock_guard lock(sim::world_mutex());
            EXPECT_EQ(programmer().pod().shift_speed(), 0) << "the pod's own speed command is not used";
        },
        programmer_world);
}

TEST(ProgrammerEngine, TracePodOnTheNetworkAndPortTexts) {
    with_library(
        [](Library &lib) {
            Served served;
            const std::string prog_address = "127.0.0.1:" + std::to_string(served.prog->udp_port());
            EXPECT_EQ(lib.get_enumerated_number_of_ports(6), 2);
            EXPECT_EQ(std::string(lib.get_port_descriptor(6, 1)),
                      "IP=" + prog_address + " , Name=User Specified     (Vorlan)");
            EXPECT_EQ(std::string(lib.get_port_descriptor_short(6, 1)), prog_address);
            EXPECT_EQ(std::string(lib.get_port_descriptor(8, 2)),
                      "127.0.0.1:" + std::to_string(served.trace->udp_port()) + "  :  User Specified");
            EXPECT_EQ(std::string(lib.get_port_descriptor(4, 1)), "COM1 : Serial Port 1");
            EXPECT_GE(lib.get_enumerated_number_of_ports(4), 1) << "COM1 is the pseudo-terminal";

            ASSERT_TRUE(lib.open_port(8, 2));
            const auto lines = traced(lib, [&] { ASSERT_TRUE(lib.force_background_mode()); });
            EXPECT_TRUE(contains(lines, "SENTREL detected - Flash Version 5.05"));
            EXPECT_EQ(commands_of(8, [&] { lib.read_data_long(0x80000004); }, "trace1").size(), 1u);

            // A network port whose device does not answer: nothing open, port number 0.
            {
                std::lock_guard lock(sim::world_mutex());
                programmer("prog1").faults().silent = true;
            }
            EXPECT_FALSE(lib.open_port(6, 1));
        },
        programmer_world);
}

}  // namespace

// Network discovery: the identification reply as the library reads it, and the broadcast answered
// by simulated programmers and trace pods and by hand-made peers (a malformed reply, an oversized
// field, a foreign datagram, the library's own request) on the loopback of a network namespace of
// the test's own.
#include "child_process.h"
#include "network_namespace.h"
#include "temp_dir.h"

#include "core/host.h"
#include "ports/catalogue.h"
#include "ports/port_open.h"
#include "programmer/discovery.h"
#include "programmer/ethernet.h"
#include "programmer/sapinterface.h"

#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace cfbdm;
using namespace cfbdm::programmer;
using discovery::DeviceRecord;

namespace {

// ---- The identification reply ----

DeviceRecord parsed(const std::string &reply, bool follow_up = false) {
    DeviceRecord r;
    discovery::parse_identification_reply(reply, r, follow_up);
    return r;
}

TEST(IdentificationReply, AllFifteenFieldsOfANewerDevice) {
    const DeviceRecord r = parsed("TVX,1,Bench,Lab 3,7,9,C7,D8,Rev. F,00:11:22:33:44:55,11000,200000,E13,ColdFire,GGGGGGG");
    EXPECT_EQ(r.type_code, 1);
    EXPECT_EQ(r.description, "Bench");
    EXPECT_EQ(r.detail, "Lab 3");
    EXPECT_EQ(r.number_a, 7);
    EXPECT_EQ(r.number_b, 9);
    EXPECT_EQ(r.text_c, "C7");
    EXPECT_EQ(r.text_d, "D8");
    EXPECT_EQ(r.revision, "Rev. F");
    EXPECT_EQ(r.hardware_address, "00:11:22:33:44:55");
    EXPECT_EQ(r.duration_a, "03h03m");
    EXPECT_EQ(r.duration_b, "02d07h");
    EXPECT_EQ(r.text_e, "E13");
    EXPECT_EQ(r.text_f, "ColdFire");
    EXPECT_EQ(r.text_g, "GGGGG") << "the rest, up to five characters";
}

TEST(IdentificationReply, FieldsThatAreNotNumbersTakeTheirDefaultsAndTheRestStayInPlace) {
    DeviceRecord r = parsed("TVX,x,Name,Detail,five,6,C,D,R,HW,soon,60,E,F,G");
    EXPECT_EQ(r.type_code, 255);
    EXPECT_EQ(r.number_a, 0);
    EXPECT_EQ(r.number_b, 6) << "field 6 is still the sixth field";
    EXPECT_EQ(r.duration_a, "--h--m");
    EXPECT_EQ(r.duration_b, "00h01m");
    EXPECT_EQ(r.text_e, "E");
    EXPECT_EQ(r.text_f, "F");
    EXPECT_EQ(r.text_g, "G");
}

TEST(IdentificationReply, AnOlderDevicesShortRepliesAndItsFollowUpCommands) {
    // Seven commas, eight fields: with no link open the four follow-up commands fail and leave
    // their defaults, which shows that they ran.
    DeviceRecord r = parsed("TVX,0,Old,Box,1,2,C,D8", true);
    EXPECT_EQ(r.type_code, 0);
    EXPECT_EQ(r.text_c, "C");
    EXPECT_EQ(r.text_d, "D8");
    EXPECT_EQ(r.revision, "Rev. B");
    EXPECT_EQ(r.text_f, "none");
    EXPECT_EQ(r.hardware_address, "");
    EXPECT_EQ(r.duration_a, "--h--m");
    EXPECT_EQ(r.duration_b, "--h:--m");

    r = parsed("TVX,0,Old,Box,1,2,C7");
    EXPECT_EQ(r.text_c, "") << "field 7 is the last field: it is left for text D";
    EXPECT_EQ(r.text_d, "C7");
    EXPECT_EQ(r.text_f, "") << "no follow-up commands without the flag";

    r = parsed("TVX,0,Old,Box,1,2,C,D,Rev. A,more");
    EXPECT_EQ(r.text_d, "D");
    EXPECT_EQ(r.revision, "Rev. A");
    r = parsed("TVX,0,Old,Box,1,2,C,D,Rev. A");
    EXPECT_EQ(r.revision, "Rev. A") << "the whole rest when no further comma follows";
}

TEST(IdentificationReply, ANewerDevicesShortReplyAndTextsCutToTheirBounds) {
    DeviceRecord r = parsed("TVX,14,Name,Detail,1,2,C,tail");
    EXPECT_EQ(r.text_d, "tail");
    EXPECT_EQ(r.duration_a, "--h--m");
    EXPECT_EQ(r.hardware_address, "");

    const std::string long_text(300, 'x');
    r = parsed("TVX,1," + long_text + "," + long_text + ",300,2," + long_text + "," + long_text + "," + long_text +
               "," + long_text + ",1,2," + long_text + "," + long_text + "," + long_text);
    EXPECT_EQ(r.description.size(), 120u);
    EXPECT_EQ(r.detail.size(), 120u);
    EXPECT_EQ(r.number_a, 300 % 256);
    EXPECT_EQ(r.text_c.size(), 60u);
    EXPECT_EQ(r.text_d.size(), 60u);
    EXPECT_EQ(r.revision.size(), 30u);
    EXPECT_EQ(r.hardware_address.size(), 60u);
    EXPECT_EQ(r.text_e.size(), 30u);
    EXPECT_EQ(r.text_f.size(), 60u);
    EXPECT_EQ(r.text_g.size(), 5u);
}

TEST(IdentificationReply, AReplyNotBeginningWithTvxChangesNothing) {
    DeviceRecord r = parsed("TVX,1,Kept,Detail,1,2,C,D,R,HW,60,60,E,F,G");
    const DeviceRecord before = r;
    for (const char *reply : {"", "TV", "XTVX,2,Other", "tvx,2,Other"}) {
        discovery::parse_identification_reply(reply, r, false);
        EXPECT_EQ(r.description, before.description) << reply;
        EXPECT_EQ(r.type_code, before.type_code) << reply;
    }
}

// ---- The broadcast ----

using Bytes = std::vector<uint8_t>;

// A peer made by hand: it hears the broadcast on port 8738 and answers from its own address with
// whatever the test gives it.
class HandMadePeer {
public:
    explicit HandMadePeer(const std::string &address) {
        listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bind_to(listener_, "255.255.255.255", ethernet::device_port);
        sender_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind_to(sender_, address, 0);
    }
    ~HandMadePeer() {
        close(listener_);
        close(sender_);
    }
    // Waits for the broadcast; then sends each datagram to where it came from.
    void answer(const std::vector<Bytes> &datagrams) {
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the broadcast did not arrive";
        Bytes request(256);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = recvfrom(listener_, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&from), &size);
        ASSERT_GT(n, 0);
        request.resize(static_cast<std::size_t>(n));
        heard = request;
        for (const Bytes &d : datagrams)
            sendto(sender_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    }
    Bytes heard;

private:
    static void bind_to(int fd, const std::string &address, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind " + address);
    }
    int listener_ = -1, sender_ = -1;
};

Bytes datagram(uint16_t opcode, const std::string &text) {
    Bytes d(6 + text.size());
    d[0] = static_cast<uint8_t>(opcode >> 8);
    d[1] = static_cast<uint8_t>(opcode);
    d[2] = 0x12;
    d[3] = 0x34;
    std::copy(text.begin(), text.end(), d.begin() + 6);
    return d;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::enter_private_network(true); !why.empty()) GTEST_SKIP() << why;
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("HOME", dir.file("home").c_str(), 1);
        // The endpoint made at load lives in the namespace the process started in.
        ASSERT_TRUE(ethernet::bind_endpoint("127.0.0.1"));
    }
    void TearDown() override {
        close_port_internal();
        servers.clear();
    }

    // The simulated devices, each on an address of its own and answering discovery there.
    void serve(const std::vector<std::pair<std::string, int>> &devices) {
        std::string world = R"({"programmers": [)";
        for (std::size_t i = 0; i < devices.size(); ++i)
            world += fmt::format(R"({}{{"name": "{}", "model": {}, "serial": "SN{:03}", "target": {{"profile": "mcf52259"}}}})",
                                 i ? "," : "", devices[i].first, devices[i].second, i + 1);
        world += "]}";
        {
            std::lock_guard lock(sim::world_mutex());
            sim::load_world(world);
            for (const auto &[name, model] : devices) sim::world().programmer(name)->set_latency(false);
        }
        for (std::size_t i = 0; i < devices.size(); ++i) {
            sim::ProgrammerServer::Options o;
            o.pty = false;
            o.udp_address = address_of(i);
            o.udp_port = ethernet::device_port;
            servers.push_back(std::make_unique<sim::ProgrammerServer>(devices[i].first, o));
            ASSERT_TRUE(servers.back()->discovery_listening());
        }
    }
    // Addresses whose text order is not their numeric order: 127.0.0.10 sorts before 127.0.0.9.
    static std::string address_of(std::size_t i) { return fmt::format("127.0.0.{}", 9 + i); }

    int32_t discover() {
        discovery::start_discovery();
        return discovery::collect_discovery();
    }
    std::vector<std::string> found_addresses() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < discovery::found_count(); ++i) out.push_back(discovery::device(i).address);
        return out;
    }

    test::TempDir dir;
    std::vector<std::unique_ptr<sim::ProgrammerServer>> servers;
};

TEST_F(Discovery, SimulatedProgrammersAndTracePodsAnswerAndFillTheNetworkPorts) {
    serve({{"prog1", 14}, {"trace1", 2}, {"max1", 1}, {"old1", 0}});
    ASSERT_EQ(discover(), 4);
    EXPECT_EQ(found_addresses(), (std::vector<std::string>{"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.9"}))
        << "sorted by the address text";
    const DeviceRecord &trace = discovery::device(0);
    EXPECT_EQ(trace.type_code, 2);
    EXPECT_EQ(trace.description, "trace1");
    EXPECT_EQ(trace.text_f, "ColdFire");
    EXPECT_EQ(trace.hardware_address, "00:1B:2C:3D:4E:02");

    // The request as the devices heard it: thirteen bytes with the block number, not advanced by
    // the send; the collection advances it.
    const auto heard = servers[0]->datagrams();
    ASSERT_FALSE(heard.empty());
    const Bytes request = heard.back();
    ASSERT_EQ(request.size(), 13u);
    EXPECT_EQ(Bytes(request.begin(), request.begin() + 2), (Bytes{0, 3}));
    EXPECT_EQ(Bytes(request.begin() + 4, request.end()), (Bytes{1, 0x20, 'S', 'e', 'r', 'v', 'e', 'r', 0}));
    const uint16_t sent_block = static_cast<uint16_t>(request[2] << 8 | request[3]);
    EXPECT_NE(link_state().block_number, sent_block);

    // The catalogue lists programmers (1, 13, 14) and trace pods (2); the older model 0 has no port.
    catalogue::invalidate();
    catalogue::build();
    EXPECT_EQ(catalogue::count(catalogue::kind_programmer_ethernet), 2);
    EXPECT_EQ(catalogue::count(catalogue::kind_trace_pod_ethernet), 1);
    EXPECT_EQ(catalogue::long_descriptor(61, catalogue::entry(61).presence), "IP=127.0.0.11 , Name=max1     (Vorlan Max)");
    EXPECT_EQ(catalogue::long_descriptor(62, catalogue::entry(62).presence), "IP=127.0.0.9 , Name=prog1     (Vorlan Universal)");
    EXPECT_EQ(catalogue::long_descriptor(121, catalogue::entry(121).presence), "127.0.0.10  :  trace1");
    EXPECT_EQ(catalogue::entry(62).identity_name, "127.0.0.9");
    EXPECT_EQ(catalogue::entry(62).alternate_name, "prog1");

    // A port found this way opens: the link reaches the device at its address.
    EXPECT_TRUE(LOAD_PORT_DRIVER(62));
    EXPECT_EQ(link_state().target_address, "127.0.0.9");
    EXPECT_EQ(device_type_code(), 14);
}

TEST_F(Discovery, MalformedOversizedForeignAndEchoedDatagrams) {
    HandMadePeer good("127.0.0.21"), malformed("127.0.0.22"), foreign("127.0.0.23"), echo("127.0.0.24"),
        oversized("127.0.0.25"), twice("127.0.0.26");
    discovery::start_discovery();
    const std::string long_name(200, 'N');
    good.answer({datagram(3, "TVX,14,Good,Detail,1,2,C,D,R,HW,60,60,E,ColdFire,G")});
    malformed.answer({datagram(3, "VXT,14,Bad"), datagram(3, "TVX")});
    foreign.answer({datagram(5, "TVX,14,Foreign"), Bytes{3}, Bytes{}});
    echo.answer({echo.heard});
    // 255 bytes are read of a datagram; the name is cut to 120.
    oversized.answer({datagram(3, "TVX,2," + long_name + "," + std::string(100, 'd'))});
    // An acknowledgement and a reply from one device make one record.
    twice.answer({datagram(4, ""), datagram(0x0103, "TVX,13,Twice,x,0,0,C,D,R,HW,1,1,E,F,G")});
    ASSERT_EQ(discovery::collect_discovery(), 4);
    EXPECT_EQ(found_addresses(), (std::vector<std::string>{"127.0.0.21", "127.0.0.22", "127.0.0.25", "127.0.0.26"}));
    EXPECT_EQ(discovery::device(0).description, "Good");
    EXPECT_EQ(discovery::device(1).type_code, 255) << "a reply not beginning with TVX leaves the record cleared";
    EXPECT_EQ(discovery::device(1).description, "");
    EXPECT_EQ(discovery::device(2).description, long_name.substr(0, 120));
    EXPECT_EQ(discovery::device(2).type_code, 2);
    EXPECT_EQ(discovery::device(3).type_code, 13) << "the opcode's high byte is not looked at";
}

TEST_F(Discovery, EveryChoiceOfNetworkCardAndANetworkWithoutARoute) {
    serve({{"prog1", 14}});
    struct Case {
        const char *card;
        const char *bound;
    };
    // All local addresses (the broadcast follows the default route, over loopback here), the
    // loopback card, and an address that is not this machine's, which falls back to all.
    for (const Case &c : {Case{"", ""}, Case{"127.0.0.1", "127.0.0.1"}, Case{"192.0.2.1", ""}}) {
        SCOPED_TRACE(c.card);
        discovery::choose_network_card(c.card);
        EXPECT_EQ(ethernet::last_bound_address(), c.bound);
        EXPECT_EQ(discover(), 1);
        EXPECT_EQ(discovery::device(0).address, "127.0.0.9");
    }

    // The settings choose the card when they enable the choice; the enumeration applies them.
    {
        test::TempDir settings;
        setenv("CFBDM_SETTINGS_DIR", settings.path().c_str(), 1);
        discovery::choose_network_card("");
        std::ofstream(settings.file("test.bad")) << "[STARTUP]\nSPECIFY_NETWORKCARD_ENABLED=0\nSPECIFY_NETWORKCARD=127.0.0.1\n";
        discovery::apply_network_card_setting();
        EXPECT_EQ(ethernet::last_bound_address(), "");
        std::ofstream(settings.file("test.bad")) << "[STARTUP]\nSPECIFY_NETWORKCARD_ENABLED=1\nSPECIFY_NETWORKCARD= 127.0.0.1 \n";
        discovery::apply_network_card_setting();
        EXPECT_EQ(ethernet::last_bound_address(), "127.0.0.1");
        setenv("CFBDM_SETTINGS_DIR", "/dev/null/no-settings", 1);
    }

    // Without a route the broadcast cannot be sent: the network counts as unavailable from then
    // on, for the rest of the library's life (a child, so that this process keeps its network).
    test::in_child([] {
        ASSERT_EQ(test::enter_private_network(false), "");
        ASSERT_TRUE(ethernet::bind_endpoint(""));
        discovery::start_discovery();
        EXPECT_TRUE(discovery::network_unavailable());
        EXPECT_EQ(discovery::collect_discovery(), 0);
        ethernet::bind_endpoint("127.0.0.1");
        discovery::start_discovery();
        EXPECT_EQ(discovery::collect_discovery(), 0) << "a new bind alone changes nothing";
        // Choosing a card that binds gives the network a new chance: loopback works here.
        discovery::choose_network_card("127.0.0.1");
        EXPECT_FALSE(discovery::network_unavailable());
        discovery::start_discovery();
        EXPECT_FALSE(discovery::network_unavailable());
    });
}

}  // namespace

// cfbdm-sim serve and cfbdm reaching its programmer as a user would: over UDP by address and over
// the pseudo-terminal by device file.
#include "child_process.h"
#include "program_run.h"
#include "network_namespace.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// cfbdm-sim serve in a process of its own; stopped (SIGTERM) when this goes.
class Server {
public:
    // `config`: a world description of the test's own instead of the built-in world; `devices`: how
    // many devices it serves (a line each).
    explicit Server(const std::string &args, const std::string &config = "", long devices = 2) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string command =
            std::string(CFBDM_SIM_TOOL) + (config.empty() ? "" : " --config " + config) + " serve " + args;
        pid_ = cfbdm::test::start_program({"/bin/sh", "-c", "exec " + command}, STDIN_FILENO, out[1], STDERR_FILENO);
        close(out[1]);
        // One line per device, then it serves; a bounded wait for them.
        std::string text;
        char buffer[512];
        pollfd p{out[0], POLLIN, 0};
        while (std::count(text.begin(), text.end(), '\n') < devices && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) lines_.push_back(line);
    }
    ~Server() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Word `n` (0-based) of the line that names `device`.
    std::string field(const std::string &device, int n) const {
        for (const auto &line : lines_) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            if (!w.empty() && w[0] == device && static_cast<int>(w.size()) > n) return w[static_cast<std::size_t>(n)];
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    std::vector<std::string> lines_;
};

struct Result {
    int status;
    std::string out;
};

Result run_cfbdm(const std::string &args) {
    const std::string command = std::string(CFBDM_TOOL) + " " + args + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int raw = pipe ? pclose(pipe) : -1;
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

using cfbdm::test::contains;

}  // namespace

TEST(CliProgrammer, ServedProgrammerIsReachedByAddressAndByDeviceFile) {
    Server server("--udp-port 0 --no-latency");
    const std::string address = server.field("prog1", 3);
    const std::string pty = server.field("prog1", 5);
    ASSERT_EQ(server.field("prog1", 2), "udp");
    ASSERT_EQ(server.field("trace1", 1), "trace-pod");
    ASSERT_FALSE(address.empty());

    Result r = run_cfbdm("--port " + address + " info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Device:    5225x")) << r.out;

    r = run_cfbdm("--port " + address + " ports");
    const auto row = cfbdm::test::port_row(r.out, "programmer-net:1");
    EXPECT_EQ(row.number, "61") << r.out;
    EXPECT_EQ(row.short_name, address) << r.out;
    EXPECT_TRUE(row.description.starts_with("IP=" + address + " , Name=User Specified")) << r.out;

    r = run_cfbdm("--port " + pty + " info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Interface: " + pty)) << r.out;
    EXPECT_TRUE(contains(r.out, "Device:    5225x")) << r.out;

    r = run_cfbdm("--port /dev/cfbdm-no-such-device info");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "cannot open /dev/cfbdm-no-such-device")) << r.out;
}

// A serial programmer that never answers: info fails as state does, instead of naming a device
// that it never heard from.
TEST(CliProgrammer, InfoOnASilentProgrammerFails) {
    cfbdm::test::TempDir dir;
    std::ofstream(dir.file("world.json")) << R"({"programmers": [{"name": "mute", "faults": {"silent": true}}]})";
    Server server("--udp-port 0 --no-latency", dir.file("world.json"), 1);
    const std::string pty = server.field("mute", 5);
    ASSERT_FALSE(pty.empty());
    const Result r = run_cfbdm("--port " + pty + " info");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "the interface does not answer") || contains(r.out, "the interface stopped answering"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Device:")) << r.out;
}

// Discovery through the tool, in a network namespace of the test's own (the served devices and
// the tool's runs inherit it): each served device has a loopback address of its own.
TEST(CliProgrammer, DiscoverListsTheServedProgrammersAndTracePods) {
    if (const std::string why = cfbdm::test::enter_private_network(false); !why.empty()) GTEST_SKIP() << why;
    Server server("--no-pty --no-latency");
    ASSERT_EQ(server.field("prog1", 3), "127.0.0.1:8738");
    ASSERT_EQ(server.field("trace1", 3), "127.0.0.2:8738");

    // --sim looks on loopback; so does a network card given by its address.
    for (const char *how : {"--sim", "--network-card 127.0.0.1"}) {
        Result r = run_cfbdm(std::string(how) + " discover");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "programmer 127.0.0.1        prog1  (Vorlan Universal)")) << r.out;
        EXPECT_TRUE(contains(r.out, "trace-pod  127.0.0.2        trace1")) << r.out;
    }
    Result r = run_cfbdm("--sim --json discover");
    const auto json = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << r.out;
    ASSERT_EQ(json["devices"].size(), 2u) << r.out;
    EXPECT_EQ(json["devices"][1]["port"], "tracepod-net:1");
    EXPECT_EQ(json["devices"][1]["number"], 121);

    // Every name `ports` prints for a network device reaches it.
    r = run_cfbdm("--sim --json ports");
    const auto ports = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(ports.is_discarded()) << r.out;
    int network_ports = 0;
    for (const auto &p : ports["ports"]) {
        if (p["kind"] != 6 && p["kind"] != 8) continue;
        ++network_ports;
        for (const std::string &handle : {p["port"].get<std::string>(), p["short"].get<std::string>(),
                                         std::to_string(p["number"].get<int>()),
                                         p["kind_name"].get<std::string>() + ":" + std::to_string(p["index"].get<int>())}) {
            r = run_cfbdm("--sim --json --port " + handle + " info");
            EXPECT_EQ(r.status, 0) << handle << ": " << r.out;
            EXPECT_TRUE(contains(r.out, p["description"].get<std::string>())) << handle << ": " << r.out;
        }
    }
    EXPECT_EQ(network_ports, 2) << r.out;

    // A device is reached by the name it reported, as a trace pod when it is one.
    r = run_cfbdm("--sim --port trace1 info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Device:    548x")) << r.out;

    // Without the loopback card nothing answers here (the namespace has no other network).
    r = run_cfbdm("discover");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "No programmer or trace pod answered on the network")) << r.out;
}

// A device on the network chooses the name it answers discovery with: control characters in it
// (here a title change, a bell, a carriage return and a screen clear, then a name that is not
// its own) are shown as \xNN, not sent to the terminal. Text that is UTF-8 stays as it is, but a
// C1 control encoded as UTF-8 is a control too.
TEST(CliProgrammer, ControlCharactersInADiscoveredNameAreShownEscaped) {
    if (const std::string why = cfbdm::test::enter_private_network(false); !why.empty()) GTEST_SKIP() << why;
    cfbdm::test::TempDir dir;
    std::ofstream(dir.file("world.json"))
        << R"({"programmers": [{"name": "ev\u001b]0;owned\u0007il\r\u001b[2Jprog9 M\u00fcller\u009b", "model": 14}]})";
    Server server("--no-pty --no-latency", dir.file("world.json"), 1);
    const std::string shown = "ev\\x1B]0;owned\\x07il\\x0D\\x1B[2Jprog9 M\u00fcller\\xC2\\x9B";
    for (const char *command : {"discover", "ports"}) {
        SCOPED_TRACE(command);
        const Result r = run_cfbdm(std::string("--sim ") + command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, shown)) << r.out;
        EXPECT_EQ(r.out.find_first_of("\x1B\x07\r"), std::string::npos) << r.out;
    }
    const auto json = nlohmann::json::parse(run_cfbdm("--sim --json discover").out, nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["devices"][0]["name"], "ev\x1B]0;owned\x07il\r\x1B[2Jprog9 M\u00fcller\u009b");
}

// Two programmers answer as prog1: the name is refused, naming both, instead of opening the one
// that sorts first. Each stays reachable by its address.
TEST(CliProgrammer, ANameTwoDevicesClaimIsRefusedWithBoth) {
    if (const std::string why = cfbdm::test::enter_private_network(false); !why.empty()) GTEST_SKIP() << why;
    Server first("--address 127.0.0.40 --only prog1 --no-pty --no-latency", "", 1);
    Server second("--address 127.0.0.5 --only prog1 --no-pty --no-latency", "", 1);
    Result r = run_cfbdm("--sim --port prog1 state");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "2 ports answer to the name 'prog1': programmer-net:1 (127.0.0.40, number 61), "
                                "programmer-net:2 (127.0.0.5, number 62)"))
        << r.out;
    r = run_cfbdm("--sim --port 127.0.0.5 state");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CliProgrammer, PowerOffLosesTheTargetsStateAndPowerOnResetsIt) {
    Server server("--udp-port 0 --no-latency");
    const std::string port = "--port " + server.field("prog1", 3) + " ";
    Result r = run_cfbdm(port + "mem write 0x20000000 0x12345678");
    ASSERT_EQ(r.status, 0) << r.out;

    r = run_cfbdm(port + "power off");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Power off")) << r.out;
    r = run_cfbdm(port + "state");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "no target answers")) << r.out;

    r = run_cfbdm(port + "power on --halt");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Power on; halted at PC")) << r.out;
    r = run_cfbdm(port + "mem read 0x20000000 4");
    EXPECT_TRUE(contains(r.out, "20000000  00000000")) << "RAM lost its contents: " << r.out;

    r = run_cfbdm(port + "power cycle");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Power on; running from PC")) << r.out;

    r = run_cfbdm(port + "power sideways");
    EXPECT_EQ(r.status, 2) << r.out;
}

TEST(CliProgrammer, TraceCaptureShowsWhereTheProgramWent) {
    Server server("--udp-port 0 --no-latency");
    const std::string port = "--port " + server.field("trace1", 3) + " ";
    Result r = run_cfbdm(port + "load " CFBDM_EXAMPLES "/countdown.elf");
    ASSERT_EQ(r.status, 0) << r.out;
    r = run_cfbdm(port + "trace capture --halt --from 0x80000000");
    EXPECT_EQ(r.status, 0) << r.out;
    // BSR store, RTS, BNE again, three times; the last BNE falls through to the HALT.
    const std::string call = "branch     80000012\nbranch     8000000C\n";
    EXPECT_TRUE(contains(r.out, "start      80000000\n" + call + "branch     8000000A\n" + call +
                                    "branch     8000000A\n" + call + "halt       80000012\n"))
        << r.out;

    r = run_cfbdm("--port " + server.field("prog1", 3) + " trace capture --halt");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "the trace pod did not start its capture")) << "a programmer has no capture: " << r.out;
}

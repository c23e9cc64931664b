// cfbdm-sim serve and cfbdm reaching its programmer as a user would: over UDP by address and over
// the pseudo-terminal by device file.
#include "child_process.h"
#include "program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// cfbdm-sim serve in a process of its own; stopped (SIGTERM) when this goes.
class Server {
public:
    explicit Server(const std::string &args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string command = std::string(CFBDM_SIM_TOOL) + " serve " + args;
        pid_ = cfbdm::test::start_program({"/bin/sh", "-c", "exec " + command}, STDIN_FILENO, out[1], STDERR_FILENO);
        close(out[1]);
        // One line per device, then it serves; a bounded wait for them.
        std::string text;
        char buffer[512];
        pollfd p{out[0], POLLIN, 0};
        while (std::count(text.begin(), text.end(), '\n') < 2 && poll(&p, 1, 10000) > 0) {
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
    EXPECT_TRUE(contains(r.out, "programmer-net:1  61  IP=" + address + " , Name=User Specified")) << r.out;

    r = run_cfbdm("--port " + pty + " info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Interface: " + pty)) << r.out;
    EXPECT_TRUE(contains(r.out, "Device:    5225x")) << r.out;

    r = run_cfbdm("--port /dev/cfbdm-no-such-device info");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "cannot open /dev/cfbdm-no-such-device")) << r.out;
}

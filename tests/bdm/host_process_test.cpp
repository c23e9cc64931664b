// Hosts as programs of their own, loading the built library as debuggers do.
//
// Hosts that quit with a port still open: a host connects through each kind of port and returns
// from main without closing the port, with the library still loaded or after unloading it.
// Whatever order the process tears down in, it ends with status 0 and no signal.
//
// Each run of a host starts the programmer link's block numbers somewhere else.
#include "child_process.h"
#include "program_run.h"
#include "temp_dir.h"

#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

struct Outcome {
    bool exited = false;
    int status = -1, signal = 0;
    std::string output;
};

// Runs the host on `port` of the default world; a host still running after `limit` is killed.
Outcome run_host(int32_t port, const char *how, const TempDir &dir,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string log = dir.file(std::string("host-") + std::to_string(port) + "-" + how + ".log");
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = start_program({CFBDM_EXIT_HOST, CFBDM_TEST_LIBRARY_PATH, std::to_string(port), how}, -1, out, out);
    close(out);
    Outcome o;
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t done = 0;
    while ((done = waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(-pid, SIGKILL);
        waitpid(pid, &raw, 0);
        o.output = "still running after the time limit; killed\n";
    }
    o.exited = WIFEXITED(raw);
    o.status = o.exited ? WEXITSTATUS(raw) : -1;
    o.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    o.output += slurp(log);
    return o;
}

// Hosts find the programmer of this process's world on loopback by the settings' address list;
// everything else they find in a world of their own.
class HostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const char *drivers = std::getenv("CFBDM_TEST_SIM_DRIVERS");
        ASSERT_NE(drivers, nullptr);
        {
            std::lock_guard lock(sim::world_mutex());
            sim::reset_world();
        }
        sim::ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        programmer = std::make_unique<sim::ProgrammerServer>("prog1", udp_only);
        std::ofstream(dir.file("drelmlibnew.ini"))
            << "[NETWORK]\nADDRESSES=127.0.0.1:" << programmer->udp_port() << "\n";
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
        setenv("CFBDM_DRIVER_PATH", drivers, 1);
        setenv("CFBDM_SIM_WORLD", "local", 1);
    }

    TempDir dir;
    std::unique_ptr<sim::ProgrammerServer> programmer;
};

constexpr int32_t network_programmer1 = 61;

}  // namespace

TEST_F(HostProcess, EveryKindOfPortLeftOpenEndsCleanly) {
    const struct {
        const char *what;
        int32_t port;
    } ports[] = {{"parallel cable", 1},   {"PCI card", 11},         {"FTDI pod", 21},
                 {"USB pod", 22},         {"open-source pod", 23},  {"network programmer", network_programmer1}};
    for (const auto &p : ports)
        for (const char *how : {"return", "unload"}) {
            SCOPED_TRACE(std::string(p.what) + ", " + how);
            const Outcome o = run_host(p.port, how, dir);
            EXPECT_TRUE(o.exited) << "ended by signal " << o.signal << "\n" << o.output;
            EXPECT_EQ(o.status, 0) << o.output;
        }
}

// The block number of each run's first command to the programmer.
TEST_F(HostProcess, EachRunStartsTheProgrammerBlockNumbersAfresh) {
    std::vector<uint16_t> first_blocks;
    for (int run = 0; run < 2; ++run) {
        const std::size_t before = programmer->datagrams().size();
        const Outcome o = run_host(network_programmer1, "return", dir);
        ASSERT_EQ(o.status, 0) << o.output;
        const auto datagrams = programmer->datagrams();
        ASSERT_GT(datagrams.size(), before);
        const auto &first = datagrams[before];
        ASSERT_GE(first.size(), 4u);
        ASSERT_EQ(first[0] << 8 | first[1], 3) << "a command";
        first_blocks.push_back(static_cast<uint16_t>(first[2] << 8 | first[3]));
    }
    // The same number twice by chance: once in 65534 runs.
    EXPECT_NE(first_blocks[0], first_blocks[1]) << "both runs began at block " << first_blocks[0];
}

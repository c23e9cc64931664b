// The background world (cfbdm-sim start/stop/status) through the built programs, each command a
// process of its own as a user runs them: what one run leaves on the simulated board, the next
// finds there. Every test has a private XDG_RUNTIME_DIR, so that a world the user runs is never
// touched.
#include "program_run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using cfbdm::test::TempDir;

namespace {

using Result = cfbdm::test::ProgramRun;
using cfbdm::test::contains;
using cfbdm::test::slurp;

std::string example(const std::string &name) { return std::string(CFBDM_EXAMPLES) + "/" + name; }

class BackgroundWorld : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
        runtime = dir.file("run");
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    void TearDown() override { run(CFBDM_SIM_TOOL_PATH, "stop"); }

    // A program of the build with the user's environment: the background world allowed.
    Result run(const std::string &program, const std::string &args) {
        return cfbdm::test::run_command(
            "env -u CFBDM_SIM_WORLD XDG_RUNTIME_DIR=" + runtime + " " + program + " " + args, dir);
    }
    Result cfbdm(const std::string &args) { return run(CFBDM_TOOL, args); }
    Result sim(const std::string &args) { return run(CFBDM_SIM_TOOL_PATH, args); }

    TempDir dir;
    std::string runtime;
};

TEST_F(BackgroundWorld, FirstSimRunStartsItAndLaterRunsFindWhatEarlierOnesLeft) {
    EXPECT_EQ(sim("status").status, 3);

    auto r = cfbdm("--sim mem write 0x80000100 0xCAFEBABE");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "started a simulated world")) << r.err;
    EXPECT_TRUE(contains(r.err, "cfbdm-sim stop")) << r.err;

    r = cfbdm("--sim mem read 0x80000100 4");
    EXPECT_TRUE(contains(r.out, "CAFEBABE")) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "started")) << "the world runs already: " << r.err;

    EXPECT_EQ(cfbdm("--sim halt").status, 0);
    r = cfbdm("--sim state");
    EXPECT_TRUE(contains(r.out, "halted")) << r.out << r.err;

    r = cfbdm("--sim load " + example("sum.s19"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = cfbdm("--sim mem verify " + example("sum.elf"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "match")) << r.out;

    // The pods' targets live in the world too, reached packet by packet: the FTDI pod, the USB
    // kit's pod, the open-source pod.
    for (const char *port : {"USB1", "USB2", "USB3"}) {
        SCOPED_TRACE(port);
        r = cfbdm(std::string("--sim --port ") + port + " mem write 0x80000200 0x600DF00D");
        ASSERT_EQ(r.status, 0) << r.err;
        r = cfbdm(std::string("--sim --port ") + port + " mem read 0x80000200 4");
        EXPECT_TRUE(contains(r.out, "600DF00D")) << r.out << r.err;
    }

    // A world described on the command line is that run's own.
    std::ofstream(dir.file("world.json")) << R"({"lpt": [{"number": 1, "target": {"profile": "mcf5208"}}]})";
    r = cfbdm("--sim-config " + dir.file("world.json") + " -v mem read 0x80000100 4");
    EXPECT_FALSE(contains(r.out, "CAFEBABE")) << r.out;
    EXPECT_TRUE(contains(r.err, "of this run only")) << r.err;

    r = sim("status");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "LPT1")) << r.out;
    EXPECT_TRUE(contains(r.out, "halted")) << r.out;
    EXPECT_TRUE(contains(r.out, "FTDI1        ftdi1")) << r.out;
    EXPECT_TRUE(contains(r.out, "OSBDM1       osbdm1")) << r.out;
    EXPECT_TRUE(contains(r.out, runtime + "/cfbdm-sim/world.sock")) << r.out;

    r = sim("start");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "already runs")) << r.out;

    r = sim("stop");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim("status").status, 3);
    struct stat st {};
    EXPECT_NE(::stat((runtime + "/cfbdm-sim/world.sock").c_str(), &st), 0) << "the socket goes with the world";
    EXPECT_EQ(sim("stop").status, 1);
}

TEST_F(BackgroundWorld, InterfaceHeldByARunningProgramIsBusyForOthersAndFreeWhenItDies) {
    ASSERT_EQ(sim("start").status, 0);
    ASSERT_EQ(cfbdm("--sim mem write 0x80000100 0x11111111").status, 0);
    // The GDB server keeps LPT1 while it waits for a client.
    const std::string command = "env -u CFBDM_SIM_WORLD XDG_RUNTIME_DIR=" + runtime + " " + CFBDM_TOOL +
                                " --sim gdb --listen 127.0.0.1:0 >/dev/null 2>&1 & echo $!";
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
    ::pclose(p);
    Result r;
    for (int i = 0; i < 100 && !contains(r.out, "in use by process"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r = sim("status");
    }
    EXPECT_TRUE(contains(r.out, "in use by process " + std::to_string(pid))) << r.out;

    r = cfbdm("--sim mem read 0x80000100 4");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "LPT1 is in use by process " + std::to_string(pid))) << r.err;

    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && contains(sim("status").out, "in use by"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = cfbdm("--sim mem read 0x80000100 4");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "11111111")) << "a program that died leaves the board as it found it: " << r.out;
}

TEST_F(BackgroundWorld, FolderOthersCanReachIsRefused) {
    ASSERT_EQ(::mkdir((runtime + "/cfbdm-sim").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((runtime + "/cfbdm-sim").c_str(), 0755), 0);
    auto r = sim("start");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "not a private folder")) << r.err;
    r = cfbdm("--sim ports");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "could not be started")) << r.err;
}

}  // namespace

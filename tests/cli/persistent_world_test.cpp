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
    Result run(const std::string &program, const std::string &args, const std::string &environment = "") {
        return cfbdm::test::run_command(
            "env -u CFBDM_SIM_WORLD -u CFBDM_SIM_CONFIG XDG_RUNTIME_DIR=" + runtime + " " + environment + " " + program +
                " " + args,
            dir);
    }
    std::string socket() const { return runtime + "/cfbdm-sim/world.sock"; }
    // The line of `cfbdm-sim status` that starts with `name`, or empty.
    std::string status_line(const std::string &name) {
        std::istringstream lines(sim("status").out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + " ", 0) == 0) return line;
        return {};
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
    EXPECT_TRUE(contains(r.out, "USB1         ftdi1")) << r.out;
    EXPECT_TRUE(contains(r.out, "USB2         usb1")) << r.out;
    EXPECT_TRUE(contains(r.out, "USB3         osbdm1")) << r.out;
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

// A running core moves with the wall clock, as on the bench: started and left alone, with no
// program attached, it finishes.
TEST_F(BackgroundWorld, ProgramStartedAndLeftAloneFinishes) {
    ASSERT_EQ(cfbdm("--sim halt").status, 0);
    // move.l #0x100000,d0; loop: subq.l #1,d0; bne.s loop; halt -- some 2 million instructions
    ASSERT_EQ(cfbdm("--sim mem write 0x80000000 0x203C0010 0x00005380 0x66FC4AC8").status, 0);
    auto r = cfbdm("--sim go 0x80000000");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line;
    for (int i = 0; i < 100 && !contains(line, "halted"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        line = status_line("LPT1");
    }
    EXPECT_TRUE(contains(line, "halted")) << line;
    r = cfbdm("--sim reg D0");
    EXPECT_TRUE(contains(r.out, "D0 00000000")) << r.out << r.err;
    r = cfbdm("--sim reg PC");
    EXPECT_TRUE(contains(r.out, "8000000C")) << "stopped at its HALT: " << r.out << r.err;
}

// A host that brings its own world file gets that world, in its own process, while the
// background world runs on untouched; naming the running world's socket attaches to it after all.
TEST_F(BackgroundWorld, HostWithItsOwnWorldFileGetsThatWorld) {
    ASSERT_EQ(cfbdm("--sim mem write 0x80000100 0xCAFEBABE").status, 0);
    const std::string file = dir.file("own.json");
    std::ofstream(file) << R"({"lpt": [{"number": 1, "target": {"profile": "mcf5208"}}]})";

    auto r = run(CFBDM_TOOL, "--sim -v mem read 0x80000100 4", "CFBDM_SIM_CONFIG=" + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "CAFEBABE")) << r.out;
    EXPECT_TRUE(contains(r.err, "of this run only")) << r.err;
    ASSERT_EQ(run(CFBDM_TOOL, "--sim mem write 0x80000100 0x0BADF00D", "CFBDM_SIM_CONFIG=" + file).status, 0);

    r = run(CFBDM_TOOL, "--sim mem read 0x80000100 4", "CFBDM_SIM_CONFIG=" + file + " CFBDM_SIM_WORLD=" + socket());
    EXPECT_TRUE(contains(r.out, "CAFEBABE")) << "the running world, named: " << r.out << r.err;

    // Starting a named world while another runs is refused.
    r = sim("start --config " + file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "another simulated world already runs")) << r.err;
    EXPECT_TRUE(contains(sim("status").out, "world: the built-in world")) << "still the one that ran";

    ASSERT_EQ(sim("stop").status, 0);
    r = sim("start --config " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(sim("status").out, "world: " + file)) << sim("status").out;
    r = sim("start --config " + file);
    EXPECT_EQ(r.status, 0) << "that very world runs already: " << r.err;
}

// `cfbdm-sim status` names the interfaces as `cfbdm ports` does, and shows every one of them:
// the pods, the programmers and trace pods, and where a `cfbdm-sim serve` serves them.
TEST_F(BackgroundWorld, StatusNamesWhatPortsNames) {
    ASSERT_EQ(sim("start").status, 0);
    const auto ports = cfbdm("--sim ports");
    ASSERT_EQ(ports.status, 0) << ports.err;
    struct Pod {
        const char *port, *ports_says, *status_says;
    };
    for (const Pod &pod : {Pod{"USB1", "(TAVIX4000001)", "FTDI pod TAVIX4000001"}, Pod{"USB2", "(SIM000001)", "USB pod SIM000001"},
                           Pod{"USB3", "OSBDM", "open-source pod"}}) {
        SCOPED_TRACE(pod.port);
        std::string listed;
        std::istringstream lines(ports.out);
        for (std::string line; std::getline(lines, line);)
            if (contains(line, std::string(pod.port) + " : ")) listed = line;
        EXPECT_TRUE(contains(listed, pod.ports_says)) << ports.out;
        EXPECT_TRUE(contains(status_line(pod.port), pod.status_says)) << sim("status").out;
    }
    EXPECT_TRUE(contains(status_line("prog1"), "programmer")) << sim("status").out;
    EXPECT_TRUE(contains(status_line("trace1"), "trace pod")) << sim("status").out;

    const std::string command = "env -u CFBDM_SIM_WORLD -u CFBDM_SIM_CONFIG XDG_RUNTIME_DIR=" + runtime + " " +
                                CFBDM_SIM_TOOL_PATH + " serve --udp-port 0 --no-latency --no-discovery >" +
                                dir.file("serve.out") + " 2>&1 & echo $!";
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
    ::pclose(p);
    std::string line;
    for (int i = 0; i < 100 && !contains(line, "served by"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        line = status_line("prog1");
    }
    ::kill(pid, SIGTERM);
    const std::string served = slurp(dir.file("serve.out"));
    const auto udp = served.find("prog1 programmer udp ");
    ASSERT_NE(udp, std::string::npos) << served;
    const std::string address = served.substr(udp + 21, served.find(' ', udp + 21) - udp - 21);
    EXPECT_TRUE(contains(line, "served by cfbdm-sim serve (process " + std::to_string(pid) + ")")) << line;
    EXPECT_TRUE(contains(line, "udp " + address)) << line << "\n" << served;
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

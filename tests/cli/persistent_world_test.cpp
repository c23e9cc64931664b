// The background world (cfbdm-sim start/stop/status) through the built programs, each command a
// process of its own as a user runs them: what one run leaves on the simulated board, the next
// finds there. Every test has a private XDG_RUNTIME_DIR, so that a world the user runs is never
// touched.
#include "program_run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // The world's status once it says an interface is in use (or after five seconds).
    Result status_once_in_use() {
        Result r;
        for (int i = 0; i < 100 && !contains(r.out, "in use by process"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r = sim("status");
        }
        return r;
    }
    // A cfbdm shell on `port`, its output in shell.out, that has been given `first` to run.
    FILE *shell_on(const std::string &port, const char *first) {
        const std::string command = "env -u CFBDM_SIM_WORLD XDG_RUNTIME_DIR=" + runtime + " " + CFBDM_TOOL +
                                    " --sim --port " + port + " shell >" + dir.file("shell.out") + " 2>&1";
        FILE *shell = ::popen(command.c_str(), "w");
        if (shell) {
            std::fputs(first, shell);
            std::fflush(shell);
        }
        return shell;
    }

    std::string socket_path() const { return runtime + "/cfbdm-sim/world.sock"; }
    // The running world's process, from its status.
    int world_pid() {
        const auto out = sim("status").out;
        const auto at = out.find("process ");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 8);
    }
    // A line of the world process's /proc status ("VmHWM", "VmRSS"), in kB.
    long memory_kb(const char *field) {
        std::ifstream in("/proc/" + std::to_string(world_pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(std::string(field) + ":")) return std::atol(line.c_str() + std::strlen(field) + 1);
        return -1;
    }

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
    Result r = status_once_in_use();
    EXPECT_TRUE(contains(r.out, "in use by process " + std::to_string(pid))) << r.out;

    r = cfbdm("--sim mem read 0x80000100 4");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "LPT1 is in use by process " + std::to_string(pid))) << r.err;
    // The error itself names the other process, with --json too.
    r = cfbdm("--sim --json --port LPT1 state");
    EXPECT_TRUE(contains(r.out, "\"error\":\"no target answers on LPT1 : Parallel Port 1 (Address 0378): LPT1 is in use by process " +
                                    std::to_string(pid)))
        << r.out;
    // The world does not end under a program that uses it.
    r = sim("stop");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "in use by process " + std::to_string(pid) + " (cfbdm)")) << r.err;
    EXPECT_EQ(sim("status").status, 0) << "still running";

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

// The world's socket spoken directly, as any program of the user could: a message is a 32-bit
// length and the body.
class WorldSocket {
public:
    explicit WorldSocket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~WorldSocket() { ::close(fd_); }
    bool connected() const { return connected_; }

    static std::vector<uint8_t> message(const std::vector<uint8_t> &body) {
        std::vector<uint8_t> m(4);
        const auto n = static_cast<uint32_t>(body.size());
        std::memcpy(m.data(), &n, 4);
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }
    // A call of a world operation by name, its arguments as they are.
    static std::vector<uint8_t> call(const std::string &name, const std::vector<uint8_t> &args) {
        std::vector<uint8_t> body{6};  // call
        put(body, static_cast<uint32_t>(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), args.begin(), args.end());
        return message(body);
    }
    template <class T>
    static void put(std::vector<uint8_t> &to, T value) {
        const auto *p = reinterpret_cast<const uint8_t *>(&value);
        to.insert(to.end(), p, p + sizeof value);
    }

    // Sends what the socket takes without waiting; false when it would wait.
    bool send_now(const std::vector<uint8_t> &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const std::vector<uint8_t> &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The body of the next reply; empty after 5 s without one.
    std::vector<uint8_t> reply() {
        std::vector<uint8_t> length(4);
        if (!read(length)) return {};
        uint32_t n = 0;
        std::memcpy(&n, length.data(), 4);
        std::vector<uint8_t> body(n);
        return read(body) ? body : std::vector<uint8_t>{};
    }

private:
    bool read(std::vector<uint8_t> &into) {
        std::size_t got = 0;
        while (got < into.size()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::recv(fd_, into.data() + got, into.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

bool says(const std::vector<uint8_t> &reply, const std::string &text) {
    return contains(std::string(reply.begin(), reply.end()), text);
}

// Sizes in a request are the sender's word: a 42-byte request that claims a 1 GiB transfer (for
// a USB device that is not there) and a pod call that claims 3.75 GiB of data are answered with
// an error, and the world never holds the memory they claim.
TEST_F(BackgroundWorld, SizesARequestClaimsAreCheckedBeforeAnythingIsAllocated) {
    ASSERT_EQ(sim("start").status, 0);
    WorldSocket world(socket_path());
    ASSERT_TRUE(world.connected());
    for (const bool read : {false, true}) {
        std::vector<uint8_t> args;
        WorldSocket::put<uint64_t>(args, 99);  // no such device
        WorldSocket::put<uint64_t>(args, 0);
        WorldSocket::put<uint8_t>(args, read);
        WorldSocket::put<uint32_t>(args, 1u << 30);
        const auto request = WorldSocket::call("usb.transfer", args);
        EXPECT_EQ(request.size(), 42u);
        ASSERT_TRUE(world.send(request));
        const auto reply = world.reply();
        ASSERT_FALSE(reply.empty());
        if (!read) {
            EXPECT_TRUE(says(reply, "message too short"));
        }
    }
    std::vector<uint8_t> args(16, 0);  // a pod that is not there; its data are read all the same
    WorldSocket::put<uint8_t>(args, 1);
    for (uint32_t word : {0u, 0u, 0u, 0xF0000000u}) WorldSocket::put(args, word);
    ASSERT_TRUE(world.send(WorldSocket::call("osbdm.run", args)));
    EXPECT_TRUE(says(world.reply(), "message too short"));
    const long peak = memory_kb("VmHWM");
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "kB at the peak";
}

// A program that sends requests and never reads the replies: the world stops answering it (and
// reading from it) while its replies wait, instead of keeping every one; none is lost, and the
// world serves others meanwhile.
TEST_F(BackgroundWorld, RepliesAProgramDoesNotReadDoNotPileUp) {
    ASSERT_EQ(sim("start").status, 0);
    WorldSocket greedy(socket_path());
    ASSERT_TRUE(greedy.connected());
    std::vector<uint8_t> hello{1};  // the reply carries the whole world's description
    WorldSocket::put<int32_t>(hello, 1);
    WorldSocket::put<uint32_t>(hello, 6);
    for (char c : std::string("greedy")) hello.push_back(static_cast<uint8_t>(c));
    const auto request = WorldSocket::message(hello);
    int sent = 0;
    for (int waits = 0; sent < 20000 && waits < 100;) {  // until the world takes nothing for a second
        if (greedy.send_now(request)) {
            ++sent;
            waits = 0;
        } else {
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_LT(sent, 20000) << "the world went on reading";
    EXPECT_EQ(sim("status").status, 0);
#if !defined(__SANITIZE_ADDRESS__)  // under AddressSanitizer the figure is its quarantine's
    EXPECT_LT(memory_kb("VmRSS"), 64 * 1024) << "kB";
#endif
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(says(greedy.reply(), "programmers")) << "reply " << i << " of " << sent;
}

// CFBDM_SIM_WORLD may name any path: what is there and is not a socket is the user's, and start
// refuses it instead of removing it as a socket a world left behind.
TEST_F(BackgroundWorld, AFileAtTheWorldPathSurvivesStart) {
    const std::string path = dir.file("precious");
    std::ofstream(path) << "precious work";
    const auto r = cfbdm::test::run_command("env CFBDM_SIM_WORLD=" + path + " " + CFBDM_SIM_TOOL_PATH + " start", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, path + " exists and is not a socket")) << r.err;
    EXPECT_EQ(slurp(path), "precious work");
}

// Stopped with --force under a program that uses it, the world takes the program's work with it:
// the program's next command fails instead of reporting work that went nowhere.
TEST_F(BackgroundWorld, ACommandWhoseWorldWentAwayFails) {
    ASSERT_EQ(sim("start").status, 0);
    FILE *shell = shell_on("LPT1", "mem write 0x80000100 0x22222222\n");
    ASSERT_NE(shell, nullptr);
    Result r = status_once_in_use();
    ASSERT_TRUE(contains(r.out, "in use by process")) << r.out;
    r = sim("stop --force");
    EXPECT_EQ(r.status, 0) << r.err;
    std::fputs("mem read 0x80000100 4\n", shell);
    const int status = ::pclose(shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << slurp(dir.file("shell.out"));
    EXPECT_TRUE(contains(slurp(dir.file("shell.out")), "the simulated world went away while the command ran"))
        << slurp(dir.file("shell.out"));
}

// A pod a program has open is its alone, as a cable is: another program neither resets it under
// the first one's feet nor finds it gone from its place in the port list; it is told who has it.
TEST_F(BackgroundWorld, APodInUseIsRefusedToOthersByName) {
    ASSERT_EQ(sim("start").status, 0);
    for (const char *port : {"USB1", "USB2", "USB3"}) {
        SCOPED_TRACE(port);
        FILE *shell = shell_on(port, "mem write 0x80000300 0x33333333\n");
        ASSERT_NE(shell, nullptr);
        Result r = status_once_in_use();
        ASSERT_TRUE(contains(r.out, "in use by process")) << r.out;

        r = cfbdm(std::string("--sim --json --port ") + port + " reset --halt");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "is in use by process")) << r.out;
        EXPECT_TRUE(contains(cfbdm("--sim ports").out, std::string(port) + " : ")) << "the pod keeps its place";

        // The first program's work went on undisturbed.
        std::fputs("mem read 0x80000300 4\n", shell);
        EXPECT_EQ(::pclose(shell), 0) << slurp(dir.file("shell.out"));
        EXPECT_TRUE(contains(slurp(dir.file("shell.out")), "80000300  33333333")) << slurp(dir.file("shell.out"));
    }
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

// GDB end to end: gdb-multiarch in batch mode against `cfbdm --sim gdb`, on the pipe and on TCP,
// and a raw client that sends what a broken one would. Every wait is bounded.
#include "child_process.h"
#include "program_run.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using cfbdm::test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string tool = CFBDM_TOOL;
const std::string squares = std::string(CFBDM_EXAMPLES) + "/squares.elf";

using cfbdm::test::contains;

// A program running in a process group of its own, its stdout and stderr collected together;
// through a terminal when `terminal`, so that it writes its output line by line.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, bool terminal = false) {
        int fds[2];
        if (terminal) {
            if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
            termios raw{};
            tcgetattr(fds[1], &raw);
            cfmakeraw(&raw);
            tcsetattr(fds[1], TCSANOW, &raw);
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        } else if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = cfbdm::test::start_program(argv, -1, fds[1], fds[1]);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (!exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }

    // Collects output until `pattern` matches it or `limit` passes.
    std::smatch wait_for(const std::regex &pattern, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::smatch m;
        while (!std::regex_search(output_, m, pattern) && read_more(end)) {
        }
        return m;
    }
    // Collects output until the program ends; its exit status, or -1 when it had to be killed.
    int finish(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (read_more(end)) {
        }
        int status = 0;
        if (!eof_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exited_ = true;
            return -1;
        }
        // The output ended; the process follows at once (bounded all the same).
        for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (waitpid(pid_, &status, WNOHANG) == 0 && !WIFEXITED(status)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int number) { kill(pid_, number); }
    const std::string &output() const { return output_; }

private:
    bool read_more(Clock::time_point end) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    bool eof_ = false, exited_ = false;
};

constexpr auto gdb_limit = 60s;

// Runs gdb-multiarch in batch mode with `commands`, expecting the exit `status`. With
// `interrupt_after`, gdb gets a Ctrl-C (SIGINT) once that text shows in its output.
std::string run_gdb(const std::vector<std::string> &commands, const std::string &interrupt_after = "", int status = 0) {
    TempDir dir;
    {
        std::ofstream script(dir.file("commands.gdb"));
        for (const auto &c : commands) script << c << "\n";
    }
    Child gdb({CFBDM_GDB, "-batch", "-nx", "-x", dir.file("commands.gdb")}, true);
    if (!interrupt_after.empty()) {
        gdb.wait_for(std::regex(interrupt_after), gdb_limit);
        std::this_thread::sleep_for(300ms);  // let the core run a while
        gdb.signal(SIGINT);
    }
    EXPECT_EQ(gdb.finish(gdb_limit), status) << gdb.output();
    return gdb.output();
}

// gdb-multiarch in batch mode, running on beside the test (ended with its process group).
class GdbRun {
public:
    explicit GdbRun(const std::vector<std::string> &commands) {
        std::ofstream script(dir_.file("commands.gdb"));
        for (const auto &c : commands) script << c << "\n";
        script.close();
        gdb_.emplace(std::vector<std::string>{CFBDM_GDB, "-batch", "-nx", "-x", dir_.file("commands.gdb")}, true);
    }
    Child &operator*() { return *gdb_; }
    Child *operator->() { return &*gdb_; }

private:
    TempDir dir_;
    std::optional<Child> gdb_;
};

const std::string through_pipe = "target remote | " + tool + " --sim gdb --pipe";

// `cfbdm gdb` listening on a free port of the loopback address; `command` is the command line
// up to the server's own options.
class Server {
public:
    explicit Server(std::vector<std::string> command = {tool, "--sim", "gdb"})
        : child_(with(std::move(command), {"--listen", "127.0.0.1:0"})) {
        auto m = child_.wait_for(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)\n"), 30s);
        if (m.empty()) throw std::runtime_error("the server did not start: " + child_.output());
        port_ = std::stoi(m[1]);
    }
    ~Server() { child_.signal(SIGTERM); }
    Child &child() { return child_; }
    int port() const { return port_; }
    std::string target() const { return "target remote 127.0.0.1:" + std::to_string(port_); }
    bool says(const std::string &text, std::chrono::milliseconds limit = 10s) {
        return !child_.wait_for(std::regex(text), limit).empty();
    }
    const std::string &output() const { return child_.output(); }

private:
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    Child child_;
    int port_ = 0;
};

// A raw client on the server's socket.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~RawClient() { close(fd_); }
    void send(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // What arrives until `expected` bytes are there or 10 s pass.
    std::string receive(std::size_t expected) {
        std::string got;
        const auto end = Clock::now() + 10s;
        while (got.size() < expected && Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[8192];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Until a whole packet (after any acknowledgements) is there.
    std::string receive_packet() {
        std::string got;
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            const auto hash = got.find('#');
            if (hash != std::string::npos && got.size() >= hash + 3) break;
            got += receive(1);
        }
        return got;
    }

private:
    int fd_ = -1;
};

std::string framed(const std::string &payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char checksum[3];
    snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
    return "$" + payload + "#" + checksum;
}

}  // namespace

TEST(GdbPipe, LoadBreakStepAndInspect) {
    const auto out = run_gdb({
        "file " + squares, through_pipe, "load",
        "break square", "continue",    // Breakpoint 1, square (x=1)
        "finish",                      // Value returned is $1 = 1
        "next", "next", "next", "step",  // round the loop and into square again, x=2
        "print x",
        "set var counter = 10", "print counter",
        "set $d1 = 0x1234", "print/x $d1",
        "print/x $sp", "x/2wx &results",
        "delete", "break done", "continue",
        "print results", "print counter", "print/x $pc",
        "detach"});
    EXPECT_TRUE(contains(out, "Breakpoint 1, square (x=1)")) << out;
    EXPECT_TRUE(contains(out, "Value returned is $1 = 1")) << out;
    EXPECT_TRUE(contains(out, "square (x=2)")) << out;
    EXPECT_TRUE(contains(out, "$2 = 2")) << out;
    EXPECT_TRUE(contains(out, "$3 = 10")) << out;
    EXPECT_TRUE(contains(out, "$4 = 0x1234")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$5 = 0x80000[0-9a-f]{3}"))) << out;  // its own stack
    EXPECT_TRUE(std::regex_search(out, std::regex("<results>:\\s+0x00000001\\s+0x00000000"))) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 2, 0x80000070 in done ()")) << out;
    EXPECT_TRUE(contains(out, "$6 = {1, 4, 9, 16}")) << out;
    EXPECT_TRUE(contains(out, "$7 = 13")) << out;  // 10 after the first call, then three more
    EXPECT_TRUE(contains(out, "$8 = 0x80000070")) << out;
    EXPECT_TRUE(contains(out, "detached")) << out;
}

TEST(GdbPipe, CtrlCStopsARunningLoopAndMonitorCommandsWork) {
    // A script's "continue" prints nothing: the echo tells when it starts.
    const auto out = run_gdb({"file " + squares, through_pipe, "echo running\\n", "continue",
                              "print/x $pc",
                              "monitor reg D0 0x1234", "maintenance flush register-cache", "print/x $d0",
                              "monitor reg CACR",
                              "monitor cache flush", "monitor speed", "monitor halt", "monitor reg TDR",
                              "monitor connect", "maintenance flush register-cache", "print/x $pc", "monitor reset",
                              "monitor reg", "monitor reset run", "monitor reg", "monitor reg TDR", "monitor reset halt",
                              "monitor bogus", "detach"},
                             "running\n");
    EXPECT_TRUE(contains(out, "Program received signal SIGINT")) << out;
    // Stopped inside the idle loop of the default target (0x402 or 0x404).
    EXPECT_TRUE(std::regex_search(out, std::regex("\\$1 = 0x40[24]"))) << out;
    EXPECT_TRUE(contains(out, "D0 = 0x00001234")) << out;
    EXPECT_TRUE(contains(out, "$2 = 0x1234")) << out;
    EXPECT_TRUE(contains(out, "CACR = 0x")) << out;
    EXPECT_TRUE(contains(out, "Instruction cache invalidated")) << out;
    EXPECT_TRUE(contains(out, "BDM shift speed")) << out;
    EXPECT_TRUE(contains(out, "Halted at PC 0x0000040")) << out;
    EXPECT_TRUE(contains(out, "TDR = 0x00000000")) << out;  // no breakpoint in force while stopped
    EXPECT_TRUE(contains(out, "Device: 5207_08")) << out;
    EXPECT_TRUE(contains(out, "$3 = 0x400")) << out;  // out of reset, at the reset vector's PC
    EXPECT_TRUE(contains(out, "unknown monitor command 'bogus'")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("d0     0x[0-9a-f]{8}\n(.*\n){16}pc     0x00000400\n"))) << out;
    // reset run lets the core run: its registers cannot be read, the debug module's can.
    EXPECT_TRUE(contains(out, "Reset; the core runs from its reset vector")) << out;
    EXPECT_TRUE(contains(out, "error: the core is running ('monitor halt' stops it)")) << out;
    EXPECT_NE(out.find("TDR = 0x00000000"), out.rfind("TDR = 0x00000000")) << out;  // read twice
}

TEST(GdbTcp, DetachLetsTheProgramRunAndTheNextClientSeesIt) {
    Server server;
    auto first = run_gdb({"file " + squares, server.target(), "load", "break square", "continue",
                          "set var counter = 5", "detach"});
    EXPECT_TRUE(contains(first, "Breakpoint 1, square (x=1)")) << first;
    EXPECT_TRUE(server.says("client detached")) << server.output();
    // The next attach halts the program where it has got to; it runs on to its end without the
    // breakpoint: 5 + 4 calls, all squares there.
    auto second = run_gdb({"file " + squares, server.target(), "if $pc != 0x80000072", "continue", "end",
                           "print counter", "print results", "print/x $pc", "kill"});
    EXPECT_TRUE(contains(second, "$1 = 9")) << second;
    EXPECT_TRUE(contains(second, "$2 = {1, 4, 9, 16}")) << second;
    EXPECT_TRUE(contains(second, "$3 = 0x80000072")) << second;  // halted in `done`, PC after it
}

TEST(GdbTcp, BrokenClientsGetProtocolAnswersAndTheServerStays) {
    Server server;
    {
        RawClient c(server.port());
        c.send("$m80000000,4#00");  // bad checksum: send it again
        EXPECT_EQ(c.receive(1), "-");
        c.send(framed(std::string(0x5000, 'm')));  // longer than PacketSize
        EXPECT_EQ(c.receive_packet(), "+" + framed("E01"));
        c.send(framed("mzz,4"));  // malformed arguments
        EXPECT_EQ(c.receive_packet(), "+" + framed("E01"));
        c.send(framed("vNoSuchThing"));  // a packet the server does not know: the empty reply
        EXPECT_EQ(c.receive_packet(), "+" + framed(""));
        c.send(framed("m0,4"));  // still answering: the reset vector's stack pointer
        EXPECT_EQ(c.receive_packet(), "+" + framed("80004000"));
        // What the target cannot do is an error, not a crash: a read where nothing answers, a
        // software breakpoint in flash, more PC breakpoints than the debug module has, a second
        // watched range.
        const std::pair<std::string, std::string> refused[] = {
            {"m10000000,4", "E01"}, {"Z0,402,2", "E01"},
            {"Z1,400,2", "OK"}, {"Z1,402,2", "OK"}, {"Z1,404,2", "OK"}, {"Z1,406,2", "OK"}, {"Z1,408,2", "E01"},
            {"Z2,80000100,4", "OK"}, {"Z3,80000200,4", "E01"},
            {"z1,400,2", "OK"}, {"z2,80000100,4", "OK"}, {"Z3,80000200,4", "OK"},
        };
        for (const auto &[packet, answer] : refused) {
            c.send(framed(packet));
            EXPECT_EQ(c.receive_packet(), "+" + framed(answer)) << packet;
        }
        c.send("$M80000000,4:1234");  // and then the client vanishes in the middle of a packet
    }
    EXPECT_TRUE(server.says("client went away")) << server.output();
    RawClient next(server.port());
    next.send(framed("qSupported:swbreak+"));
    EXPECT_TRUE(contains(next.receive_packet(), "PacketSize=4000")) << server.output();
    next.send(framed("?"));
    EXPECT_TRUE(contains(next.receive_packet(), "$T05")) << server.output();
    next.send(framed("D"));
    EXPECT_EQ(next.receive_packet(), "+" + framed("OK"));
}

TEST(GdbPipe, BreakpointsInFlashUseTheDebugModule) {
    // The default target's idle loop runs from flash, which the memory map marks read-only: GDB
    // asks for hardware breakpoints there, explicit or not.
    const auto out = run_gdb({"file " + squares, through_pipe, "hbreak *0x402", "continue", "delete",
                              "break *0x404", "continue", "print/x $pc", "detach"});
    EXPECT_TRUE(contains(out, "Hardware assisted breakpoint 1 at 0x402")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, 0x00000402")) << out;
    EXPECT_TRUE(contains(out, "automatically using hardware breakpoints for read-only addresses")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 2, 0x00000404")) << out;
    EXPECT_TRUE(contains(out, "$1 = 0x404")) << out;
}

TEST(GdbPipe, WatchpointFiresOnTheRightStore) {
    const auto out = run_gdb({"file " + squares, through_pipe, "load", "watch results[2]", "continue",
                              "print counter", "print results", "delete", "continue", "print counter", "detach"});
    EXPECT_TRUE(contains(out, "Hardware watchpoint 1: results[2]")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Old value = 0\\s+New value = 9"))) << out;
    EXPECT_TRUE(contains(out, "$1 = 2")) << out;  // stopped right after the third square's store
    EXPECT_TRUE(contains(out, "$2 = {1, 4, 9, 0}")) << out;
    EXPECT_TRUE(contains(out, "$3 = 4")) << out;  // and on to the end without it
}

TEST(GdbPipe, BreakpointsReachCodeTheInstructionCacheHolds) {
    // With the cache on, the whole program runs once and sits in the cache; a breakpoint planted
    // afterwards is only seen because the server invalidates the cache before the core runs.
    struct Case {
        const char *port;
        const char *enable;  // CACR: V2 and V3 CENB, V4 IEC
    };
    for (const Case &c : {Case{"LPT1", "0x80000000"}, Case{"LPT3", "0x80000000"}, Case{"LPT2", "0x8000"}}) {
        SCOPED_TRACE(c.port);
        const auto out = run_gdb({"file " + squares,
                                  "target remote | " + tool + " --sim --port " + c.port + " gdb --pipe", "load",
                                  std::string("monitor reg CACR ") + c.enable, "break done", "continue", "delete",
                                  "break square", "set $pc = &_start", "continue", "detach"});
        EXPECT_TRUE(contains(out, "CACR = 0x")) << out;
        EXPECT_TRUE(contains(out, "Breakpoint 1, 0x80000070 in done ()")) << out;
        EXPECT_TRUE(contains(out, "Breakpoint 2, square (x=1)")) << out;
    }
}

namespace {

// What each session below does: the registers, a register write that reads back, a load, a
// breakpoint and a run to it.
const std::vector<std::string> session_steps = {"info registers pc", "set $d1 = 0x1234", "print/x $d1", "load",
                                                "break square", "continue"};

void expect_session(const std::string &out) {
    EXPECT_TRUE(std::regex_search(out, std::regex("\npc +0x[0-9a-f]+ "))) << out;
    EXPECT_FALSE(contains(out, "0xffffffff")) << out;  // what a running core's registers read
    EXPECT_TRUE(contains(out, "$1 = 0x1234")) << out;
    EXPECT_TRUE(contains(out, "Breakpoint 1, square (x=1)")) << out;
}

std::vector<std::string> session(const Server &server, const std::vector<std::string> &then) {
    std::vector<std::string> commands = {"file " + squares, server.target()};
    commands.insert(commands.end(), session_steps.begin(), session_steps.end());
    commands.insert(commands.end(), then.begin(), then.end());
    return commands;
}

}  // namespace

// One server, three clients in a row: the first detaches and leaves the core running, the second
// is killed (kill -9) at its breakpoint, the third attaches after it; each finds the core halted
// and does all it needs, on a cable, a USB pod and a programmer (cfbdm-sim serve's, over UDP).
TEST(GdbTcp, SessionsInARowOnEveryKindOfPort) {
    TempDir dir;
    std::ofstream(dir.file("world.json")) << R"({"programmers": [{"name": "prog1", "model": 14,
        "target": {"profile": "mcf5208"}}]})";
    Child serve({CFBDM_SIM_TOOL, "--config", dir.file("world.json"), "serve", "--udp-port", "0", "--no-latency",
                 "--no-pty", "--no-discovery"});
    const auto served = serve.wait_for(std::regex("prog1 programmer udp (\\S+)"), 30s);
    ASSERT_FALSE(served.empty()) << serve.output();
    const std::vector<std::vector<std::string>> ports = {
        {"--sim", "--port", "LPT1"}, {"--sim", "--port", "USB2"}, {"--port", served[1]}};
    for (const auto &port : ports) {
        SCOPED_TRACE(port.back());
        std::vector<std::string> command = {tool};
        command.insert(command.end(), port.begin(), port.end());
        command.push_back("gdb");
        Server server(command);

        // Detached with the core running on (its idle loop, as out of a reset).
        expect_session(run_gdb(session(server, {"delete", "set $pc = 0x400", "detach"})));
        EXPECT_TRUE(server.says("client detached")) << server.output();
        {
            GdbRun killed(session(server, {"shell sleep 60"}));
            EXPECT_FALSE(killed->wait_for(std::regex("Breakpoint 1, square"), gdb_limit).empty()) << killed->output();
        }  // SIGKILL
        EXPECT_TRUE(server.says("client went away")) << server.output();
        expect_session(run_gdb(session(server, {"detach"})));
    }
}

// A halted V4 or V3 core is described as the same core running is: its architecture, register set
// and memory map (SDRAM at 0 on the MCF5485, flash there on the MCF5329), as identification gives.
TEST(GdbPipe, TargetsAreDescribedAlikeHaltedOrRunning) {
    TempDir dir;
    std::ofstream(dir.file("halted.json")) << R"({"lpt": [
        {"number": 2, "target": {"profile": "mcf5485", "state": "halted"}},
        {"number": 3, "target": {"profile": "mcf5329", "state": "halted"}}]})";
    struct Case {
        const char *port;
        const char *written;  // an address in RAM
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        // The boards' NOR flash: the MCF5485's boot flash at the top, the MCF5329's at 0, in regions
        // of one sector size each.
        {"LPT2", "0x10000",
         {"<architecture>m68k:548x</architecture>", "name=\"acr3\"", "name=\"mbar\"", "0x00000000 0xffe00000 rw",
          "0xffe10000 0x100000000 flash blocksize 0x10000"},
         {"name=\"rambar\"", " ro "}},
        {"LPT3", "0x40000000",
         {"<architecture>m68k:isa-aplus</architecture>", "name=\"rambar\"",
          "0x00000000 0x00004000 flash blocksize 0x4000", "0x00010000 0x00200000 flash blocksize 0x10000",
          "0x00200000 0x100000000 rw"},
         {"name=\"acr3\"", "name=\"mbar\""}},
    };
    for (const std::string &world : {std::string("--sim"), "--sim-config " + dir.file("halted.json")}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(world + " " + c.port);
            const std::string at = c.written;
            const auto out = run_gdb({"file " + squares,
                                      "target remote | " + tool + " " + world + " --port " + c.port + " gdb --pipe",
                                      "maint print xml-tdesc", "info mem", "set {int}" + at + " = 0x12345678",
                                      "x/x " + at, "detach"});
            for (const auto &text : c.present) EXPECT_TRUE(contains(out, text)) << text << "\n" << out;
            for (const auto &text : c.absent) EXPECT_FALSE(contains(out, text)) << text << "\n" << out;
            EXPECT_TRUE(contains(out, at + ":\t0x12345678")) << out;
        }
    }
}

// A client that comes while one is attached is told at once why it cannot attach; one that stays
// silent for the idle time-out is dropped, and the next attaches.
TEST(GdbTcp, ASecondClientIsTurnedAwayAndAnIdleOneDropped) {
    {
        Server server;
        RawClient first(server.port());
        first.send(framed("?"));
        EXPECT_TRUE(contains(first.receive_packet(), "$T02")) << server.output();  // halted on its attach
        const auto second = run_gdb({"file " + squares, server.target(), "info registers pc"}, "", 1);
        EXPECT_TRUE(contains(second, "another GDB client is attached to this cfbdm gdb")) << second;
        EXPECT_TRUE(server.says("turned away a client from 127\\.0\\.0\\.1")) << server.output();
        first.send(framed("p11"));  // the first is served as before
        EXPECT_EQ(first.receive_packet().substr(0, 2), "+$") << server.output();
    }
    Server server({tool, "--sim", "gdb", "--idle-timeout", "1"});
    RawClient silent(server.port());
    EXPECT_TRUE(server.says("client dropped: nothing came from it for the idle time-out")) << server.output();
    const auto next = run_gdb({"file " + squares, server.target(), "info registers pc", "detach"});
    EXPECT_TRUE(contains(next, "[Inferior 1 (Remote target) detached]")) << next;
}

// SIGTERM, SIGINT or SIGHUP while the program runs with breakpoints in RAM and in the debug
// module: the server takes them out as a detach does and closes the interface. The target lives
// in a background world of the test's own, so that it outlasts the server.
TEST(GdbTcp, AStopSignalEndsTheServerAsADetach) {
    TempDir dir;
    const std::string world = "CFBDM_SIM_WORLD=" + dir.file("world.sock");
    auto run = [&](const std::string &program, const std::string &args) {
        return cfbdm::test::run_command("env " + world + " " + program + " " + args, dir);
    };
    struct StopWorld {
        std::function<void()> stop;
        ~StopWorld() { stop(); }
    } stop_world{[&] { run(CFBDM_SIM_TOOL, "stop"); }};
    ASSERT_EQ(run(tool, "--sim --port LPT1 load " + squares).status, 0);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Server server({"/usr/bin/env", world, tool, "--sim", "--port", "LPT1", "gdb"});
        GdbRun gdb({"file " + squares, server.target(), "break square", "hbreak *0x100", "set $pc = 0x400",
                    "echo running\\n", "continue"});
        ASSERT_FALSE(gdb->wait_for(std::regex("running\n"), gdb_limit).empty()) << gdb->output();
        std::this_thread::sleep_for(300ms);  // the core runs its idle loop, the breakpoints in place
        server.child().signal(signal);
        EXPECT_EQ(server.child().finish(30s), 0) << server.output();
        EXPECT_TRUE(contains(server.output(), "client detached: the server was stopped")) << server.output();
        gdb->finish(gdb_limit);

        const auto verify = run(tool, "--sim --port LPT1 mem verify " + squares);
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;  // no HALT left in the program
        EXPECT_TRUE(contains(run(tool, "--sim --port LPT1 state").out, "running"));  // let run, as a detach does
        const auto tdr = run(tool, "--sim --port LPT1 reg TDR --halt");
        EXPECT_TRUE(contains(tdr.out, "TDR 00000000")) << tdr.out << tdr.err;  // no trigger armed
    }
}

// No host is loopback; every address is said to be reachable from elsewhere.
TEST(GdbTcp, ListenAddresses) {
    struct Case {
        const char *listen;
        const char *bound;
        bool warned;
    };
    for (const Case &c : {Case{":0", "127.0.0.1:", false}, Case{"0", "127.0.0.1:", false},
                          Case{"*:0", "0.0.0.0:", true}}) {
        SCOPED_TRACE(c.listen);
        Child server({tool, "--sim", "gdb", "--listen", c.listen});
        EXPECT_FALSE(server.wait_for(std::regex("core\n"), 30s).empty()) << server.output();
        EXPECT_TRUE(contains(server.output(), std::string("listening on ") + c.bound)) << server.output();
        EXPECT_EQ(contains(server.output(), "reachable from other machines"), c.warned) << server.output();
    }
}

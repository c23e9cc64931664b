// The cfbdm tool end to end against the simulated target, as a user runs it.
#include "fuzz_inputs.h"
#include "program_run.h"
#include "temp_dir.h"

#include "child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

using cfbdm::test::TempDir;

namespace {

using Run = cfbdm::test::ProgramRun;
using cfbdm::test::contains;
using cfbdm::test::slurp;

// Runs cfbdm with `args` (and `input` on its standard input), with environment settings `env`
// ("NAME=value ...") in front.
Run run_cfbdm_with_env(const std::string &env, const std::string &args, const std::string &input = "") {
    TempDir dir;
    std::ofstream(dir.file("in")) << input;
    return cfbdm::test::run_command(env + std::string(CFBDM_TOOL) + " " + args, dir, dir.file("in"));
}

Run run_cfbdm(const std::string &args, const std::string &input = "") { return run_cfbdm_with_env("", args, input); }

std::string example(const std::string &name) { return std::string(CFBDM_EXAMPLES) + "/" + name; }

// A failure is one line on stderr and a non-zero status.
void expect_clean_failure(const Run &r, const std::string &message) {
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
}

}  // namespace

TEST(Cli, DemoShowsTheDeviceAndTheResult) {
    auto r = run_cfbdm("--sim demo");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "the device identifies as 5207_08")) << r.out;
    EXPECT_TRUE(contains(r.out, "total at 80000022 = 140 (as expected)")) << r.out;
}

TEST(Cli, MemoryWrittenIsReadBack) {
    auto r = run_cfbdm("--sim shell", "mem write 0x80000100 0x12345678 0xCAFEBABE\n"
                                  "mem write 0x80000108 0x41 0x42 --size 1\n"
                                  "mem read 0x80000100 10\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "80000100  12345678 CAFEBABE 4142")) << r.out;
    EXPECT_TRUE(contains(r.out, "AB")) << r.out;
}

TEST(Cli, LoadedSrecordsMatchTheElf) {
    auto r = run_cfbdm("--sim shell", "load " + example("sum.s19") + "\nmem verify " + example("sum.elf") + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Loaded 38 bytes")) << r.out;
    EXPECT_TRUE(contains(r.out, "38 bytes match")) << r.out;
}

TEST(Cli, FilledMemoryIsSavedAndVerified) {
    TempDir dir;
    const auto file = dir.file("saved.bin");
    auto r = run_cfbdm("--sim shell", "mem fill 0x80000200 16 0xA5A55A5A\nmem save 0x80000200 16 " + file +
                                          "\nmem verify " + file + " --address 0x80000200\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(file), std::string("\xA5\xA5\x5A\x5A\xA5\xA5\x5A\x5A\xA5\xA5\x5A\x5A\xA5\xA5\x5A\x5A", 16));
    EXPECT_TRUE(contains(r.out, "16 bytes match")) << r.out;
    expect_clean_failure(run_cfbdm("--sim mem verify " + file), "give its --address");
    expect_clean_failure(run_cfbdm("--sim mem fill 0x80000200 6 1"), "count must be a multiple of 4");
}

// Each allocated section is copied once: sections that share file bytes or target memory (an 80 KB
// file of 2000 sections naming the whole file once made the tool take gigabytes) are refused, as
// is a section past the end of the address space.
TEST(Cli, ElfSectionsMustLieApart) {
    using cfbdm::test::fuzz_regression_path;
    const struct {
        const char *file, *message;
    } cases[] = {
        {"sections-share-the-file.elf", "sections 0 and 1 overlap in the file"},
        {"sections-share-target-memory.elf", "sections 0 and 1 overlap in the target's memory"},
        {"section-past-4g.elf", "section 0 runs past the end of the address space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        expect_clean_failure(run_cfbdm("--sim load " + fuzz_regression_path("cli_image", c.file)), c.message);
    }
}

// A world description that cannot be used ends the run with the simulator's one-line error.
TEST(Cli, BrokenSimWorldIsReported) {
    const auto file = cfbdm::test::fuzz_regression_path("sim_world", "number-overflow.json");
    for (const char *command : {"ports", "connect"}) {
        SCOPED_TRACE(command);
        auto r = run_cfbdm("--sim --sim-config " + file + " " + command);
        expect_clean_failure(r, "sim config: lpt[0].number: number overflow parsing '1e400'\n");
        EXPECT_FALSE(contains(r.out + r.err, "No interface found")) << r.out;
    }
}

TEST(Cli, VerifyFindsMemoryThatDiffers) {
    auto r = run_cfbdm("--sim shell", "load " + example("sum.elf") + "\nmem write 0x80000018 0 --size 2\n"
                                  "mem verify " + example("sum.s19") + "\n");
    expect_clean_failure(r, "verify failed: 1 of 38 bytes differ from " + example("sum.s19") + ", the first at 0x80000019");
}

TEST(Cli, StepsFollowTheProgram) {
    auto r = run_cfbdm("--sim shell", "connect\nload " + example("sum.elf") +
                                      "\nreg PC 0x80000000\nstep 3\nreg D1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // lea (4 bytes), moveq (2), clr.l (2)
    EXPECT_TRUE(contains(r.out, "PC 80000004  7205\nPC 80000006  4280\nPC 80000008  3418\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "D1 00000005")) << r.out;
}

TEST(Cli, ProgramRunsToItsHalt) {
    // countdown.s calls a subroutine three times, storing 3, 2, 1 at `steps` (0x80000016).
    auto r = run_cfbdm("--sim shell", "connect\nload " + example("countdown.elf") +
                                          "\nreg PC 0x80000000\ngo --wait 2000\nmem read 0x80000016 12\nreg D0\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Halted at PC 80000012")) << r.out;
    EXPECT_TRUE(contains(r.out, "80000016  00000003 00000002 00000001")) << r.out;
    EXPECT_TRUE(contains(r.out, "D0 00000000")) << r.out;
}

TEST(Cli, JsonCarriesTheSameValues) {
    auto text = run_cfbdm("--sim connect");
    auto json = run_cfbdm("--sim --json connect");
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["device"], "5207_08");
    EXPECT_TRUE(contains(text.out, "Device: 5207_08"));
    char pc[16];
    std::snprintf(pc, sizeof pc, "%08X", doc["pc"].get<uint32_t>());
    EXPECT_TRUE(contains(text.out, std::string("Halted at PC ") + pc)) << text.out;

    auto mem = run_cfbdm("--sim --json shell", "mem write 0x80000000 0x01020304\nmem read 0x80000000 4\n");
    ASSERT_EQ(mem.status, 0) << mem.err;
    std::istringstream lines(mem.out);
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    auto read = nlohmann::json::parse(last);
    EXPECT_EQ(read["data"], (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(read["errors"].empty());
}

TEST(Cli, BusErrorsAreShownAndFail) {
    auto r = run_cfbdm("--sim mem read 0x80003FFC 8");  // the end of the SRAM
    expect_clean_failure(r, "bus error reading 0x80004000");
    EXPECT_TRUE(contains(r.out, "80003FFC  00000000 --------")) << r.out;
}

TEST(Cli, MalformedSrecordStopsAfterLoadingWhatCameBefore) {
    TempDir dir;
    std::ofstream(dir.file("bad.s19")) << "S0030000FC\n"
                                          "S30980000200DEADBEEF3C\n"
                                          "S309800002G0CAFEBABE00\n"
                                          "S30980000208CAFEBABE2C\n";
    auto r = run_cfbdm("--sim shell --keep-going", "load " + dir.file("bad.s19") + "\nmem read 0x80000200 12\n");
    expect_clean_failure(r, "bad.s19:3: malformed record; stopped there after loading 4 bytes");
    EXPECT_TRUE(contains(r.out, "80000200  DEADBEEF")) << r.out;
    EXPECT_FALSE(contains(r.out, "CAFEBABE")) << r.out;
}

TEST(Cli, BadInputGetsAClearError) {
    expect_clean_failure(run_cfbdm("--sim load /no/such/file.s19"), "/no/such/file.s19");
    expect_clean_failure(run_cfbdm("--sim mem read 0xZZ"), "address '0xZZ' is not a number");
    expect_clean_failure(run_cfbdm("--sim mem write 0x80000000 0x1FF --size 1"), "value '0x1FF' is too large");
    expect_clean_failure(run_cfbdm("--sim --port LPT7 state"), "there is no LPT7 (port 7, lpt:7)");
    expect_clean_failure(run_cfbdm("--sim --port lpt:4 state"), "there is no LPT4 (port 4, lpt:4): the parallel ports found are LPT1, LPT2, LPT3");
    expect_clean_failure(run_cfbdm("--sim reg Q9"), "unknown register 'Q9'");
    TempDir dir;
    std::ofstream(dir.file("notes.txt")) << "not scrambled\r\n";
    expect_clean_failure(run_cfbdm("trace decode " + dir.file("notes.txt")), "not a trace file");
}

TEST(Cli, TraceRecordsTheRun) {
    TempDir dir;
    auto r = run_cfbdm("--sim --trace " + dir.file("run.trc") + " connect");
    ASSERT_EQ(r.status, 0) << r.err;
    auto decoded = run_cfbdm("trace decode " + dir.file("run.trc"));
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(contains(decoded.out, "FORCE_BACKGROUND_MODE")) << decoded.out;
    EXPECT_TRUE(contains(decoded.out, "Auto-detected device is 5207_08.")) << decoded.out;
}

// The trace goes only into a regular file of its own: a link another user planted at the path is
// refused and what it points to keeps its content; a device is no trace file; and a trace that
// could not be written (here the file size limit stops it) fails the run instead of passing.
TEST(Cli, TraceIsWrittenOnlyToARegularFileAndAFailedWriteIsReported) {
    TempDir dir;
    const auto victim = dir.file("thesis.txt");
    std::ofstream(victim) << "precious work";
    std::filesystem::create_symlink(victim, dir.file("x.trc"));
    expect_clean_failure(run_cfbdm("--sim --trace " + dir.file("x.trc") + " state"),
                         "cannot write the trace file " + dir.file("x.trc") + ": it is a symbolic link");
    EXPECT_EQ(slurp(victim), "precious work");
    expect_clean_failure(run_cfbdm("--sim --trace /dev/full state"),
                         "cannot write the trace file /dev/full: not a regular file");

    const auto trace = dir.file("cut.trc");
    const auto r = cfbdm::test::run_command("trap '' XFSZ; ulimit -f 1; exec " + std::string(CFBDM_TOOL) +
                                                " --sim --trace " + trace + " connect",
                                            dir);
    expect_clean_failure(r, "the trace file " + trace + " could not be written");
}

// The FTDI pod, the USB kit's pod and the open-source pod, each with its own target.
TEST(Cli, TheUsbPodsAreListedAndReachTheirTargets) {
    auto ports = run_cfbdm("--sim ports");
    EXPECT_EQ(ports.status, 0) << ports.err;
    struct Case {
        const char *label, *line, *port, *device;
    };
    for (const Case &c : {Case{"usb:1", "USB1 : Tavix ColdFire USB-ML-CF Pod (TAVIX4000001)", "TAVIX4000001", "5445x"},
                          Case{"usb:2", "USB2 : USB-QN-CF REV C (SIM000001)", "SIM000001", "5207_08"},
                          Case{"usb:3", "USB3 : Embedded CFV234 OSBDM/OSJTAG Device (SER01)", "SER01", "537x_L"}}) {
        SCOPED_TRACE(c.port);
        const auto row = cfbdm::test::port_row(ports.out, c.label);
        EXPECT_EQ(row.description, c.line) << ports.out;
        EXPECT_EQ(row.short_name, c.port) << "the short descriptor, the name the port is saved by";
        auto r = run_cfbdm(std::string("--sim --port ") + c.port + " connect");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.device)) << r.out;
    }
}

namespace {

std::string write_file(TempDir &dir, const std::string &name, const std::string &text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
}

std::size_t lines_in(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The last line of `text`, parsed as JSON.
nlohmann::json last_json(const std::string &text) {
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return nlohmann::json::parse(last, nullptr, false);
}

constexpr const char *never_halts = R"({"lpt":[{"number":1,"target":{"profile":"mcf5208","faults":{"never_freezes":true}}}]})";
constexpr const char *no_target = R"({"lpt":[{"number":1,"target":null}]})";

}  // namespace

// Memory of a running core is read and written while it runs; a target that cannot halt can
// still be read, and saved.
TEST(Cli, MemoryAccessLeavesTheCoreRunning) {
    auto r = run_cfbdm("--sim shell", "mem write 0x80000100 0x11223344\nmem read 0x80000100 4\nstate\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "80000100  11223344")) << r.out;
    EXPECT_TRUE(contains(r.out, "running")) << r.out;

    TempDir dir;
    const auto world = write_file(dir, "world.json", never_halts);
    auto stuck = run_cfbdm("--sim-config " + world + " -v shell",
                           "mem read 0x00000000 8\nmem save 0 8 " + dir.file("vectors.bin") + "\nstate\n");
    EXPECT_EQ(stuck.status, 0) << stuck.err;
    EXPECT_TRUE(contains(stuck.out, "00000000  80004000 00000400")) << stuck.out;
    EXPECT_EQ(slurp(dir.file("vectors.bin")), std::string("\x80\x00\x40\x00\x00\x00\x04\x00", 8));
    EXPECT_TRUE(contains(stuck.err, "The core does not halt: the save goes by single accesses")) << stuck.err;
    EXPECT_TRUE(contains(stuck.out, "running")) << stuck.out;

    // A block transfer halts a running core for its time, says so with -v, and resumes it.
    auto held = run_cfbdm("--sim -v shell", "mem fill 0x80000200 64 0x5A5A5A5A\nstate\n");
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_TRUE(contains(held.err, "Halted the core for the fill; it runs again afterwards")) << held.err;
    EXPECT_TRUE(contains(held.out, "running")) << held.out;
}

// load --run (and run) starts each example at its entry point; it reaches its HALT with the
// program's result.
TEST(Cli, LoadedProgramsRunToTheirHalt) {
    const struct {
        const char *command, *file, *entry, *halt, *d0;
    } cases[] = {
        {"load --run", "sum.elf", "Entry point 80000000", "Halted at PC 80000018", "D0 0000008C"},
        {"run", "sum.s19", "Entry point 80000000", "Halted at PC 80000018", "D0 0000008C"},
        {"run", "countdown.elf", "Entry point 80000000", "Halted at PC 80000012", "D0 00000000"},
        {"load --run", "countdown.s19", "Entry point 80000000", "Halted at PC 80000012", "D0 00000000"},
        {"run", "squares.elf", "Entry point 80000064", "Halted at PC 80000072", "D0 00000004"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.file);
        auto r = run_cfbdm("--sim shell", std::string(c.command) + " " + example(c.file) + " --wait 2000\nreg D0\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.entry)) << r.out;
        EXPECT_TRUE(contains(r.out, c.halt)) << r.out;
        EXPECT_TRUE(contains(r.out, c.d0)) << r.out;
    }
}

// Run control: reset, go from an address, run-to with a breakpoint for the run (the instruction
// under it restored), step.
TEST(Cli, RunControl) {
    auto r = run_cfbdm("--sim -v shell", "reset --halt\nload " + example("sum.elf") +
                                             "\nreg PC 0x80000000\nrun-to 0x8000000A\nreg D0\n"
                                             "mem read 0x8000000A 2 --size 2\nrun-to 0x8000000A\nreg D0\n"
                                             "step 2\ngo 0x80000000 --wait\nreset\nstate\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Reset; halted at PC 00000400 (5207_08)")) << r.out;
    // The first arrival is before the add.l at 8000000A runs; the loop comes back after one word.
    EXPECT_TRUE(contains(r.out, "Reached at PC 8000000A\nD0 00000000\n8000000A  D082")) << r.out;
    EXPECT_TRUE(contains(r.out, "Reached at PC 8000000A\nD0 0000000A\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "PC 8000000C  5381\nPC 8000000E  66F8\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Halted at PC 80000018\nReset; running from PC 00000400\nrunning")) << r.out;
    // The simulated debug module takes the PC breakpoint.
    EXPECT_TRUE(contains(r.err, "Stopped by a hardware breakpoint")) << r.err;
}

// run-to without hardware breakpoints on a V4 core (the 5485 on LPT2) with its instruction cache
// on: the HALT put in memory is only seen once the cache is invalidated, which V4 does with CACR
// bit 8 (bit 24, the V2/V3 CINV, means something else there and stays clear).
TEST(Cli, RunToInvalidatesTheV4InstructionCache) {
    TempDir dir;
    const auto world = write_file(dir, "world.json", R"({"lpt": [{"number": 2, "target": {"profile": "mcf5485",
        "faults": {"no_hardware_breakpoints": true}}}]})");
    auto r = run_cfbdm("--sim-config " + world + " --port LPT2 -v shell",
                       "reset --halt\nload " + example("sum.elf") +
                           "\nreg CACR 0x8000\ngo 0x80000000 --wait\nreg PC 0x80000000\nrun-to 0x8000000A\n"
                           "reg D0\nreg CACR\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "HALT instruction")) << r.err;
    EXPECT_TRUE(contains(r.out, "Reached at PC 8000000A\nD0 00000000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "CACR 00008000")) << r.out;
}

// What did not happen is said: flash the tool does not know, a fault while running.
TEST(Cli, WhatDidNotHappenIsReported) {
    TempDir dir;
    const auto flash = write_file(dir, "flash.s19", "S107000000000000F8\nS9030000FC\n");
    // Flash the tool does not know is refused before anything is written, the device identified
    // alike whether the core runs or was found halted.
    const auto running = write_file(dir, "running.json", R"({"lpt": [{"target": {"profile": "mcf52277"}}]})");
    const auto halted =
        write_file(dir, "halted.json", R"({"lpt": [{"target": {"profile": "mcf52277", "state": "halted"}}]})");
    for (const std::string &world : {running, halted}) {
        SCOPED_TRACE(world);
        expect_clean_failure(run_cfbdm("--sim-config " + world + " load " + flash),
                             "puts bytes into flash (00000000-001FFFFF) of the 5227x, whose flash cfbdm does not know");
    }

    // move.l (0x90000000),d0 reads outside the memory map; the vectors lead nowhere either.
    auto fault = run_cfbdm("--sim shell", "halt\nmem write 0x80000100 0x20399000 0x00004AC8\n"
                                          "go 0x80000100 --wait 2000\n");
    expect_clean_failure(fault, "the core stopped on a fault at PC FFFFFFFF: fault on fault, CSR 0x0890");

    auto offset = run_cfbdm("--sim load " + example("sum.s19") + " --address 0x100");
    EXPECT_EQ(offset.status, 0) << offset.err;
    EXPECT_TRUE(contains(offset.err, "--address on an S-record file is an offset: 0x00000100 is added")) << offset.err;
    EXPECT_TRUE(contains(offset.out, "Entry point 80000100")) << offset.out;
}

// Every failure: one line on stderr, status 1 (2 for a command line that cannot be used), and
// with --json an error object as the last line of the output.
TEST(Cli, OneErrorContract) {
    unsetenv("DISPLAY");  // the dialog's case: no display to show it on
    TempDir dir;
    const auto world = write_file(dir, "none.json", no_target);
    const auto hex = write_file(dir, "prog.hex", ":0400000011223344EE\n:00000001FF\n");
    const auto bad_sum = write_file(dir, "bad.s19", "S0030000FC\nS30980000200DEADBEEF00\n");
    const struct {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"--sim lod x", 2, "unknown command 'lod' (did you mean 'load'?)"},
        {"--sim frobnicate", 2, "unknown command 'frobnicate'\n"},
        {"--sim mem read", 2, "'cfbdm mem read' needs address; see 'cfbdm mem read --help'"},
        {"--sim power", 2, "'cfbdm power' needs on, off or cycle (off, then on)"},
        {"--sim --port 99 state", 2, "there is no network programmer 39 (port 99, programmer-net:39): "},
        {"--sim --port usb:5 state", 2, "there is no USB5 (port 25, usb:5): the USB pods found are USB1, USB2, USB3, USB4"},
        {"--sim --port USB5 state", 2, "there is no USB5 (port 25, usb:5): the USB pods found are USB1, USB2, USB3, USB4"},
        {"--sim --port '' state", 2, "--port: needs a port name, such as LPT1"},
        {"--sim --speed 999999 state", 2, "--speed: takes 0 (the fastest) to 65535 (larger is slower), not 999999"},
        {"--sim -q --port LPT1 load " + example("sum.elf") + " --address 0x10000000", 1,
         "the target refused the write at 0x90000000 while loading " + example("sum.elf")},
        {"--sim --device 5208x connect", 2, "unknown device '5208x'"},
        {"--sim regs", 1, "the core is running: reading the registers needs it halted (add --halt"},
        {"--sim load " + hex, 1, "is an Intel hex file, which cfbdm does not load"},
        {"--sim load " + bad_sum, 1, bad_sum + ":2: S-record checksum 00 is wrong (the record's bytes give 3C)"},
        {"--sim --trace /no/such/dir/run.trc state", 1, "cannot write the trace file /no/such/dir/run.trc"},
        {"--sim-config " + world + " regs --halt", 1, "no target answers on LPT1"},
        {"--sim-config " + world + " state", 1, "no target answers on LPT1"},
        {"--sim mem save 0x80000000 16 /dev/full", 1, "/dev/full: cannot write: No space left on device"},
        {"--sim dialog", 1, "no display: the connection dialog needs one (set DISPLAY)"},
        {"DISPLAY=:57 --sim dialog", 1, "cannot open the display :57: the connection dialog needs an X server there"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Settings of the environment stand in front ("DISPLAY=:57 --sim dialog").
        const auto split = c.args.starts_with("DISPLAY=") ? c.args.find(' ') + 1 : 0;
        const std::string env = c.args.substr(0, split), args = c.args.substr(split);
        auto r = run_cfbdm_with_env(env, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(lines_in(r.err), 1u) << r.err;
        auto j = run_cfbdm_with_env(env, "--json " + args);
        EXPECT_EQ(j.status, c.status);
        const auto error = last_json(j.out);
        ASSERT_TRUE(error.is_object()) << j.out;
        EXPECT_EQ(error["exit_status"], c.status);
        EXPECT_TRUE(contains(error["error"].get<std::string>() + "\n", c.message)) << j.out;
    }
    // Global options stand anywhere; output that cannot be written fails the run.
    EXPECT_EQ(run_cfbdm("mem read 0x80000000 4 --sim --quiet").status, 0);
    TempDir dir2;
    const int raw = std::system((std::string(CFBDM_TOOL) + " --sim mem read 0x80000000 4 >/dev/full 2>" +
                                 dir2.file("err")).c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_TRUE(contains(slurp(dir2.file("err")), "cannot write the output: No space left on device"));
}

// The shell stops at the first failure unless told to keep going; it knows help and quoting.
TEST(Cli, ShellStopsAtTheFirstFailure) {
    const std::string script = "mem write 0x80000100 0x01\nbogus\nmem read 0x80000100 4\n";
    auto stop = run_cfbdm("--sim shell", script);
    EXPECT_EQ(stop.status, 2);
    EXPECT_FALSE(contains(stop.out, "80000100")) << stop.out;
    auto go_on = run_cfbdm("--sim shell --keep-going", script);
    EXPECT_EQ(go_on.status, 2);
    EXPECT_TRUE(contains(go_on.out, "80000100  00000001")) << go_on.out;

    TempDir dir;
    const auto spaced = dir.file("with space.bin");
    auto quoted = run_cfbdm("--sim shell", "help\nmem fill 0x80000200 8 0x12345678\n"
                                           "mem save 0x80000200 8 \"" + spaced + "\"  # a comment\n"
                                           "mem verify '" + spaced + "' --address 0x80000200\n");
    EXPECT_EQ(quoted.status, 0) << quoted.err;
    EXPECT_TRUE(contains(quoted.out, "run-to")) << quoted.out;
    EXPECT_TRUE(contains(quoted.out, "8 bytes match")) << quoted.out;
}

// Information without a reset, and a forced device.
TEST(Cli, InfoAndForcedDevice) {
    auto r = run_cfbdm("--sim --port lpt:2 info");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Interface: LPT2 : Parallel Port 2 (Address 0278)", "Device:    548x",
                             "Core:      ColdFire V4, debug module revision level 3", "State:     running",
                             "00000000-03FFFFFF  SDRAM"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    auto forced = run_cfbdm("--sim --device MCF5307 --speed 3 connect");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(contains(forced.out, "Device: 5307")) << forced.out;
}

// A run stopped by SIGTERM still leaves a trace file that reads back. The stop comes late enough
// for a slow (sanitizer) build to be stepping by then.
TEST(Cli, KilledRunLeavesADecodableTrace) {
    TempDir dir;
    const auto trace = dir.file("killed.trc");
    const auto input = write_file(dir, "in", "halt\nstep 10000000\n");
    const std::string command = "timeout -s TERM 4 " + std::string(CFBDM_TOOL) + " --sim --trace " + trace +
                                " shell <" + input + " >/dev/null 2>" + dir.file("err");
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 124);  // timeout's own status: the run was stopped
    EXPECT_TRUE(contains(slurp(dir.file("err")), "stopped by Terminated; the trace file is closed")) << slurp(dir.file("err"));
    auto decoded = run_cfbdm("trace decode " + trace);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(contains(decoded.out, "SINGLE_STEP")) << decoded.out.substr(0, 2000);
    EXPECT_TRUE(contains(decoded.out, "Closing File.")) << decoded.out.substr(decoded.out.size() - 500);
}

// Inputs that never end or are not files: each tool ends at once with a clear error instead of
// reading until memory runs out or waiting for a writer (timeout's status 124 says it did). A
// settings file that is a FIFO is not the saved connection's: the run goes on without it.
// cfbdm-fwpack refuses to make an update file the library would refuse to read.
TEST(Cli, EndlessAndNonRegularInputsEndAtOnce) {
    TempDir dir;
    const auto fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("drelmlibnew.ini").c_str(), 0600), 0);  // the settings file
    const std::string tool = std::string("timeout 20 ") + CFBDM_TOOL, fwpack = std::string("timeout 20 ") + CFBDM_FWPACK;
    const std::string pack = " --version 5.06 -o " + dir.file("out.506");
    std::filesystem::resize_file(std::filesystem::path(write_file(dir, "17M.bin", "")), 17u << 20);
    std::filesystem::resize_file(std::filesystem::path(write_file(dir, "7M.bin", "")), 7u << 20);
    const struct {
        std::string command;
        int status;
        std::string message;
    } cases[] = {
        {fwpack + " /dev/zero" + pack, 1, "/dev/zero is not a regular file"},
        {fwpack + " " + fifo + pack, 1, fifo + " is not a regular file"},
        {fwpack + " " + dir.file("17M.bin") + pack, 1, "17M.bin holds 17825792 bytes: more than an update file"},
        {fwpack + " " + dir.file("7M.bin") + pack, 1, "the library reads none larger than 16777216 bytes"},
        {tool + " --sim load /dev/zero --address 0x80000000", 1, "/dev/zero: not a regular file"},
        {tool + " --sim load " + fifo + " --address 0x80000000", 1, fifo + ": not a regular file"},
        {tool + " trace decode " + fifo, 1, fifo + ": not a regular file"},
        {"CFBDM_SETTINGS_DIR=" + dir.path().string() + " " + tool + " --sim state", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const auto r = cfbdm::test::run_command(c.command, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.506")));
}

// cfbdm firmware on a simulated classic pod: the version, a folder compared with it, the update
// with its result, and a folder with nothing newer.
TEST(CliFirmware, ShowCheckAndUpdateFromAFolder) {
    TempDir dir;
    const std::string world = dir.file("world.json");
    std::ofstream(world) << R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic",
        "version": 505, "target": {"profile": "mcf5208"}}]})";
    std::filesystem::create_directories(dir.file("images"));
    std::filesystem::create_directories(dir.file("empty"));
    std::string binary(0x3FFE, '\x5A');
    binary.replace(0x58, 4, "5.06");
    std::ofstream(dir.file("fw.bin"), std::ios::binary) << binary;
    const std::string pack = std::string(CFBDM_FWPACK) + " " + dir.file("fw.bin") + " --version 5.06 --address 0xF8000 --stem " +
                             dir.file("images/usbqnfs20cfens") + " >/dev/null";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    const std::string common = "--sim-config " + world + " --port 21 firmware";

    auto r = run_cfbdm(common);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "firmware 5.05")) << r.out;

    r = run_cfbdm(common + " check --images " + dir.file("images"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "usbqnfs20cfens.506")) << r.out;
    EXPECT_TRUE(contains(r.out, "5.06  newer")) << r.out;

    r = run_cfbdm(common + " update --images " + dir.file("empty"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Firmware 5.05 is up to date")) << r.out;

    r = run_cfbdm("--json " + common + " update --images " + dir.file("images"));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto result = nlohmann::json::parse(r.out);
    EXPECT_EQ(result["before"], 505);
    EXPECT_EQ(result["firmware"], 506);
    EXPECT_EQ(result["updated"], true);
    EXPECT_EQ(r.err, "") << "the update's lines stay back with --json";

    expect_clean_failure(run_cfbdm(common + " update --images " + dir.file("nothing")), "is not a folder");
}

// 'check' and 'update' on one folder of files for every kind of pod: what check says the update
// writes is what the update writes, and where check finds nothing to write the update writes
// nothing. (The library decides both.)
TEST(CliFirmware, CheckAndUpdateAgreeForEveryKindOfPod) {
    TempDir dir;
    const std::string world = dir.file("world.json");
    std::ofstream(world) << R"({
        "ftdi_pods": [{"version": 505, "latency_us": 0, "target": {"profile": "mcf5208"}}],
        "usb_pods": [
          {"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic", "version": 505, "latency_us": 0, "target": {"profile": "mcf5208"}},
          {"identity": "Tavix,USB-QN-CF (FS),SIMFS02", "version": 505, "latency_us": 0, "target": {"profile": "mcf5208"}},
          {"identity": "Tavix,USB-QN-CF (FS),SIMFS03", "bootloader": "classic", "version": 510, "latency_us": 0, "target": {"profile": "mcf5208"}},
          {"identity": "Tavix,USB-QN-CF REV C,SIMRC01", "bootloader": "classic", "version": 505, "latency_us": 0, "target": {"profile": "mcf5208"}}],
        "osbdm_pods": [{"version": 310, "latency_us": 0, "target": {"profile": "mcf5208"}}]})";
    const std::string images = dir.file("images");
    std::filesystem::create_directories(images);
    const auto pack = [&](const std::string &stem, const char *version, uint32_t address, std::size_t size, const char *more) {
        std::string binary(size, '\x5A');
        binary.replace(0x58, 4, version);
        std::ofstream(dir.file("fw.bin"), std::ios::binary) << binary;
        const std::string command = std::string(CFBDM_FWPACK) + " " + dir.file("fw.bin") + " --version " + version +
                                    " --address " + std::to_string(address) + " --stem " + images + "/" + stem + " " + more +
                                    " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    pack("usbqncf_ens", "5.06", 0xF8000, 0x3FFE, "");
    pack("usbqnfs20cfens", "5.06", 0xF8000, 0x3FFE, "");
    pack("usbqnfs20cfens", "5.04", 0xF8000, 0x3FFE, "");
    pack("usbqnfsufcfens", "5.10", 0x60000, 5000, "--universal");
    pack("osbdmens_embedded_cfv234", "3.11", 0x10B0, 0x100, "");
    struct Case {
        const char *port, *what;
        std::optional<uint32_t> written;  // the version check says the update writes
        bool fails;                        // the update runs and fails (nobody puts the jumper in)
    };
    const Case cases[] = {
        {"USB1", "FTDI pod", 506, false},
        {"USB2", "classic pod", 506, false},
        {"USB3", "universal pod", 510, false},
        {"USB4", "classic pod with newer firmware", std::nullopt, false},
        {"USB5", "pod for which the folder has no file", std::nullopt, false},
        {"USB6", "open-source pod", 311, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string common = "--json --sim-config " + world + " --port " + c.port + " firmware ";
        const auto check = run_cfbdm(common + "check --images " + images);
        ASSERT_EQ(check.status, 0) << check.err;
        std::optional<uint32_t> written;
        const auto decision = nlohmann::json::parse(check.out);
        for (const auto &d : decision["update"])
            if (d["verdict"] == "take") written = d["version"].get<uint32_t>();
        EXPECT_EQ(written, c.written) << check.out;

        const auto update = run_cfbdm(common + "update --images " + images);
        if (c.fails) {
            EXPECT_NE(update.status, 0);
            EXPECT_TRUE(contains(update.err, "insert a jumper on the 2-pin bootloader header")) << update.err;
            continue;
        }
        ASSERT_EQ(update.status, 0) << update.err;
        const auto result = nlohmann::json::parse(update.out);
        EXPECT_EQ(result["updated"], written.has_value()) << update.out;
        EXPECT_EQ(result["firmware"], written ? *written : result["before"].get<uint32_t>()) << update.out;
    }
}

// Without --port the library connects to the connection it saved, here at the end of the run
// before: the stored name first, within the stored port's kind. A saved port that is not there now
// leaves the first port found; one where no target answers is an error that says what to do.
TEST(Cli, WithoutAPortTheSavedConnectionIsUsed) {
    TempDir settings;
    const std::string env = "CFBDM_SETTINGS_DIR=" + settings.path().string() + " ";
    auto first = run_cfbdm_with_env(env, "--sim --port USB2 connect --save");
    ASSERT_EQ(first.status, 0) << first.err;
    struct Case {
        std::string file, expected;
    } cases[] = {
        {"", "Connected through USB2 : USB-QN-CF REV C (SIM000001)"},  // saved by connect --save above
        {"[STARTUP]\nPORT=2\n", "Connected through LPT2"},
        {"[STARTUP]\nPORT=21\nPORT_NAME_STRING=sim000001\n", "Connected through USB2"},  // the pod by its serial
        {"[STARTUP]\nPORT=21\nPORT_NAME_STRING=PCI1\n", "Connected through USB1"},    // not a USB pod's name
        {"[STARTUP]\nPORT=20\n", "Connected through USB1"},
        {"[STARTUP]\nPORT=9\n", "Connected through LPT1"},  // not there: the first port
    };
    for (const auto &c : cases) {
        if (!c.file.empty()) std::ofstream(settings.file("drelmlibnew-sim.ini")) << c.file;
        auto r = run_cfbdm_with_env(env, "--sim connect");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.expected)) << c.file << "\n" << r.out;
    }
    // Other commands take the same port, without a reset.
    std::ofstream(settings.file("drelmlibnew-sim.ini")) << "[STARTUP]\nPORT=21\nPORT_NAME_STRING=SIM000001\n";
    auto info = run_cfbdm_with_env(env, "--sim info");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "Interface: USB2 : USB-QN-CF REV C (SIM000001)")) << info.out;

    const std::string world = settings.file("world.json");
    std::ofstream(world) << R"({"lpt": [{"number": 1, "base": "0x378", "target": null},
                                        {"number": 2, "base": "0x278", "target": {"profile": "mcf5208"}}]})";
    std::ofstream(settings.file("drelmlibnew-sim.ini")) << "[STARTUP]\nPORT=1\n";
    expect_clean_failure(run_cfbdm_with_env(env, "--sim-config " + world + " connect"),
                         "no target answers on LPT1 : Parallel Port 1 (Address 0378), the saved connection");
}

// A port named on the command line is for that run: the saved connection changes only through
// connect --save (or the dialog), and simulated runs keep their settings apart from hardware runs.
TEST(Cli, PortIsOneShotAndSimulatedRunsKeepTheirOwnSettings) {
    TempDir settings;
    const std::string env = "CFBDM_SETTINGS_DIR=" + settings.path().string() + " ";
    const std::string file = settings.file("drelmlibnew-sim.ini");
    auto saved = run_cfbdm_with_env(env, "--sim --port LPT2 connect --save");
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(contains(saved.err, "Saved LPT2 : Parallel Port 2 (Address 0278) as the connection")) << saved.err;
    const std::string kept = slurp(file);
    EXPECT_TRUE(contains(kept, "PORT=2\n")) << kept;

    for (const char *args : {"--sim --port LPT3 mem read 0x80000000 4", "--sim --port USB2 connect",
                             "--sim --port 22 --speed 3 state", "--sim ports"}) {
        SCOPED_TRACE(args);
        auto r = run_cfbdm_with_env(env, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(file), kept);
    }
    auto r = run_cfbdm_with_env(env, "--sim connect");
    EXPECT_TRUE(contains(r.out, "Connected through LPT2")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(settings.file("drelmlibnew.ini"))) << "a simulated run wrote the hardware settings";
}

// Every name `ports` prints for a port (kind:index, number, short name, the --port name of --json)
// reaches that port; a world without a card lists none, and a simulated run lists no serial port
// where no simulated programmer can answer.
TEST(Cli, EveryHandlePortsPrintsIsTakenByPort) {
    auto listing = run_cfbdm("--sim --json ports");
    ASSERT_EQ(listing.status, 0) << listing.err;
    const auto ports = nlohmann::json::parse(listing.out)["ports"];
    ASSERT_GE(ports.size(), 7u) << listing.out;
    for (const auto &p : ports) {
        // Network devices are another test's (in a network of its own): a programmer that another
        // test serves on loopback meanwhile may come and go.
        if (p["kind"] == 6 || p["kind"] == 8) continue;
        const std::string description = p["description"];
        const std::string handles[] = {p["port"], std::string(p["kind_name"]) + ":" + std::to_string(p["index"].get<int>()),
                                       std::to_string(p["number"].get<int>()), p["short"]};
        for (const auto &handle : handles) {
            SCOPED_TRACE(handle);
            auto r = run_cfbdm("--sim --json --port " + handle + " info");
            EXPECT_EQ(r.status, 0) << r.err;
            const auto info = nlohmann::json::parse(r.out, nullptr, false);
            EXPECT_EQ(info.value("interface", ""), description) << r.out;
        }
        EXPECT_NE(p["kind_name"], "com") << "nothing answers behind " << description;
    }
    auto com = run_cfbdm("--sim --port COM1 state");
    expect_clean_failure(com, "COM1 is /dev/ttyS0, where no simulated programmer answers");

    TempDir dir;
    std::ofstream(dir.file("world.json")) << R"({"lpt": [{"number": 1, "target": {"profile": "mcf5208"}}]})";
    auto no_card = run_cfbdm("--sim-config " + dir.file("world.json") + " ports");
    EXPECT_EQ(no_card.status, 0) << no_card.err;
    EXPECT_TRUE(contains(no_card.out, "LPT1")) << no_card.out;
    EXPECT_FALSE(contains(no_card.out, "PCI")) << no_card.out;
}

// With --json every command prints exactly one document, a failing one too: what it found before
// it failed, with the error and the exit status. A command line that cannot be used exits 2.
TEST(Cli, EachCommandPrintsOneJsonDocumentAndItsStatus) {
    TempDir dir;
    std::ofstream(dir.file("nowhere.bin")) << std::string(64, 'x');  // no memory at 0x10000000 on the 5208
    const struct Case {
        std::string args;
        int status;
        std::vector<std::string> keys;  // of the result besides the error
    } cases[] = {
        {"--port LPT1 mem read 0x80003FFC 8", 1, {"data", "errors"}},
        {"--port LPT1 shell", 1, {"breakpoint", "pc"}},  // run-to that does not get there, below
        {"--port LPT1 load " + dir.file("nowhere.bin") + " --address 0x10000000", 1, {}},
        {"--port LPT1 mem read 0x100000000 4", 2, {}},
        {"--port LPT1 mem read 0x80000000 1K", 2, {}},
        {"--port LPT1 mem read 0xFFFFFFFC 8", 2, {}},
        {"--port LPT1 mem read 0x80000000 4 --size 3", 2, {}},
        {"--port LPT1 reg Q9", 2, {}},
        {"--port LPT7 state", 2, {}},
        {"load /no/such/file.s19", 2, {}},
        {"stat", 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const bool shell = contains(c.args, "shell");
        auto r = run_cfbdm("--sim --json " + c.args, shell ? "halt\nrun-to 0x80001000 --wait 20\n" : "");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The shell prints the document of each command; the last is the failing one.
        const std::string last = shell ? r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1) : r.out;
        const auto doc = nlohmann::json::parse(last, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << "not one JSON document: " << r.out;
        EXPECT_EQ(doc.value("exit_status", -1), c.status) << r.out;
        EXPECT_TRUE(doc.contains("error")) << r.out;
        for (const auto &key : c.keys) EXPECT_TRUE(doc.contains(key)) << key << " in " << r.out;
    }
}

// Words users of other probe tools type first are pointed to the verb they want.
TEST(Cli, ForeignVerbsGetTheVerbTheyMean) {
    const std::pair<const char *, const char *> cases[] = {
        {"list", "ports"}, {"read", "mem read"}, {"write", "mem write"}, {"download", "load"},
        {"attach", "info"}, {"resume", "go"},    {"stat", "state"},
    };
    for (const auto &[word, verb] : cases) {
        auto r = run_cfbdm(word);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, std::string("unknown command '") + word + "' (did you mean '" + verb + "'?")) << r.err;
    }
}

namespace {

// cfbdm on a pseudo-terminal, as a user at a terminal runs it.
class OnTerminal {
public:
    explicit OnTerminal(const std::string &args) {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec ") + CFBDM_TOOL + " " + args};
        pid_ = cfbdm::test::start_program(argv, slave, slave, slave);
        close(slave);
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }
    void type(const std::string &text) { EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    void signal(int number) { kill(pid_, number); }
    // What it printed until `text` appears (or 30 s pass, or it ends).
    bool wait_for(const std::string &text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!contains(output, text) && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        return contains(output, text);
    }
    int status() {
        wait_for("\x01never");  // the rest of its output
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::string output;

private:
    int master_ = -1;
    pid_t pid_ = -1;
};

}  // namespace

// At a terminal the shell goes on after a command that failed, and its hints name its own commands.
TEST(Cli, ShellAtATerminalGoesOnAfterAMistake) {
    OnTerminal shell("--sim --port LPT1 shell");
    ASSERT_TRUE(shell.wait_for("cfbdm> "));
    shell.type("go\nstat\nregs\nhalt\nstate\nquit\n");
    EXPECT_TRUE(shell.wait_for("halted")) << shell.output;
    EXPECT_EQ(shell.status(), 2) << shell.output;
    EXPECT_TRUE(contains(shell.output, "unknown command 'stat' (did you mean 'state'?)")) << shell.output;
    EXPECT_TRUE(contains(shell.output, "run 'halt' first")) << shell.output;
    EXPECT_FALSE(contains(shell.output, "cfbdm halt")) << shell.output;
}

// Ctrl-C during a load ends the progress line and says how far the load got.
TEST(Cli, CtrlCStopsALoadAndSaysHowFarItGot) {
    TempDir dir;
    std::ofstream(dir.file("big.bin"), std::ios::binary) << std::string(32 * 1024 * 1024, '\x5A');
    OnTerminal load("--sim --port LPT2 load " + dir.file("big.bin") + " --address 0x100000");
    ASSERT_TRUE(load.wait_for("%")) << "no progress bar: " << load.output;
    load.signal(SIGINT);
    EXPECT_EQ(load.status(), 130) << load.output;
    EXPECT_TRUE(contains(load.output, "%\r\ncfbdm: error: stopped by Ctrl-C while loading " + dir.file("big.bin") + ": "))
        << load.output;
    EXPECT_TRUE(contains(load.output, " of 33554432 bytes done")) << load.output;
}

// --device names a device whose core differs from the one the target identifies as: a warning.
TEST(Cli, DeviceOfAnotherCoreIsWarnedAbout) {
    auto r = run_cfbdm("--sim --port LPT1 --device 548x connect");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Device: 548x")) << r.out;
    EXPECT_TRUE(contains(r.err, "warning: --device 548x takes a V4 core, but the target identifies as 5207_08 (a V2 core)"))
        << r.err;
    r = run_cfbdm("--sim --port LPT1 --device 5207_08 connect");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

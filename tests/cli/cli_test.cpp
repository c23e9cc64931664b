// The cfbdm tool end to end against the simulated target, as a user runs it.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using cfbdm::test::TempDir;

namespace {

struct Run {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs cfbdm with `args` (and `input` on its standard input).
Run run_cfbdm(const std::string &args, const std::string &input = "") {
    TempDir dir;
    std::ofstream(dir.file("in")) << input;
    const std::string command = std::string(CFBDM_TOOL) + " " + args + " <" + dir.file("in") + " >" +
                                dir.file("out") + " 2>" + dir.file("err");
    Run r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir.file("out"));
    r.err = slurp(dir.file("err"));
    return r;
}

std::string example(const std::string &name) { return std::string(CFBDM_EXAMPLES) + "/" + name; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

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
    expect_clean_failure(run_cfbdm("--sim --port LPT7 state"), "no port named 'LPT7'");
    expect_clean_failure(run_cfbdm("--sim --port lpt:3 state"), "cannot open LPT3");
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

TEST(Cli, TheUsbPodIsListedAndReachesItsTarget) {
    auto ports = run_cfbdm("--sim ports");
    EXPECT_EQ(ports.status, 0) << ports.err;
    EXPECT_TRUE(contains(ports.out, "USB1 : USB-QN-CF REV C (SIM000001)")) << ports.out;
    auto r = run_cfbdm("--sim --port USB1 connect");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "5207_08")) << r.out;
}

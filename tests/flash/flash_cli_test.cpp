// Flash programming end to end: cfbdm against simulated boards with on-chip flash (the flash
// module of an MCF52259) and with external NOR flash (the CFI chip of an MCF5208 board), as a user
// programs, resets and runs them, and each way it can go wrong.
#include "child_process.h"
#include "program_run.h"
#include "srecords.h"
#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cfbdm::test::contains;
using cfbdm::test::ProgramRun;
using cfbdm::test::TempDir;

std::string example(const std::string &name) { return std::string(CFBDM_EXAMPLES) + "/" + name; }

// One flash kind: the board's profile, its flash_sum build, and its page or sector at 0.
struct Board {
    const char *kind, *profile, *program;
    uint32_t first_block;  // bytes of the block at 0
    uint32_t sram, sram_size;
};
const Board boards[] = {
    {"on-chip", "mcf52259", "flash_sum_onchip.elf", 4096, 0x20000000, 64 * 1024},
    {"external", "mcf5208", "flash_sum_nor.elf", 16384, 0x80000000, 16 * 1024},
};

// A world of one cable with `target` (a JSON object) behind LPT1.
std::string world(TempDir &dir, const std::string &target) {
    const std::string path = dir.file("world.json");
    std::ofstream(path) << R"({"lpt": [{"number": 1, "target": )" << target << "}]}";
    return path;
}
std::string board_world(TempDir &dir, const Board &b, const std::string &flash = "") {
    return world(dir, std::string(R"({"profile": ")") + b.profile + "\"" +
                          (flash.empty() ? "" : R"(, "flash": )" + flash) + "}");
}

// cfbdm's shell on that world, one process, so that the board keeps its state from command to
// command; `options` stand before "shell".
ProgramRun shell(TempDir &dir, const std::string &world_file, const std::string &commands,
                 const std::string &options = "") {
    std::ofstream(dir.file("in")) << commands;
    return cfbdm::test::run_command(std::string(CFBDM_TOOL) + " --sim-config " + world_file + " --port LPT1 " +
                                        options + " shell",
                                    dir, dir.file("in"));
}

// The pieces as an S-record file in `dir`; its path.
std::string write_srecords(TempDir &dir, const std::string &name, const cfbdm::test::ImagePieces &pieces) {
    std::ofstream(dir.file(name)) << cfbdm::test::srecords(pieces);
    return dir.file(name);
}

// A failure: a clear message on stderr, a non-zero status, and no line that claims success.
void expect_refused(const ProgramRun &r, const std::string &message) {
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    EXPECT_FALSE(contains(r.out, "verified")) << r.out;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
}

}  // namespace

// The program linked for flash: its vectors, code and table in two partly touched blocks of flash
// with a gap between, its variable in SRAM. Loaded, verified, reset, and run from the reset vector.
TEST(FlashCli, ProgramLinkedForFlashRunsFromItAfterTheLoad) {
    for (const Board &b : boards) {
        SCOPED_TRACE(b.kind);
        TempDir dir;
        const auto w = board_world(dir, b);
        const auto r = shell(dir, w,
                             "run " + example(b.program) + " --wait 2000\n"
                             "reg D0\n"
                             "mem verify " + example(b.program) + "\n");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_TRUE(contains(r.out, "flash 00000000-")) << r.out;
        EXPECT_TRUE(contains(r.out, "erased")) << r.out;
        EXPECT_TRUE(contains(r.out, "ram   ")) << r.out;
        EXPECT_TRUE(contains(r.out, "Halted at PC 0000042E")) << r.out;
        EXPECT_TRUE(contains(r.out, "D0 00001088")) << r.out;
        EXPECT_TRUE(contains(r.out, "bytes match")) << r.out;
    }
}

// The JSON of a load names every region; a second load of the same image finds it in place.
TEST(FlashCli, LoadReportsEachRegionAndASecondLoadChangesNothing) {
    TempDir dir;
    const auto w = board_world(dir, boards[0]);
    const auto r = shell(dir, w, "load " + example(boards[0].program) + "\nload " + example(boards[0].program) + "\n",
                         "--json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    const auto a = nlohmann::json::parse(first), b = nlohmann::json::parse(second);
    ASSERT_EQ(a["regions"].size(), 3u) << a.dump();
    EXPECT_EQ(a["regions"][0]["first"], 0);
    EXPECT_EQ(a["regions"][0]["last"], 0xFFF);
    EXPECT_EQ(a["regions"][0]["erased"], 1);
    EXPECT_EQ(a["regions"][1]["first"], 0x2000);
    EXPECT_EQ(a["regions"][1]["programmed"], 64);
    EXPECT_EQ(a["regions"][2]["kind"], "ram");
    EXPECT_EQ(a["verified"], true);
    EXPECT_EQ(b["regions"][0]["erased"], 0) << b.dump();
    EXPECT_EQ(b["regions"][0]["unchanged"], 1);
}

// A partly touched block: erased around the image, or kept with --keep-rest.
TEST(FlashCli, KeepRestKeepsWhatAPartlyTouchedBlockHeld) {
    for (const Board &b : boards) {
        SCOPED_TRACE(b.kind);
        TempDir dir;
        const auto w = board_world(dir, b);
        const uint32_t other = b.first_block - 16;  // in the same block, outside the image
        const auto old = write_srecords(dir, "old.s19", {{other, std::vector<uint8_t>(16, 0x5A)}});
        const auto image = write_srecords(dir, "new.s19", {{0x800, {1, 2, 3, 4, 5, 6, 7, 8}}});
        const std::string read_other = "mem read " + std::to_string(other) + " 4\n";
        const auto r = shell(dir, w,
                             "load " + old + "\nload " + image + " --keep-rest\n" + read_other + "load " + image +
                                 "\n" + read_other + "mem read 0x800 8\n");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto kept = r.out.find("5A5A5A5A"), erased = r.out.find("FFFFFFFF");
        EXPECT_NE(kept, std::string::npos) << r.out;
        EXPECT_NE(erased, std::string::npos) << "without --keep-rest the block is erased around the image\n" << r.out;
        EXPECT_LT(kept, erased) << r.out;
        EXPECT_TRUE(contains(r.out, "01020304 05060708")) << r.out;
    }
}

TEST(FlashCli, SecuredPartIsRefusedAndRecoveredByUnsecure) {
    TempDir dir;
    const auto w = board_world(dir, boards[0]);
    const auto secure = write_srecords(dir, "secure.s19", {{0x414, {0x00, 0x00, 0x4A, 0xC8}}});
    // Refused without --allow-secure: nothing programmed.
    const auto refused = shell(dir, w, "load " + secure + "\n");
    expect_refused(refused, "would be secured and refuse the debug port until a mass erase; nothing was programmed");
    // Secured on purpose, the part refuses the debug port after its reset...
    const auto locked = shell(dir, w, "load " + secure + " --allow-secure\nreset --halt\nflash info\n");
    EXPECT_NE(locked.status, 0);
    EXPECT_TRUE(contains(locked.err, "the target is secured: its flash module reports it (CFMSEC 0x40004AC8), and it "
                                     "refuses the debug port's memory accesses"))
        << locked.err;
    // ...and a mass erase through its flash module recovers it.
    const auto recovered = shell(dir, w,
                                 "load " + secure + " --allow-secure\nreset --halt\nflash info\nflash unsecure\n"
                                 "run " + example(boards[0].program) + " --wait 2000\n",
                                 "--device 5225x");
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_TRUE(contains(recovered.out, "Security:   SECURED")) << recovered.out;
    EXPECT_TRUE(contains(recovered.out, "Mass-erased the MCF52259 and reset it: it is open")) << recovered.out;
    EXPECT_TRUE(contains(recovered.out, "Halted at PC 0000042E")) << recovered.out;
}

// Each way a programming run can go wrong ends in a clear error, never in "verified".
TEST(FlashCli, WhatTheFlashRefusesEndsInAClearError) {
    const std::string lock_sector_3 = "mem write 0x401D0010 0x00000008\nmem write 0x401D0000 0x0400 --size 2\n";
    const struct Case {
        const char *what;
        const Board &board;
        std::string flash;   // the world's flash keys
        std::string before;  // commands before the load
        uint32_t address;
        std::string message;
    } cases[] = {
        {"a protected sector of the flash module", boards[0], "", lock_sector_3, 0xC000,
         "flash sector 3 (0000C000-0000FFFF) is protected (CFMPROT 0x00000008, locked by CFMMCR until the next "
         "reset)"},
        {"a protected sector of the NOR chip", boards[1], R"({"protected_sectors": [4]})", "", 0x10000,
         "flash sector 4 (00010000-0001FFFF) is protected: the chip ignores program and erase there"},
        {"a divider written with another value", boards[0], "", "mem write 0x401D0002 0x13 --size 1\n", 0x1000,
         "the flash clock divider CFMCLKD was already written with 0x13"},
        {"a command the flash module rejects", boards[0], R"({"reject_after": 10})", "", 0x1000,
         "the flash module rejected"},
        {"a word the NOR chip rejects", boards[1], R"({"reject_after": 10})", "", 0x10000,
         "at 0x00010012: it exceeded its time limit (DQ5"},
    };
    for (const Case &c : cases) {
        for (const char *path : {"", " --no-ram-routine"}) {
            SCOPED_TRACE(std::string(c.what) + path);
            TempDir dir;
            const auto w = board_world(dir, c.board, c.flash);
            const auto image = write_srecords(dir, "image.s19", {{c.address, std::vector<uint8_t>(256, 0x01)}});
            const auto r = shell(dir, w, c.before + "load " + image + path + "\n");
            expect_refused(r, c.message);
        }
    }
}

// A part whose flash the device table does not know is refused before anything is written.
TEST(FlashCli, UnknownFlashIsRefused) {
    TempDir dir;
    const auto w = world(dir, R"({"profile": "mcf52277"})");
    const auto image = write_srecords(dir, "image.s19", {{0x1000, {1, 2, 3, 4}}});
    expect_refused(shell(dir, w, "load " + image + "\n"),
                   "puts bytes into flash (00000000-001FFFFF) of the 5227x, whose flash cfbdm does not know");
    expect_refused(shell(dir, w, "flash info\n"), "the flash of the 5227x is not known");
}

// Ctrl-C finishes the block under way and says what is left; the next run finishes the job.
TEST(FlashCli, InterruptedRunIsFinishedByTheNextOne) {
    TempDir dir;
    const auto w = board_world(dir, boards[1], R"({"time_percent": 50})");
    cfbdm::test::ImagePieces pieces;
    for (uint32_t sector = 1; sector <= 6; ++sector) pieces.push_back({sector * 0x10000, std::vector<uint8_t>(64, 0x22)});
    const auto image = write_srecords(dir, "image.s19", pieces);

    int in[2], out[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = cfbdm::test::start_program(
        {CFBDM_TOOL, "--sim-config", w, "--port", "LPT1", "-v", "shell", "--keep-going"}, in[0], out[1], err[1]);
    close(in[0]), close(out[1]), close(err[1]);
    const std::string load = "load " + image + "\n";
    ASSERT_EQ(write(in[1], load.data(), load.size()), static_cast<ssize_t>(load.size()));
    // Once the programming runs (the routine is in the target's SRAM), a little more than a
    // sector's erase: Ctrl-C comes in the second of six sectors.
    std::string errors;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!contains(errors, "flash routine at") && std::chrono::steady_clock::now() < give_up) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        errors.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(contains(errors, "flash routine at")) << errors;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
    const std::string rest = load + "mem verify " + image + "\n";
    ASSERT_EQ(write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(in[1]);
    auto slurp_fd = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return text;
    };
    std::string output;
    std::thread reader([&] { output = slurp_fd(out[0]); });
    errors += slurp_fd(err[0]);
    reader.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the interrupted load is the run's failure";
    EXPECT_TRUE(contains(errors, "interrupted:")) << errors;
    EXPECT_TRUE(contains(errors, "not written (they hold what they held)")) << errors;
    EXPECT_TRUE(contains(errors, "run the same command again to finish")) << errors;
    EXPECT_TRUE(contains(output, "already held the image")) << output;
    EXPECT_TRUE(contains(output, "bytes match")) << output;
}

// The RAM routine and the commands over the debug link leave the same bytes in flash, for an image
// of several blocks with gaps, erased words inside and partly touched blocks.
TEST(FlashCli, RamRoutineAndFallbackProgramTheSameBytes) {
    for (const Board &b : boards) {
        SCOPED_TRACE(b.kind);
        cfbdm::test::ImagePieces pieces;
        uint32_t seed = 12345;
        auto bytes = [&](std::size_t n) {
            std::vector<uint8_t> v(n);
            for (auto &x : v) {
                seed = seed * 1103515245 + 12345;
                x = static_cast<uint8_t>(seed >> 16);
            }
            // Erased words and longwords inside: skipped by both, and still right.
            if (n > 64) std::fill_n(v.begin() + 16, 8, 0xFF);
            return v;
        };
        pieces.push_back({0x0000, bytes(0x1800)});   // over the first page's end
        pieces.push_back({0x3FF0, bytes(0x30)});     // across a block boundary on both kinds
        pieces.push_back({0x9000, bytes(0x5000)});   // several buffers of one NOR sector
        pieces.push_back({0x1A002, bytes(6)});       // a few bytes, off a longword
        const auto sram_before = bytes(b.sram_size);
        std::string saved[2];
        for (int fallback = 0; fallback < 2; ++fallback) {
            TempDir dir;
            const auto w = board_world(dir, b, R"({"time_percent": 20})");
            const auto image = write_srecords(dir, "image.s19", pieces);
            std::ofstream(dir.file("sram.bin"), std::ios::binary)
                .write(reinterpret_cast<const char *>(sram_before.data()), static_cast<long>(sram_before.size()));
            const std::string sram = fmt::format("0x{:X} 0x{:X}", b.sram, b.sram_size);
            const auto r = shell(dir, w,
                                 fmt::format("halt\nload {} --address 0x{:X}\nreg d3 0xCAFEF00D\nreg a5 0x12345678\n"
                                             "regs\nload {}{}\nregs\nmem save {} {}\nmem save 0 0x20000 {}\n",
                                             dir.file("sram.bin"), b.sram, image, fallback ? " --no-ram-routine" : "",
                                             sram, dir.file("sram_after.bin"), dir.file("flash.bin")),
                                 "-v");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(contains(r.out, "RAM routine"), !fallback) << r.out;
            saved[fallback] = cfbdm::test::slurp(dir.file("flash.bin"));
            ASSERT_EQ(saved[fallback].size(), 0x20000u);
            // The programming leaves the SRAM and the registers as they were.
            EXPECT_TRUE(cfbdm::test::slurp(dir.file("sram_after.bin")) ==
                        std::string(sram_before.begin(), sram_before.end()));
            // Each register listing starts a line (a register's value may end in "D0").
            const auto before = r.out.find("\nD0 "), after = r.out.find("\nD0 ", before + 1);
            ASSERT_NE(after, std::string::npos) << r.out;
            const auto length = r.out.find("VBR", before) - before;
            EXPECT_EQ(r.out.substr(after, length), r.out.substr(before, length));
        }
        EXPECT_TRUE(saved[0] == saved[1]) << "the two paths differ";
        EXPECT_EQ(saved[0].substr(0x9000, 0x5000),
                  std::string(pieces[2].second.begin(), pieces[2].second.end()));
    }
}

#ifdef CFBDM_GDB
// GDB's `load` programs the flash through the server's vFlash packets, compare-sections matches,
// and the program runs from flash after a reset.
TEST(FlashGdb, LoadProgramsFlashAndTheProgramRunsFromIt) {
    for (const Board &b : boards) {
        SCOPED_TRACE(b.kind);
        TempDir dir;
        const auto w = board_world(dir, b);
        const std::string gdb = std::string("timeout 120 ") + CFBDM_GDB + " -nx -batch -ex 'set confirm off' -ex 'file " +
                                example(b.program) + "' -ex 'target remote | " + CFBDM_TOOL + " --sim-config " + w +
                                " --port LPT1 gdb --pipe' -ex 'info mem' -ex load -ex compare-sections -ex 'monitor "
                                "reset' -ex continue -ex 'p/x $d0'";
        const auto r = cfbdm::test::run_command(gdb, dir);
        const std::string all = r.out + r.err;
        EXPECT_TRUE(contains(all, "flash blocksize 0x")) << all;
        EXPECT_TRUE(contains(all, "Section .vectors, range 0x0 -- 0x418: matched.")) << all;
        EXPECT_TRUE(contains(all, "Section .table, range 0x2100 -- 0x2140: matched.")) << all;
        EXPECT_TRUE(contains(all, "Section .data, range")) << all;
        EXPECT_FALSE(contains(all, "MIS-MATCHED")) << all;
        EXPECT_TRUE(contains(all, "$1 = 0x1088")) << all;
    }
}
#endif

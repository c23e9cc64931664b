// The trace log: collected lines, their indentation and cut, the scrambled file and its reader.
#include "child_process.h"
#include "fuzz_inputs.h"
#include "host_library.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "core/trace.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace cfbdm;
using cfbdm::test::HostLibrary;
using cfbdm::test::in_child;
using cfbdm::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// The five calibration lines that start every file; the start count varies.
void expect_calibration(const Lines &lines) {
    // A fatal assertion, so the indexing below never reads past a file with fewer than five lines.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Performance counter is good. Freq is $000000003B9ACA00");
    // The start count differs on every run, so only its prefix and its width are checked: 16 hex
    // digits after the $.
    EXPECT_EQ(lines[1].rfind("Start Count is $", 0), 0u);
    EXPECT_EQ(lines[1].size(), std::string("Start Count is $").size() + 16);
    EXPECT_EQ(lines[2], "const_mask_before_timer_multiply is $000FFFFFFFFFFFFF");
    EXPECT_EQ(lines[3], "const_timer_multiply_to_get_uS is $00000000000003E8");
    EXPECT_EQ(lines[4], "TimerDivider is $00000000000F4240");
}

Lines after_calibration(const Lines &lines) { return Lines(lines.begin() + 5, lines.end()); }

// The three lines close_trace_file appends at the end of a file: blank, "Closing File.", blank.
const Lines closing = {"", "Closing File.", ""};

Lines concat(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string run_tool(const std::string &args, int &status) {
    // CFBDM_TRACE_TOOL names the reader tool. stderr is merged into the output so that error text
    // can be checked as well.
    std::string command = std::string(CFBDM_TRACE_TOOL) + " " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    while (auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    // The pipe is released before pclose so the deleter does not close it a second time. status is
    // pclose's wait status, which is non-zero when the tool failed.
    status = pclose(pipe.release());
    return out;
}

}  // namespace

TEST(TraceLog, RoundTripThroughTheBuiltLibrary) {
    in_child([] {
        TempDir dir;
        HostLibrary lib;
        const auto path = dir.file("session.trc");
        CFBDM_EXPORT(lib, open_debug_file)(path.c_str());
        CFBDM_EXPORT(lib, init_interface)(nullptr);
        CFBDM_EXPORT(lib, check_critical_error)();
        CFBDM_EXPORT(lib, close_debug_file)();

        // Scrambled on disk...
        std::ifstream in(path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        // The plain text of the closing line is absent from the raw bytes, which shows the file is
        // not stored as readable text.
        EXPECT_EQ(raw.find("Closing File."), std::string::npos);
        // ...and exactly the collected lines once read back.
        auto lines = read_trace_file(path);
        expect_calibration(lines);
        // init_interface loads the connection settings: one line per key read, inside its call.
        auto collected = after_calibration(lines);
        // The GET_INI_ lines depend on which settings are read, so they are dropped before the
        // exact comparison.
        std::erase_if(collected, [](const std::string &l) { return l.rfind("     GET_INI_", 0) == 0; });
        EXPECT_EQ(collected,
                  concat({"init_interface", "check_critical_error", "       Result=$00000000"},
                         closing));
    });
}

TEST(TraceLog, OpeningASecondFileCompletesTheFirst) {
    in_child([] {
        TempDir dir;
        const auto first = dir.file("a.trc"), second = dir.file("b.trc");
        open_trace_file(first);
        trace_enter("outer");
        trace_line("in first");
        open_trace_file(second);
        trace_line("in second");
        close_trace_file();

        // The first file is written while "outer" is still open, so every line of it carries
        // that depth once more.
        auto a = read_trace_file(first);
        // Each nesting level adds five spaces, so removing five from every line takes away the
        // depth of "outer".
        for (auto &line : a) {
            EXPECT_EQ(line.substr(0, 5), "     ");
            line.erase(0, 5);
        }
        expect_calibration(a);
        EXPECT_EQ(after_calibration(a), (Lines{"outer", "     in first",
                                               "     Opening new debug file = " + second}));
        auto b = read_trace_file(second);  // decodes with a restarted scrambler
        expect_calibration(b);              // and starts at depth 0
        EXPECT_EQ(after_calibration(b), concat({"in second"}, closing));
    });
}

// A line holding characters the file cannot carry (here the next file's name, with an escape
// sequence in it) is written so that the file still reads back, the characters in caret notation.
TEST(TraceLog, ControlCharactersInALineStillReadBack) {
    in_child([] {
        TempDir dir;
        const auto first = dir.file("a.trc");
        const auto second = dir.file(test::fuzz_regression("trace_file", "esc-in-file-name.txt"));
        open_trace_file(first);
        // The length of 33 is given explicitly so that the embedded NUL does not end the string.
        // NUL becomes ^@ and bell becomes ^G, while tab and code 1 are kept as they are.
        trace_line(std::string("nul \0 and bell \a, tab \t, code 1 \x01", 33));
        open_trace_file(second);
        close_trace_file();
        int status = 0;
        // The reader tool must also accept the file and exit with status 0.
        const auto out = run_tool(first, status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(after_calibration(read_trace_file(first)),
                  (Lines{"nul ^@ and bell ^G, tab \t, code 1 \x01",
                         "Opening new debug file = " + dir.file("esc^[[31m.trc")}));
        EXPECT_NO_THROW(read_trace_file(second));
    });
}

TEST(TraceLog, ClosingWithoutAFileDoesNothing) {
    in_child([] {
        TempDir dir;
        // With no open file, both close_trace_file and trace_line do nothing, and no file appears
        // in the directory.
        close_trace_file();
        trace_line("nowhere");
        EXPECT_FALSE(trace_enabled());
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    });
}

TEST(TraceLog, DepthUnderflowWritesOneErrorLine) {
    in_child([] {
        TempDir dir;
        open_trace_file(dir.file("t.trc"));
        trace_enter("routine");
        trace_leave();
        // The extra leave writes one error line and the depth stays at 0, so the next line is not
        // indented.
        trace_leave();  // one too many
        trace_line("still at depth 0");
        close_trace_file();
        EXPECT_EQ(after_calibration(read_trace_file(dir.file("t.trc"))),
                  concat({"routine", "DEBUGICD : error in keeping routine depth", "still at depth 0"},
                         closing));
    });
}

TEST(TraceLog, LinesAreCutAt255AfterIndentation) {
    in_child([] {
        TempDir dir;
        open_trace_file(dir.file("t.trc"));
        const std::string long_text(300, 'x');
        trace_line(long_text);
        for (int i = 0; i < 10; ++i) trace_enter("level");
        trace_line(long_text);
        for (int i = 0; i < 50; ++i) trace_enter("deeper");
        trace_line("lost in indentation");
        for (int i = 0; i < 60; ++i) trace_leave();
        close_trace_file();
        auto lines = after_calibration(read_trace_file(dir.file("t.trc")));
        // The count is 1 long line, 10 "level" lines, 1 long line, 50 "deeper" lines, 1 line, plus
        // the 3 closing lines. The sixty trailing leaves write nothing.
        ASSERT_EQ(lines.size(), 1 + 10 + 1 + 50 + 1 + closing.size());
        EXPECT_EQ(lines[0], std::string(255, 'x'));
        // At depth 10 the indentation is 50 spaces, leaving room for 205 of the x characters
        // before the cut at 255.
        EXPECT_EQ(lines[11], std::string(50, ' ') + std::string(205, 'x'));
        // At depth 60 the indentation is 300 spaces, which the cut at 255 shortens, so none of the
        // text survives.
        EXPECT_EQ(lines[62], std::string(255, ' '));
    });
}

TEST(TraceLog, AFileThatCannotBeCreatedLeavesTracingOff) {
    in_child([] {
        TempDir dir;
        // The folder does not exist, so the file cannot be created. Tracing stays off and nothing
        // is left in the directory.
        open_trace_file(dir.file("missing-folder/t.trc"));
        EXPECT_FALSE(trace_enabled());
        close_trace_file();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    });
}

// A trace file is a regular file of its own: a symbolic link planted at the path is not followed
// (what it points to keeps its content), and a FIFO is neither written nor waited for.
TEST(TraceLog, ALinkOrAFifoAtThePathIsNotATraceFile) {
    in_child([] {
        ::alarm(10);  // a FIFO that were waited for ends the child
        TempDir dir;
        std::ofstream(dir.file("thesis.txt")) << "precious";
        std::filesystem::create_symlink(dir.file("thesis.txt"), dir.file("link.trc"));
        ASSERT_EQ(::mkfifo(dir.file("fifo.trc").c_str(), 0600), 0);
        for (const char *name : {"link.trc", "fifo.trc"}) {
            SCOPED_TRACE(name);
            // Both paths must be refused. Afterwards the target of the link is checked to be
            // unchanged.
            open_trace_file(dir.file(name));
            EXPECT_FALSE(trace_enabled());
            close_trace_file();
        }
        std::ifstream in(dir.file("thesis.txt"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    });
}

TEST(TraceLog, FormattedLinesUseFixedWidthHex) {
    in_child([] {
        TempDir dir;
        open_trace_file(dir.file("t.trc"));
        // hex4 keeps the low four digits, so 0x12345 gives 2345. hex2 of 0x1AB gives AB, and hex8
        // of 0x123456789 gives 23456789. Digits are uppercase and padded with zeros.
        tracef("SWAP(${}) = ${}   S={}", hex4(0x12345), hex4(0xFF), 1);
        tracef("{} {} {}", hex2(0x1AB), hex8(0xabc), hex8(0x1'2345'6789));
        close_trace_file();
        auto lines = after_calibration(read_trace_file(dir.file("t.trc")));
        EXPECT_EQ(lines[0], "SWAP($2345) = $00FF   S=1");
        EXPECT_EQ(lines[1], "AB 00000ABC 23456789");
    });
}

TEST(TraceReader, PrintsTheLinesOfATraceFile) {
    in_child([] {
        TempDir dir;
        open_trace_file(dir.file("t.trc"));
        trace_enter("entry");
        trace_line("with a\ttab");
        trace_leave();
        close_trace_file();
        int status = 0;
        auto out = run_tool(dir.file("t.trc"), status);
        EXPECT_EQ(status, 0);
        auto expected = read_trace_file(dir.file("t.trc"));
        std::string joined;
        for (const auto &l : expected) joined += l + "\n";
        // The tool prints exactly the lines read_trace_file returns, each followed by a newline,
        // including the five-space indent and the tab.
        EXPECT_EQ(out, joined);
        EXPECT_NE(out.find("entry\n     with a\ttab\n"), std::string::npos);
    });
}

TEST(TraceReader, RefusesFilesThatAreNotTraceFiles) {
    TempDir dir;
    std::ofstream(dir.file("plain.txt")) << "just some text\r\n";
    std::ofstream(dir.file("empty.trc"));
    // The three cases are a plain text file, an empty file and a missing file. Each must end with
    // a non-zero status and a message that names the file.
    for (const char *name : {"plain.txt", "empty.trc", "missing.trc"}) {
        SCOPED_TRACE(name);
        int status = 0;
        auto out = run_tool(dir.file(name), status);
        EXPECT_NE(status, 0);
        EXPECT_NE(out.find(name), std::string::npos) << out;
    }
    // The same plain text, decoded in memory, is refused with NotATraceFile.
    EXPECT_THROW(decode_trace("just some text\r\n"), NotATraceFile);
}

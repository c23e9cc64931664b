// Settings access: the initialisation file (sections, letter case, numbers, writes that keep the
// rest of the file and never leave half a file) and the host's configuration callbacks.
#include "child_process.h"
#include "isolated_user.h"
#include "trace_reader.h"

#include "core/settings.h"
#include "core/trace.h"
#include "platform/driver_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

using namespace cfbdm;
using cfbdm::test::in_child;
using cfbdm::test::IsolatedUser;

namespace {

// Bare file name used by every call below; with no folder in it, it resolves into the
// CFBDM_SETTINGS_DIR folder that IsolatedUser::SetUp points into the temporary folder.
constexpr const char *ini = "drelmlibnew.ini";

// With no host callbacks installed, every settings call here goes to the initialisation file
// itself.
class SettingsFile : public IsolatedUser {
protected:
    // Builds the path a bare name is expected to resolve to, so a test can prepare the file before
    // a call and read it back after.
    std::string path() { return dir.file("settings") + "/" + ini; }
};

// Each STARTUP line tests one parse case: spaces around key and value, dollar hex, trailing junk,
// an empty value, a negative, one past the int32 maximum, all-F hex, a bad hex digit and a lone
// dollar. The PORT in [Other] shows that a lookup stays inside its own section.
const char *const sample = R"(; connection of the last session
[STARTUP]
PORT=65
Port_Name_String =  USB1 
IO_DELAY_CNT=$1F
RESET_DELAY=12abc
FREQ_FX=
SHOWDIALOG=0
NEG=-5
BIG=2147483648
ALLF=$FFFFFFFF
BADHEX=$G1
DOLLAR=$

[cwdbg]
connect=1
[Other]
PORT=99
)";

}  // namespace

// Section and key match in any letter case. A blank section or key never matches, so the fallback
// is returned.
TEST_F(SettingsFile, ReadsTextsBySectionAndKeyInAnyLetterCase) {
    write_text(path(), sample);
    // Each case names a section and key, the fallback handed in, and the text expected back.
    struct Case {
        const char *section, *key, *fallback, *expected;
    } cases[] = {
        {"STARTUP", "PORT_NAME_STRING", "x", "USB1"},  // value trimmed
        {"startup", "port", "x", "65"},
        {"OTHER", "PORT", "x", "99"},                  // same key, other section
        {"STARTUP", "FREQ_FX", "x", ""},               // present and empty is not missing
        {"STARTUP", "MISSING", "dflt", "dflt"},
        {"NOSUCH", "PORT", "dflt", "dflt"},
        {"", "PORT", "dflt", "dflt"},
        {"STARTUP", "", "dflt", "dflt"},
    };
    // The section and key are streamed after a failure so the failing case can be told apart.
    for (const auto &c : cases)
        EXPECT_EQ(GET_INI_STRING(ini, c.section, c.key, c.fallback), c.expected)
            << c.section << "/" << c.key;
}

// Default 7 comes back for junk, empty, lone dollar and out-of-range values, and for a key that
// holds text. "$1F" gives 31, but "$FFFFFFFF" gives -1, so hex is read as 32 bits and taken as
// signed, while decimal 2147483648 is refused.
TEST_F(SettingsFile, ReadsIntegersInDecimalOrDollarHexElseTheDefault) {
    write_text(path(), sample);
    struct Case {
        const char *key;
        int32_t expected;
    } cases[] = {
        {"PORT", 65},     {"IO_DELAY_CNT", 31}, {"RESET_DELAY", 7}, {"FREQ_FX", 7},
        {"NEG", -5},      {"BIG", 7},           {"ALLF", -1},       {"BADHEX", 7},
        {"DOLLAR", 7},    {"MISSING", 7},       {"port_name_string", 7},
    };
    for (const auto &c : cases) EXPECT_EQ(GET_INI_INTEGER(ini, "Startup", c.key, 7), c.expected) << c.key;

    // A boolean is true for any nonzero number: "1" here, and "$1F" (31) at IO_DELAY_CNT below.
    EXPECT_TRUE(GET_INI_BOOLEAN(ini, "CWDBG", "Connect", false));
    EXPECT_FALSE(GET_INI_BOOLEAN(ini, "STARTUP", "SHOWDIALOG", true));
    EXPECT_TRUE(GET_INI_BOOLEAN(ini, "STARTUP", "IO_DELAY_CNT", false));
    EXPECT_TRUE(GET_INI_BOOLEAN(ini, "STARTUP", "RESET_DELAY", true));   // not a number
    // The default is returned for a missing key.
    EXPECT_FALSE(GET_INI_BOOLEAN(ini, "STARTUP", "MISSING", false));
}

// Reads of a missing file only return defaults; the last check shows a read never creates even the
// settings folder.
TEST_F(SettingsFile, AMissingFileGivesDefaultsAndIsNotCreated) {
    EXPECT_EQ(GET_INI_STRING(ini, "STARTUP", "PORT_NAME_STRING", "d"), "d");
    EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "PORT", 21), 21);
    EXPECT_TRUE(GET_INI_BOOLEAN(ini, "STARTUP", "SHOWDIALOG", true));
    EXPECT_FALSE(std::filesystem::exists(dir.file("settings")));
}

// Keys match without regard to case or spaces, yet the file keeps its own spelling and spaces
// around "="; only the value is replaced, and PORT's trailing spaces go with the old value.
TEST_F(SettingsFile, AWriteChangesOnlyItsLineAndKeepsTheRest) {
    write_text(path(),
               "; comment at top\n"
               "\n"
               "[STARTUP]\n"
               "PORT=21   \n"
               "# hash comment\n"
               "Sentrel_MaxBufferSize = 1\n"
               "not a key line\n"
               "\n"
               "[PORT]\n"
               "IP=10.0.0.5\n");
    PUT_INI_INTEGER(ini, "STARTUP", "port", 65);
    PUT_INI_STRING(ini, "startup", "SENTREL_MAXBUFFERSIZE", "3");
    // SHOWDIALOG is placed after the last key line of [STARTUP], ahead of the non-key line and the
    // blank line.
    PUT_INI_INTEGER(ini, "STARTUP", "SHOWDIALOG", 1);          // new key: end of its section
    // A new section is appended after a blank line.
    PUT_INI_INTEGER(ini, "TAVIXDEBUG", "NOCONNECTIONGDLG", 1);  // new section: end of the file
    EXPECT_EQ(read_text(path()),
              "; comment at top\n"
              "\n"
              "[STARTUP]\n"
              "PORT=65\n"
              "# hash comment\n"
              "Sentrel_MaxBufferSize = 3\n"
              "SHOWDIALOG=1\n"
              "not a key line\n"
              "\n"
              "[PORT]\n"
              "IP=10.0.0.5\n"
              "\n"
              "[TAVIXDEBUG]\n"
              "NOCONNECTIONGDLG=1\n");
    // Reading back the inserted lines checks that the rewritten file still parses.
    EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "SHOWDIALOG", 0), 1);
    EXPECT_EQ(GET_INI_STRING(ini, "PORT", "IP", ""), "10.0.0.5");
}

// The new line L=3 also ends in CR LF, so the file's own line end is reused for added lines.
TEST_F(SettingsFile, AWriteKeepsCarriageReturnLineEnds) {
    write_text(path(), "[A]\r\nK=1\r\n");
    PUT_INI_INTEGER(ini, "A", "K", 2);
    PUT_INI_INTEGER(ini, "A", "L", 3);
    EXPECT_EQ(read_text(path()), "[A]\r\nK=2\r\nL=3\r\n");
    EXPECT_EQ(GET_INI_INTEGER(ini, "A", "L", 0), 3);
}

// Writing creates every missing folder level, and a new file holds only the section header and the
// key.
TEST_F(SettingsFile, AFirstWriteCreatesTheSettingsFolderAndFile) {
    const std::string folder = dir.file("new/deeper");
    // The folder is given with a trailing slash; the file is still expected at folder/name.
    setenv("CFBDM_SETTINGS_DIR", (folder + "/").c_str(), 1);
    PUT_INI_INTEGER(ini, "STARTUP", "PORT", 21);
    EXPECT_EQ(read_text(folder + "/" + ini), "[STARTUP]\nPORT=21\n");
    EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "PORT", 0), 21);
}

// Any bare name goes into the settings folder whatever its extension; absolute paths and names
// with a folder part are used as given.
TEST_F(SettingsFile, NamesWithoutAFolderResolveIntoTheSettingsFolderElseTheLibrarys) {
    const std::string folder = dir.file("settings");
    EXPECT_EQ(resolve_settings_file(ini), folder + "/" + ini);
    EXPECT_EQ(resolve_settings_file("test.bad"), folder + "/test.bad");
    EXPECT_EQ(resolve_settings_file("/etc/x.ini"), "/etc/x.ini");
    EXPECT_EQ(resolve_settings_file("sub/x.ini"), "sub/x.ini");

    write_text(folder + "/test.bad", "[STARTUP]\nSPECIFY_NETWORKCARD_ENABLED=1\n");
    EXPECT_TRUE(GET_INI_BOOLEAN("test.bad", "STARTUP", "SPECIFY_NETWORKCARD_ENABLED", false));

    // An empty variable counts the same as an unset one: both fall back to the library's own
    // folder.
    for (const char *unset : std::initializer_list<const char *>{"", nullptr}) {
        if (unset) setenv("CFBDM_SETTINGS_DIR", unset, 1);
        else unsetenv("CFBDM_SETTINGS_DIR");
        EXPECT_EQ(resolve_settings_file(ini), platform::library_dir() + "/" + ini);
    }
}

// Each refused write would add a line or section if written: a CR or LF in the value, "=" or "["
// in the key, "]" in the section or a blank section. The file must stay byte for byte.
TEST_F(SettingsFile, TextsThatWouldBreakTheFileAreNotWritten) {
    const std::string before = "[STARTUP]\nNAME=old\n";
    write_text(path(), before);
    PUT_INI_STRING(ini, "STARTUP", "NAME", "new\n[EVIL]\nX=1");
    PUT_INI_STRING(ini, "STARTUP", "NAME", "new\rX=1");
    PUT_INI_STRING(ini, "STARTUP", "A=B", "1");
    PUT_INI_STRING(ini, "STARTUP", "[X", "1");
    PUT_INI_STRING(ini, "ST]ARTUP", "NAME", "1");
    PUT_INI_STRING(ini, "  ", "NAME", "1");
    EXPECT_EQ(read_text(path()), before);
    EXPECT_EQ(GET_INI_STRING(ini, "STARTUP", "NAME", ""), "old");
}

// A full disk in the middle of writing: the temporary file cannot be written completely.
TEST_F(SettingsFile, AnInterruptedWriteLeavesTheOldFileWhole) {
    // The size limit lasts for the rest of the process, so it is set only inside the child; the
    // 10000-character value cannot fit under 4096 bytes.
    const std::string before = "; keep me\n[STARTUP]\nPORT=65\n";
    write_text(path(), before);
    in_child([&] {
        cfbdm::test::limit_file_size(4096);
        PUT_INI_STRING(ini, "STARTUP", "CPUTARGETTYPENAME", std::string(10000, 'x'));
    });
    EXPECT_EQ(read_text(path()), before);
    // Only the settings file remains, so the failed temporary file was removed.
    EXPECT_EQ(names_in(dir.file("settings")), std::vector<std::string>{ini});
    EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "PORT", 0), 65);
}

// A FIFO sits where the file should be; reads must return the default and writes must not replace
// it.
TEST_F(SettingsFile, SomethingElseInThePlaceOfTheFileIsLeftAlone) {
    std::filesystem::create_directories(dir.file("settings"));
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    in_child([&] {
        // SIGALRM ends the child after 20 seconds if a call blocks on the FIFO.
        alarm(20);  // a read that waits for a writer would hang here
        EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "PORT", 21), 21);
        PUT_INI_INTEGER(ini, "STARTUP", "PORT", 65);
    });
    struct stat st {};
    ASSERT_EQ(lstat(path().c_str(), &st), 0);
    // lstat does not follow the path, so this checks that the FIFO itself is still in place.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The write updates the link's target and leaves the link itself in place.
TEST_F(SettingsFile, AWriteThroughALinkKeepsTheLink) {
    write_text(dir.file("real.ini"), "[STARTUP]\nPORT=21\n");
    std::filesystem::create_directories(dir.file("settings"));
    std::filesystem::create_symlink(dir.file("real.ini"), path());
    PUT_INI_INTEGER(ini, "STARTUP", "PORT", 65);
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(read_text(dir.file("real.ini")), "[STARTUP]\nPORT=65\n");
}

// ---- The host's configuration callbacks -----------------------------------------------------

namespace {

// Global store for the fake host; HostSettings::SetUp clears it because it outlives each test.
std::map<std::string, std::string> host_store;  // "SECTION/KEY" -> value
// Size and buffer content seen on entry to host_read, so tests can check what the caller
// preloaded.
int32_t seen_size;
std::string seen_preset;

// An unknown key leaves the buffer as preloaded; a known one is copied by snprintf, cut to size
// and ended.
void host_read(const char *section, const char *key, int32_t size, char *buffer) {
    seen_size = size;
    seen_preset = buffer;
    auto it = host_store.find(std::string(section) + "/" + key);
    if (it != host_store.end()) std::snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
}

void host_write(const char *section, const char *key, const char *value) {
    host_store[std::string(section) + "/" + key] = value;
}

// A careless host: fills the whole buffer and ends it nowhere.
void host_read_without_end(const char *, const char *, int32_t size, char *buffer) {
    // No terminating zero is written, so the caller must end the answer itself.
    std::memset(buffer, 'A', static_cast<size_t>(size));
}

// Installs both callbacks after the base SetUp has cleared them; the base TearDown clears them
// again.
class HostSettings : public IsolatedUser {
protected:
    void SetUp() override {
        IsolatedUser::SetUp();
        host_store.clear();
        cfbdm_host_callbacks callbacks{};
        callbacks.settings_read = host_read;
        callbacks.settings_write = host_write;
        install_host_callbacks(callbacks);
    }
    // Host-backed calls must not create the settings folder.
    void no_file_was_touched() { EXPECT_FALSE(std::filesystem::exists(dir.file("settings"))); }
};

}  // namespace

// Section and key are trimmed before reaching the host, since " STARTUP "/" PORT " finds
// "STARTUP/PORT".
TEST_F(HostSettings, ReadsAndWritesGoToTheHostTrimmed) {
    host_store["STARTUP/PORT"] = "65";
    EXPECT_EQ(GET_INI_INTEGER(ini, " STARTUP ", " PORT ", 21), 65);
    // The buffer size given to the host; the default is preloaded as text, so 21 arrives as "21".
    EXPECT_EQ(seen_size, 249);
    EXPECT_EQ(seen_preset, "21");

    // A host that leaves the buffer alone answers the preloaded, trimmed default; one that
    // empties it gets our default as given.
    EXPECT_EQ(GET_INI_STRING(ini, "STARTUP", "NAME", "  dflt "), "dflt");
    EXPECT_EQ(seen_preset, "dflt");
    host_store["STARTUP/NAME"] = "";
    EXPECT_EQ(GET_INI_STRING(ini, "STARTUP", "NAME", "  dflt "), "  dflt ");
    // A true default is preloaded as "1".
    EXPECT_TRUE(GET_INI_BOOLEAN(ini, "STARTUP", "SHOWDIALOG", true));
    EXPECT_EQ(seen_preset, "1");

    // Written values are trimmed like names: "  USB1  " is stored as "USB1".
    PUT_INI_STRING(ini, " STARTUP ", " NAME ", "  USB1  ");
    PUT_INI_INTEGER(ini, "STARTUP", "FREQ_FX", -4);
    EXPECT_EQ(host_store["STARTUP/NAME"], "USB1");
    EXPECT_EQ(host_store["STARTUP/FREQ_FX"], "-4");
    no_file_was_touched();
}

// An empty answer or text like "x1" gives both defaults; "0" gives false and "$1F" gives 31.
TEST_F(HostSettings, AnswersParseAsNumbersOrGiveTheDefault) {
    struct Case {
        const char *answer;
        int32_t integer;  // default 7
        bool flag;        // default true
    } cases[] = {
        {"", 7, true}, {"$1F", 31, true}, {"12", 12, true}, {"0", 0, false}, {"x1", 7, true},
    };
    for (const auto &c : cases) {
        host_store["S/K"] = c.answer;
        EXPECT_EQ(GET_INI_INTEGER(ini, "S", "K", 7), c.integer) << '"' << c.answer << '"';
        EXPECT_EQ(GET_INI_BOOLEAN(ini, "S", "K", true), c.flag) << '"' << c.answer << '"';
    }
}

// With a read callback but no write callback, writes are dropped and do not fall back to the file.
TEST_F(HostSettings, WithoutAWriteCallbackWritesAreDropped) {
    cfbdm_host_callbacks callbacks{};
    callbacks.settings_read = host_read;
    install_host_callbacks(callbacks);
    host_store["STARTUP/PORT"] = "21";
    PUT_INI_INTEGER(ini, "STARTUP", "PORT", 65);
    PUT_INI_STRING(ini, "STARTUP", "NEW", "x");
    EXPECT_EQ(host_store, (std::map<std::string, std::string>{{"STARTUP/PORT", "21"}}));
    EXPECT_EQ(GET_INI_INTEGER(ini, "STARTUP", "PORT", 0), 21);
    no_file_was_touched();
}

// A host that fills the whole 249-byte buffer without an end gives back exactly 249 characters.
TEST_F(HostSettings, AnAnswerWithoutAnEndIsCutAtTheBuffer) {
    cfbdm_host_callbacks callbacks{};
    callbacks.settings_read = host_read_without_end;
    install_host_callbacks(callbacks);
    EXPECT_EQ(GET_INI_STRING(ini, "S", "K", "d"), std::string(249, 'A'));
}

// Host reads trace the section untrimmed, followed by a Result line and an Actual Result line.
// File access traces the resolved path, and booleans print as TRUE/FALSE.
TEST_F(HostSettings, TraceLinesOfHostAndFileAccess) {
    host_store["STARTUP/PORT"] = "65";
    open_trace_file(dir.file("t.log"));
    GET_INI_INTEGER(ini, " STARTUP ", "PORT", 21);
    PUT_INI_STRING(ini, "STARTUP", "NAME", "USB1");
    // Clearing the callbacks switches the following calls to the file.
    install_host_callbacks({});
    PUT_INI_INTEGER(ini, "STARTUP", "PORT", 65);
    GET_INI_INTEGER(ini, "STARTUP", "PORT", 21);
    GET_INI_STRING(ini, "STARTUP", "NONE", "dflt");
    GET_INI_BOOLEAN(ini, "STARTUP", "PORT", false);
    PUT_INI_STRING(ini, "STARTUP", "NAME", "USB1");
    close_trace_file();

    const std::string file = dir.file("settings") + "/" + ini;
    const std::vector<std::string> expected = {
        "CALLBACK_READ_CONFIG_DATA( STARTUP ,PORT)",
        "     CW_READ_CONFIG_DATA Result = 65",
        "     Actual Result = 65",
        "CALLBACK_WRITE_CONFIG_DATA(STARTUP,NAME,USB1)",
        "PUT_INI_INTEGER(" + file + ",STARTUP,PORT,65)",
        "GET_INI_INTEGER(" + file + ",STARTUP,PORT,21)=65",
        "GET_INI_STRING(" + file + ",STARTUP,NONE,dflt)=dflt",
        "GET_INI_BOOLEAN(" + file + ",STARTUP,PORT,FALSE)=TRUE",
        "PUT_INI_STRING(" + file + ",STARTUP,NAME,USB1)",
    };
    // Opening the file also traces the clock's calibration; our lines follow it.
    auto lines = read_trace_file(dir.file("t.log"));
    // Earlier trace lines come from opening the file, so the comparison starts at the first
    // expected line.
    auto first = std::find(lines.begin(), lines.end(), expected.front());
    // Checked first so that slicing the expected count cannot run past the end.
    ASSERT_LE(expected.size(), static_cast<size_t>(lines.end() - first));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
}

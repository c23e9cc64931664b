// The per-user store: where it lives, keys that reads must not create, the parallel-port slots,
// the network address list with its add and renumbering remove, and values that must not be
// able to break a key file.
#include "child_process.h"
#include "fuzz_inputs.h"
#include "isolated_user.h"

#include "ports/user_store.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using namespace cfbdm;
using namespace cfbdm::user_store;
using cfbdm::test::in_child;
using cfbdm::test::IsolatedUser;

namespace {

// Exercises the per-user key store through its public calls, and checks the results both with
// positional reads and by reading the key files as text. The fixture builds on IsolatedUser, whose
// dir supplies the config and home folders. tavix() and ethernet_ip() give the paths the store is
// expected to use, addresses() reads the list back the way a caller would, and
// numbered_addresses() builds seed values. Most cases either wipe tavix() or write a key file by
// hand before calling add or remove, so each one starts from a known file. The failed-write case
// runs its add in a child process and then checks the folder from the parent.
class UserStore : public IsolatedUser {
protected:
    // This is the expected store folder: the isolated user's config folder plus tavix. Every key
    // file path below is built from it.
    std::string tavix() { return dir.file("config") + "/tavix"; }
    std::string ethernet_ip() { return tavix() + "/ethernet-ip"; }

    // Calls count_network_addresses() first and then reads positions 1 through that count. A
    // position that holds no readable value therefore appears as an empty string instead of being
    // skipped. The count call opens the Ethernet IP key for creation, so this helper creates
    // ethernet-ip even when no address is stored.
    static std::vector<std::string> addresses() {
        std::vector<std::string> list;
        for (int32_t k = 1, n = count_network_addresses(); k <= n; ++k)
            list.push_back(read_network_address(k));
        return list;
    }
    static std::vector<std::string> numbered_addresses(int n) {
        std::vector<std::string> list;
        for (int k = 1; k <= n; ++k) list.push_back("10.0.0." + std::to_string(k));
        return list;
    }
};

}  // namespace

// Key names become lower-case file names with each space turned into a hyphen. For example,
// "Parallel Port" becomes parallel-port and "NetworkCardIP" becomes networkcardip.
TEST_F(UserStore, LivesInTheUsersConfigFolder) {
    EXPECT_EQ(store_dir(), tavix());
    EXPECT_EQ(key_file("Parallel Port"), tavix() + "/parallel-port");
    EXPECT_EQ(key_file("Ethernet IP"), tavix() + "/ethernet-ip");
    EXPECT_EQ(key_file("NetworkCardIP"), tavix() + "/networkcardip");

    // A relative XDG_CONFIG_HOME gives the same folder as an unset one: home/.config/tavix.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
    EXPECT_EQ(store_dir(), dir.file("home") + "/.config/tavix");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(store_dir(), dir.file("home") + "/.config/tavix");
}

TEST_F(UserStore, ReadsOfAMissingKeyCreateNothing) {
    EXPECT_EQ(read_lpt_address(3), 0);
    EXPECT_EQ(read_network_address(1), "");
    // Neither positional read created the config folder, not even its parent.
    EXPECT_FALSE(std::filesystem::exists(dir.file("config")));

    // These open their key for creation, as the maker's tools do.
    EXPECT_EQ(count_network_addresses(), 0);
    EXPECT_EQ(read_network_card_address(), "");
    // The count created ethernet-ip and the card read created networkcardip. read_lpt_address
    // created nothing, so parallel-port is still absent.
    EXPECT_TRUE(std::filesystem::exists(ethernet_ip()));
    EXPECT_TRUE(std::filesystem::exists(tavix() + "/networkcardip"));
    EXPECT_FALSE(std::filesystem::exists(tavix() + "/parallel-port"));
}

TEST_F(UserStore, ParallelPortSlotsHoldTheirAddresses) {
    // -1 must survive as the dword ffffffff and 0 as 00000000. Slot 6 is never written, so it
    // reads 0.
    const int32_t written[] = {0x378, 0x278, 0x3BC, -1, 0};
    for (uint16_t slot = 1; slot <= 5; ++slot) write_lpt_address(slot, written[slot - 1]);
    for (uint16_t slot = 1; slot <= 5; ++slot) EXPECT_EQ(read_lpt_address(slot), written[slot - 1]);
    EXPECT_EQ(read_lpt_address(6), 0);
    write_lpt_address(1, 0xBC);
    EXPECT_EQ(read_lpt_address(1), 0xBC);
    // Rewriting slot 1 replaced its line where it stood: the slots stay in order, each as eight
    // lower-case hex digits under a comment header line.
    EXPECT_EQ(read_text(tavix() + "/parallel-port"),
              "; HKEY_CURRENT_USER\\Software\\Tavix\\Parallel Port\n"
              "\"virtuallpt1\"=dword:000000bc\n"
              "\"virtuallpt2\"=dword:00000278\n"
              "\"virtuallpt3\"=dword:000003bc\n"
              "\"virtuallpt4\"=dword:ffffffff\n"
              "\"virtuallpt5\"=dword:00000000\n");
}

TEST_F(UserStore, AddingSkipsAnAddressAlreadyStored) {
    add_network_address("10.0.0.5");
    EXPECT_EQ(read_text(ethernet_ip()),
              "; HKEY_CURRENT_USER\\Software\\Tavix\\Ethernet IP\n\"virtualip1\"=\"10.0.0.5\"\n");
    const std::string once = read_text(ethernet_ip());
    // Leading and trailing spaces are trimmed before the duplicate check, so the file stays byte
    // for byte the same.
    add_network_address(" 10.0.0.5 ");
    EXPECT_EQ(read_text(ethernet_ip()), once);
    add_network_address("10.0.0.6");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
}

TEST_F(UserStore, RemovingRenumbersWithoutGaps) {
    struct Case {
        int stored;
        std::string removed;
    } cases[] = {
        {3, "10.0.0.1"},   // the first of three
        {3, "10.0.0.3"},   // the last
        {12, "10.0.0.10"}, // the value numbered 10, not the one numbered 1
        {3, "10.0.0.9"},   // not stored: nothing changes
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(tavix());
        for (const auto &a : numbered_addresses(c.stored)) add_network_address(a);
        // remove also trims its argument. The padded value must match the stored one.
        remove_network_address(" " + c.removed + " ");

        auto expected = numbered_addresses(c.stored);
        std::erase(expected, c.removed);
        EXPECT_EQ(addresses(), expected) << c.removed;
        EXPECT_EQ(read_network_address(static_cast<int32_t>(expected.size()) + 1), "") << c.removed;
    }
}

TEST_F(UserStore, ValuesCannotBreakTheKeyFile) {
    // The values hold newlines, quotes, backslashes, a tab, a CR, a NUL (kept by giving the length
    // 8 explicitly), control bytes and UTF-8. Each must read back unchanged, and the file must
    // keep exactly two newlines: the header line and one value line.
    const std::string texts[] = {
        "1.2.3.4\n\"ip\"=\"6.6.6.6\"",
        "a\\b\"c",
        "tab\tcr\r",
        std::string("nul\0x\x01\x7f", 8),
        "=\"\\x4",
        "\xc3\xbc utf-8",
    };
    for (const auto &text : texts) {
        write_network_card_address(text);
        EXPECT_EQ(read_network_card_address(), text);
        const std::string file = read_text(tavix() + "/networkcardip");
        EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
    }
    // A newline followed by text that looks like a second entry stays one stored address. It does
    // not become a second entry.
    add_network_address("10.0.0.1\n\"virtualip2\"=\"10.6.6.6\"");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.1\n\"virtualip2\"=\"10.6.6.6\""}));
}

TEST_F(UserStore, AHandEditedListKeepsItsLinesAndLosesNoAddress) {
    write_text(ethernet_ip(),
               "; my notes\n"
               "\"virtualip1\"=\"10.0.0.1\"\n"
               "garbage line\n"
               "\"VIRTUALIP1\"=\"a second one of a name is not read\"\n"
               "\"virtualip3\"=\"10.0.0.3\"\n"
               "\"virtualip2\"=\"broken\n");
    // Two values, numbered with a gap: position 2 reads as empty.
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.1", ""}));
    add_network_address("10.0.0.9");  // would be virtualip3, which is taken
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.9"}));
    const std::string file = read_text(ethernet_ip());
    // Lines that reads ignored are kept in the rewritten file as plain text.
    for (const char *kept : {"; my notes\n", "garbage line\n", "\"virtualip2\"=\"broken\n"})
        EXPECT_NE(file.find(kept), std::string::npos) << kept;
}

TEST_F(UserStore, AFailedWriteLeavesTheStoreAsItWas) {
    for (const auto &a : numbered_addresses(4)) add_network_address(a);
    const std::string before = read_text(ethernet_ip());
    in_child([&] {
        // The limit is half the current file size, so rewriting the list cannot complete. The
        // parent then expects the old contents and no other file in the folder.
        cfbdm::test::limit_file_size(before.size() / 2);  // the disk fills up half way
        add_network_address("10.0.0.99");
    });
    EXPECT_EQ(read_text(ethernet_ip()), before);
    EXPECT_EQ(names_in(tavix()), std::vector<std::string>{"ethernet-ip"});
}

// The Ethernet IP key file of a user_store fuzz input: the second of its NUL-separated files.
namespace {
// Returns the text between the first and second NUL, or from the first NUL to the end when there
// is no second. For example, "a\0b\0c" gives "b".
std::string ethernet_part(const std::string &input) {
    const auto first = input.find('\0');
    const auto second = input.find('\0', first + 1);
    return input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}
}  // namespace

// Key files as users leave them after editing by hand: every stored address must stay reachable
// through add, remove and the positional reads, and a rewrite must not bring back a value that
// reads had ignored.
TEST_F(UserStore, HandEditedKeyFilesKeepAddAndRemoveHonest) {
    const std::string long_text(300, 'x');
    // A 300-character stored value reads back as its first 255 characters. add and remove are
    // given that 255-character read and must treat it as the stored value.
    const std::string long_read(255, 'x');
    struct Case {
        const char *what;
        std::string file;
        enum { add, remove } op;
        std::string address;
        std::vector<std::string> expected;  // read back by position 1 ... count
    } cases[] = {
        {"a name written twice: the first copy counts",
         "\"virtualip2\"=\"10.0.0.1\"\n\"virtualip2\"=\"10.0.0.2\"\n", Case::add, "10.0.0.3",
         {"10.0.0.1", "10.0.0.3"}},
        {"removing the first copy does not revive the second",
         "\"virtualip1\"=\"10.0.0.1\"\n\"VirtualIP1\"=\"10.0.0.2\"\n", Case::remove, "10.0.0.1", {}},
        {"adding an address stored beyond a gap lists it, once",
         "\"virtualip1\"=\"10.0.0.1\"\n\"virtualip5\"=\"10.0.0.5\"\n", Case::add, "10.0.0.5",
         {"10.0.0.1", "10.0.0.5"}},
        {"adding an address stored under an empty name lists it, once (found by fuzzing)",
         ethernet_part(test::fuzz_regression("user_store", "added-address-stored-under-an-empty-name")), Case::add,
         "192.0.2.77", {"192.0.2.77"}},
        {"removing an address stored beyond a gap",
         "\"virtualip1\"=\"10.0.0.1\"\n\"virtualip5\"=\"10.0.0.5\"\n", Case::remove, "10.0.0.5",
         {"10.0.0.1"}},
        {"adding a new address closes the gap",
         "\"virtualip5\"=\"10.0.0.5\"\n\"virtualip1\"=\"10.0.0.1\"\n", Case::add, "10.0.0.9",
         {"10.0.0.5", "10.0.0.1", "10.0.0.9"}},
        {"numbers out of order but without a gap are left alone",
         "\"virtualip2\"=\"10.0.0.2\"\n\"virtualip1\"=\"10.0.0.1\"\n", Case::add, "10.0.0.9",
         {"10.0.0.1", "10.0.0.2", "10.0.0.9"}},
        {"an overlong value is found as it reads",
         "\"virtualip1\"=\"" + long_text + "\"\n", Case::add, long_read, {long_read}},
        {"an overlong value is removed as it reads",
         "\"virtualip1\"=\"" + long_text + "\"\n", Case::remove, long_read, {}},
        {"garbage lines and values of another type",
         "garbage\n\"virtualip1\"=dword:00000001\n\"virtualip3\"=\"unterminated\n\"virtualip2\"=\"10.0.0.2\"\n",
         Case::add, "10.0.0.2", {"", "10.0.0.2"}},
    };
    // Each case starts from a folder that holds only its hand-written ethernet-ip.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tavix());
        write_text(ethernet_ip(), c.file);
        if (c.op == Case::add)
            add_network_address(c.address);
        else
            remove_network_address(c.address);
        EXPECT_EQ(addresses(), c.expected);

        // No name twice among the values the file now holds; lines that were not read stay in
        // the file as text.
        std::vector<std::string> names;
        const std::string file = read_text(ethernet_ip());
        // Walks the file line by line. A last line without a newline ends the loop by setting at
        // to the file size.
        for (std::size_t at = 0; at < file.size();) {
            const auto end = file.find('\n', at);
            const std::string line = file.substr(at, end - at);
            if (line.size() > 1 && line[0] == '"') {
                std::string name = line.substr(1, line.find('"', 1) - 1);
                // Names are lower-cased before counting, so virtualip1 and VirtualIP1 count as the
                // same name.
                for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << file;
                names.push_back(name);
            }
            at = end == std::string::npos ? file.size() : end + 1;
        }
    }
}

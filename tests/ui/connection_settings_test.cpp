// The connection settings: every key read and written back, defaults for what is missing or
// unreadable, the host's configuration in place of the file, and a USB connection that a save
// closes until the load export opens it again.
#include "isolated_user.h"
#include "library_host.h"

#include "core/library_state.h"
#include "core/settings.h"
#include "ui/connection_settings.h"

#include <map>
#include <utility>
#include <vector>

using namespace cfbdm;
using cfbdm::test::IsolatedUser;

namespace {

// The file name is also what GET_INI_STRING gets in `stored`, so reads and writes by the tests and
// by the library meet in the same file under the test's own folder.
constexpr const char *ini = "drelmlibnew.ini";

// Every key of the section with a value that differs from its default, in the order a save
// writes them.
const std::vector<std::pair<std::string, std::string>> every_key = {
    {"CPUTARGETTYPENAME", "ColdFire Processor - Autodetect"},
    {"use_bdm_interface_for_freeze_detection", "1"},
    {"USE_VORLANPRO_RELAYS", "0"},
    {"VorlanPro_poweroffonexit", "1"},
    {"VorlanPro_currentvoltage", "128"},
    {"VorlanPro_PowerDownDelay", "301"},
    {"VorlanPro_PowerUpDelay", "302"},
    {"Quenlo_PowerDownDelay", "303"},
    {"Quenlo_PowerUpDelay", "1004"},
    {"IO_DELAY_CNT", "17"},
    {"FREQ_FX", "5"},
    {"FREQ_NORMAL", "6"},
    {"FREQ_OSJTAG", "7"},
    {"FREQ_VORLAN", "1000"},
    {"FREQ_SENTREL", "9"},
    {"FREQ_BREVON", "10"},
    {"FREQ_OPENSDA", "11"},
    {"RESET_DELAY", "250"},
    {"PORT", "3"},
    {"PORT_NAME_STRING", ""},
    {"interface_selection", "4"},
    {"Sentrel_MaxBufferSize", "5"},
    {"SHOWDIALOG", "0"},
};

// Each test loads and saves the settings through `library_state`, which is shared by all tests in
// the process, so the fixture keeps a copy and puts it back afterwards.
class ConnectionSettings : public IsolatedUser {
protected:
    void SetUp() override {
        IsolatedUser::SetUp();
        saved_ = library_state;  // each test starts from the values the library loads with
    }
    void TearDown() override {
        // Each assignment through a base reference copies only that part of the saved state; any
        // other field a test changes is not put back unless it gets a line here, as
        // `freeze_by_debug_module` and `port_number` do.
        static_cast<ConnectionState &>(library_state) = saved_;
        static_cast<TimingState &>(library_state) = saved_;
        static_cast<PodProtocolState &>(library_state) = saved_;
        library_state.freeze_by_debug_module = false;
        library_state.port_number = 0;
        IsolatedUser::TearDown();
    }
    // The settings file sits in a `settings` folder inside the test's temporary folder, so nothing
    // is left behind for the next test.
    std::string path() { return dir.file("settings") + "/" + ini; }
    // Each call replaces the whole file: a `[STARTUP]` header, one `key=value` line per pair, then
    // `more` as given, which can add other sections. For example, `{{"PORT", "3"}}` with no `more`
    // gives "[STARTUP]\nPORT=3\n".
    void write_section(const std::vector<std::pair<std::string, std::string>> &keys, const std::string &more = "") {
        std::string text = "[STARTUP]\n";
        for (const auto &[k, v] : keys) text += k + "=" + v + "\n";
        write_text(path(), text + more);
    }
    // "<missing>" tells a key that was never written apart from one written empty, such as
    // `PORT_NAME_STRING`.
    std::string stored(const std::string &key) { return GET_INI_STRING(ini, "STARTUP", key, "<missing>"); }

private:
    LibraryState saved_;
};

}  // namespace

// Loads a section where every key differs from its default, checks the state field by field, then
// saves into a file that no longer exists, so each value read back can only come from the save.
TEST_F(ConnectionSettings, EveryKeyLoadsAndIsSavedBackUnchanged) {
    write_section(every_key);
    ui::load_connection_settings();
    auto &st = library_state;
    EXPECT_EQ(st.io_delay_cnt, 17);
    // The seven `FREQ_` keys fill the array in the order they appear in `every_key`: FX, NORMAL,
    // OSJTAG, VORLAN, SENTREL, BREVON, OPENSDA.
    EXPECT_EQ(st.shift_speeds, (std::array<uint32_t, shift_speed_count>{5, 6, 7, 1000, 9, 10, 11}));
    EXPECT_EQ(st.applied_shift_speeds, st.shift_speeds);
    EXPECT_EQ(st.reset_delay, 250);
    EXPECT_EQ(st.port_number, 3);
    EXPECT_EQ(st.interface_selection, 4);
    EXPECT_FALSE(st.show_dialog);
    EXPECT_TRUE(st.freeze_by_debug_module);
    EXPECT_FALSE(st.use_vorlanpro_relays);
    EXPECT_TRUE(st.vorlanpro_poweroffonexit);
    EXPECT_EQ(st.vorlanpro_currentvoltage, 128);
    EXPECT_EQ(st.vorlanpro_power_down_delay, 301u);
    EXPECT_EQ(st.vorlanpro_power_up_delay, 302);
    EXPECT_EQ(st.quenlo_power_down_delay, 303u);
    EXPECT_EQ(st.quenlo_power_up_delay, 1004);
    // Code 5 in `Sentrel_MaxBufferSize` gives 0x2000000 bytes.
    EXPECT_EQ(st.trace_buffer_size, 0x2000000u);

    // Without this, a save that skipped a key would still find the loaded value there.
    std::filesystem::remove(path());
    ui::save_connection_settings();
    for (const auto &[key, value] : every_key) EXPECT_EQ(stored(key), value) << key;
}

TEST_F(ConnectionSettings, MissingOrGarbageValuesGiveTheDefaults) {
    // Every value unreadable: the keys with a fixed default take it, the others keep what the
    // library holds (its values at load).
    std::vector<std::pair<std::string, std::string>> garbage;
    // The two string keys get no garbage value; for `CPUTARGETTYPENAME` the expected result is the
    // autodetect name either way.
    for (const auto &[key, value] : every_key)
        if (key != "CPUTARGETTYPENAME" && key != "PORT_NAME_STRING") garbage.emplace_back(key, "x1");
    // The same expectations hold twice: once with every value set to "x1", once with an empty
    // section where every key is missing.
    for (const auto &keys : {garbage, decltype(garbage){}}) {
        write_section(keys);
        ui::load_connection_settings();
        auto &st = library_state;
        EXPECT_EQ(st.io_delay_cnt, 0);
        EXPECT_EQ(st.shift_speeds, (std::array<uint32_t, shift_speed_count>{4, 0, 0, 3, 3, 1, 0}));
        EXPECT_EQ(st.reset_delay, 0);
        // Port 21 is the default the tests expect; it is also the simulated world's USB pod.
        EXPECT_EQ(st.port_number, 21);
        EXPECT_EQ(st.interface_selection, 1);
        EXPECT_TRUE(st.show_dialog);
        EXPECT_FALSE(st.freeze_by_debug_module);
        EXPECT_TRUE(st.use_vorlanpro_relays);
        EXPECT_FALSE(st.vorlanpro_poweroffonexit);
        EXPECT_EQ(st.vorlanpro_currentvoltage, 255);
        EXPECT_EQ(st.vorlanpro_power_down_delay, 250u);
        EXPECT_EQ(st.vorlanpro_power_up_delay, 250);
        EXPECT_EQ(st.quenlo_power_down_delay, 250u);
        EXPECT_EQ(st.quenlo_power_up_delay, 1000);
        EXPECT_EQ(st.trace_buffer_size, 0x20000u);
        EXPECT_EQ(st.target_type_name, "ColdFire Processor - Autodetect");
    }
}

// Each case writes a new file holding only its own keys, so every field it does not set is
// expected to come back at its default (port 21, buffer 0x20000, dialog shown).
TEST_F(ConnectionSettings, StoredValuesThatNeedMending) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        std::string more;
        int32_t port;
        uint32_t buffer;
        bool show_dialog;
    } cases[] = {
        {{{"PORT", "20"}}, "", 21, 0x20000, true},  // a kind's base is no port: its first port
        {{{"PORT", "0"}}, "", 1, 0x20000, true},
        {{{"PORT", "180"}}, "", 181, 0x20000, true},
        {{{"PORT", "65"}}, "", 65, 0x20000, true},  // a port that is not there stays as stored
        {{{"Sentrel_MaxBufferSize", "7"}}, "", 21, 0x20000, true},
        {{{"Sentrel_MaxBufferSize", "6"}}, "", 21, 0x8000000, true},
        {{{"SHOWDIALOG", "1"}}, "[TAVIXDEBUG]\nNOCONNECTIONGDLG=1\n", 21, 0x20000, false},
        {{{"SHOWDIALOG", "2"}}, "", 21, 0x20000, false},  // only 1 shows the dialog
    };
    for (const auto &c : cases) {
        write_section(c.keys, c.more);
        ui::load_connection_settings();
        EXPECT_EQ(library_state.port_number, c.port) << c.keys[0].first << "=" << c.keys[0].second;
        EXPECT_EQ(library_state.trace_buffer_size, c.buffer) << c.keys[0].first;
        EXPECT_EQ(library_state.show_dialog, c.show_dialog) << c.keys[0].first;
    }
    // An unknown size is saved as the smallest, the code 1.
    library_state.trace_buffer_size = 12345;
    ui::save_connection_settings();
    EXPECT_EQ(stored("Sentrel_MaxBufferSize"), "1");
}

// With host callbacks installed, loads and saves go only to them: the file written at 626 is
// neither read nor changed.
TEST_F(ConnectionSettings, TheHostsConfigurationTakesThePlaceOfTheFile) {
    // `store` and `written` are static so the lambdas can reach them without capturing anything;
    // keys are stored as "section/key".
    static std::map<std::string, std::string> store;
    static std::vector<std::string> written;
    store = {{"STARTUP/PORT", "2"}, {"STARTUP/FREQ_VORLAN", "$1F"}, {"STARTUP/SHOWDIALOG", "0"}};
    written.clear();
    cfbdm_host_callbacks host{};
    // A key missing from `store` leaves `buffer` as the library filled it. `snprintf` writes at
    // most `size - 1` characters plus the terminator.
    host.settings_read = [](const char *section, const char *key, int32_t size, char *buffer) {
        auto it = store.find(std::string(section) + "/" + key);
        if (it != store.end()) std::snprintf(buffer, static_cast<std::size_t>(size), "%s", it->second.c_str());
    };
    host.settings_write = [](const char *section, const char *key, const char *value) {
        written.push_back(key);
        store[std::string(section) + "/" + key] = value;
    };
    install_host_callbacks(host);
    write_section({{"PORT", "3"}});  // the file is not consulted

    ui::load_connection_settings();
    EXPECT_EQ(library_state.port_number, 2);
    // "$1F" is read as hexadecimal, giving 31.
    EXPECT_EQ(library_state.shift_speeds[FREQ_VORLAN], 31u);
    EXPECT_FALSE(library_state.show_dialog);

    library_state.io_delay_cnt = 9;
    ui::save_connection_settings();
    std::vector<std::string> order;
    for (const auto &[key, value] : every_key) order.push_back(key);
    // Comparing the whole list checks that the save writes every key, in order and once each, even
    // the keys nobody changed.
    EXPECT_EQ(written, order);
    EXPECT_EQ(store["STARTUP/IO_DELAY_CNT"], "9");
    EXPECT_EQ(store["STARTUP/PORT"], "2");
    // The file still holds exactly what `write_section` put there.
    EXPECT_EQ(read_text(path()), "[STARTUP]\nPORT=3\n");
}

// The built library against the simulated world, whose USB pod is port 21.
class ConnectionSettingsLibrary : public IsolatedUser {
protected:
    std::string path() { return dir.file("settings") + "/" + ini; }
};

// A USB pod and a programmer on USB: the save closes the device, the load export opens it again.
TEST_F(ConnectionSettingsLibrary, ASaveClosesTheUsbDeviceUntilTheLoadExportOpensItAgain) {
    struct Case {
        const char *what;
        uint32_t kind;
        int16_t index;
        const char *port, *name;
        // The `world` string is the simulated world's description passed to `with_library`; an
        // empty one selects the default world, where port 21 is the USB pod.
        const char *world;  // empty: the default world
        uint32_t ram;
    };
    const Case cases[] = {
        {"the USB kit's pod, after the FTDI pod", 3, 2, "PORT=22\n", "PORT_NAME_STRING=SIM000001\n", "", 0x80000000},
        {"a programmer on USB", 5, 1, "PORT=101\n", "PORT_NAME_STRING=TVX\n",  // its USB name
         R"({"programmers": [{"name": "progusb", "serial": "PROGUSB", "model": 14, "usb": true,
                              "target": {"profile": "mcf52259"}}]})",
         0x20000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cfbdm::test::with_library(
            [&](cfbdm::test::Library &lib) {
                auto save = CFBDM_EXPORT(lib.lib, save_connection_information_to_ini);
                auto load = CFBDM_EXPORT(lib.lib, load_connection_information_from_ini);
                // The save is only meaningful on an open connection where the target's RAM is
                // known to answer, so the test first writes and reads a word there.
                ASSERT_TRUE(lib.open_port(c.kind, c.index));
                ASSERT_TRUE(lib.force_background_mode());
                lib.write_data_long(c.ram, 0x11223344);
                EXPECT_EQ(lib.read_data_long(c.ram), 0x11223344u);

                save();
                const std::string text = read_text(path());
                // The saved `PORT` and `PORT_NAME_STRING` lines name the open device: kind 3,
                // index 2 saves as 22; kind 5, index 1 saves as 101.
                EXPECT_NE(text.find(c.port), std::string::npos) << text;
                EXPECT_NE(text.find(c.name), std::string::npos) << text;
                // This first call's result is dropped; only the check after the read below is
                // judged.
                lib.check_critical_error();
                lib.read_data_long(c.ram);
                EXPECT_EQ(lib.check_critical_error() & 8, 8) << "the device still answers after the save";

                // The load export does not read the file: a changed port there makes no difference.
                write_text(path(), "[STARTUP]\nPORT=1\n");
                load();
                // The word written before the save reads back, so the load reopened the same
                // device and the target kept its memory.
                EXPECT_EQ(lib.read_data_long(c.ram), 0x11223344u);
                EXPECT_EQ(lib.check_critical_error(), 0);
            },
            c.world);
    }
}

// A network port saved without its name by an older version: the address in [PORT] IP becomes the
// user's own address on both network lists, and the port is the programmer there.
TEST_F(ConnectionSettingsLibrary, AnOldNetworkPortWithoutItsNameTakesTheAddressInPortIp) {
    // `PORT_NAME_STRING` is empty, so the only hint to the port is the address in `[PORT]`; 65 is
    // the stored value that the save rewrites as 61.
    write_text(path(), "[STARTUP]\nPORT=65\nPORT_NAME_STRING=\n[PORT]\nIP=10.0.0.5\n");
    cfbdm::test::with_library([&](cfbdm::test::Library &lib) {
        auto init = CFBDM_EXPORT(lib.lib, init_interface);
        auto save = CFBDM_EXPORT(lib.lib, save_connection_information_to_ini);
        ASSERT_TRUE(init(nullptr));
        save();
        const std::string text = read_text(path());
        EXPECT_NE(text.find("PORT=61\n"), std::string::npos) << text;
        EXPECT_NE(text.find("PORT_NAME_STRING=10.0.0.5\n"), std::string::npos) << text;
        EXPECT_STREQ(lib.get_port_descriptor_short(6, 1), "10.0.0.5");
        EXPECT_STREQ(lib.get_port_descriptor_short(8, 1), "10.0.0.5");
    });
}

TEST_F(ConnectionSettingsLibrary, APodSavedByNameIsFoundAtItsNewIndex) {
    // The stored name is lower case and the stored port is 21, which belongs to the first pod,
    // SIM000001.
    write_text(path(),
                                          "[STARTUP]\nPORT=21\nPORT_NAME_STRING=sim000002\n");
    cfbdm::test::with_library(
        [&](cfbdm::test::Library &lib) {
            auto init = CFBDM_EXPORT(lib.lib, init_interface);
            auto save = CFBDM_EXPORT(lib.lib, save_connection_information_to_ini);
            ASSERT_TRUE(init(nullptr));
            save();
            const std::string text = read_text(path());
            // The pod is found by its name whatever the case, and the save writes it back with its
            // current index (22) and its name as the world gives it (SIM000002).
            EXPECT_NE(text.find("PORT=22\n"), std::string::npos) << text;
            EXPECT_NE(text.find("PORT_NAME_STRING=SIM000002\n"), std::string::npos) << text;
        },
        R"({"usb_pods": [{"serial": "SIM000001", "target": {"profile": "mcf5208"}},
                         {"serial": "SIM000002", "target": {"profile": "mcf5208"}}]})");
}

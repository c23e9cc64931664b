// The dialogs without a toolkit: a scripted view stands where the user is, clicking and picking
// through the dialogs' handlers, against the simulated world (LPT1-LPT3 with targets, PCI card 1,
// USB1).
#include "child_process.h"
#include "firmware_images.h"
#include "isolated_user.h"
#include "library_host.h"

#include "cfbdm_sim/world.h"
#include "core/library_state.h"
#include "core/settings.h"
#include "exports/frame.h"
#include "firmware/firmware_update.h"
#include "ports/catalogue.h"
#include "ports/user_store.h"
#include "ui/addethernetip.h"
#include "ui/connect_dialog.h"
#include "ui/lptaddr.h"
#include "ui/update_window.h"

#include <cfbdm/cfbdm.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace cfbdm;
using namespace cfbdm::ui;
using cfbdm::test::in_child;
using cfbdm::test::IsolatedUser;

namespace {

// Each showing of the connection dialog runs the next step of the script, which returns the
// button pressed.
class ScriptedView : public DialogView {
public:
    std::vector<std::function<int(ConnectDialog &)>> connect_steps;
    std::function<int(PortAddressDialog &)> port_address_step;
    std::function<void(NetworkAddressDialog &)> network_step;
    std::vector<std::string> messages, urls;
    std::vector<std::string> error_labels;  // the message above the form at each showing
    int shown = 0;

    // The caption is recorded before the script is checked, so error_labels gets one entry for
    // every showing, even one past the script's end; the tests read it by showing number.
    int show_connect_dialog(ConnectDialog &d) override {
        error_labels.push_back(d.error_label.caption);
        // A showing beyond the script fails the test and is answered with mr_abort, so a dialog
        // that keeps repeating ends instead of asking forever.
        EXPECT_LT(shown, static_cast<int>(connect_steps.size())) << "shown once more than the script says";
        if (shown >= static_cast<int>(connect_steps.size())) return mr_abort;
        // Post-increment: the first showing runs step 0 and leaves shown at 1, so after two
        // showings shown is 2 and both steps have run.
        return connect_steps[static_cast<std::size_t>(shown++)](d);
    }
    // With no port-address step set, that dialog is answered mr_cancel, so nothing is stored.
    int show_port_address_dialog(PortAddressDialog &d) override { return port_address_step ? port_address_step(d) : mr_cancel; }
    void show_network_address_dialog(NetworkAddressDialog &d) override {
        if (network_step) network_step(d);
    }
    void repaint(const ConnectDialog &) override {}
    void message_box(const std::string &text) override { messages.push_back(text); }
    // Always No. In the update test this answers the retry question, and No is what makes
    // firmware_update_cancelled report true.
    bool ask_yes_no(const std::string &text) override {
        messages.push_back(text);
        return false;
    }
    // Always OK, and the text is kept with the other messages.
    bool ask_ok_cancel(const std::string &text) override {
        messages.push_back(text);
        return true;
    }
    std::vector<UpdateWindowDialog> update_shows;  // the update window at each showing
    int update_closes = 0;
    // Each showing is copied into update_shows, so a test can compare the window's first and last
    // state once the update is over.
    void show_update_window(const UpdateWindowDialog &d) override { update_shows.push_back(d); }
    void close_update_window(int) override { ++update_closes; }
    void open_url(const std::string &url) override { urls.push_back(url); }
};

class DialogModel : public IsolatedUser {
protected:
    // A fresh library, the default world (or `world_json`) and, unless `headless`, the view.
    void run(const std::function<void()> &body, bool headless = false, const std::string &world_json = {}) {
        // Everything the library sets up happens inside in_child; each call of run starts from a
        // new world and a new initialisation.
        in_child([&] {
            // The driver path has to be set before ensure_initialised, which looks for drivers
            // there.
            setenv("CFBDM_DRIVER_PATH", CFBDM_TEST_SIM_DRIVER_DIR, 1);
            // An empty world_json selects reset_world; otherwise the given JSON is loaded in its
            // place.
            if (world_json.empty())
                sim::reset_world();
            else
                sim::load_world(world_json);
            // When headless, no view is installed, so the library has no dialog to show. The
            // headless test depends on that.
            if (!headless) set_dialog_view(&view);
            // Initialisation comes after the world and the view are set, so it sees both.
            ensure_initialised();
            body();
        });
    }
    // Only the selection changes here. The test must then call the matching handler (PCPortChange,
    // DebugInterfaceTypeChange, …) itself, as a user's change would.
    static void pick(ListBox &list, int row) { list.selected = row; }
    // rfind(start, 0) == 0 is a prefix test. The result is -1 when no row starts with start; for
    // example, "LPT4" before Add LPT Port is used.
    static int row_starting(const ListBox &list, const std::string &start) {
        for (std::size_t i = 0; i < list.rows.size(); ++i)
            if (list.rows[i].rfind(start, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    ScriptedView view;
};

}  // namespace

// Selections 3 to 6 list no ports. For those, the port list is hidden and the Undetected label and
// help link are shown instead.
TEST_F(DialogModel, EachInterfaceTypeShowsItsPortsSpeedsAndPowerControls) {
    struct Case {
        int selection;
        // The rows are compared by prefix, so "LPT2" matches the whole descriptor with its
        // address.
        std::vector<std::string> ports;  // the rows' beginnings; empty: the Undetected message
        std::string undetected;
        std::string button4;
        // 32 rows for selections 0 and 1, 39 for the rest.
        std::size_t speed_rows;
        bool speeds_enabled, wait_count_enabled, voltage_enabled, relay_enabled;
    } cases[] = {
        {0, {"LPT1 : Parallel Port 1 (Address 0378)", "LPT2", "LPT3", "PCI1 : BDM Brevon Card 1"}, "", "Add LPT Port", 32, false, true, false, false},
        {1, {"USB1 : Tavix ColdFire", "USB2 : USB-QN-CF", "USB3 : Embedded CFV234", "USB4 : Embedded CFV234"}, "", "Add LPT Port", 32, true, false, false, true},
        {2, {"COM1 : Serial Port 1", "COM2", "COM3", "COM4"}, "", "Add LPT Port", 39, true, false, true, true},
        {3, {}, "Undetected. Check Power/Connections. Click Refresh List.", "Specify IP", 39, true, false, true, true},
        {4, {}, "Undetected. Disconnect/Connect USB cable. Click Refresh List.", "Add LPT Port", 39, true, false, true, true},
        {5, {}, "Undetected. Disconnect/Connect USB cable. Click Refresh List.", "Add LPT Port", 39, true, false, true, true},
        {6, {}, "Undetected. Check Power/Connections. Click Refresh List.", "Specify IP", 39, true, false, true, true},
    };
    // Each case gets its own run, so the selection set in one case cannot carry over to the next.
    for (const auto &c : cases) {
        run([&] {
            library_state.interface_selection = c.selection;
            view.connect_steps = {[&](ConnectDialog &d) {
                EXPECT_EQ(d.DebugInterfaceType.selected, c.selection);
                EXPECT_EQ(d.Button4.caption, c.button4);
                EXPECT_EQ(d.PCPort.rows.size(), c.ports.size());
                // The loop goes only to the shorter length, so a size mismatch, already reported
                // above, cannot index past either list.
                for (std::size_t i = 0; i < std::min(c.ports.size(), d.PCPort.rows.size()); ++i)
                    EXPECT_EQ(d.PCPort.rows[i].rfind(c.ports[i], 0), 0u) << d.PCPort.rows[i];
                EXPECT_EQ(d.PCPort.visible, !c.ports.empty());
                EXPECT_EQ(d.PortValueInterfaceLabel.visible, c.ports.empty());
                EXPECT_EQ(d.HelpFAQLink.visible, c.ports.empty());
                if (c.ports.empty()) {
                    EXPECT_EQ(d.PortValueInterfaceLabel.caption, c.undetected);
                }
                EXPECT_EQ(d.ComboBox_pci_delay.rows.size(), c.speed_rows);
                EXPECT_EQ(d.ComboBox_pci_delay.enabled, c.speeds_enabled);
                EXPECT_EQ(d.edit_io_delay_cnt.enabled, c.wait_count_enabled);
                EXPECT_EQ(d.label2_pci_delay.visible, c.speeds_enabled);
                EXPECT_EQ(d.VoltageComboBox.enabled, c.voltage_enabled);
                EXPECT_EQ(d.RelayCheckBox.enabled, c.relay_enabled);
                EXPECT_TRUE(d.Button3.visible);
                EXPECT_FALSE(d.MCU_Freq_radiogroup.enabled);
                EXPECT_FALSE(d.CpuTargetType.visible);
                EXPECT_EQ(d.CpuTargetTypeValueLabel.caption, "ColdFire Processor - Autodetect");
                return int(mr_abort);
            }};
            int32_t code = -1;
            // The first argument forces a showing. After the step's mr_abort the call still
            // returns true with code 1.
            EXPECT_TRUE(show_communication_dialog(true, code));
            EXPECT_EQ(code, 1) << "a forced showing cancelled before any connection";
        });
    }
}

TEST_F(DialogModel, SpeedListsFollowThePortAndStoreThePickedRowsSpeed) {
    run([&] {
        // Programmer over USB with a configured speed of 1000: the row for 1023.
        library_state.interface_selection = 4;
        // With interface 4 selected, this speed picks which row is selected when the dialog opens.
        library_state.shift_speeds[FREQ_VORLAN] = 1000;
        view.connect_steps = {[&](ConnectDialog &d) {
            EXPECT_EQ(d.ComboBox_pci_delay.selected, 36);
            EXPECT_EQ(d.ComboBox_pci_delay.rows[36], " (1023)  :  Shift Frequency =  0.024Mhz");
            EXPECT_EQ(d.ComboBox_pci_delay.rows[0], " (0)  :  Shift Frequency =  10.000Mhz");
            // Picking row 33 shows "BDM_SPEED = 33" but stores 127. The stored value is the row's
            // speed, not its index, just as the configured 1000 selected row 36, which reads 1023.
            pick(d.ComboBox_pci_delay, 33);
            ComboBox_pci_delayChange(d);
            EXPECT_EQ(d.label2_pci_delay.caption, "BDM_SPEED = 33");
            EXPECT_EQ(library_state.shift_speeds[FREQ_VORLAN], 127u);
            // The PCI card's list: the card's clock at each wait count.
            pick(d.DebugInterfaceType, 0);
            // Changing the interface type rebuilds the port list, so the PCI row has to be looked
            // up again before PCPortChange.
            DebugInterfaceTypeChange(d);
            pick(d.PCPort, row_starting(d.PCPort, "PCI1"));
            PCPortChange(d);
            EXPECT_EQ(d.ComboBox_pci_delay.rows.size(), 32u);
            EXPECT_EQ(d.ComboBox_pci_delay.rows[0], " (0)  :  Shift Frequency =  6.60Mhz");
            EXPECT_EQ(d.ComboBox_pci_delay.selected, 1) << "FREQ_BREVON is 1 at load";
            EXPECT_FALSE(d.edit_io_delay_cnt.enabled);
            return int(mr_abort);
        }};
        int32_t code = -1;
        show_communication_dialog(true, code);
    });
    // A USB pod: Quenlo clocks; an OSJTAG pod has no list at all.
    run(
        [&] {
            // Interface 1 lists the world's two USB pods. The second pod's identity names an
            // OSJTAG reference.
            library_state.interface_selection = 1;
            view.connect_steps = {[&](ConnectDialog &d) {
                EXPECT_EQ(d.ComboBox_pci_delay.rows[1],
                          " (1)  :  Quenlo = 0.50Mhz  ,  Quenlo FX = 12.50Mhz  ,  OSJTAG = 0.25Mhz");
                EXPECT_TRUE(d.Cabledetectedlabel.visible);
                // The checks that follow expect row 1 to be the OSJTAG pod: its speed list empties
                // and is disabled, and the demo board label replaces the cable-detected one.
                pick(d.PCPort, 1);
                PCPortChange(d);
                EXPECT_TRUE(d.ComboBox_pci_delay.rows.empty());
                EXPECT_FALSE(d.ComboBox_pci_delay.enabled);
                EXPECT_TRUE(d.demoboardlabel.visible);
                EXPECT_FALSE(d.Cabledetectedlabel.visible);
                // The click reaches the view's open_url. It is checked only after the dialog has
                // returned.
                DemoBoardLinkClick(d);
                return int(mr_abort);
            }};
            int32_t code = -1;
            show_communication_dialog(true, code);
            EXPECT_EQ(view.urls, std::vector<std::string>{demo_board_url});
        },
        false,
        R"({"usb_pods": [{"serial": "SIM000001", "target": {"profile": "mcf5208"}},
                         {"serial": "SIM000002", "identity": "Tavix,USB-QN-CF OSJTAG REF,SIM000002",
                          "target": {"profile": "mcf5208"}}]})");
}

TEST_F(DialogModel, TheDialogRepeatsUntilConnectedOrGivenUp) {
    // COM1 names a device that does not exist, so that it fails to open at once, whatever serial
    // ports the machine has (an open one would be waited on for seconds, as a programmer needs).
    const auto no_com1 = [&] { PUT_INI_STRING("drelmlibnew.ini", "SERIAL", "COM1", dir.file("no-such-tty")); };
    // A port that does not open, then LPT2: connected, the choice applied and saved.
    run([&] {
        // This must be set before the first showing, so picking COM1 fails at once rather than
        // waiting.
        no_com1();
        // Selection 2 lists serial ports, so the first step can find a COM1 row.
        library_state.interface_selection = 2;
        library_state.port_number = 41;
        // With show_dialog on, the unforced call shows the dialog before it tries to connect.
        library_state.show_dialog = true;
        view.connect_steps = {
            [&](ConnectDialog &d) {
                pick(d.PCPort, row_starting(d.PCPort, "COM1"));
                // OK on COM1 tries the port, fails, and brings the dialog back with the "Can't
                // communicate" label checked below.
                return int(mr_ok);
            },
            [&](ConnectDialog &d) {
                pick(d.DebugInterfaceType, 0);
                DebugInterfaceTypeChange(d);
                pick(d.PCPort, row_starting(d.PCPort, "LPT2"));
                PCPortChange(d);
                // Unchecking the box is what stores SHOWDIALOG=0 once the connection succeeds.
                d.Show_the_dialog_checkbox.checked = false;
                return int(mr_ok);
            }};
        int32_t code = -1;
        EXPECT_TRUE(show_communication_dialog(false, code));
        EXPECT_EQ(code, 1);
        // Two showings: the failed COM1 attempt and the working LPT2 one.
        EXPECT_EQ(view.shown, 2);
        EXPECT_EQ(view.error_labels[0], "Please select connection interface, port, and settings in order to connect to target.");
        EXPECT_EQ(view.error_labels[1], "Can't communicate with the target processor! Please check your connections between the "
                                        "cable and the target and make sure the target has power. ");
        // The successful choice is applied to library_state and also written to the settings file;
        // both are checked.
        EXPECT_EQ(library_state.port_number, 2);
        EXPECT_TRUE(library_state.port_open);
        EXPECT_EQ(GET_INI_STRING("drelmlibnew.ini", "STARTUP", "PORT", ""), "2");
        EXPECT_EQ(GET_INI_STRING("drelmlibnew.ini", "STARTUP", "interface_selection", ""), "0");
        EXPECT_EQ(GET_INI_STRING("drelmlibnew.ini", "STARTUP", "SHOWDIALOG", ""), "0");

        // Now the dialog is not wanted and the connection works: no showing at all.
        EXPECT_TRUE(show_communication_dialog(false, code));
        EXPECT_EQ(code, 1);
        // shown stays 2 because show_dialog is now off and LPT2 answers.
        EXPECT_EQ(view.shown, 2);

        // "&Hotsync" on a working connection: code 2.
        view.connect_steps.push_back([](ConnectDialog &) { return int(mr_retry); });
        EXPECT_TRUE(show_communication_dialog(true, code));
        EXPECT_EQ(code, 2);
    });
    // The test fails and the user aborts: not connected.
    run([&] {
        no_com1();
        library_state.interface_selection = 2;
        library_state.port_number = 41;
        // Even with show_dialog off, the failed connection shows the dialog once. mr_abort then
        // ends it with false and code 0.
        library_state.show_dialog = false;
        view.connect_steps = {[](ConnectDialog &) { return int(mr_abort); }};
        int32_t code = -1;
        EXPECT_FALSE(show_communication_dialog(false, code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(view.shown, 1);
    });
}

TEST_F(DialogModel, WithoutADisplayNothingIsShownAndNothingWaits) {
    run(
        [&] {
            // With no view installed there is no connection dialog at all.
            EXPECT_EQ(connect_dialog(), nullptr);
            int32_t code = -1;
            EXPECT_FALSE(show_communication_dialog(true, code));
            EXPECT_EQ(code, 0);
            // Port 9 does not open, so the unforced call fails without showing anything.
            library_state.port_number = 9;
            EXPECT_FALSE(show_communication_dialog(false, code));
            EXPECT_EQ(code, 0);
            // LPT1 has a target in the default world, so the unforced call connects without a
            // dialog.
            library_state.port_number = 1;
            EXPECT_TRUE(show_communication_dialog(false, code));
            EXPECT_EQ(code, 1) << "a working connection needs no dialog";
            EXPECT_EQ(view.shown, 0);
        },
        true);
}

TEST_F(DialogModel, PortAddressDialogShowsStoresAndRefreshes) {
    run([&] {
        // The dialog is built and driven through its handlers directly, without the connection
        // dialog.
        PortAddressDialog d = make_port_address_dialog();
        port_address_show(d);
        EXPECT_EQ(d.caption, "Specify Parallel Port by Address");
        EXPECT_EQ(d.slots[0].detect.caption, "LPT1 Detected via BIOS at Hex Address 0378.");
        EXPECT_FALSE(d.slots[0].usehexaddress.enabled);
        EXPECT_TRUE(d.slots[0].usehexaddress.checked);
        EXPECT_EQ(d.slots[3].detect.caption, "LPT4 not listed in BIOS.");
        EXPECT_TRUE(d.slots[3].disabled.checked);
        EXPECT_FALSE(d.slots[3].address.enabled);
        EXPECT_FALSE(d.slots[3].box.visible);

        // Field text is upper-cased and cut or padded to four characters. "2e8" becomes "2E8X",
        // and "0x2e8g" loses x and g to become "02E8".
        EXPECT_EQ(address_field_text("2e8"), "2E8X");
        EXPECT_EQ(address_field_text("0x2e8g"), "02E8");
        // LPT5's address is stored beforehand. Slot 4 (LPT5) is later selected but left as "XXXX",
        // and that must not overwrite 0x3E8.
        user_store::write_lpt_address(5, 0x3E8);
        // Slots are numbered from 0, so slot 3 is LPT4; its address is read back with
        // read_lpt_address(4).
        port_address_select(d, 3, true);
        EXPECT_TRUE(d.slots[3].address.enabled);
        port_address_type(d, 3, "02e8");
        port_address_select(d, 4, true);  // left as "XXXX": stores nothing
        port_address_type(d, 4, "");
        port_address_ok(d);
        EXPECT_EQ(user_store::read_lpt_address(4), 0x2E8);
        EXPECT_EQ(user_store::read_lpt_address(5), 0x3E8);
        EXPECT_EQ(catalogue::long_descriptor(4, catalogue::entry(4).presence), "LPT4 : Parallel Port 4 (Address 02E8)");

        port_address_show(d);
        EXPECT_EQ(d.slots[3].detect.caption, "LPT4 not listed in BIOS. Currently specified at 02E8.");
        EXPECT_TRUE(d.slots[3].usehexaddress.checked);
        // Switching LPT4 off and pressing OK clears its stored address to 0.
        port_address_select(d, 3, false);
        port_address_ok(d);
        EXPECT_EQ(user_store::read_lpt_address(4), 0);

        // Through the connection dialog: "Add LPT Port", then the list is refreshed.
        view.port_address_step = [](PortAddressDialog &p) {
            port_address_select(p, 3, true);
            port_address_type(p, 3, "0278");
            return int(mr_ok);
        };
        // Interface 0 puts "Add LPT Port" on Button4. Button4Click runs the port-address step and
        // then refreshes the port list.
        library_state.interface_selection = 0;
        view.connect_steps = {[&](ConnectDialog &c) {
            EXPECT_EQ(row_starting(c.PCPort, "LPT4"), -1);
            Button4Click(c);
            EXPECT_NE(row_starting(c.PCPort, "LPT4 : Parallel Port 4 (Address 0278)"), -1);
            return int(mr_abort);
        }};
        int32_t code = -1;
        show_communication_dialog(true, code);
    });
}

TEST_F(DialogModel, NetworkAddressDialogValidatesWhatTheUserTypes) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {{"10.0.0.5", true},       {" 10.0.0.5 ", true}, {"192.168.0.256", false}, {"1.2.3", false},
                 {"1..2.3.4", true},        {"1.2.3.4.5", false}, {"a.b.c.d", false},       {"", false},
                 {"99999999999.1.1.1", false}};
    // These cases check validation on its own. Surrounding spaces are accepted, and an octet of
    // 256, three or five parts, letters, an empty string, or an overlong number are refused.
    for (const auto &c : cases) EXPECT_EQ(valid_network_address(c.text), c.valid) << c.text;

    run([&] {
        NetworkAddressDialog d = make_network_address_dialog();
        // The card address is stored before the show, so network_address_show fills card_field
        // from it.
        user_store::write_network_card_address("10.1.1.1");
        network_address_show(d);
        EXPECT_EQ(d.caption, "Specify Vorlan PRO IP Address");
        EXPECT_EQ(d.card_field.text, "10.1.1.1");
        EXPECT_TRUE(d.remove_list.rows.empty());

        d.add_field.text = "192.168.0.256";
        network_address_add(d);
        EXPECT_EQ(view.messages, std::vector<std::string>{"Invalid IP Address 192.168.0.256"});
        for (const char *address : {"10.0.0.5", "10.0.0.6", "10.0.0.5"}) {
            d.add_field.text = address;
            network_address_add(d);
        }
        EXPECT_EQ(d.remove_list.rows, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
        EXPECT_EQ(d.remove_list.selected, 0);
        network_address_remove(d);
        EXPECT_EQ(d.remove_list.rows, std::vector<std::string>{"10.0.0.6"});
        EXPECT_EQ(user_store::read_network_address(1), "10.0.0.6");

        d.card_field.text = "1.2.3";
        // An invalid card address is refused with a message, and the stored one stays as it was.
        network_address_set_card(d);
        EXPECT_EQ(view.messages.back(), "Invalid IP Address 1.2.3");
        EXPECT_EQ(user_store::read_network_card_address(), "10.1.1.1");
        d.card_field.text = "  ";
        // Text that is only spaces clears the stored card address instead of being refused.
        network_address_set_card(d);
        EXPECT_EQ(user_store::read_network_card_address(), "");
    });
}

// The built library as a host loads it, with no display or one that cannot be opened: the dialog
// does not exist, a forced showing reports no connection at once, and an unforced one connects
// without it (the simulated USB pod is the saved port's default).
TEST_F(DialogModel, WithoutAUsableDisplayTheBuiltLibraryNeverWaits) {
    // The empty string unsets DISPLAY. ":31999" sets a display that cannot be opened.
    for (const char *display : {"", ":31999"}) {
        cfbdm::test::with_library([&](cfbdm::test::Library &lib) {
            // alarm(30) puts a time limit on the run.
            alarm(30);  // a dialog waiting for a user would end the run here
            if (*display)
                setenv("DISPLAY", display, 1);
            else
                unsetenv("DISPLAY");
            auto show = CFBDM_EXPORT(lib.lib, show_communication_dialog);
            int32_t code = -1;
            // A forced showing with no usable display fails at once with code 0.
            EXPECT_FALSE(show(1, 0, &code)) << display;
            EXPECT_EQ(code, 0);
            // An unforced call connects without the dialog, through the saved port's default.
            EXPECT_TRUE(show(0, 0, &code)) << display;
            EXPECT_EQ(code, 1);
        });
    }
}

// The update window's data through an update whose attempt fails: the versions and the picture from
// the first line on, each line as it comes, the failed look, then the retry question; No ends
// updates for the library's lifetime, and the window goes back to headless with the view.
TEST_F(DialogModel, TheUpdateWindowFollowsAFailedUpdateAndNoEndsIt) {
    const std::string images = dir.file("images");
    ASSERT_TRUE(test::pack_classic_update(images));
    run(
        [&] {
            // Zero latency on every simulated USB device keeps the update's many transfers quick.
            for (auto &device : sim::world().usb_devices()) device->set_latency_us(0);
            setenv("CFBDM_FIRMWARE_DIR", images.c_str(), 1);
            install_update_window_view();
            // Opening port 21 and resetting its interface starts the update, because the world's
            // pod is at 505 and the images carry 5.06.
            init_port(21);
            reset_hardware_interface();
            ASSERT_FALSE(view.update_shows.empty());
            const UpdateWindowDialog &first = view.update_shows.front();
            EXPECT_EQ(first.caption, update_window_caption);
            EXPECT_EQ(first.headline.caption, update_window_headline);
            EXPECT_EQ(first.look, UpdateWindowDialog::Look::working);
            EXPECT_TRUE(first.original_label.visible);
            EXPECT_EQ(first.original_value.caption, "1.0");
            EXPECT_EQ(first.current_value.caption, "5.05");
            EXPECT_EQ(first.update_value.caption, "5.06");
            EXPECT_TRUE(first.pictures[static_cast<std::size_t>(UpdatePicture::usb_pod)].visible);
            EXPECT_EQ(first.status.caption, "Booting Quenlo to original firmware (please wait) ... ");
            const UpdateWindowDialog &last = view.update_shows.back();
            EXPECT_EQ(last.look, UpdateWindowDialog::Look::failed);
            EXPECT_EQ(last.headline.caption, "Firmware update failed.");
            EXPECT_EQ(last.current_value.caption, "5.05");
            EXPECT_EQ(view.update_closes, 1);
            // The world's single verify mismatch fails the attempt. The retry question then goes
            // to ask_yes_no, which answers No.
            EXPECT_EQ(view.messages, std::vector<std::string>{"Verifying Firmware : ERROR!!! Firmware update failed. Retry?"});
            EXPECT_TRUE(firmware::firmware_update_cancelled());

            const std::size_t shown = view.update_shows.size();
            // After No, reopening and resetting the same pod must add no update showings.
            close_port();
            init_port(21);
            reset_hardware_interface();
            EXPECT_EQ(view.update_shows.size(), shown) << "no update after No";
            // The update window's view is removed before the run ends.
            remove_update_window_view();
        },
        false,
        R"({"usb_pods": [{"identity": "Tavix,USB-QN-CF (FS),SIMFS01", "bootloader": "classic", "version": 505,
                          "update_faults": {"verify_mismatches": 1}, "target": {"profile": "mcf5208"}}]})");
}

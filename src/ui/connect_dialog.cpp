/*
 * Drives the connection dialog: it fills the interface, port and speed lists from the port
 * catalogue and library_state, copies the user's choices back into library_state on close, and
 * runs the connect loop that opens the port and tests the target with an A0 register round trip.
 * One ConnectDialog lives from create_connect_dialog to destroy_connect_dialog and is shown
 * through the installed DialogView. Rows of the port list map to catalogue port numbers through
 * row_of_port, where 255 means no row. Speed rows map to the stored shift speeds through speed_row
 * and speed_of_row, and a speed change is written into library_state.shift_speeds.
 */
#include "ui/connect_dialog.h"

#include "bdm/exchange.h"
#include "bdm/registers.h"
#include "bdm/run_control.h"
#include "core/host.h"
#include "core/library_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/trace.h"
#include "parallel/port_access.h"
#include "parallel/shift.h"
#include "pods/pod_protocol.h"
#include "ports/catalogue.h"
#include "ports/port_lookup.h"
#include "ports/port_open.h"
#include "ui/addethernetip.h"
#include "ui/connection_settings.h"
#include "ui/lptaddr.h"
#include "ui/target_types.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace cfbdm::ui {
namespace {

// Indexed by interface_selection 0..6; FormShow selects a caption only inside this range, so
// selection 99 selects none.
constexpr std::array<const char *, 7> interface_captions = {
    "TETHRACFLV/TETHRACF, Connected via Parallel Port or BDM Brevon",
    "USB Quenlo, USB Quenlo FX, or Embedded OSJTag",
    "Vorlan - Serial Port",
    "Vorlan - Ethernet Port",
    "Vorlan - USB Port",
    "Sentrel - USB Port",
    "Sentrel - Ethernet Port",
};

// Shown before the first attempt; dialog_loop swaps in no_contact_message, so a dialog shown again
// explains the failure.
constexpr const char *select_message =
    "Please select connection interface, port, and settings in order to connect to target.";
constexpr const char *no_contact_message =
    "Can't communicate with the target processor! Please check your connections between the cable "
    "and the target and make sure the target has power. ";

// A plain pointer: the dialog is destroyed at unload, after this file's statics may be gone.
ConnectDialog *the_dialog = nullptr;
// Set by set_dialog_view; while it is null, the show, repaint and link functions return without
// doing anything.
DialogView *the_view = nullptr;

bool application_terminating() { return library_state.shutting_down; }

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string &text, std::string_view part) { return text.find(part) != std::string::npos; }

// A USB pod's display text: the second field of a USB-kit pod's description, the whole
// description of any other pod.
std::string pod_display_text(int32_t pod) {
    if (pod < 1 || pod > 19) return {};
    const std::string description = catalogue::usb_pod_description(static_cast<uint16_t>(pod));
    const auto first = description.find(',');
    if (first == std::string::npos) return description;
    // Example: "a,Name,b" gives "Name"; with only one comma, everything after it is returned,
    // because an npos end clamps the length.
    return description.substr(first + 1, description.find(',', first + 1) - first - 1);
}

// The two ranges are the ones listed for network selections 3 and 6.
bool is_network_port(int32_t port) { return (port >= 61 && port <= 99) || (port >= 121 && port <= 159); }

std::optional<int32_t> number_in(const std::string &text) {
    const std::string t = trimmed(text);
    int32_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole trimmed text must be a number: " 12 " gives 12, while "12a" or "" gives no value,
    // so the caller keeps its old setting.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

int selected_port(const ConnectDialog &d) { return port_of_row(d, d.PCPort.selected); }

// ---- The port list ----

enum KindMask : unsigned { parallel = 1, pci = 2, usb_pod = 4, network = 8, serial = 16, usb_transport = 32 };

// Selection 0 and any unknown value list parallel and PCI ports; 4, 5 and 99 list USB transport
// ports.
unsigned kind_mask(int32_t selection) {
    switch (selection) {
    case 1: return usb_pod;
    case 2: return serial;
    case 3:
    case 6: return network;
    case 4:
    case 5:
    case 99: return usb_transport;
    default: return parallel | pci;
    }
}

void add_row(ConnectDialog &d, uint16_t port, int32_t presence) {
    // The row index is taken before the push, so it equals the row's position in the list.
    d.row_of_port[port] = static_cast<uint8_t>(d.PCPort.rows.size());
    d.PCPort.rows.push_back(catalogue::long_descriptor(port, presence));
}

// Present ports first..last of a kind, as the list shows them.
void add_present(ConnectDialog &d, uint16_t first, uint16_t last, bool own_presence) {
    for (uint16_t port = first; port <= last; ++port) {
        const int32_t presence = catalogue::entry(port).presence;
        if (presence != 0) add_row(d, port, own_presence ? presence : 256);
    }
}

void fill_port_list(ConnectDialog &d) {
    const int32_t selection = library_state.interface_selection;
    const unsigned mask = kind_mask(selection);
    d.PCPort.rows.clear();
    d.PCPort.selected = -1;
    d.row_of_port.fill(255);
    if (mask & parallel)
        for (uint16_t port = 1; port <= 5; ++port)
            if (port == 1 || catalogue::entry(port).presence != 0) add_row(d, port, catalogue::entry(port).presence);
    if (mask & pci)
        for (uint16_t card = 1; card <= 6; ++card)
            if (catalogue::entry(static_cast<uint16_t>(10 + card)).presence != 0)
                add_row(d, static_cast<uint16_t>(10 + card),
                        static_cast<int32_t>(catalogue::pci_card_regions(card)[0]));
    // With no USB pods counted, the last port is 20 and the loop adds nothing.
    if (mask & usb_pod) add_present(d, 21, static_cast<uint16_t>(20 + catalogue::count(catalogue::kind_usb_pod)), false);
    if ((mask & network) && selection == 3) add_present(d, 61, 99, false);
    if ((mask & network) && selection == 6) add_present(d, 121, 159, false);
    if (mask & serial)
        for (uint16_t port = 41; port <= 44; ++port) add_row(d, port, 256);
    if (mask & usb_transport) {
        if (selection == 4) add_present(d, 101, 119, true);
        if (selection == 5) add_present(d, 161, 179, true);
        if (selection == 99) add_present(d, 181, 189, true);
    }
}

// Builds the catalogue with the "SCANNING" label showing, then fills the port list.
void build_catalogue(ConnectDialog &d) {
    d.scanninglabel.visible = true;
    // Repaints only while the dialog is on screen, so the label appears before the scan, which may
    // take a while.
    if (the_view && d.visible) the_view->repaint(d);
    catalogue::build();
    fill_port_list(d);
    d.scanninglabel.visible = false;
    if (the_view && d.visible) the_view->repaint(d);
}

// ---- The speed list ----

std::string two_decimals(double value, int width) { return fmt::format("{:{}.2f}", value, width); }

// The rows depend on the port and class. PCI ports 11..19 get 32 rows at 33/(2i+5) MHz, so row 0
// is 6.60 and row 31 is 0.49. In class 0 the list is disabled and the I/O delay count is used
// instead. For class 1 pods, embedded pods get an empty, disabled list and others get 1/(i+1) and
// 25/(i+1) MHz. Class 2 gets 32 rows plus seven rows labelled q-1, for example q=64 is labelled 63
// at 50/131 = 0.382 MHz.
void fill_speed_rows(ConnectDialog &d, int32_t port) {
    auto &list = d.ComboBox_pci_delay;
    const int klass = interface_class(library_state.interface_selection);
    if (port >= 11 && port <= 19) {
        list.rows.clear();
        for (int i = 0; i < 32; ++i)
            list.rows.push_back(fmt::format(" ({})  :  Shift Frequency =  {}Mhz", i, two_decimals(33.0 / (2 * i + 5), 4)));
        d.edit_io_delay_cnt.enabled = d.label_io_delay_cnt.enabled = false;
        d.label_pci_delay.caption = "Debug Shift Speed = ";
        d.label_pci_delay.enabled = true;
        d.label2_pci_delay.visible = true;
        list.enabled = true;
    } else if (klass == 0) {
        d.edit_io_delay_cnt.enabled = d.label_io_delay_cnt.enabled = true;
        d.label_pci_delay.caption = "Debug Shift Speed = ";
        d.label_pci_delay.enabled = false;
        d.label2_pci_delay.visible = false;
        list.enabled = false;
    } else if (klass == 1) {
        // The port row index plus one is taken as the pod number.
        const std::string display = upper(pod_display_text(d.PCPort.selected + 1));
        if (contains(display, "OSBDM") || contains(display, "OSJTAG")) {
            list.rows.clear();
            list.enabled = false;
            d.edit_io_delay_cnt.enabled = false;
            d.label_pci_delay.enabled = false;
            d.label2_pci_delay.visible = true;
        } else {
            list.rows.clear();
            for (int i = 0; i < 32; ++i)
                list.rows.push_back(fmt::format(" ({})  :  Quenlo = {}Mhz  ,  Quenlo FX = {}Mhz  ,  OSJTAG = 0.25Mhz", i,
                                                two_decimals(1.0 / (i + 1), 4), two_decimals(25.0 / (i + 1), 5)));
            d.edit_io_delay_cnt.enabled = false;
            d.label_pci_delay.enabled = true;
            d.label2_pci_delay.visible = true;
            list.enabled = true;
        }
    } else {
        list.rows.clear();
        for (int i = 0; i < 32; ++i)
            list.rows.push_back(fmt::format(" ({})  :  Shift Frequency =  {:5.3f}Mhz", i, 50.0 / (2 * i + 5)));
        for (int q : {64, 128, 256, 512, 1024, 2048, 4096})
            list.rows.push_back(fmt::format(" ({})  :  Shift Frequency =  {:5.3f}Mhz", q - 1, 50.0 / (2 * q + 3)));
        d.edit_io_delay_cnt.enabled = false;
        d.label_pci_delay.enabled = true;
        d.label2_pci_delay.visible = true;
        list.enabled = true;
    }
}

void show_embedded_hardware_labels(ConnectDialog &d) {
    bool embedded = false;
    if (interface_class(library_state.interface_selection) == 1 && d.PCPort.selected >= 0) {
        const std::string display = upper(pod_display_text(d.PCPort.selected + 1));
        embedded = contains(display, "REF") || contains(display, "DEMO") || contains(display, "OSJTAG") ||
                   contains(display, "OSBDM");
    }
    // The embedded-hardware labels and the cable labels are shown as opposites.
    d.demoboardlabel.visible = d.DEMOBOARDLABEL2.visible = embedded;
    d.Cabledetectedlabel.visible = d.cableflashversionlabel.visible = !embedded;
    d.CableDetectedValue.visible = d.CableFlashVersionValue.visible = !embedded;
}

// Reads the stored speed for the current interface and port, selects its row, then calls the
// change handler, which writes the row's value back. Example, class 2: stored 100 selects row 33
// and is stored again as 127. In class 1 the list has only 32 rows, so row 33 falls back to row 0
// and 0 is stored.
void select_configured_speed(ConnectDialog &d) {
    auto &list = d.ComboBox_pci_delay;
    const uint32_t *speed = configured_speed(library_state.interface_selection, selected_port(d));
    const int row = speed_row(speed ? *speed : 0);
    list.selected = row < static_cast<int>(list.rows.size()) ? row : list.rows.empty() ? -1 : 0;
    ComboBox_pci_delayChange(d);
}

void fill_speed_list(ConnectDialog &d) {
    fill_speed_rows(d, selected_port(d));
    show_embedded_hardware_labels(d);
    select_configured_speed(d);
}

// ---- Port display and power group ----

void update_port_display(ConnectDialog &d) {
    auto &st = library_state;
    fill_port_list(d);
    d.HelpFAQLink.visible = false;
    d.PortValueInterfaceLabel.caption.clear();
    const int row = row_of_port(d, st.port_number);
    // row_of_port gives 255 for a port with no row, which this size check rejects.
    if (row >= 0 && row < static_cast<int>(d.PCPort.rows.size())) d.PCPort.selected = row;
    if (d.PCPort.selected < 0 && !d.PCPort.rows.empty()) {
        d.PCPort.selected = 0;
        st.port_number = port_of_row(d, 0);
    }
    if (!d.PCPort.rows.empty()) {
        d.PortValueInterfaceLabel.visible = d.HelpFAQLink.visible = false;
        d.PCPort.visible = true;
    } else {
        const int32_t selection = st.interface_selection;
        d.PCPort.visible = false;
        d.PortValueInterfaceLabel.caption =
            selection == 1 || selection == 4 || selection == 5 || selection == 99
                ? "Undetected. Disconnect/Connect USB cable. Click Refresh List."
            : selection == 3 || selection == 6 ? "Undetected. Check Power/Connections. Click Refresh List."
                                               : "Undetected. Check Driver/Port Installation.";
        d.PortValueInterfaceLabel.visible = d.HelpFAQLink.visible = true;
    }
    fill_speed_list(d);
}

// The relay box is usable for selections 1..6. The voltage box is enabled only for 2..6, and only
// while the relay box is ticked. For other selections all power controls are disabled. The delay
// fields show the pod's values for selection 1 and the other stored pair otherwise.
void update_power_group(ConnectDialog &d) {
    auto &st = library_state;
    bool on = d.RelayCheckBox.checked;
    d.RelayCheckBox.enabled = true;
    const int32_t selection = st.interface_selection;
    const bool pod = selection == 1;
    if (pod) {
        d.VoltageComboBox.enabled = false;
    } else if (selection >= 2 && selection <= 6) {
        d.VoltageComboBox.enabled = on;
    } else {
        d.RelayCheckBox.enabled = false;
        d.VoltageComboBox.enabled = false;
        on = false;
    }
    d.PowerUpOvcNumericField.text = std::to_string(pod ? st.quenlo_power_up_delay : st.vorlanpro_power_up_delay);
    d.PowerDownOvcNumericField.text =
        std::to_string(pod ? st.quenlo_power_down_delay : st.vorlanpro_power_down_delay);
    for (Widget *w : {static_cast<Widget *>(&d.PowerOffOnExitCheckbox), &d.PowerUpLabel, &d.PowerDownLabel,
                      static_cast<Widget *>(&d.PowerUpOvcNumericField), static_cast<Widget *>(&d.PowerDownOvcNumericField),
                      &d.PowerUpMsLabel, &d.PowerDownMsLabel})
        w->enabled = on;
}

void caption_button4(ConnectDialog &d) {
    const int32_t selection = library_state.interface_selection;
    d.Button4.caption = selection == 3 || selection == 6 ? "Specify IP" : "Add LPT Port";
}

// Target names are cut to 59 characters. The speed list starts with 32 rows at 33000000/(2i+5) Hz,
// so row 0 is 6600000 Hz. With a single target type, a fixed label replaces the combo box.
void FormCreate(ConnectDialog &d) {
    d.DebugInterfaceType.rows.assign(interface_captions.begin(), interface_captions.end());
    d.MCU_Freq_radiogroup.enabled = d.MCU_Freq_edit.enabled = false;
    d.AutoUnsecureCheckBox.visible = true;
    d.Show_the_dialog_checkbox.visible = true;
    for (const auto &type : target_types()) d.CpuTargetType.rows.push_back(type.substr(0, 59));
    d.ComboBox_pci_delay.rows.clear();
    for (int i = 0; i < 32; ++i)
        d.ComboBox_pci_delay.rows.push_back(fmt::format(" {}  -  BDM CLOCK FREQ  =  {} Hz", i, 33000000 / (2 * i + 5)));
    if (d.CpuTargetType.rows.size() == 1) {
        d.CpuTargetType.visible = false;
        d.CpuTargetTypeValueLabel.caption = d.CpuTargetType.rows[0];
        d.CpuTargetTypeValueLabel.visible = true;
    }
    d.row_of_port.fill(255);
}

// ---- Connecting ----

// Read A0, write a pattern, read it back, restore: the target answers when the pattern returns.
bool register_round_trip() {
    constexpr uint32_t pattern = 0x12345678;
    const uint32_t saved = bdm::get_add_reg(0);
    bdm::put_add_reg(0, pattern);
    const bool passed = bdm::get_add_reg(0) == pattern;
    // A0 is restored whatever the result, so the test leaves the target's register unchanged.
    bdm::put_add_reg(0, saved);
    return passed;
}

// The test after the port is open: enter background mode (forced, or by a halt request for
// "&Hotsync"), read the registers, round-trip A0.
bool test_open_port(bool hotsync) {
    if (hotsync)
        bdm::GO_TO_BACKGROUND();
    else
        bdm::FORCE_BACKGROUND_MODE();
    bdm::RegisterBlock registers{};
    // The register block is read, but only the A0 round trip decides the result.
    bdm::get_register_block(registers);
    return register_round_trip();
}

bool connection_test(bool hotsync) {
    // LOAD_PORT_DRIVER sets port_open, which is checked before any target access.
    LOAD_PORT_DRIVER(library_state.port_number);
    return library_state.port_open && test_open_port(hotsync);
}

// Returns 3 when the user aborts or cancels (and sets dialog_cancelled), 2 when a retry passed,
// and 1 otherwise. While the dialog is already visible, nothing is shown and the test runs
// directly. The loop ends when a test passes or the library is shutting down, in which case 1 may
// come back without a pass.
int32_t dialog_loop() {
    ConnectDialog *d = connect_dialog();
    if (!d) return 0;
    d->error_label.caption = select_message;
    int32_t code = 0;
    for (;;) {
        int result = mr_none;
        if (!d->visible) {
            d->caption = connect_dialog_caption;
            result = show_and_apply(true);
        }
        d->error_label.caption = no_contact_message;
        if (result == mr_abort || result == mr_cancel) {
            library_state.dialog_cancelled = true;
            return 3;
        }
        bool passed = false;
        if (result == mr_retry) {
            passed = connection_test(true);
            code = passed ? 2 : 1;
        } else {
            LOAD_PORT_DRIVER(library_state.port_number);
            if (library_state.port_open)
                passed = test_open_port(false);
            else
                report_message("Unable to open specified port.");
            code = 1;
        }
        if (passed || application_terminating()) return code;
    }
}

}  // namespace

DialogView *dialog_view() { return the_view; }
void set_dialog_view(DialogView *view) { the_view = view; }

ConnectDialog *connect_dialog() { return the_dialog; }

// Created at most once, and only when a view exists to show it.
void create_connect_dialog() {
    if (the_dialog || !the_view) return;
    the_dialog = new ConnectDialog;
    FormCreate(*the_dialog);
}

void destroy_connect_dialog() {
    delete the_dialog;
    the_dialog = nullptr;
}

// 1 for the USB pod selection, 2 for 2..6 and 99, and 0 for parallel and PCI.
int interface_class(int32_t selection) {
    if (selection == 1) return 1;
    if ((selection >= 2 && selection <= 6) || selection == 99) return 2;
    return 0;
}

// The port range decides first, and the selection is used only when no port is chosen (0). It
// returns a pointer into library_state.shift_speeds, so writes through it change the stored
// setting. Ports 1..10, 20 and others outside the ranges have no slot (nullptr), which leaves the
// speed unstored.
uint32_t *configured_speed(int32_t selection, int32_t port) {
    auto &speeds = library_state.shift_speeds;
    if (port >= 11 && port <= 19) return &speeds[FREQ_BREVON];
    if (port >= 21 && port <= 39) {
        const std::string display = upper(pod_display_text(port - 20));
        if (contains(display, "OSBDM") || contains(display, "OSJTAG")) return &speeds[FREQ_OSJTAG];
        if (contains(display, "FX")) return &speeds[FREQ_FX];
        return &speeds[FREQ_NORMAL];
    }
    if (port >= 40 && port <= 119) return &speeds[FREQ_VORLAN];
    if (port >= 120 && port <= 179) return &speeds[FREQ_SENTREL];
    if (port >= 180 && port <= 189) return &speeds[FREQ_OPENSDA];
    if (port != 0) return nullptr;
    switch (selection) {
    case 1: return &speeds[FREQ_NORMAL];
    case 2:
    case 3:
    case 4: return &speeds[FREQ_VORLAN];
    case 5:
    case 6: return &speeds[FREQ_SENTREL];
    case 99: return &speeds[FREQ_OPENSDA];
    default: return nullptr;
    }
}

// Rows 0..31 stand for their own value. Above that, the first row r with value < 2<<(r-27) is
// used: 63 gives row 32, 64 gives row 33, 4095 gives row 38. 4096 and above fall back to row 0.
int speed_row(uint32_t value) {
    if (value <= 31) return static_cast<int>(value);
    for (int row = 32; row <= 38; ++row)
        if (value < (2u << (row - 27))) return row;
    return 0;
}

uint32_t speed_of_row(int row, int klass) {
    if (row < 0) return 0;
    // Class 2 rows from 32 give 2^(row-26)-1: row 32 gives 63 and row 38 gives 4095, matching the
    // labels. The shift cap keeps any later row at 4095. speed_row(63) returns row 32, so the
    // mapping round-trips.
    if (klass == 2 && row >= 32) return std::min<uint32_t>((1u << std::min(row - 26, 12)) - 1, 4095);
    return static_cast<uint32_t>(row);
}

// Linear search of the mapping; 0 when the row is negative or no port has it.
uint16_t port_of_row(const ConnectDialog &d, int row) {
    if (row < 0) return 0;
    for (uint16_t port = 1; port <= catalogue::last_port; ++port)
        if (d.row_of_port[port] == row) return port;
    return 0;
}

int row_of_port(const ConnectDialog &d, int32_t port) {
    if (port < 1 || port > catalogue::last_port) return -1;
    return d.row_of_port[static_cast<std::size_t>(port)];
}

// Copies library_state into the controls. When shutting down, it sets cancel before filling
// anything. A cancelled earlier dialog first refreshes the port list without invalidating the
// catalogue, because Button5Click checks dialog_cancelled before it is cleared at the end.
void FormShow(ConnectDialog &d) {
    auto &st = library_state;
    d.modal_result = mr_none;
    d.HelpFAQLink.visible = false;
    d.Show_the_dialog_checkbox.checked = st.show_dialog;
    d.CpuTargetType.selected = static_cast<int>(target_type_row(st.target_type_name));
    d.Button3.visible = true;
    d.PowerGroupBox.visible = true;
    if (application_terminating()) {
        d.modal_result = mr_cancel;
        return;
    }
    if (st.interface_selection >= 0 && st.interface_selection < static_cast<int32_t>(interface_captions.size()))
        d.DebugInterfaceType.selected = st.interface_selection;
    caption_button4(d);
    if (st.dialog_cancelled) Button5Click(d);
    const int row = row_of_port(d, st.port_number);
    if (row >= 0 && row < static_cast<int>(d.PCPort.rows.size())) d.PCPort.selected = row;
    d.AutoUnsecureCheckBox.checked = !st.freeze_by_debug_module;
    d.CpuTargetType.selected = 0;
    d.RelayCheckBox.checked = st.use_vorlanpro_relays;
    d.PowerOffOnExitCheckbox.checked = st.vorlanpro_poweroffonexit;
    // Stored 0 selects row 2 and stored 255 selects row 0; any other value selects row 1, which
    // FormClose stores back as 128.
    d.VoltageComboBox.selected = st.vorlanpro_currentvoltage == 0 ? 2 : st.vorlanpro_currentvoltage == 255 ? 0 : 1;
    update_power_group(d);
    fill_speed_rows(d, selected_port(d));
    show_embedded_hardware_labels(d);
    d.edit_io_delay_cnt.text = std::to_string(st.io_delay_cnt);
    select_configured_speed(d);
    d.reset_delay_checkbox.checked = st.reset_delay != 0;
    d.reset_delay_edit.text = std::to_string(st.reset_delay);
    st.dialog_cancelled = false;
}

void FormClose(ConnectDialog &d) {
    auto &st = library_state;
    st.show_dialog = d.Show_the_dialog_checkbox.checked;
    const int type = d.CpuTargetType.selected;
    st.target_type_name = type >= 0 && type < static_cast<int>(d.CpuTargetType.rows.size()) ? d.CpuTargetType.rows[type] : "";
    // A field the user left unreadable keeps the value it had.
    if (auto v = number_in(d.edit_io_delay_cnt.text)) st.io_delay_cnt = static_cast<uint16_t>(*v);
    if (!d.reset_delay_checkbox.checked)
        st.reset_delay = 0;
    else if (auto v = number_in(d.reset_delay_edit.text))
        st.reset_delay = static_cast<uint16_t>(*v);
    st.use_vorlanpro_relays = d.RelayCheckBox.checked;
    st.vorlanpro_poweroffonexit = d.PowerOffOnExitCheckbox.checked;
    if (d.VoltageComboBox.selected >= 0 && d.VoltageComboBox.selected <= 2)
        st.vorlanpro_currentvoltage = std::array{255, 128, 0}[static_cast<std::size_t>(d.VoltageComboBox.selected)];
    st.freeze_by_debug_module = !d.AutoUnsecureCheckBox.checked;
    const auto up = number_in(d.PowerUpOvcNumericField.text), down = number_in(d.PowerDownOvcNumericField.text);
    // Power delays are stored only for selection 1 and for 2..4; other selections keep their
    // stored delays.
    if (st.interface_selection == 1) {
        if (up) st.quenlo_power_up_delay = *up;
        if (down) st.quenlo_power_down_delay = static_cast<uint32_t>(*down);
    } else if (st.interface_selection >= 2 && st.interface_selection <= 4) {
        if (up) st.vorlanpro_power_up_delay = *up;
        if (down) st.vorlanpro_power_down_delay = static_cast<uint32_t>(*down);
    }
}

void DebugInterfaceTypeChange(ConnectDialog &d) {
    auto &st = library_state;
    // Only a real change of interface resets the power group, the button caption and the port
    // list; the speed list is refilled whenever a port is selected.
    if (d.DebugInterfaceType.selected >= 0 && d.DebugInterfaceType.selected != st.interface_selection) {
        st.interface_selection = d.DebugInterfaceType.selected;
        update_power_group(d);
        caption_button4(d);
        Button5Click(d);
    }
    if (d.PCPort.selected >= 0) fill_speed_list(d);
}

void PCPortChange(ConnectDialog &d) { fill_speed_list(d); }

void Button4Click(ConnectDialog &d) {
    const int32_t selection = library_state.interface_selection;
    if (selection == 3 || selection == 6)
        show_network_address_dialog();
    else
        show_port_address_dialog();
    // Refreshes the list so that an address or port just added appears.
    Button5Click(d);
}

void Button5Click(ConnectDialog &d) {
    auto &st = library_state;
    std::string address;
    const int port = selected_port(d);
    // The selected network port's descriptor is saved before the rebuild, so the same device can
    // be found and reselected even if its port number changes.
    if (is_network_port(port)) address = catalogue::short_descriptor(static_cast<uint16_t>(port), catalogue::entry(static_cast<uint16_t>(port)).presence);
    if (!st.dialog_cancelled) catalogue::invalidate();
    build_catalogue(d);
    if (!address.empty())
        if (auto found = catalogue::find_port_by_name(address, port)) st.port_number = *found;
    update_port_display(d);
}

void ComboBox_pci_delayChange(ConnectDialog &d) {
    const int row = d.ComboBox_pci_delay.selected;
    d.label2_pci_delay.caption = fmt::format("BDM_SPEED = {}", row);
    if (row < 0) return;
    // Nothing is stored when the interface and port have no speed slot.
    if (uint32_t *speed = configured_speed(library_state.interface_selection, selected_port(d)))
        *speed = speed_of_row(row, interface_class(library_state.interface_selection));
}

void RelayCheckBoxClick(ConnectDialog &d) { update_power_group(d); }

void HelpFAQLinkClick(ConnectDialog &) {
    if (the_view) the_view->open_url(help_faq_url);
}

void DemoBoardLinkClick(ConnectDialog &) {
    if (the_view) the_view->open_url(demo_board_url);
}

int show_and_apply(bool apply) {
    auto &st = library_state;
    ConnectDialog *d = connect_dialog();
    if (!d || !the_view) return mr_none;
    // A dialog already on screen is not shown again; its current result is returned.
    if (d->visible) return d->modal_result;
    Button5Click(*d);
    FormShow(*d);
    int result = d->modal_result;
    if (result == mr_none) {
        d->visible = true;
        try {
            result = the_view->show_connect_dialog(*d);
        } catch (...) {
            d->visible = false;
            // `visible` is cleared on an exception as well, so a later call can show the dialog
            // again.
            throw;
        }
        d->visible = false;
        d->modal_result = result;
        FormClose(*d);
    }
    const uint16_t port = port_of_row(*d, d->PCPort.selected);
    // The driver for the chosen port is opened unless the user aborted or cancelled; the cable
    // reset happens only when applying with a transport and a port set.
    if (port != 0 && result != mr_abort && result != mr_cancel) {
        LOAD_PORT_DRIVER(port);
        if (apply && st.transport_kind != 0 && st.port_number != 0) pods::RESET_CABLE();
    }
    if (apply && d->ComboBox_pci_delay.selected >= 0) {
        ComboBox_pci_delayChange(*d);
        apply_shift_speeds();
    }
    return result;
}

// With force, Button2 reads "&Cancel" during the loop. A cancel then counts as connected (1) if
// there was never a connection, and otherwise as the result of a new halt-request test. Without
// force, the dialog is shown when configured; otherwise a silent test runs first and the dialog
// appears only if it fails. The settings are saved on every path.
bool show_communication_dialog(bool force, int32_t &code) {
    auto &st = library_state;
    code = 0;
    ConnectDialog *d = connect_dialog();
    if (force) {
        st.dialog_cancelled = true;
        if (d) d->Button2.caption = "&Cancel";
        code = dialog_loop();
        if (d) d->Button2.caption = "&Abort";
        if (code == 3) code = st.connected_once ? (connection_test(true) ? 1 : 0) : 1;
    } else {
        if (d && st.show_dialog) {
            LOAD_PORT_DRIVER(st.port_number);
            code = dialog_loop();
        } else {
            code = connection_test(false) ? 1 : dialog_loop();
        }
        if (code == 3) code = 0;
    }
    const bool connected = code != 0 && code != 3;
    if (connected) st.connected_once = true;
    save_connection_settings();
    return connected;
}

bool setup_connection_debuggerdriven(int32_t &result) {
    auto &st = library_state;
    result = 0;
    load_connection_settings();
    const bool debug_module_check = GET_INI_BOOLEAN(st.settings_file_name, "CWDBG", "Connect", false);
    catalogue::build();
    catalogue::ensure_serial_ports_counted();
    initialise_port(st.port_number);
    // A port with no base address cannot be driven, so setup fails before any target access.
    if (st.port_base_address == 0) return false;
    reset_hardware_interface();
    if (!debug_module_check) {
        for (;;) {
            bdm::FORCE_BACKGROUND_MODE();
            if (register_round_trip()) {
                result = 1;
                return true;
            }
            result = 0;
            // Only Retry in the dialog leads to another attempt; any other choice gives up with
            // result 0.
            if (show_and_apply(true) != mr_retry) return false;
        }
    }
    // The debug module's check: CSR bit 16 must be clear and take a write.
    constexpr uint32_t bit16 = 1u << 16;
    write_port(static_cast<uint16_t>(st.port_base_address), 0xFC);
    write_port(static_cast<uint16_t>(st.port_control_address), 0x07);
    for (int i = 0; i < 5; ++i) bdm::exchange_bdm_word(bdm::commands().nop, false);
    st.error_flags = 0;
    for (int i = 0; i < 4; ++i) bdm::exchange_bdm_word(bdm::commands().nop, false);
    const uint32_t first = bdm::read_debug_module(0);
    const uint32_t csr = bdm::read_debug_module(0);
    if (csr & bit16) return false;
    // Bit 16 is set, read back and then restored; both CSR reads must show it clear, and the write
    // must stick, for result 2.
    bdm::write_debug_module(0, csr | bit16);
    if (!(bdm::read_debug_module(0) & bit16)) return false;
    bdm::write_debug_module(0, csr);
    if (first & bit16) return false;
    result = 2;
    return true;
}

}  // namespace cfbdm::ui

// The controls of the library's dialogs as plain data, and what a toolkit must offer to show
// them. The dialogs' logic works on the data alone; a view draws it and hands the user's actions
// back as handler calls. Without a view (no display) the dialogs do not exist.
#pragma once
#include <string>
#include <vector>

namespace cfbdm::ui {

struct Widget {
    std::string caption;
    bool visible = true;
    bool enabled = true;
};

struct CheckBox : Widget {
    bool checked = false;
};

struct Field : Widget {
    std::string text;
};

struct ListBox : Widget {
    std::vector<std::string> rows;
    int selected = -1;  // -1: no row selected
};

// Modal results of the dialogs' buttons (the values the connection manager acts on).
enum ModalResult : int {
    mr_none = 0,
    mr_ok = 1,      // "&Connect (Reset)", OK
    mr_cancel = 2,  // the window closed without a button
    mr_abort = 3,   // "&Abort" / "&Cancel"
    mr_retry = 4,   // "&Hotsync"
};

struct ConnectDialog;
struct PortAddressDialog;
struct NetworkAddressDialog;
struct PowerDownDialog;
struct UpdateWindowDialog;

// A toolkit's side of the dialogs. Each show runs modally on the calling thread until the user
// closes the dialog, calling the dialog's handlers for what the user does and drawing the data
// again after each.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual int show_connect_dialog(ConnectDialog &dialog) = 0;
    virtual int show_port_address_dialog(PortAddressDialog &dialog) = 0;
    virtual void show_network_address_dialog(NetworkAddressDialog &dialog) = 0;
    // The power-cycle prompt; the library itself never shows it.
    virtual int show_power_down_dialog(PowerDownDialog &) { return mr_none; }
    // Draws a dialog that is on screen again at once (the "SCANNING" label during a scan).
    virtual void repaint(const ConnectDialog &dialog) = 0;
    // An information box with an OK button.
    virtual void message_box(const std::string &text) = 0;
    // A warning box with Yes and No (true: Yes), and a box with OK and Cancel (true: OK).
    virtual bool ask_yes_no(const std::string &text) = 0;
    virtual bool ask_ok_cancel(const std::string &text) = 0;
    // The firmware update window: drawn and on screen at once, the toolkit's events handled so that
    // it repaints during a long update; closed after showing for `linger_ms` more.
    virtual void show_update_window(const UpdateWindowDialog &dialog) = 0;
    virtual void close_update_window(int linger_ms) = 0;
    // Opens a web page in the user's browser.
    virtual void open_url(const std::string &url) = 0;
};

// The view the dialogs use; null when the library has no display. Installed at initialisation
// and removed at unload.
DialogView *dialog_view();
void set_dialog_view(DialogView *view);

// The dialogs' handlers, as a view in a library of its own reaches them: it links to nothing of
// ours and is handed this table when it is made.
struct DialogHandlers {
    void (*interface_type_change)(ConnectDialog &);  // DebugInterfaceTypeChange
    void (*port_change)(ConnectDialog &);            // PCPortChange
    void (*add_port_click)(ConnectDialog &);         // Button4
    void (*refresh_click)(ConnectDialog &);          // Button5
    void (*speed_change)(ConnectDialog &);           // ComboBox_pci_delayChange
    void (*relay_click)(ConnectDialog &);            // RelayCheckBoxClick
    void (*help_link_click)(ConnectDialog &);
    void (*demo_link_click)(ConnectDialog &);
    void (*port_address_select)(PortAddressDialog &, int slot, bool use_hex);
    void (*port_address_type)(PortAddressDialog &, int slot, const std::string &typed);
    void (*network_address_add)(NetworkAddressDialog &);
    void (*network_address_remove)(NetworkAddressDialog &);
    void (*network_address_set_card)(NetworkAddressDialog &);
    void (*power_down_ok)(PowerDownDialog &);
};

// The view library's one entry point (C linkage, found by name): a view on the user's display,
// or null when no display can be opened. `abi` must equal dialog_view_abi, which changes with
// any change to the dialogs' data or this table. The view is deleted through its destructor.
inline constexpr int dialog_view_abi = 2;
inline constexpr const char *dialog_view_library = "cfbdm-dialogs";  // libcfbdm-dialogs.so
using CreateDialogView = DialogView *(int abi, const DialogHandlers *handlers);
inline constexpr const char *create_dialog_view_symbol = "cfbdm_create_dialog_view";

}  // namespace cfbdm::ui

// The port address dialog: the user gives the I/O address of parallel ports LPT1-LPT5 that the
// firmware table does not list; the addresses are kept per user and the catalogue is rebuilt.
#pragma once
#include "ui/dialog_view.h"

#include <array>
#include <string>

namespace cfbdm::ui {

inline constexpr const char *port_address_caption = "Specify Parallel Port by Address";

struct LptSlot {
    Widget box;              // "LPT1 (Parallel Port 1)"
    Widget detect;           // what the catalogue found for the slot
    CheckBox disabled;       // radio button "Disabled"
    CheckBox usehexaddress;  // radio button "Use Hex Address :"
    Field address;           // four hexadecimal digits, "X" where none was typed
};

struct PortAddressDialog {
    std::string caption = port_address_caption;
    std::array<LptSlot, 5> slots;
    Widget Memo1;
    Widget BitBtn2{"OK"};
    Widget BitBtn1{"Cancel"};
};

PortAddressDialog make_port_address_dialog();
// Handlers.
void port_address_show(PortAddressDialog &d);   // rebuilds the catalogue, shows what it found
void port_address_select(PortAddressDialog &d, int slot, bool use_hex);  // slot 0-4
void port_address_type(PortAddressDialog &d, int slot, const std::string &typed);
void port_address_ok(PortAddressDialog &d);

// What the address field keeps of a typed text: at most 4 of 0-9 and A-F (upper-cased), "X"
// in the places left empty.
std::string address_field_text(const std::string &typed);

// Shows the dialog modally (nothing without a view) and stores the addresses when it ends with
// OK; true then.
bool show_port_address_dialog();

}  // namespace cfbdm::ui

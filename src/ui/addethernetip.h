// The network address dialog: addresses of programmers and trace pods that discovery cannot
// find, added to or removed from the user's list, and the network card discovery binds to.
#pragma once
#include "ui/dialog_view.h"

#include <string>

namespace cfbdm::ui {

inline constexpr const char *network_address_caption = "Specify Vorlan PRO IP Address";

struct NetworkAddressDialog {
    std::string caption = network_address_caption;
    Widget explanation;
    Widget add_group{" Specify Vorlan Ethernet IP to Add to Registry (Added to Auto-Detected Devices)"};
    Field add_field;  // at most 15 characters
    Widget add_button{"Add IP"};
    Widget remove_group{" Specify Vorlan Ethernet IP to Remove from Registry "};
    ListBox remove_list;
    Widget remove_button{"Remove IP"};
    Widget card_group{" Ethernet IP of the Network Card to Use (Leave blank for Default or Single Network Card Computers) "};
    Field card_field;
    Widget card_button{"Set Network Card to Use"};
    Widget ok_button{"OK"};
};

NetworkAddressDialog make_network_address_dialog();
// Handlers.
void network_address_show(NetworkAddressDialog &d);
void network_address_add(NetworkAddressDialog &d);
void network_address_remove(NetworkAddressDialog &d);
void network_address_set_card(NetworkAddressDialog &d);

// A dotted IPv4 address: four non-empty runs between dots, each a number 0-255.
bool valid_network_address(const std::string &text);

void show_network_address_dialog();

}  // namespace cfbdm::ui

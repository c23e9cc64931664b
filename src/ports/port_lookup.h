// Ports by name: the lookup the settings file uses to find its port again, and the name it
// stores for a port.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace cfbdm::catalogue {

// The port `name` denotes among the ports of the class that `hint_port` belongs to (any class
// when it belongs to none); nullopt when no present port has that name. With `add_if_address`, a
// dotted IPv4 address sought among programmers or trace pods and not yet listed is added to the
// network lists as the user's own address first.
std::optional<uint16_t> find_port_by_name(const std::string &name, int32_t hint_port, bool add_if_address = true);

// Exactly four decimal fields below 256, separated by dots.
bool is_dotted_address(const std::string &text);

// The name a present port is saved under; empty for an absent or invalid port.
std::string name_for_saving(int32_t port);

}  // namespace cfbdm::catalogue

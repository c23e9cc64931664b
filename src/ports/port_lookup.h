// Ports by name: the lookup the settings file uses to find its port again, and the name it
// stores for a port.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace cfbdm::catalogue {

// The port `name` denotes among the ports of the class that `hint_port` belongs to (any class
// when it belongs to none); nullopt when no present port has that name.
std::optional<uint16_t> find_port_by_name(const std::string &name, int32_t hint_port);

// The name a present port is saved under; empty for an absent or invalid port.
std::string name_for_saving(int32_t port);

}  // namespace cfbdm::catalogue

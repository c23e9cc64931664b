// The target types the connection dialog offers.
#pragma once
#include <array>
#include <string>

namespace cfbdm::ui {

inline const std::array<std::string, 1> &target_types() {
    static const std::array<std::string, 1> types = {"ColdFire Processor - Autodetect"};
    return types;
}

// The row of the first type whose trimmed text is the trimmed name; row 0 when none is.
std::size_t target_type_row(const std::string &name);

}  // namespace cfbdm::ui

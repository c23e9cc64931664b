/*
 * Maps a saved target-type name to its list row by trimmed comparison; an unknown name selects row
 * 0.
 */
#include "ui/target_types.h"

#include "core/text.h"

namespace cfbdm::ui {

std::size_t target_type_row(const std::string &name) {
    const std::string wanted = trimmed(name);
    for (std::size_t row = 0; row < target_types().size(); ++row)
        if (trimmed(target_types()[row]) == wanted) return row;
    return 0;
}

}  // namespace cfbdm::ui

// The power-cycle prompt: a stay-on-top dialog asking the user to switch the target's power off
// and on. Made and freed with the library's dialogs; no operation of the library shows it.
#pragma once
#include "ui/dialog_view.h"

#include <string>

namespace cfbdm::ui {

struct PowerDownDialog {
    std::string caption = "Power Down Dialog (Attempt POR Debug Entry)";
    Widget text{"The target MCU is not responding. Please turn MCU power off (Under 0.1v), turn MCU power "
                "on, and then click OK."};
    Widget power_down_picture{"", false};
    Widget power_up_picture{"", false};
    Widget power_cycle_picture{"", false};
    Widget ok_button{"OK"};  // modal result mr_ok
};

// OK hides the three pictures.
inline void power_down_ok(PowerDownDialog &d) {
    d.power_down_picture.visible = d.power_up_picture.visible = d.power_cycle_picture.visible = false;
}

}  // namespace cfbdm::ui

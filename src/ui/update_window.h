// The firmware update window on the view: the interface's versions and picture, the status line
// of the running sequence, the outcome in colour, and the questions of the update as message boxes.
// Without a view the update keeps its headless window (the trace log and the host's output).
#pragma once
#include "ui/dialog_view.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cfbdm::ui {

// The picture of the interface being updated (none for a trace pod).
enum class UpdatePicture : uint8_t { usb_pod, fx_pod, embedded_pod, parallel_cable, programmer, programmer_max, none };

// What the window shows beside the status lines of an update: the versions as texts (the
// factory copy's only for a USB kit pod) and the picture.
struct UpdateWindowTexts {
    bool show_original = false;
    std::string original, current, update;
    UpdatePicture picture = UpdatePicture::none;
};

// The update window. Without a view the update uses its own headless
// window (the trace log and the host's output).
struct UpdateWindow {
    void (*status)(std::string_view line);
    void (*finish)(bool success);
    bool (*ask_retry)(std::string_view question);  // Yes: true
    void (*tell)(std::string_view text);          // an OK box
    bool (*ask_ok_cancel)(std::string_view text);  // an OK/Cancel box; OK: true
    void (*begin)(const UpdateWindowTexts &texts);  // before an update's first status line
};

inline constexpr const char *update_window_caption = "Updating firmware of Tavix Interface...";
inline constexpr const char *update_window_headline =
    "Interface hardware detected with old firmware. Updating...      (Please Wait)";

struct UpdateWindowDialog {
    enum class Look { working, succeeded, failed };

    std::string caption = update_window_caption;
    Look look = Look::working;  // succeeded: green; failed: maroon
    Widget headline{update_window_headline};
    // The pictures by UpdatePicture; at most one is visible.
    std::array<Widget, 6> pictures{{{"USB pod", false},
                                     {"FX pod", false},
                                     {"Embedded pod", false},
                                     {"Parallel cable", false},
                                     {"Programmer", false},
                                     {"Programmer Max", false}}};
    Widget original_label{"Original Firmware:"};
    Widget original_value;
    Widget current_label{"Current Firmware:"};
    Widget current_value;
    Widget update_label{"Update Firmware:"};
    Widget update_value;
    Widget status;
};

// The window's data; made with the dialogs at initialisation and reused by every update.
UpdateWindowDialog &update_window();

// While a view is installed the update shows its progress in the window and asks in message
// boxes; removing it goes back to the headless window.
void install_update_window_view();
void remove_update_window_view();
// The window the view installed; null without one.
const UpdateWindow *installed_update_window();

}  // namespace cfbdm::ui

// The dialogs' view lives in a library of its own on FLTK, so that libcfbdm.so runs where FLTK or
// a display is missing: then the dialogs do not exist, and nothing waits for a user.
#pragma once

namespace cfbdm::ui {

// At initialisation: loads the view library and opens the display, unless a view is already
// installed or DISPLAY names none. Without a view the dialogs stay headless.
void load_dialog_view();
// At unload, after the dialogs are gone: closes the windows, the display and the library.
void unload_dialog_view();

}  // namespace cfbdm::ui

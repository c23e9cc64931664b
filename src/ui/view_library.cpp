#include "ui/view_library.h"

#include "core/trace.h"
#include "platform/driver_library.h"
#include "ui/addethernetip.h"
#include "ui/bdcpowerdialog.h"
#include "ui/connect_dialog.h"
#include "ui/lptaddr.h"
#include "ui/update_window.h"

#include <cstdlib>

namespace cfbdm::ui {
namespace {

const DialogHandlers handlers{
    DebugInterfaceTypeChange, PCPortChange,        Button4Click,           Button5Click,
    ComboBox_pci_delayChange, RelayCheckBoxClick,  HelpFAQLinkClick,       DemoBoardLinkClick,
    port_address_select,      port_address_type,   network_address_add,    network_address_remove,
    network_address_set_card, power_down_ok,
};

// Plain pointers: they go at unload, after this file's statics may be gone.
platform::DriverLibrary *view_library = nullptr;
DialogView *loaded_view = nullptr;
platform::DriverLibrary *failed_view_library = nullptr;

bool display_named() {
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

}  // namespace

void load_dialog_view() {
    if (dialog_view() || loaded_view || !display_named()) return;
    auto *library = failed_view_library ? failed_view_library : new platform::DriverLibrary(dialog_view_library);
    failed_view_library = nullptr;
    CreateDialogView *create = nullptr;
    DialogView *view = nullptr;
    if (library->loaded() && library->bind(create, create_dialog_view_symbol))
        view = create(dialog_view_abi, &handlers);
    if (!view) {
        if (trace_enabled())
            trace_line(library->loaded() ? "dialogs: no display" : "dialogs: " + library->error());
        // The toolkit allocates at its load what nothing frees before the process ends: a library
        // that made no view stays loaded, for the next try, rather than lose that memory.
        if (library->loaded()) {
            failed_view_library = library;
            return;
        }
        delete library;
        return;
    }
    view_library = library;
    loaded_view = view;
    set_dialog_view(view);
    install_update_window_view();
}

void unload_dialog_view() {
    if (!loaded_view) return;
    remove_update_window_view();
    if (dialog_view() == loaded_view) set_dialog_view(nullptr);
    delete loaded_view;
    loaded_view = nullptr;
    delete view_library;
    view_library = nullptr;
}

}  // namespace cfbdm::ui

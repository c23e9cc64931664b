#include "core/library_state.h"

#include "core/trace.h"
#include "exports/frame.h"
#include "firmware/firmware_update.h"
#include "ftdi/ftdi245.h"
#include "loaders/loadall.h"
#include "osbdm/osbdm_header.h"
#include "pods/pod_protocol.h"
#include "ports/catalogue.h"
#include "programmer/ethernet.h"
#include "programmer/sapinterface.h"
#include "programmer/serialcm.h"
#include "ui/connect_dialog.h"
#include "ui/connection_settings.h"
#include "ui/view_library.h"
#include "usb/wdusb_main.h"

namespace cfbdm {

LibraryState library_state;

namespace {

constexpr const char *default_settings_file = "drelmlibnew.ini";

// Every pod, kit thread and serial port held through a driver library, let go before the driver
// goes. Runs from an exit handler ahead of the drivers' own teardown, and again at unload.
void release_driver_libraries() {
    LibraryLock lock;
    // The USB kit's thread must stop before the kit library goes.
    detail::guarded([] { usb::usb_shutdown(); });
    // A serial port still open is closed before its driver library goes.
    detail::guarded([] { programmer::serial::unload(); });
    detail::guarded([] { ftdi::ftdi_unload_library(); });
    detail::guarded([] { osbdm::external_unload_osbdm_library(); });
}

// Load: before the host can call anything. Nothing here talks to hardware.
void on_library_load() {
    library_state.library_lock = new std::recursive_mutex;
    library_state.settings_file_name = default_settings_file;
    pods::install_pod_protocol();
    loaders::install_readers();
    pods::install_programmer_exchange(programmer::pod_exchange);
    pods::install_firmware_check(firmware::check_firmware_in_folders);
    programmer::ethernet::create_endpoint();
    pods::install_device_link(0, &ftdi::ftdi_device_link());
    pods::install_device_link(2, &osbdm::osbdm_device_link());
    install_driver_release(release_driver_libraries);
}

// Unload: after the host's last call.
void on_library_unload() {
    // An exit handler registered from here on could outlive this library.
    install_driver_release(nullptr);
    // What the user chose last is kept for the next run; a library never initialised has loaded
    // nothing and so has nothing of its own to keep.
    if (library_state.initialised) detail::guarded([] {
            LibraryLock lock;
            ui::save_connection_settings();
        });
    detail::guarded([] {
        ui::destroy_connect_dialog();
        ui::unload_dialog_view();
    });
    library_state.shutting_down = true;
    release_driver_libraries();
    detail::guarded([] { programmer::ethernet::close_endpoint(); });
    detail::guarded([] {
        close_trace_file();
        if (trace_enabled()) trace_line("UNLOAD_PORT_DRIVER");
    });
    detail::guarded([] { shut_down_trace(); });
    loaders::remove_readers();
    // Kept alive through everything above, which may still name them; freed last so that a host
    // that loads and unloads the library repeatedly does not lose them each time.
    catalogue::release_at_unload();
    programmer::serial::release_at_unload();
    programmer::ethernet::release_at_unload();
    ftdi::ftdi_release_at_unload();
    osbdm::osbdm_release_at_unload();
    delete library_state.library_lock;
    library_state.library_lock = nullptr;
}

// Declared after library_state, so it starts after the record exists and ends before it goes.
struct LibraryLifetime {
    LibraryLifetime() { on_library_load(); }
    ~LibraryLifetime() { on_library_unload(); }
} library_lifetime;

}  // namespace
}  // namespace cfbdm

#include "exports/frame.h"

#include "core/host.h"
#include "core/trace.h"
#include "ui/connect_dialog.h"
#include "ui/connection_settings.h"
#include "ui/view_library.h"

#include <atomic>
#include <string>

namespace cfbdm {
namespace {
// Set once initialize_dll has finished, so that later calls skip the lock.
std::atomic<bool> initialisation_complete = false;
}  // namespace

// The unlocked exports initialise too, so the first initialisation takes the lock: a second
// thread waits for it to finish instead of running it again or running ahead of it. A call
// re-entered from inside initialize_dll on the same thread finds `initialised` set and goes on.
void ensure_initialised() {
    if (initialisation_complete.load(std::memory_order_acquire)) return;
    LibraryLock lock;
    if (!library_state.initialised) initialize_dll();
}

void initialize_dll() {
    trace_line("initialize_dll");
    library_state.initialised = true;
    detail::guarded([] {
        ui::load_dialog_view();
        ui::create_connect_dialog();
    });
    detail::guarded([] { ui::load_connection_settings(); });
    initialisation_complete.store(true, std::memory_order_release);
}

void report_exception(std::string_view warning, std::string_view what) {
    send_host_message(warning);
    send_host_message(std::string("Exception Message : ").append(what));
}

}  // namespace cfbdm

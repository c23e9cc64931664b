#include "core/guard.h"

#include "platform/driver_library.h"

// The exit handlers of this library, as the C++ runtime registers its own: a handler tied to the
// library's handle runs when a host unloads it, not after it is gone.
extern "C" {
extern void *__dso_handle;
int __cxa_atexit(void (*handler)(void *), void *argument, void *dso_handle);
}

namespace cfbdm {
namespace {

void (*driver_release)() = nullptr;
uint64_t loads_when_registered = 0;
// Calls of this thread into the library; only the outermost one's return registers the release.
thread_local int depth = 0;

void release_drivers_at_exit(void *) {
    if (driver_release) driver_release();
}

}  // namespace

void install_driver_release(void (*release)()) { driver_release = release; }

void enter_library() {
    if (auto *lock = library_state.library_lock) {
        lock->lock();
        ++depth;
    }
}

void leave_library() {
    auto *lock = library_state.library_lock;
    if (!lock) return;
    // Each registration is one more exit handler: only after a load, never for a call that loaded
    // nothing.
    if (--depth == 0 && driver_release && platform::driver_libraries_loaded() != loads_when_registered) {
        loads_when_registered = platform::driver_libraries_loaded();
        // Not std::atexit: a sanitizer's interception of it forgets which library the handler is in.
        __cxa_atexit(release_drivers_at_exit, nullptr, &__dso_handle);
    }
    lock->unlock();
}

}  // namespace cfbdm

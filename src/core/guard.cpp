#include "core/guard.h"

#include "platform/driver_library.h"

#include <cstdlib>

namespace cfbdm {
namespace {

void (*driver_release)() = nullptr;
uint64_t loads_when_registered = 0;
// Calls of this thread into the library; only the outermost one's return registers the release.
thread_local int depth = 0;

void release_drivers_at_exit() {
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
        std::atexit(release_drivers_at_exit);
    }
    lock->unlock();
}

}  // namespace cfbdm

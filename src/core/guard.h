// What every floor of the library shares with the call frame: the library lock, the exception that
// marks a lost interface, and the barrier that keeps a failure from leaving a call.
#pragma once
#include "core/library_state.h"

#include <stdexcept>
#include <type_traits>

namespace cfbdm {

// Raised by the pod and programmer transports when a command cannot be completed. Whoever
// catches it clears interface_responding.
class CommandException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void enter_library();  // takes library_lock; does nothing once the lock is gone (after unload)
void leave_library();

// What lets go of every driver library's pods, threads and ports (null: nothing). When a process
// exits, the drivers' own teardown runs before this library's unload (they were loaded after it);
// so whenever a library call that loaded a driver returns, `release` is registered to run at exit
// (or when this library is unloaded), ahead of everything that call brought up.
void install_driver_release(void (*release)());

class LibraryLock {
public:
    LibraryLock() { enter_library(); }
    ~LibraryLock() { leave_library(); }
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
};

namespace detail {
template <class F>
using Result = std::invoke_result_t<F>;

// Wherever a failed pod or programmer command is caught, the interface counts as lost.
inline void interface_lost() noexcept { library_state.interface_responding = 0; }

// Runs body; any exception is consumed and the result is `fallback`.
template <class F, class R = Result<F>>
R guarded(F &&body, R fallback) noexcept {
    try {
        return body();
    } catch (const CommandException &) {
        interface_lost();
    } catch (...) {
    }
    return fallback;
}

template <class F>
void guarded(F &&body) noexcept {
    try {
        body();
    } catch (const CommandException &) {
        interface_lost();
    } catch (...) {
    }
}
}  // namespace detail

}  // namespace cfbdm

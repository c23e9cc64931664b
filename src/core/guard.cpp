#include "core/guard.h"

namespace cfbdm {

void enter_library() {
    if (auto *lock = library_state.library_lock) lock->lock();
}

void leave_library() {
    if (auto *lock = library_state.library_lock) lock->unlock();
}

}  // namespace cfbdm

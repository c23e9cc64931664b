/*
 * Global new and delete over malloc and free; setting fail_next_allocation makes the next new
 * throw bad_alloc, once.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace cfbdm::test {
std::atomic<bool> fail_next_allocation = false;
}

void *operator new(std::size_t size) {
    // exchange reads and clears the flag atomically, so only one allocation fails.
    if (cfbdm::test::fail_next_allocation.exchange(false)) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

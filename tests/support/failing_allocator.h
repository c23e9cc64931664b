// A replacement of the global allocation functions for the whole test program that can fail the
// next allocation on request: a failing allocation is the one exception any export can meet.
#pragma once
#include <atomic>

namespace cfbdm::test {
extern std::atomic<bool> fail_next_allocation;
}

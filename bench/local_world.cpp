// Benchmarks measure a simulated world of their own process, never a background world the user
// keeps running (which would also change under them).
#include <cstdlib>

namespace {
[[maybe_unused]] const int local_world = setenv("CFBDM_SIM_WORLD", "local", 1);
}  // namespace

// Every test keeps to a simulated world of its own process, whatever world runs in the background
// for the user; the programs a test starts inherit this. A test of the background world unsets it
// for the programs it runs.
#include <cstdlib>

namespace {
[[maybe_unused]] const int local_world = setenv("CFBDM_SIM_WORLD", "local", 0);
}  // namespace

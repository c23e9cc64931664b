// No test reads or keeps connection settings unless it names a folder for them: the library's
// own folder would carry one test's port and speeds into the next. A folder below a file can
// never be made, so reads find nothing and writes are dropped.
#include <cstdlib>

namespace {
const bool no_settings = [] { return setenv("CFBDM_SETTINGS_DIR", "/dev/null/no-settings", 0) == 0; }();
}  // namespace

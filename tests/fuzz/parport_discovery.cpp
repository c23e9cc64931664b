// Parallel-port discovery from the files Linux publishes: the input holds a proc base-addr file
// and a sys resources file, separated by a NUL byte. Any content gives a list of ports, never an
// exception.
#include "fuzz_support.h"
#include "parport_discovery.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const auto &root = cfbdm::fuzz::scratch_dir();
    auto rest = cfbdm::fuzz::as_text(data, size);
    cfbdm::fuzz::write_file(root.path() / "proc/sys/dev/parport/parport0/base-addr", cfbdm::fuzz::take_until(rest, '\0'));
    cfbdm::fuzz::write_file(root.path() / "sys/class/parport/parport1/device/resources", rest);
    const auto bases = cfbdm::portdrv::discover_parallel_ports(root.path().string());
    if (bases.size() > 2) std::abort();
    return 0;
}

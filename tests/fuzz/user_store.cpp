// The per-user store's files, through the store's public functions: the input holds the three
// key files (parallel ports, network addresses, network card) separated by NUL bytes. Whatever
// they hold, what is written reads back.
#include "fuzz_support.h"

#include "ports/user_store.h"

#include <cstdlib>

namespace {

// Walks the network addresses by their one-based indices, 1 through the store's count, and reports
// whether any of them equals `address` exactly.
bool listed(std::string_view address) {
    const int32_t count = cfbdm::user_store::count_network_addresses();
    for (int32_t k = 1; k <= count; ++k)
        if (cfbdm::user_store::read_network_address(k) == address) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    namespace store = cfbdm::user_store;
    // The static initialiser runs once per process, so XDG_CONFIG_HOME points at the scratch
    // directory before the first store call of the first input, and every later input reuses it.
    static const auto &dir = [] () -> const cfbdm::test::TempDir & {
        setenv("XDG_CONFIG_HOME", cfbdm::fuzz::scratch_dir().path().c_str(), 1);
        return cfbdm::fuzz::scratch_dir();
    }();
    // Emptying the directory first keeps files from an earlier input out of this one; "tavix" has
    // to be made again after the emptying.
    cfbdm::fuzz::empty_dir(dir.path());
    std::filesystem::create_directories(dir.path() / "tavix");
    std::string_view rest = cfbdm::fuzz::as_text(data, size);
    // Each take_until takes text from `rest` up to the next NUL, so the three files take the
    // input's pieces in this order.
    cfbdm::fuzz::write_file(store::key_file("Parallel Port"), cfbdm::fuzz::take_until(rest, '\0'));
    cfbdm::fuzz::write_file(store::key_file("Ethernet IP"), cfbdm::fuzz::take_until(rest, '\0'));
    cfbdm::fuzz::write_file(store::key_file("NetworkCardIP"), cfbdm::fuzz::take_until(rest, '\0'));

    // The reads only exercise parsing of whatever the files hold, so their results are thrown
    // away.
    for (uint16_t slot = 1; slot <= 3; ++slot) (void)store::read_lpt_address(slot);
    const int32_t count = store::count_network_addresses();
    // The range runs from 0 to count + 1 on purpose, one index below and one above the valid ones.
    for (int32_t k = 0; k <= count + 1; ++k) (void)store::read_network_address(k);
    (void)store::read_network_card_address();

    // Whatever the input held, each write must read back; abort makes the fuzzer report the input.
    store::write_lpt_address(2, 0x278);
    if (store::read_lpt_address(2) != 0x278) std::abort();
    store::add_network_address("192.0.2.77");
    if (!listed("192.0.2.77")) std::abort();
    const std::string first = store::read_network_address(1);
    store::remove_network_address(first);
    store::write_network_card_address("198.51.100.1");
    if (store::read_network_card_address() != "198.51.100.1") std::abort();
    return 0;
}

// The port driver for Linux: parallel ports through ioperm, inb and outb. No PCI BDM card has a
// Linux driver, so no instance ever opens and every card request reports that.
#include "parport_discovery.h"
#include "portdrv_api.h"

#include <sys/io.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#define PORTDRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Ports this process was granted; any other port is never touched, so a missing right can only
// fail an open, never crash the host. Grants change only when port access is enabled, while every
// inb and outb asks: the check is one atomic load, and only granting takes the lock.
constexpr std::size_t bits_per_word = 64;
std::array<std::atomic<uint64_t>, 0x10000 / bits_per_word> granted{};
std::mutex granting;
std::vector<std::pair<uint16_t, uint16_t>> granted_ranges;  // under `granting`

// The kernel keeps port rights per thread, and a thread that already ran when access was enabled
// does not have them: its first access after each grant repeats the grants for itself, or its
// inb would fault the whole host.
std::atomic<uint32_t> grant_generation{0};
thread_local uint32_t thread_generation = 0;

bool is_granted(uint16_t port) {
    return (granted[port / bits_per_word].load(std::memory_order_acquire) >> (port % bits_per_word)) & 1;
}

void grant(uint16_t port) {
    granted[port / bits_per_word].fetch_or(uint64_t{1} << (port % bits_per_word), std::memory_order_release);
}

bool thread_holds_grants() {
    std::lock_guard lock(granting);
    for (const auto &[base, count] : granted_ranges)
        if (ioperm(base, count, 1) != 0) return false;
    thread_generation = grant_generation.load(std::memory_order_relaxed);
    return true;
}

bool may_access(uint16_t port) {
    if (!is_granted(port)) return false;
    return thread_generation == grant_generation.load(std::memory_order_acquire) || thread_holds_grants();
}
}  // namespace

PORTDRV_EXPORT uint32_t portdrv_abi_version(void) { return PORTDRV_ABI_VERSION; }

PORTDRV_EXPORT int32_t portdrv_open_instance(uint32_t, portdrv_instance **instance) {
    if (instance) *instance = nullptr;
    return PORTDRV_CANNOT_OPEN;
}

PORTDRV_EXPORT void portdrv_close_instance(portdrv_instance *) {}
PORTDRV_EXPORT int32_t portdrv_control_request(portdrv_instance *) { return PORTDRV_NOT_AVAILABLE; }
PORTDRV_EXPORT int32_t portdrv_bios_lpt_table(portdrv_instance *, uint16_t *) {
    return PORTDRV_NOT_AVAILABLE;
}
PORTDRV_EXPORT int32_t portdrv_map_card_regions(portdrv_instance *, uint32_t *regions) {
    if (regions)
        for (int i = 0; i < 4; ++i) regions[i] = 0;
    return PORTDRV_NOT_AVAILABLE;
}
PORTDRV_EXPORT uint32_t portdrv_region_read(uint32_t) { return 0; }
PORTDRV_EXPORT void portdrv_region_write(uint32_t, uint32_t) {}

PORTDRV_EXPORT int32_t portdrv_list_parallel_ports(uint16_t *bases, int32_t max) {
    if (!bases || max <= 0) return 0;
    const auto found = cfbdm::portdrv::discover_parallel_ports("/");
    int32_t n = 0;
    for (; n < max && n < static_cast<int32_t>(found.size()); ++n) bases[n] = found[n];
    return n;
}

PORTDRV_EXPORT int32_t portdrv_enable_port_io(uint16_t base, uint16_t count) {
    if (count == 0 || uint32_t{base} + count > 0x10000) return EINVAL;
    if (ioperm(base, count, 1) != 0) return errno;
    std::lock_guard lock(granting);
    granted_ranges.emplace_back(base, count);
    // The generation moves before the ports show as granted, so no thread can see a new port
    // with an old generation.
    grant_generation.fetch_add(1, std::memory_order_release);
    for (uint32_t p = base; p < uint32_t{base} + count; ++p) grant(static_cast<uint16_t>(p));
    return 0;
}

PORTDRV_EXPORT uint8_t portdrv_inb(uint16_t port) { return may_access(port) ? inb(port) : 0xFF; }

PORTDRV_EXPORT void portdrv_outb(uint16_t port, uint8_t value) {
    if (may_access(port)) outb(value, port);
}

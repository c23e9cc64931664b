/*
 * Binds the port driver library once, on the first call of available(), and forwards each wrapper
 * to the bound function, keeping one open driver instance in file-level state. available() caches
 * its outcome in tried and bound, so a failed load is not retried until unload() resets
 * everything. Every wrapper goes through api(), which stays null until binding succeeded, and then
 * falls back to a fixed value instead. Wrappers that take the instance also need open_instance()
 * to have stored one first.
 */
#include "parallel/port_driver.h"

#include "core/trace.h"
#include "platform/driver_library.h"

#include <cerrno>

namespace cfbdm::port_driver {
namespace {

// One pointer per driver entry point, typed from the declarations in portdrv_api.h; all stay null
// unless every one of them binds.
struct Api {
    decltype(&portdrv_abi_version) abi_version = nullptr;
    decltype(&portdrv_open_instance) open_instance = nullptr;
    decltype(&portdrv_close_instance) close_instance = nullptr;
    decltype(&portdrv_control_request) control_request = nullptr;
    decltype(&portdrv_bios_lpt_table) bios_lpt_table = nullptr;
    decltype(&portdrv_map_card_regions) map_card_regions = nullptr;
    decltype(&portdrv_region_read) region_read = nullptr;
    decltype(&portdrv_region_write) region_write = nullptr;
    decltype(&portdrv_list_parallel_ports) list_parallel_ports = nullptr;
    decltype(&portdrv_enable_port_io) enable_port_io = nullptr;
    decltype(&portdrv_inb) inb = nullptr;
    decltype(&portdrv_outb) outb = nullptr;
};

// tried records that a load was attempted and bound that it fully succeeded; instance is owned
// here and closed only by open_instance or unload.
struct Driver {
    bool tried = false;
    bool bound = false;
    platform::DriverLibrary library;
    Api api;
    portdrv_instance *instance = nullptr;
};

Driver driver;

// The && chain stops at the first missing symbol and leaves the later pointers null, so the caller
// discards the whole Api on false.
bool bind_all(const platform::DriverLibrary &lib, Api &api) {
    return lib.bind(api.abi_version, "portdrv_abi_version") &&
           lib.bind(api.open_instance, "portdrv_open_instance") &&
           lib.bind(api.close_instance, "portdrv_close_instance") &&
           lib.bind(api.control_request, "portdrv_control_request") &&
           lib.bind(api.bios_lpt_table, "portdrv_bios_lpt_table") &&
           lib.bind(api.map_card_regions, "portdrv_map_card_regions") &&
           lib.bind(api.region_read, "portdrv_region_read") &&
           lib.bind(api.region_write, "portdrv_region_write") &&
           lib.bind(api.list_parallel_ports, "portdrv_list_parallel_ports") &&
           lib.bind(api.enable_port_io, "portdrv_enable_port_io") &&
           lib.bind(api.inb, "portdrv_inb") && lib.bind(api.outb, "portdrv_outb");
}

// Calling available() here means that the first wrapper call of any kind triggers the load.
const Api *api() { return available() ? &driver.api : nullptr; }

}  // namespace

bool available() {
    if (driver.tried) return driver.bound;
    driver.tried = true;
    driver.library = platform::DriverLibrary("TAVIXDRV.dll");
    if (!driver.library.loaded()) {
        tracef("Port driver not loaded: {}", driver.library.error());
        return false;
    }
    // Binds into a local Api so that driver.api stays all null unless every symbol and the version
    // check pass.
    Api api;
    if (!bind_all(driver.library, api) || api.abi_version() != PORTDRV_ABI_VERSION) {
        tracef("Port driver {} is incomplete or of another version.", driver.library.path());
        // tried stays true, so later calls return false without loading the file again.
        driver.library.close();
        return false;
    }
    driver.api = api;
    driver.bound = true;
    tracef("Port driver loaded from {}", driver.library.path());
    return true;
}

int32_t open_instance(uint32_t n) {
    auto *a = api();
    if (!a) return PORTDRV_CANNOT_OPEN;
    // Only one instance exists at a time: the previous one is closed and cleared before the new
    // open writes its handle.
    if (driver.instance) a->close_instance(driver.instance);
    driver.instance = nullptr;
    return a->open_instance(n, &driver.instance);
}

int32_t control_request() {
    auto *a = api();
    if (!a || !driver.instance) return PORTDRV_NOT_AVAILABLE;
    return a->control_request(driver.instance);
}

int32_t bios_lpt_table(std::array<uint16_t, 3> &table) {
    auto *a = api();
    if (!a || !driver.instance) return PORTDRV_NOT_AVAILABLE;
    return a->bios_lpt_table(driver.instance, table.data());
}

int32_t map_card_regions(std::array<uint32_t, 4> &regions) {
    // The array is zeroed before the call and again on failure, so a caller never sees partly
    // mapped regions; region 0 is what region_read and region_write ignore.
    regions = {};
    auto *a = api();
    if (!a || !driver.instance) return PORTDRV_NOT_AVAILABLE;
    int32_t status = a->map_card_regions(driver.instance, regions.data());
    if (status != PORTDRV_OK) regions = {};
    return status;
}

uint32_t region_read(uint32_t region) {
    auto *a = api();
    return a && region != 0 ? a->region_read(region) : 0;
}

void region_write(uint32_t region, uint32_t value) {
    if (auto *a = api(); a && region != 0) a->region_write(region, value);
}

int32_t list_parallel_ports(uint16_t *bases, int32_t max) {
    auto *a = api();
    return a ? a->list_parallel_ports(bases, max) : 0;
}

int32_t enable_port_io(uint16_t base, uint16_t count) {
    auto *a = api();
    return a ? a->enable_port_io(base, count) : ENOENT;
}

uint8_t inb(uint16_t port) {
    auto *a = api();
    return a ? a->inb(port) : 0xFF;
}

void outb(uint16_t port, uint8_t value) {
    if (auto *a = api()) a->outb(port, value);
}

void unload() {
    // close_instance is called only when bound, because only then is the pointer valid; assigning
    // a fresh Driver clears tried, so the next available() loads again, and the move assignment
    // closes the library handle.
    if (driver.bound && driver.instance) driver.api.close_instance(driver.instance);
    driver = Driver{};
}

}  // namespace cfbdm::port_driver

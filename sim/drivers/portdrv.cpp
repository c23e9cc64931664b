// The simulator's stand-in for the port driver (libtavixdrv.so): the same C functions as the real
// driver, served by the simulated world.
//
// Instances: instance n opens when the world has PCI card n. Instance 1 also opens when there is
// no card but the world has parallel ports, because the firmware LPT table is read through it; it
// then maps no regions (PORTDRV_REQUEST_FAILED, all zero), so a catalogue that counts every open
// instance as a card sees card 1 with null regions and cannot open it. Region values look like
// bus addresses: card n, region r at 0xFEB00000 + (n-1)*64K + (r-1)*4K; an unknown region reads
// all ones (a read nobody answers), writes to it are dropped.
//
// Port I/O: as with ioperm(2), a process must enable a port range before inb/outb reach it; any
// range inside the 64K port space is granted. A port without a grant reads 0xFF and ignores
// writes, and the first such access to each port is reported on stderr. A granted port that no
// cable owns reads 0xFF.
#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/world.h"
#include "portdrv/portdrv_api.h"

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <new>

#define PORTDRV_EXPORT extern "C" __attribute__((visibility("default")))

struct portdrv_instance {
    uint32_t number;
};

namespace {

using namespace cfbdm::sim;

struct PortGrants {
    std::bitset<0x10000> granted;
    std::bitset<0x10000> reported;
};

PortGrants port_grants;  // constant-initialised: no guard to pass on every access

PortGrants &grants() { return port_grants; }

// Once per port that was never granted: say so.
[[gnu::noinline]] bool refuse(uint16_t port) {
    PortGrants &g = grants();
    if (!g.reported[port]) {
        g.reported[port] = true;
        std::fprintf(stderr, "cfbdm-sim: port 0x%04X accessed without portdrv_enable_port_io\n", port);
    }
    return false;
}

inline bool may_access(uint16_t port) { return grants().granted[port] || refuse(port); }

// Attached to a persistent world, a cable or card is taken over into this process before its
// first access (remote.h); once taken it stays here, so the check costs a bit test. Under
// world_mutex().
int attached_world = -1;  // not asked yet
std::bitset<16> held[2];

bool take(remote::Kind kind, int number) {
    if (attached_world < 0) attached_world = remote::attached();
    if (!attached_world) return true;
    auto bit = held[static_cast<int>(kind)][static_cast<std::size_t>(number) & 15];
    if (!bit) bit = remote::hold(kind, number);
    return bit;
}

inline bool taken(remote::Kind kind, int number) { return attached_world == 0 || take(kind, number); }

// Nothing may leave a C function: a failure inside gives the fallback value.
template <class R, class F>
R guarded(R fallback, F body) {
    try {
        std::lock_guard lock(world_mutex());
        return body(world());
    } catch (...) {
        return fallback;
    }
}

}  // namespace

PORTDRV_EXPORT uint32_t portdrv_abi_version(void) { return PORTDRV_ABI_VERSION; }

PORTDRV_EXPORT int32_t portdrv_open_instance(uint32_t n, portdrv_instance **instance) {
    if (!instance) return PORTDRV_CANNOT_OPEN;
    *instance = nullptr;
    return guarded<int32_t>(PORTDRV_CANNOT_OPEN, [&](World &w) {
        bool exists = n >= 1 && n <= 6 && (w.card(static_cast<int>(n)) || (n == 1 && !w.cables().empty()));
        if (!exists) return PORTDRV_CANNOT_OPEN;
        *instance = new (std::nothrow) portdrv_instance{n};
        return *instance ? PORTDRV_OK : PORTDRV_CANNOT_OPEN;
    });
}

PORTDRV_EXPORT void portdrv_close_instance(portdrv_instance *instance) { delete instance; }

PORTDRV_EXPORT int32_t portdrv_control_request(portdrv_instance *instance) {
    return instance ? PORTDRV_OK : PORTDRV_NOT_AVAILABLE;
}

PORTDRV_EXPORT int32_t portdrv_bios_lpt_table(portdrv_instance *instance, uint16_t table[3]) {
    if (!instance) return PORTDRV_NOT_AVAILABLE;
    if (!table) return PORTDRV_REQUEST_FAILED;
    return guarded<int32_t>(PORTDRV_REQUEST_FAILED, [&](World &w) {
        for (int i = 0; i < 3; ++i) {
            Cable *c = w.lpt(i + 1);
            table[i] = c ? c->base() : 0;
        }
        return PORTDRV_OK;
    });
}

PORTDRV_EXPORT int32_t portdrv_map_card_regions(portdrv_instance *instance, uint32_t regions[4]) {
    if (!instance) return PORTDRV_NOT_AVAILABLE;
    if (!regions) return PORTDRV_REQUEST_FAILED;
    for (int r = 0; r < 4; ++r) regions[r] = 0;
    return guarded<int32_t>(PORTDRV_REQUEST_FAILED, [&](World &w) {
        PciCard *card = w.card(static_cast<int>(instance->number));
        if (!card) return PORTDRV_REQUEST_FAILED;
        for (int r = 0; r < 4; ++r) regions[r] = card->region_value(r + 1);
        return PORTDRV_OK;
    });
}

PORTDRV_EXPORT uint32_t portdrv_region_read(uint32_t region) {
    return guarded<uint32_t>(0xFFFFFFFF, [&](World &w) {
        int r = 0;
        PciCard *card = w.card_by_region(region, r);
        if (!card) return 0xFFFFFFFFu;
        // A card another process holds answers like one with nothing behind it: not busy, every
        // frame S=1 $FFFF, the lines floating.
        if (!taken(remote::Kind::card, card->number())) return r == 1 ? 0x0000FFFFu : 0xFFFFFFFFu;
        return card->read(r);
    });
}

PORTDRV_EXPORT void portdrv_region_write(uint32_t region, uint32_t value) {
    guarded<int>(0, [&](World &w) {
        int r = 0;
        PciCard *card = w.card_by_region(region, r);
        if (card && taken(remote::Kind::card, card->number())) card->write(r, value);
        return 0;
    });
}

PORTDRV_EXPORT int32_t portdrv_list_parallel_ports(uint16_t *bases, int32_t max) {
    if (!bases || max <= 0) return 0;
    return guarded<int32_t>(0, [&](World &w) {
        int32_t highest = 0;
        for (auto &c : w.cables()) highest = std::max<int32_t>(highest, c->number());
        int32_t count = std::min(highest, max);
        for (int32_t i = 0; i < count; ++i) {
            Cable *c = w.lpt(i + 1);
            bases[i] = c ? c->base() : 0;
        }
        return count;
    });
}

PORTDRV_EXPORT int32_t portdrv_enable_port_io(uint16_t base, uint16_t count) {
    if (uint32_t{base} + count > 0x10000) return EINVAL;
    std::lock_guard lock(world_mutex());
    for (uint32_t p = base; p < uint32_t{base} + count; ++p) grants().granted[p] = true;
    return 0;
}

PORTDRV_EXPORT uint8_t portdrv_inb(uint16_t port) {
    return guarded<uint8_t>(0xFF, [&](World &w) -> uint8_t {
        if (!may_access(port)) return 0xFF;
        Cable *c = w.cable_at(port);
        if (!c) return 0xFF;
        // A cable another process holds reads like one with no target: nothing answers.
        if (!taken(remote::Kind::cable, c->number())) return port == c->base() + 1 ? status::floating : 0xFF;
        return c->read(port);
    });
}

PORTDRV_EXPORT void portdrv_outb(uint16_t port, uint8_t value) {
    guarded<int>(0, [&](World &w) {
        if (!may_access(port)) return 0;
        Cable *c = w.cable_at(port);
        if (c && taken(remote::Kind::cable, c->number())) c->write(port, value);
        return 0;
    });
}

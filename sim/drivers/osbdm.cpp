// The simulator's stand-in for the open-source pod driver library (libtavixosbdmv1.so): its twenty
// functions, served by the simulated world's open-source pods (pod_link_calls.h: this process's
// world, or the persistent one).
//
// osbdm_init lists the pods in debug mode that are plugged in; osbdm_open opens one of that list,
// osbdm_bootloader_open_device the first pod in boot-loader mode. One pod is open at a time. Every
// exchange and every block chunk takes the pod's USB round trip, waited outside the world's lock.
// Result bytes: 0 done, 1 nothing open or no such pod, 2 the pod went away, 3 the pod did not
// answer or refused, 4 a bad argument.
#include "cfbdm_sim/pod_link_calls.h"
#include "cfbdm_sim/remote.h"
#include "osbdm/osbdm_api.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#define OSBDM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cfbdm::sim;
using namespace cfbdm::sim::osbdm_calls;
using Clock = std::chrono::steady_clock;

constexpr std::size_t exchange_room = 64;  // bytes the caller's buffer holds for a reply

struct Library {
    std::vector<PodRef> listed;  // as of the last osbdm_init
    std::optional<PodRef> open;
    std::optional<uint32_t> locked;  // the open pod's index, locked in the persistent world
    bool bootloader = false;  // the open pod is open in boot-loader mode
    uint32_t speed_khz = 250;
};

std::mutex library_mutex;
Library library;

// An open pod is its process's alone: in a persistent world it is locked there, and one that
// another process has open does not open here. With library_mutex held.
void unlock_pod() {
    if (library.locked) remote::let_go(remote::Kind::osbdm_pod, static_cast<int>(*library.locked));
    library.locked.reset();
}

bool lock_pod(const PodRef &pod) {
    unlock_pod();
    if (!remote::attached()) return true;
    if (!remote::hold(remote::Kind::osbdm_pod, static_cast<int>(pod.index))) return false;
    library.locked = pod.index;
    return true;
}

void wait_round_trips(uint32_t latency_us, uint32_t count) {
    if (latency_us == 0 || count == 0) return;
    const auto until = Clock::now() + std::chrono::microseconds(uint64_t{latency_us} * count);
    constexpr auto spin = std::chrono::microseconds(150);
    if (Clock::now() + spin < until) std::this_thread::sleep_until(until - spin);
    while (Clock::now() < until) {
    }
}

// Runs one operation on the open pod (open in that mode), then waits the round trips it took.
Reply on_open_pod(bool bootloader, Op op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                  std::span<const uint8_t> data = {}) {
    Reply r;
    try {
        std::lock_guard lock(library_mutex);
        if (!library.open || library.bootloader != bootloader) {
            r.result = not_open;
            return r;
        }
        r = run(*library.open, op, a, b, c, data);
    } catch (...) {
        r = Reply{};
        r.result = failed;
        return r;
    }
    wait_round_trips(r.latency_us, r.trips);
    return r;
}

uint8_t simple(bool bootloader, Op op, uint32_t a = 0, uint32_t b = 0, std::span<const uint8_t> data = {}) {
    return on_open_pod(bootloader, op, a, b, 0, data).result;
}

// The element size in bytes of a block call's width in bits, or 0 for a width there is not.
uint32_t element_bytes(uint8_t width) { return width == 8 || width == 16 || width == 32 ? width / 8u : 0u; }

// The pods plugged in: null when the world cannot be reached.
std::optional<std::vector<Listed>> plugged_in() {
    try {
        return osbdm_calls::list();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

OSBDM_EXPORT uint32_t osbdm_DLL_VERSION(void) { return 100; }

OSBDM_EXPORT uint8_t osbdm_init(void) {
    const auto pods = plugged_in();
    std::lock_guard lock(library_mutex);
    library.listed.clear();
    if (!pods) return 0;
    for (const Listed &p : *pods)
        if (!p.bootloader) library.listed.push_back(p.ref);
    return static_cast<uint8_t>(std::min<std::size_t>(library.listed.size(), 255));
}

OSBDM_EXPORT uint8_t osbdm_open(uint8_t index) {
    const auto pods = plugged_in();
    std::lock_guard lock(library_mutex);
    library.open.reset();
    if (index >= library.listed.size() || !pods) return not_open;
    const PodRef wanted = library.listed[index];
    if (std::none_of(pods->begin(), pods->end(), [&](const Listed &p) { return p.ref == wanted; })) return gone;
    if (!lock_pod(wanted)) return not_open;
    library.open = wanted;
    library.bootloader = false;
    return done;
}

OSBDM_EXPORT uint8_t osbdm_close(void) {
    std::lock_guard lock(library_mutex);
    library.open.reset();
    unlock_pod();
    return done;
}

OSBDM_EXPORT uint8_t osbdm_init_hardware(void) { return simple(false, Op::touch); }

OSBDM_EXPORT uint8_t osbdmAPI_exchange_special_feature_command(uint8_t code, uint32_t *length, uint8_t *data) {
    if (!length || (!data && *length) || *length > exchange_room) return bad_argument;
    Reply r = on_open_pod(false, Op::exchange, code, 0, 0, {data, *length});
    if (r.result == done && r.data.size() > exchange_room) r.result = failed;
    if (r.result == failed) *length = 0;
    if (r.result != done) return r.result;
    std::copy(r.data.begin(), r.data.end(), data);
    *length = static_cast<uint32_t>(r.data.size());
    return done;
}

OSBDM_EXPORT uint8_t osbdm_get_version(uint8_t *buffer) {
    if (!buffer) return bad_argument;
    const Reply r = on_open_pod(false, Op::version);
    if (r.result == done) std::copy(r.data.begin(), r.data.end(), buffer + 2);
    return r.result;
}

OSBDM_EXPORT uint8_t osbdm_set_speed(uint32_t khz) {
    std::lock_guard lock(library_mutex);
    library.speed_khz = khz;
    return done;
}

OSBDM_EXPORT uint8_t osbdm_get_speed(uint32_t *khz) {
    if (!khz) return bad_argument;
    std::lock_guard lock(library_mutex);
    *khz = library.speed_khz;
    return done;
}

// Run control of the library's own: the debug commands go through the exchange instead.
OSBDM_EXPORT uint8_t osbdm_target_reset(uint8_t) { return simple(false, Op::touch); }
OSBDM_EXPORT uint8_t osbdm_target_halt(void) { return simple(false, Op::touch); }
OSBDM_EXPORT uint8_t osbdm_target_go(void) { return simple(false, Op::touch); }
OSBDM_EXPORT uint8_t osbdm_target_step(void) { return simple(false, Op::touch); }

OSBDM_EXPORT uint8_t osbdm_bootloader_open_device(uint8_t) {
    const auto pods = plugged_in();
    std::lock_guard lock(library_mutex);
    library.open.reset();
    if (!pods) return not_open;
    for (const Listed &p : *pods) {
        if (!p.bootloader) continue;
        if (!lock_pod(p.ref)) return not_open;
        library.open = p.ref;
        library.bootloader = true;
        return done;
    }
    return not_open;
}

// The boot-loader's flash: erase first..second (inclusive), program and verify `second` bytes at
// `first`.
OSBDM_EXPORT uint8_t osbdm_bootloader_erase_flash_block(uint32_t first, uint32_t second) {
    return simple(true, Op::erase, first, second);
}

OSBDM_EXPORT uint8_t osbdm_bootloader_program_flash_block(uint32_t first, uint32_t second, uint8_t *data) {
    if (!data) return bad_argument;
    return simple(true, Op::program, first, second, {data, second});
}

OSBDM_EXPORT uint8_t osbdm_bootloader_verify_flash_block(uint32_t first, uint32_t second, uint8_t *data) {
    if (!data) return bad_argument;
    return simple(true, Op::verify, first, second, {data, second});
}

OSBDM_EXPORT uint8_t osbdm_write_block(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    const uint32_t size = element_bytes(width);
    if (!size || (!data && count)) return bad_argument;
    return simple(false, Op::write_block, address, size, {data, count});
}

OSBDM_EXPORT uint8_t osbdm_read_block(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    const uint32_t size = element_bytes(width);
    if (!size || (!data && count)) return bad_argument;
    const Reply r = on_open_pod(false, Op::read_block, address, size, count);
    // A read that failed part-way still delivers what it read.
    std::copy_n(r.data.begin(), std::min<std::size_t>(r.data.size(), count), data);
    return r.result;
}

// Fills `count` bytes with the first element of `data`, repeated.
OSBDM_EXPORT uint8_t osbdm_write_fill(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    const uint32_t size = element_bytes(width);
    if (!size || (!data && count)) return bad_argument;
    return on_open_pod(false, Op::write_fill, address, size, count, {data, std::min(size, count)}).result;
}

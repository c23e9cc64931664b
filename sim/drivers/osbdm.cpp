// The simulator's stand-in for the open-source pod driver library (libtavixosbdmv1.so): its twenty
// functions, served by the simulated world's open-source pods.
//
// osbdm_init lists the pods in debug mode that are plugged in; osbdm_open opens one of that list,
// osbdm_bootloader_open_device the first pod in boot-loader mode. One pod is open at a time. Every
// exchange and every block chunk takes the pod's USB round trip, waited outside the world's lock.
// Result bytes: 0 done, 1 nothing open or no such pod, 2 the pod went away, 3 the pod did not
// answer or refused, 4 a bad argument.
#include "cfbdm_sim/world.h"
#include "osbdm/osbdm_api.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#define OSBDM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace cfbdm::sim;
using Clock = std::chrono::steady_clock;

constexpr uint8_t done = 0, not_open = 1, gone = 2, failed = 3, bad_argument = 4;
constexpr std::size_t exchange_room = 64;  // bytes the caller's buffer holds for a reply

struct Library {
    std::vector<OsbdmPod *> listed;  // as of the last osbdm_init
    OsbdmPod *open = nullptr;
    bool bootloader = false;  // the open pod is open in boot-loader mode
    uint32_t speed_khz = 250;
};

std::mutex library_mutex;
Library library;

// The open pod, with the world locked by the caller; null when none is open or it is gone.
OsbdmPod *open_pod(bool bootloader) {
    if (!library.open || library.bootloader != bootloader) return nullptr;
    for (auto &p : world().osbdm_pods())
        if (p.get() == library.open) return p->attached() ? p.get() : nullptr;
    return nullptr;
}

void wait_round_trips(uint32_t latency_us, uint32_t count) {
    if (latency_us == 0 || count == 0) return;
    const auto until = Clock::now() + std::chrono::microseconds(uint64_t{latency_us} * count);
    constexpr auto spin = std::chrono::microseconds(150);
    if (Clock::now() + spin < until) std::this_thread::sleep_until(until - spin);
    while (Clock::now() < until) {
    }
}

// Runs `body` on the open pod under both locks; then waits the round trips it reports.
template <class Body>
uint8_t with_open_pod(bool bootloader, Body body) {
    uint32_t latency = 0, trips = 0;
    uint8_t result = not_open;
    try {
        std::lock_guard lock(library_mutex);
        std::lock_guard world_lock(world_mutex());
        OsbdmPod *pod = open_pod(bootloader);
        if (!pod) return library.open ? gone : not_open;
        if (!pod->call()) return gone;
        latency = pod->config().latency_us;
        result = body(*pod, trips);
    } catch (...) {
        return failed;
    }
    wait_round_trips(latency, trips);
    return result;
}

template <class Transfer>
uint8_t block(uint8_t width, uint32_t count, const uint8_t *data, Transfer transfer) {
    if ((width != 8 && width != 16 && width != 32) || (!data && count)) return bad_argument;
    return with_open_pod(false, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = pod.round_trips(count);
        pod.count_block_call(trips);
        return transfer(pod, static_cast<unsigned>(width / 8)) ? done : failed;
    });
}

}  // namespace

OSBDM_EXPORT uint32_t osbdm_DLL_VERSION(void) { return 100; }

OSBDM_EXPORT uint8_t osbdm_init(void) {
    try {
        std::lock_guard lock(library_mutex);
        std::lock_guard world_lock(world_mutex());
        library.listed.clear();
        for (auto &p : world().osbdm_pods())
            if (p->attached() && !p->config().bootloader) library.listed.push_back(p.get());
        return static_cast<uint8_t>(std::min<std::size_t>(library.listed.size(), 255));
    } catch (...) {
        return 0;
    }
}

OSBDM_EXPORT uint8_t osbdm_open(uint8_t index) {
    std::lock_guard lock(library_mutex);
    std::lock_guard world_lock(world_mutex());
    library.open = nullptr;
    if (index >= library.listed.size()) return not_open;
    for (auto &p : world().osbdm_pods()) {
        if (p.get() != library.listed[index]) continue;
        if (!p->attached()) return gone;
        library.open = p.get();
        library.bootloader = false;
        return done;
    }
    return not_open;
}

OSBDM_EXPORT uint8_t osbdm_close(void) {
    std::lock_guard lock(library_mutex);
    library.open = nullptr;
    return done;
}

OSBDM_EXPORT uint8_t osbdm_init_hardware(void) {
    return with_open_pod(false, [](OsbdmPod &, uint32_t &trips) {
        trips = 1;
        return done;
    });
}

OSBDM_EXPORT uint8_t osbdmAPI_exchange_special_feature_command(uint8_t code, uint32_t *length, uint8_t *data) {
    if (!length || (!data && *length) || *length > exchange_room) return bad_argument;
    return with_open_pod(false, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = 1;
        const auto reply = pod.exchange(code, {data, *length});
        if (!reply || reply->size() > exchange_room) {
            *length = 0;
            return failed;
        }
        std::copy(reply->begin(), reply->end(), data);
        *length = static_cast<uint32_t>(reply->size());
        return done;
    });
}

OSBDM_EXPORT uint8_t osbdm_get_version(uint8_t *buffer) {
    if (!buffer) return bad_argument;
    return with_open_pod(false, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = 1;
        std::copy(pod.config().version.begin(), pod.config().version.end(), buffer + 2);
        return done;
    });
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
#define OSBDM_ACCEPT(name, parameters)                                                             \
    OSBDM_EXPORT uint8_t name parameters {                                                         \
        return with_open_pod(false, [](OsbdmPod &, uint32_t &trips) {                              \
            trips = 1;                                                                             \
            return done;                                                                           \
        });                                                                                        \
    }
OSBDM_ACCEPT(osbdm_target_reset, (uint8_t))
OSBDM_ACCEPT(osbdm_target_halt, (void))
OSBDM_ACCEPT(osbdm_target_go, (void))
OSBDM_ACCEPT(osbdm_target_step, (void))

OSBDM_EXPORT uint8_t osbdm_bootloader_open_device(uint8_t) {
    std::lock_guard lock(library_mutex);
    std::lock_guard world_lock(world_mutex());
    library.open = nullptr;
    for (auto &p : world().osbdm_pods()) {
        if (p->attached() && p->config().bootloader) {
            library.open = p.get();
            library.bootloader = true;
            return done;
        }
    }
    return not_open;
}

// The boot-loader's flash: erase first..second (inclusive), program and verify `second` bytes at
// `first`.
OSBDM_EXPORT uint8_t osbdm_bootloader_erase_flash_block(uint32_t first, uint32_t second) {
    return with_open_pod(true, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = 1;
        if (first > second || second >= pod.flash().size()) return bad_argument;
        std::fill(pod.flash().begin() + first, pod.flash().begin() + second + 1, uint8_t{0xFF});
        return done;
    });
}

OSBDM_EXPORT uint8_t osbdm_bootloader_program_flash_block(uint32_t first, uint32_t second, uint8_t *data) {
    return with_open_pod(true, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = 1;
        if (!data || uint64_t{first} + second > pod.flash().size()) return bad_argument;
        std::copy_n(data, second, pod.flash().begin() + first);
        return done;
    });
}

OSBDM_EXPORT uint8_t osbdm_bootloader_verify_flash_block(uint32_t first, uint32_t second, uint8_t *data) {
    return with_open_pod(true, [&](OsbdmPod &pod, uint32_t &trips) {
        trips = 1;
        if (!data || uint64_t{first} + second > pod.flash().size()) return bad_argument;
        return std::equal(data, data + second, pod.flash().begin() + first) ? done : failed;
    });
}

OSBDM_EXPORT uint8_t osbdm_write_block(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    return block(width, count, data, [&](OsbdmPod &pod, unsigned size) {
        return pod.firmware().write_block(size, address, {data, count});
    });
}

OSBDM_EXPORT uint8_t osbdm_read_block(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    return block(width, count, data, [&](OsbdmPod &pod, unsigned size) {
        return pod.firmware().read_block(size, address, {data, count});
    });
}

// Fills `count` bytes with the first element of `data`, repeated.
OSBDM_EXPORT uint8_t osbdm_write_fill(uint8_t, uint8_t width, uint32_t address, uint8_t *data, uint32_t count) {
    return block(width, count, data, [&](OsbdmPod &pod, unsigned size) {
        std::vector<uint8_t> filled(count);
        for (uint32_t i = 0; i < count; ++i) filled[i] = data[i % size];
        return pod.firmware().write_block(size, address, filled);
    });
}

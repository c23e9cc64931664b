// The operations the stand-in FTDI and open-source pod libraries perform on the world's pods. Each
// runs on this process's world under its lock or, when the process uses a persistent world
// (remote.h), in that world's server as one call: one code path for both, so that a pod keeps its
// state from one program run to the next, as the USB kit's pods do.
//
// A pod is named by its place in the world's list and the id it got when it was built, so that a
// handle kept across a replaced world finds no pod rather than another one.
#pragma once
#include "cfbdm_sim/api.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cfbdm::sim {

struct PodRef {
    uint32_t index = 0;
    uint64_t id = 0;
    bool operator==(const PodRef &) const = default;
};

namespace ftdi_calls {

using Clock = std::chrono::steady_clock;

struct Listed {
    PodRef ref;
    std::string serial, description;
};
// The pods still plugged in, in the library's order.
CFBDM_SIM_API std::vector<Listed> list();

// Every call below: nothing (or false) when the pod is gone.
CFBDM_SIM_API bool alive(PodRef pod);
// False too when the pod went away with these bytes.
CFBDM_SIM_API bool write(PodRef pod, std::span<const uint8_t> bytes);
// The bytes that have arrived from the pod, moved out of it, and when the next ones will (nothing:
// none are on their way).
struct Arrived {
    std::vector<uint8_t> bytes;
    std::optional<Clock::time_point> next;
};
CFBDM_SIM_API std::optional<Arrived> take(PodRef pod);
CFBDM_SIM_API bool set_latency_timer(PodRef pod, uint8_t ms);
CFBDM_SIM_API bool purge(PodRef pod, bool receive, bool transmit);
CFBDM_SIM_API std::optional<std::vector<uint8_t>> user_area(PodRef pod);  // 64 bytes
CFBDM_SIM_API bool set_user_area(PodRef pod, std::span<const uint8_t> bytes);  // at most 64
struct Identity {
    std::string serial, description;
};
CFBDM_SIM_API std::optional<Identity> identity(PodRef pod);
CFBDM_SIM_API bool set_identity(PodRef pod, const Identity &identity);

}  // namespace ftdi_calls

namespace osbdm_calls {

// The library's result bytes.
constexpr uint8_t done = 0, not_open = 1, gone = 2, failed = 3, bad_argument = 4;

struct Listed {
    PodRef ref;
    bool bootloader = false;
};
CFBDM_SIM_API std::vector<Listed> list();  // the pods plugged in, in the library's order

enum class Op : uint8_t {
    touch,        // one round trip, nothing else
    exchange,     // a = command code, data = parameters; the reply after the acknowledge
    version,      // the eight version bytes
    erase,        // boot-loader flash a..b inclusive
    program,      // data at a (b bytes)
    verify,       // data against the flash at a (b bytes)
    write_block,  // data at address a, b bytes an element
    read_block,   // c bytes from address a, b bytes an element
    write_fill,   // c bytes at address a filled with data (one element of b bytes), repeated
};
struct Reply {
    uint8_t result = done;
    uint32_t latency_us = 0;  // the pod's round trip, for the caller to wait out `trips` times
    uint32_t trips = 0;
    std::vector<uint8_t> data;
};
// Counts as one call of the library against the pod's unplug fault.
CFBDM_SIM_API Reply run(PodRef pod, Op op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                        std::span<const uint8_t> data = {});

}  // namespace osbdm_calls

// The server's side.
void register_pod_link_calls();

}  // namespace cfbdm::sim

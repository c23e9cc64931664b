// A device link: the byte carrier under the direct pod link, one per kind of pod (the USB kit's
// pods, the FTDI pod, the embedded open-source pod). Every link offers the same five operations;
// the pod protocol above calls them, the links below fill them in, and the library's load wires
// each link to its pod kind.
#pragma once
#include <cstdint>
#include <span>

namespace cfbdm {

struct DeviceLink {
    void (*reset)();
    uint32_t (*pending)();  // reply bytes waiting
    // Up to into.size() reply bytes, to its start; how many. A link whose reply arrives over time
    // (the FTDI pod's byte pipe) blocks until they are there or the last write's wait is over.
    uint32_t (*read)(std::span<uint8_t> into);
    // The framed packet; `wait_ms`: how long its reply may take.
    void (*write)(std::span<const uint8_t> packet, uint32_t wait_ms);
    uint32_t (*error)();
};

}  // namespace cfbdm

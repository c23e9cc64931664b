// What a pod sends back, as the pod command protocol reads it from the FTDI pod's byte pipe: the
// acknowledge, reply words and block data of the engine's main paths, over a device link whose
// bytes are the input. Each packet written takes one input byte as the number of reply bytes that
// arrive for it; a read past them finds the link failed. Besides not crashing: a failure is the
// pod counted lost (CommandException), and a block read stays within its buffers.
#include "pod_operations.h"

#include "core/library_state.h"
#include "pods/pod_protocol.h"

#include <algorithm>

namespace {

using namespace cfbdm;

struct Input {
    const uint8_t *data = nullptr;
    std::size_t size = 0, at = 0;
    std::size_t arrived = 0;  // reply bytes of the last packet not read yet
} input;

const DeviceLink byte_pipe{
    [] {},
    [] { return static_cast<uint32_t>(input.arrived); },
    [](std::span<uint8_t> into) {
        const std::size_t n = std::min(into.size(), input.arrived);
        std::copy_n(input.data + input.at, n, into.begin());
        input.at += n;
        input.arrived -= n;
        return static_cast<uint32_t>(n);
    },
    [](std::span<const uint8_t>, uint32_t) {
        input.at += input.arrived;  // what the last packet's reply left unread is gone
        input.arrived = 0;
        if (input.at >= input.size) return;
        const std::size_t count = input.data[input.at++];
        input.arrived = std::min(count, input.size - input.at);
    },
    // Nothing more on its way: the link reports a failure rather than let the protocol wait.
    [] { return input.arrived == 0 ? uint32_t{4} : uint32_t{0}; },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        fuzz::use_direct_pod_link(0);
        pods::install_device_link(0, &byte_pipe);
        return true;
    }();
    (void)ready;
    input = Input{data, size};
    fuzz::run_pod_operations([] { return input.at; }, input.size);
    return 0;
}

/*
 * Keeps the PodPrimitives in use behind one pointer that starts at, and falls back to, a silent
 * NoPod, so pod_primitives() always has an object to return.
 */
#include "link/pod_primitives.h"

#include <cstring>

namespace cfbdm {
namespace {

// No pod open: nothing goes out and every answer is 0, as with a pod that stopped answering.
class NoPod final : public PodPrimitives {
public:
    void send8(uint8_t) override {}
    void send_cmd_std(uint8_t) override {}
    void send_cmd(uint8_t) override {}
    uint16_t recv16() override { return 0; }
    uint8_t pod_port_read(uint16_t) override { return 0; }
    void pod_port_write(uint16_t, uint8_t) override {}
    // Even with no pod this reports a nonzero payload size, so code sizing packets from it gets a
    // usable limit.
    uint16_t max_pod_payload() override { return 1200; }
    void set_shift_speed(uint16_t) override {}
    bool osbdm_block_read(uint32_t, uint32_t length, uint8_t, uint8_t *data) override {
        if (data) std::memset(data, 0, length);
        return false;
    }
    bool osbdm_block_write(uint32_t, uint32_t, uint8_t, const uint8_t *) override { return false; }
};

NoPod no_pod;
PodPrimitives *installed = &no_pod;

}  // namespace

PodPrimitives &pod_primitives() { return *installed; }

PodPrimitives *install_pod_primitives(PodPrimitives *primitives) {
    // The NoPod default is never handed back; a caller receives null for it.
    PodPrimitives *previous = installed == &no_pod ? nullptr : installed;
    installed = primitives ? primitives : &no_pod;
    return previous;
}

}  // namespace cfbdm

// The pod command protocol as the BDM engine and the port access layer use it: bytes queued into
// a packet, the packet sent (the pod acknowledges it), reply words received, and the pod's
// emulated parallel-port registers. The pod protocol puts the real link behind this; until a pod
// is open the installed primitives behave like a pod that no longer answers (nothing is sent,
// every reply is 0).
#pragma once
#include <cstdint>

namespace cfbdm {

class PodPrimitives {
public:
    virtual ~PodPrimitives() = default;

    virtual void send8(uint8_t byte) = 0;          // appends a byte to the packet
    virtual void send_cmd_std(uint8_t last) = 0;   // appends the last byte, sends, standard wait
    virtual void send_cmd(uint8_t last) = 0;       // the same with the long wait (5000 ms)
    virtual uint16_t recv16() = 0;                 // one reply word, high byte first
    virtual uint8_t pod_port_read(uint16_t port) = 0;  // the pod's emulated port registers
    virtual void pod_port_write(uint16_t port, uint8_t value) = 0;
    virtual uint16_t max_pod_payload() = 0;        // largest packet payload the link takes
    virtual void set_shift_speed(uint16_t speed) = 0;  // the open pod's or programmer's BDM speed

    // Block transfers of the embedded open-source pod (pod_subkind 2), done by its own driver
    // library: `width` is 8, 16 or 32 bits; true on success.
    virtual bool osbdm_block_read(uint32_t address, uint32_t length, uint8_t width, uint8_t *data) = 0;
    virtual bool osbdm_block_write(uint32_t address, uint32_t length, uint8_t width,
                                   const uint8_t *data) = 0;
};

// The primitives in use; never null.
PodPrimitives &pod_primitives();
// Installs `primitives` (null restores the silent default) and returns the previous ones.
PodPrimitives *install_pod_primitives(PodPrimitives *primitives);

}  // namespace cfbdm

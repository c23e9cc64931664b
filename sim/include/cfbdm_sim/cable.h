// The parallel-port BDM cable as the host sees it: data, status and control registers at base,
// base + 1 and base + 2. Every register access is one host access (the target's core moves on).
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/target.h"

#include <cstdint>
#include <memory>

namespace cfbdm::sim {

// The data register's lines; BKPT, RESET and the acknowledge drive are active low.
namespace line {
inline constexpr uint8_t dsi = 0x01;
inline constexpr uint8_t dsclk = 0x02;  // the target samples DSI on the rising edge
inline constexpr uint8_t bkpt = 0x04;
inline constexpr uint8_t reset = 0x08;
inline constexpr uint8_t ack = 0x40;  // pulsed low: forced acknowledge of a hung bus cycle
}  // namespace line

// The status register. The port inverts bit 7, so a 0 there means DSO high.
namespace status {
inline constexpr uint8_t dso_inverted = 0x80;
inline constexpr uint8_t halted = 0x40;
inline constexpr uint8_t idle_inputs = 0x3F;  // bits 0-5: unused inputs, pulled high
// No target, or a target that does not drive its lines: everything pulled high, so DSO reads
// high (bit 7 = 0) and the halted indication reads 1.
inline constexpr uint8_t floating = 0x7F;
}  // namespace status

class CFBDM_SIM_API Cable {
public:
    Cable(int number, uint16_t base, std::unique_ptr<Target> target);
    ~Cable();

    int number() const { return number_; }  // LPTn
    uint16_t base() const { return base_; }
    bool owns(uint16_t port) const { return port >= base_ && port - base_ < 3; }
    Target *target() { return target_.get(); }

    // The interface with its target, as Target::save() and restore() do it.
    void save(StateWriter &w) const;
    void restore(StateReader &r);

    uint8_t read(uint16_t port);  // a port the cable does not own reads 0xFF
    void write(uint16_t port, uint8_t value);

private:
    int number_;
    uint16_t base_;
    std::unique_ptr<Target> target_;
    uint8_t data_ = 0xFF;  // all lines released at power-on
    uint8_t control_ = 0x00;
};

}  // namespace cfbdm::sim

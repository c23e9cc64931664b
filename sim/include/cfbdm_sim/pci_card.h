// The PCI BDM card: four 32-bit register regions.
//   region 1  write: bit 31 set starts a whole-frame shift of the word in bits 3-18 (bits 22-26
//             are the shift speed); read: bit 20 busy, then bit 15 the status bit S and bits 14-0
//             response bits 15-1.
//   region 2  unused storage.
//   region 3  control storage (written 0 when the host opens the card).
//   region 4  write: bits 0-7 are the emulated data register; BKPT (bit 2), RESET (bit 3) and the
//             acknowledge (bit 6) act as on the cable, while DSCLK and DSI belong to the shifter,
//             so clock pulses written here reach no target; read: bit 31 the DSO line (after a
//             shift: response bit 0), bit 30 halted, bits 28, 29 and 21 inputs that read 1,
//             bits 0-15 the last value written.
// Every region access is one host access (the target's core moves on).
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/target.h"

#include <cstdint>
#include <memory>

namespace cfbdm::sim {

namespace card {
inline constexpr uint32_t shift_start = 0x80000000;
inline constexpr uint32_t busy = 1u << 20;
inline constexpr uint32_t status_s = 1u << 15;
inline constexpr uint32_t dso = 1u << 31;
inline constexpr uint32_t halted = 1u << 30;
inline constexpr uint32_t inputs = (1u << 29) | (1u << 28) | (1u << 21);
// The region values a driver reports: card n, region r at 0xFEB00000 + (n-1)*64K + (r-1)*4K.
constexpr uint32_t region_value(int card, int region) {
    return 0xFEB00000u + static_cast<uint32_t>(card - 1) * 0x10000u +
           static_cast<uint32_t>(region - 1) * 0x1000u;
}
}  // namespace card

class CFBDM_SIM_API PciCard {
public:
    PciCard(int number, const PciConfig &config, std::unique_ptr<Target> target);
    ~PciCard();

    int number() const { return number_; }
    uint32_t region_value(int region) const;  // the value a driver reports for region 1-4
    Target *target() { return target_.get(); }
    CardFaults &faults() { return faults_; }
    void set_shift_polls(uint32_t polls) { shift_polls_ = polls; }
    uint32_t shift_speed() const { return speed_; }  // of the last shift

    // The card with its target, as Target::save() and restore() do it.
    void save(StateWriter &w) const;
    void restore(StateReader &r);

    uint32_t read(int region);  // region 1-4; any other reads all ones
    void write(int region, uint32_t value);

private:
    void shift(uint16_t word);

    int number_;
    std::unique_ptr<Target> target_;
    CardFaults faults_;
    uint32_t shift_polls_;
    uint32_t busy_polls_ = 0;
    uint32_t shift_result_ = 0;
    uint32_t speed_ = 0;
    uint32_t region2_ = 0;
    uint32_t region3_ = 0;
    uint32_t image_ = 0xFFFF;
};

}  // namespace cfbdm::sim

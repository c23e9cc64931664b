/*
 * Simulates a PCI card with four 32-bit regions. Region 1 starts a 17-bit BDM shift and reports
 * busy for a configured number of polls before returning the result. Regions 2 and 3 only store
 * values. Region 4 is the port image that drives the target's lines and reads back halted and DSO.
 * Every access ticks the target first, and save and restore write the fields in the same fixed
 * order.
 */
#include "cfbdm_sim/pci_card.h"

#include "lines.h"

namespace cfbdm::sim {

PciCard::PciCard(int number, const PciConfig &config, std::unique_ptr<Target> target)
    : number_(number), target_(std::move(target)), faults_(config.faults),
      shift_polls_(config.shift_polls) {}

PciCard::~PciCard() = default;

uint32_t PciCard::region_value(int region) const { return card::region_value(number_, region); }

uint32_t PciCard::read(int region) {
    if (target_) target_->tick();
    switch (region) {
    case 1:
        // The stuck_busy fault keeps region 1 busy for good, so the shift result is never seen.
        if (faults_.stuck_busy) return card::busy;
        if (busy_polls_ > 0) {
            --busy_polls_;
            return card::busy;
        }
        return shift_result_;
    case 2: return region2_;
    case 3: return region3_;
    case 4: {
        uint32_t v = (image_ & 0xFFFF) | card::inputs;
        if (halted_line(target_.get())) v |= card::halted;
        if (dso_line(target_.get())) v |= card::dso;
        return v;
    }
    default: return 0xFFFFFFFF;
    }
}

void PciCard::write(int region, uint32_t value) {
    if (target_) target_->tick();
    switch (region) {
    case 1:
        if (value & card::shift_start) {
            // Bits 22 to 26 are stored as the speed only; bits 3 to 18 form the 16-bit word that
            // is shifted.
            speed_ = (value >> 22) & 0x1F;
            shift(static_cast<uint16_t>(value >> 3));
        }
        return;
    case 2: region2_ = value; return;
    case 3: region3_ = value; return;
    case 4: {
        // Only the low byte of the image drives lines; serial is false because shift clocks DSCLK
        // itself.
        auto old = static_cast<uint8_t>(image_);
        image_ = value;
        if (target_) apply_lines(*target_, old, static_cast<uint8_t>(value), false);
        return;
    }
    default: return;
    }
}

// The card clocks the 17 bits itself (status bit 0, then the word) and samples DSO after each
// rising edge, as the cable's host does; DSO then still shows response bit 0.
void PciCard::shift(uint16_t word) {
    uint32_t in = 0;
    for (int i = 16; i >= 0; --i) {
        if (target_) target_->bdm().clock_rise((word >> i) & 1);
        in = in << 1 | (dso_line(target_.get()) ? 1u : 0u);
    }
    // The first sample (bit 16 of in) becomes bit 15, samples 2 to 16 become bits 14 to 0, and the
    // 17th sample is dropped.
    shift_result_ = ((in >> 16) & 1) << 15 | ((in >> 1) & 0x7FFF);
    busy_polls_ = shift_polls_;
}

void PciCard::save(StateWriter &w) const {
    w.put(faults_);
    w.put(shift_polls_);
    w.put(busy_polls_);
    w.put(shift_result_);
    w.put(speed_);
    w.put(region2_);
    w.put(region3_);
    w.put(image_);
    w.put(target_ != nullptr);
    if (target_) target_->save(w);
}

void PciCard::restore(StateReader &r) {
    r.get(faults_);
    r.get(shift_polls_);
    r.get(busy_polls_);
    r.get(shift_result_);
    r.get(speed_);
    r.get(region2_);
    r.get(region3_);
    r.get(image_);
    // A saved state from a card with or without a target only restores into a card that matches,
    // and StateError is thrown otherwise.
    if (r.get<bool>() != (target_ != nullptr)) throw StateError("simulator state: another card");
    if (target_) target_->restore(r);
}

}  // namespace cfbdm::sim

/*
 * Models a cable on the ports that owns() accepts. Each read or write first ticks the attached
 * target. A data-port write passes the old and new data bytes to apply_lines. A status read builds
 * its byte from the target's halted and DSO lines.
 */
#include "cfbdm_sim/cable.h"

#include "lines.h"

namespace cfbdm::sim {

Cable::Cable(int number, uint16_t base, std::unique_ptr<Target> target)
    : number_(number), base_(base), target_(std::move(target)) {}

Cable::~Cable() = default;

uint8_t Cable::read(uint16_t port) {
    if (!owns(port)) return 0xFF;
    if (target_) target_->tick();
    switch (port - base_) {
    case 0: return data_;
    case 1: {
        if (!target_) return status::floating;
        uint8_t s = status::idle_inputs;
        if (halted_line(target_.get())) s |= status::halted;
        if (!dso_line(target_.get())) s |= status::dso_inverted;
        return s;
    }
    default: return control_;
    }
}

void Cable::write(uint16_t port, uint8_t value) {
    if (!owns(port)) return;
    if (target_) target_->tick();
    if (port == base_) {
        uint8_t old = data_;
        data_ = value;
        if (target_) apply_lines(*target_, old, value, true);
    } else if (port == base_ + 2) {
        control_ = value;
    }
}

void Cable::save(StateWriter &w) const {
    w.put(data_);
    w.put(control_);
    w.put(target_ != nullptr);
    if (target_) target_->save(w);
}

void Cable::restore(StateReader &r) {
    r.get(data_);
    r.get(control_);
    // The stored flag must match whether this cable has a target, or the target's bytes would be
    // read as the wrong layout.
    if (r.get<bool>() != (target_ != nullptr)) throw StateError("simulator state: another cable");
    if (target_) target_->restore(r);
}

}  // namespace cfbdm::sim

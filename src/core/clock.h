// The microsecond clock and the delays every transport and the engine wait with.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::clock {

// How raw counter readings become microseconds: ((reading & mask) * multiplier) / divider.
struct ClockScale {
    uint64_t mask = 0x7FFFFFFFFFF;
    uint64_t multiplier = 1000000;
    uint64_t divider = 1193182;
};
ClockScale scale_for_frequency(uint64_t frequency);

// Where readings come from; the library uses the monotonic clock (a 1 GHz counter).
struct CounterSource {
    bool (*frequency)(uint64_t &counts_per_second);
    uint64_t (*read)();
};

// A calibrated counter. The library keeps one for the process; tests make their own.
class MicrosecondClock {
public:
    explicit MicrosecondClock(CounterSource source) : source_(source) {}

    void calibrate();  // traces the calibration when the trace log is on
    uint64_t microseconds();
    bool calibrated() const { return calibrated_; }
    uint64_t start_count() const { return start_count_; }
    const ClockScale &scale() const { return scale_; }

private:
    CounterSource source_;
    bool calibrated_ = false;
    bool counter_good_ = false;
    uint64_t frequency_ = 1193182;
    uint64_t start_count_ = 0;
    ClockScale scale_;
    uint64_t last_reading_ = 0;
};

void calibrate();            // (re)calibrates the process clock
// The process clock reads `source` from now on, calibrated anew (fuzz targets: a counter of their
// own makes the protocol's waits for a reply short and the same on every run).
void use_counter_source(CounterSource source);
uint64_t microseconds();     // microseconds since the smallest reading seen
int32_t clock_low();         // the low 32 bits of microseconds()

// Waits at least n microseconds (0 or less returns at once). Waits from half a millisecond up
// sleep for most of their length and spin only for the last stretch, so that a host is not
// charged a core for them; the thread's timer slack is set low for a prompt wake-up.
void delay_in_microseconds(int32_t n);
void delay_in_milliseconds(int32_t n);

void set_mark_a();
std::string elapsed_since_mark_a();  // milliseconds with three decimals, e.g. "12.345mS"
void set_mark_b();
uint32_t elapsed_since_mark_b();     // microseconds

}  // namespace cfbdm::clock

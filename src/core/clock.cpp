#include "core/clock.h"

#include "core/trace.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace cfbdm::clock {
namespace {

bool monotonic_frequency(uint64_t &counts_per_second) {
    counts_per_second = 1000000000;
    return true;
}

uint64_t monotonic_read() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

MicrosecondClock &process_clock() {
    static MicrosecondClock clock({monotonic_frequency, monotonic_read});
    return clock;
}

// Waits from this length up sleep through all but their last stretch, which they spin; shorter
// ones spin whole. The stretch covers a prompt wake-up (a few tens of microseconds once the timer
// slack is low), so a host polling with 1 ms waits is not charged a core for them.
constexpr int32_t sleep_from_us = 500;
constexpr int32_t spin_tail_us = 50;

// The kernel may let a sleep run late by the thread's timer slack (50 us by default); ask for
// the least, once per thread that waits.
void lower_timer_slack() {
    thread_local bool lowered = false;
    if (lowered) return;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    lowered = true;
}

// Sleeps on the monotonic clock until `us` microseconds from now, resuming after signals.
void sleep_for_microseconds(int64_t us) {
    lower_timer_slack();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t ns = deadline.tv_nsec + us % 1000000 * 1000;
    deadline.tv_sec += static_cast<time_t>(us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

constexpr uint64_t bit63_clear = ~(uint64_t{1} << 63);

uint32_t mark_a = 0;
uint32_t mark_b = 0;

}  // namespace

ClockScale scale_for_frequency(uint64_t frequency) {
    if (frequency < 100000000) return {0x7FFFFFFFFFF, 1000000, frequency};
    return {0xFFFFFFFFFFFFF, 1000, frequency / 1000};
}

void MicrosecondClock::calibrate() {
    calibrated_ = true;
    uint64_t frequency = 0;
    counter_good_ = source_.frequency(frequency) && frequency > 0;
    if (counter_good_) {
        frequency_ = frequency;
        start_count_ = source_.read() & bit63_clear;
        scale_ = scale_for_frequency(frequency);
    }
    last_reading_ = 0;
    if (!trace_enabled()) return;
    if (!counter_good_) {
        trace_line("Performance counter is bad!!!!!!!!!!!");
        return;
    }
    tracef("Performance counter is good. Freq is ${}", hex16(frequency_));
    tracef("Start Count is ${}", hex16(start_count_));
    tracef("const_mask_before_timer_multiply is ${}", hex16(scale_.mask));
    tracef("const_timer_multiply_to_get_uS is ${}", hex16(scale_.multiplier));
    tracef("TimerDivider is ${}", hex16(scale_.divider));
}

uint64_t MicrosecondClock::microseconds() {
    if (!calibrated_) calibrate();
    uint64_t reading = source_.read() & bit63_clear;
    if (reading < start_count_) start_count_ = reading;
    const uint64_t relative = reading - start_count_;
    last_reading_ = ((relative & scale_.mask) * scale_.multiplier) / scale_.divider;
    return last_reading_;
}

void calibrate() { process_clock().calibrate(); }

void use_counter_source(CounterSource source) {
    process_clock() = MicrosecondClock(source);
    process_clock().calibrate();
}

uint64_t microseconds() { return process_clock().microseconds(); }

int32_t clock_low() { return static_cast<int32_t>(static_cast<uint32_t>(microseconds())); }

void delay_in_microseconds(int32_t n) {
    if (n == 0) return;
    const uint64_t t0 = microseconds();
    if (n >= sleep_from_us) sleep_for_microseconds(n - spin_tail_us);
    // The spin makes the length exact: no wait ends early, whenever the sleep woke.
    while (static_cast<int64_t>(microseconds() - t0) <= int64_t{n}) {
    }
    tracef("delay_in_microseconds_no_async({}).", n);
}

void delay_in_milliseconds(int32_t n) {
    if (n == 0) return;
    const int64_t us = std::clamp<int64_t>(int64_t{n} * 1000, INT32_MIN, INT32_MAX);
    delay_in_microseconds(static_cast<int32_t>(us));
}

void set_mark_a() { mark_a = static_cast<uint32_t>(clock_low()); }

std::string elapsed_since_mark_a() {
    const uint32_t elapsed = static_cast<uint32_t>(clock_low()) - mark_a;
    return fmt::format("{:.3f}mS", elapsed / 1000.0);
}

void set_mark_b() { mark_b = static_cast<uint32_t>(clock_low()); }

uint32_t elapsed_since_mark_b() {
    const auto diff = static_cast<int32_t>(static_cast<uint32_t>(clock_low()) - mark_b);
    return static_cast<uint32_t>(std::abs(int64_t{diff}));
}

}  // namespace cfbdm::clock

// The microsecond clock and its delays.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace cfbdm::clock;

namespace {

// The clock takes plain function pointers, so the fake counter's frequency and reading live in
// globals; each test sets them through fake_clock and then moves fake_reading to stand for time
// passing.
uint64_t fake_frequency_value = 0;
uint64_t fake_reading = 0;
bool fake_frequency(uint64_t &f) {
    f = fake_frequency_value;
    return true;
}
uint64_t fake_read() { return fake_reading; }

// Both globals are set before the clock is built and calibrated, since calibration reads them;
// `start` becomes the clock's start count.
MicrosecondClock fake_clock(uint64_t frequency, uint64_t start) {
    fake_frequency_value = frequency;
    fake_reading = start;
    MicrosecondClock clock({fake_frequency, fake_read});
    clock.calibrate();
    return clock;
}

}  // namespace

TEST(Clock, SlowCountersScaleByAMillion) {
    auto clock = fake_clock(3579545, 1000);
    EXPECT_EQ(clock.scale().mask, 0x7FFFFFFFFFFu);
    fake_reading = 1000 + 3579545 * 2;  // two seconds later
    EXPECT_EQ(clock.microseconds(), 2000000u);
    fake_reading = 1000 + 7159;  // (7159 * 1,000,000) / 3,579,545 = 1999.98...
    EXPECT_EQ(clock.microseconds(), 1999u);
}

TEST(Clock, FastCountersScaleByAThousand) {
    auto clock = fake_clock(2000000000, 0);
    EXPECT_EQ(clock.scale().mask, 0xFFFFFFFFFFFFFu);
    EXPECT_EQ(clock.scale().multiplier, 1000u);
    EXPECT_EQ(clock.scale().divider, 2000000u);
    // With multiplier 1000 and divider 2000000, the 4000 extra ticks give 4000 * 1000 / 2000000 =
    // 2 microseconds.
    fake_reading = 2000000000ull * 3 + 4000;  // 3 s and 2 us
    EXPECT_EQ(clock.microseconds(), 3000002u);
}

// A reading of 4000 below the start of 5000 gives 0 and moves the start down to 4000, so the later
// 4500 counts 500 microseconds at 1 MHz.
TEST(Clock, AReadingBelowTheStartLowersTheStart) {
    auto clock = fake_clock(1000000, 5000);
    fake_reading = 4000;
    EXPECT_EQ(clock.microseconds(), 0u);
    EXPECT_EQ(clock.start_count(), 4000u);
    fake_reading = 4500;
    EXPECT_EQ(clock.microseconds(), 500u);
}

TEST(Clock, TheTopBitOfAReadingIsIgnored) {
    // With bit 63 set, the start count reads as 10, so a reading of 20 is 10 microseconds at 1
    // MHz.
    auto clock = fake_clock(1000000, (uint64_t{1} << 63) | 10);
    EXPECT_EQ(clock.start_count(), 10u);
    fake_reading = 20;
    EXPECT_EQ(clock.microseconds(), 10u);
}

TEST(Delay, ZeroAndNegativeReturnAtOnce) {
    auto t0 = std::chrono::steady_clock::now();
    delay_in_microseconds(0);
    delay_in_microseconds(-100000);
    delay_in_milliseconds(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(Delay, LastsAtLeastWhatWasAsked) {
    // Around the length from which waits sleep through most of their time.
    for (int32_t us : {1, 150, 449, 450, 499, 500, 501, 1000, 1999, 2001}) {
        uint64_t t0 = microseconds();
        delay_in_microseconds(us);
        EXPECT_GE(microseconds() - t0, static_cast<uint64_t>(us)) << us;
    }
    uint64_t t0 = microseconds();
    delay_in_milliseconds(200);
    EXPECT_GE(microseconds() - t0, 200000u);
}

// Mark B's elapsed time is a number of microseconds, while mark A's is text in milliseconds ending
// in "mS".
TEST(Marks, ElapsedTimesAreMeasuredFromTheMark) {
    set_mark_a();
    set_mark_b();
    delay_in_milliseconds(3);
    EXPECT_GE(elapsed_since_mark_b(), 3000u);
    auto text = elapsed_since_mark_a();
    EXPECT_EQ(text.substr(text.size() - 2), "mS");
    EXPECT_GE(std::stod(text), 3.0);
    EXPECT_EQ(text.find('.'), text.size() - 6);  // three decimals
}

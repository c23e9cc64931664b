// The special features: options and device names reached by code.
#include "child_process.h"

#include "core/library_state.h"
#include "features/trace_capture.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

using namespace cfbdm;
using cfbdm::test::in_child;

namespace {
// The call must succeed even for an index past the end; such an index is answered with a fixed
// text instead of being refused.
const char *device_name(uint32_t index) {
    cfbdm_device_name_query query{};
    query.index = index;
    EXPECT_TRUE(special_features(0x40000011, 0, &query));
    return query.name;
}
}  // namespace

// The count is 32, so indices 0 to 31 have names; 32 and 0xFFFFFFFF both get "Invalid Device
// Number".
TEST(SpecialFeatures, DeviceNames) {
    uint32_t count = 0;
    EXPECT_TRUE(special_features(0x40000010, 0, &count));
    EXPECT_EQ(count, 32u);
    EXPECT_STREQ(device_name(0), "Autodetect (default)");
    EXPECT_STREQ(device_name(3), "5207_08");
    EXPECT_STREQ(device_name(31), "Generic 54xx");
    EXPECT_STREQ(device_name(32), "Invalid Device Number");
    EXPECT_STREQ(device_name(0xFFFFFFFF), "Invalid Device Number");
}

TEST(SpecialFeatures, ForcedDeviceAcceptsOnlyKnownDevices) {
    in_child([] {
        // The device is set through a uint8_t but read back into a uint32_t. 27 is accepted and 32
        // is refused, matching the 32 names listed; the refused value leaves the forced device at
        // 27.
        uint8_t set_to = 27;
        EXPECT_TRUE(special_features(0x40000013, 1, &set_to));
        set_to = 32;
        EXPECT_FALSE(special_features(0x40000013, 1, &set_to));
        uint32_t forced = 0;
        EXPECT_TRUE(special_features(0x40000013, 0, &forced));
        EXPECT_EQ(forced, 27u);
        uint32_t detected = 0;
        EXPECT_TRUE(special_features(0x40000012, 0, &detected));
        EXPECT_EQ(detected, 29u);
    });
}

TEST(SpecialFeatures, ByteOptionsAndStickyBits) {
    in_child([] {
        uint8_t on = 1, read = 0;
        EXPECT_TRUE(special_features(0x40000002, 1, &on));
        EXPECT_TRUE(library_state.freeze_by_debug_module);
        EXPECT_TRUE(special_features(0x40000014, 0, &read));
        EXPECT_EQ(read, 1);  // set-up after detection is on by default
        EXPECT_TRUE(special_features(0x40000020, 1, &on));
        // Sticky bits are planted directly in library_state, so that setting the option to 0 can
        // be seen clearing them.
        library_state.csr_sticky_bits = 0x0F000000;
        uint8_t off = 0;
        EXPECT_TRUE(special_features(0x40000020, 1, &off));
        EXPECT_EQ(library_state.csr_sticky_bits, 0u);
    });
}

TEST(SpecialFeatures, RefusesWhatItCannotDo) {
    uint32_t cell = 0;
    EXPECT_FALSE(special_features(0x40000010, 1, &cell));   // a query cannot be set
    EXPECT_FALSE(special_features(0x40000012, 0, nullptr));  // nowhere to answer
    EXPECT_FALSE(special_features(0x40000014, 1, nullptr));
    EXPECT_FALSE(special_features(0x12345678, 0, &cell));
    EXPECT_FALSE(special_features(0x40000201, 0, &cell));  // no trace pod attached
    EXPECT_TRUE(special_features(0x77000100, 0, nullptr));
    uint8_t answer = 9;
    // The call returns false but still writes 1 into the answer. Code 0x77000101 returns true and
    // writes 0, so the answer byte and the return value have to be checked separately.
    EXPECT_FALSE(special_features(0x77000001, 0, &answer));
    EXPECT_EQ(answer, 1);
    answer = 9;
    EXPECT_TRUE(special_features(0x77000101, 0, &answer));
    EXPECT_EQ(answer, 0);
}

TEST(SpecialFeatures, TraceSizeCodesAndTheSkipAtAPosition) {
    // Each step multiplies the size by four and raises the code by one, from 0x20000 (code 0) up
    // to 0x8000000 (code 5).
    const std::pair<uint32_t, uint8_t> sizes[] = {{0x20000, 0}, {0x80000, 1}, {0x200000, 2},
                                                  {0x800000, 3}, {0x2000000, 4}, {0x8000000, 5}};
    for (const auto &[size, code] : sizes) EXPECT_EQ(features::trace_size_code(size), code) << size;
    EXPECT_EQ(features::trace_skip(0x1000), 0u);
    EXPECT_EQ(features::trace_skip(0x1003), 10u);
    EXPECT_EQ(features::trace_skip(0x1007), 2u);
}

// The guest shift helpers on the awkward amounts: 0, 1, 31, 32, 33 and far
// beyond, and the saturating conversions on NaN, the integer limits and beyond.
#include <gtest/gtest.h>

#include <limits>

#include "platform/guest_math.h"

namespace {

// Compares the platform shift, sign-extension and conversion helpers with fixed results at the
// edges where plain C++ shifts and casts are undefined or easy to get wrong. Each test is
// independent and passes values straight to the helpers, with no shared state.
TEST(GuestShifts, AmountsAroundTheWordWidth) {
    struct Case {
        std::uint32_t value;
        std::uint32_t amount;
        std::uint32_t shl, lsr, asr, ror;
    };
    // From 32 upwards, shl and lsr give 0 and asr gives copies of the sign bit, while ror uses the
    // amount modulo 32. So 255 rotates right by 31, the same as left by 1, and turns 0x12345678
    // into 0x2468ACF0.
    const Case cases[] = {
        {0x80000001, 0, 0x80000001, 0x80000001, 0x80000001, 0x80000001},
        {0x80000001, 1, 0x00000002, 0x40000000, 0xC0000000, 0xC0000000},
        {0x80000001, 31, 0x80000000, 0x00000001, 0xFFFFFFFF, 0x00000003},
        {0x80000001, 32, 0, 0, 0xFFFFFFFF, 0x80000001},
        {0x80000001, 33, 0, 0, 0xFFFFFFFF, 0xC0000000},
        {0x7FFFFFFF, 32, 0, 0, 0, 0x7FFFFFFF},
        {0x7FFFFFFF, 31, 0x80000000, 0, 0, 0xFFFFFFFE},
        {0x12345678, 255, 0, 0, 0, 0x2468ACF0},
        {0xF0000000, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0xE0000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value << " by " << std::dec << c.amount);
        EXPECT_EQ(platform::shl32(c.value, c.amount), c.shl);
        EXPECT_EQ(platform::lsr32(c.value, c.amount), c.lsr);
        EXPECT_EQ(platform::asr32(c.value, c.amount), c.asr);
        EXPECT_EQ(platform::ror32(c.value, c.amount), c.ror);
    }
}

TEST(GuestShifts, SignExtension) {
    EXPECT_EQ(platform::sign_extend32(0x800000, 24), 0xFF800000u);
    EXPECT_EQ(platform::sign_extend32(0x7FFFFF, 24), 0x007FFFFFu);
    EXPECT_EQ(platform::sign_extend32(0xFFFFFFFF, 24), 0xFFFFFFFFu);  // bits above the field ignored
    // The only bit of a 1-bit field is its sign, so it fills the word.
    EXPECT_EQ(platform::sign_extend32(0x1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(platform::sign_extend32(0x80000000, 32), 0x80000000u);
}

TEST(GuestConversions, SaturateTowardsZeroAndNanGivesZero) {
    struct Case {
        double value;
        std::int32_t i32;
        std::uint32_t u32;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The fraction is dropped before the limits matter: -2147483648.9 becomes INT32_MIN itself,
    // whereas -2147483649.0 is clamped to it. 2147483648.0 is one too many for the signed result
    // but fits the unsigned one. Negative inputs give 0 as unsigned.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {-std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {0.9999, 0, 0},
        {-0.9999, 0, 0},
        {-2.7, -2, 0},
        {2.7, 2, 2},
        {2147483647.0, INT32_MAX, 2147483647u},
        {2147483647.9, INT32_MAX, 2147483647u},
        {2147483648.0, INT32_MAX, 2147483648u},
        {-2147483648.0, INT32_MIN, 0},
        {-2147483648.9, INT32_MIN, 0},
        {-2147483649.0, INT32_MIN, 0},
        {4294967295.0, INT32_MAX, UINT32_MAX},
        {4294967295.9, INT32_MAX, UINT32_MAX},
        {4294967296.0, INT32_MAX, UINT32_MAX},
        {1e300, INT32_MAX, UINT32_MAX},
        {-1e300, INT32_MIN, 0},
        {inf, INT32_MAX, UINT32_MAX},
        {-inf, INT32_MIN, 0},
        {4.9406564584124654e-324, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(platform::saturate_to_i32(c.value), c.i32);
        EXPECT_EQ(platform::saturate_to_u32(c.value), c.u32);
    }
}

}  // namespace

// The draw path's rounding, saturation and NaN rules.
#include <gtest/gtest.h>

#include <limits>

#include "orvane_gpu/raster/numeric.h"

namespace {

TEST(DrawNumbers, RoundFloorCeilSaturateAndNanGivesZero) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
    struct Case {
        float value;
        std::int32_t round, floor, ceil;
    };
    // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1. 0.49999997 is the float just
    // below a half; adding 0.5 to it in float gives 1.0, so rounding by adding and flooring would
    // wrongly answer 1. -2147483648 is exactly the lowest integer and needs no saturation.
    const std::vector<Case> cases{
        {2.5f, 3, 2, 3},          {-2.5f, -3, -3, -2},      {0.49999997f, 0, 0, 1}, {-0.5f, -1, -1, 0},
        {nan, 0, 0, 0},           {inf, top, top, top},     {-inf, bottom, bottom, bottom},
        {3e9f, top, top, top},    {-3e9f, bottom, bottom, bottom}, {-2147483648.0f, bottom, bottom, bottom},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane_gpu::round_i32(c.value), c.round) << c.value;
        EXPECT_EQ(orvane_gpu::floor_i32(c.value), c.floor) << c.value;
        EXPECT_EQ(orvane_gpu::ceil_i32(c.value), c.ceil) << c.value;
    }
    // A NaN operand gives way to the number, here as the first argument of min and the second of
    // max. A plain comparison can return either operand, depending on their order.
    EXPECT_EQ(orvane_gpu::min_f32(nan, 2.0f), 2.0f);
    EXPECT_EQ(orvane_gpu::max_f32(2.0f, nan), 2.0f);
    EXPECT_EQ(orvane_gpu::min_f32(1.0f, 2.0f), 1.0f);
    EXPECT_EQ(orvane_gpu::max_f32(1.0f, 2.0f), 2.0f);
}

}  // namespace

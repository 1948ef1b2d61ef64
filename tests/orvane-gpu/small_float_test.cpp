// The GPU's four small floats side by side: the PICA 24-bit float, the
// lighting 16-bit float, the procedural texture's 16-bit float with
// subnormals and the lighting 20-bit float. The same bits mean different
// values to each, so a decoder used in the wrong place shows here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "orvane_gpu/lighting.h"
#include "orvane_gpu/proctex.h"
#include "orvane_gpu/shader/unit.h"

namespace {

float pica24(std::uint32_t bits) { return orvane_gpu::shader::float24_to_f32(bits); }
float lighting16(std::uint32_t bits) { return orvane_gpu::lighting_float16(static_cast<std::uint16_t>(bits)); }
float proctex16(std::uint32_t bits) { return orvane_gpu::proctex_float16(static_cast<std::uint16_t>(bits)); }
float lighting20(std::uint32_t bits) { return orvane_gpu::lighting_float20(bits); }

TEST(SmallFloats, EachDecodingOnItsOwnRows) {
    struct Case {
        const char* what;
        float (*decode)(std::uint32_t);
        std::uint32_t bits;
        float want;
    };
    const float inf = INFINITY;
    const Case cases[] = {
        {"pica 24: one", pica24, 0x3F0000, 1.0f},
        {"pica 24: all zero", pica24, 0x000000, 0.0f},
        {"procedural 16: smallest subnormal", proctex16, 0x0001, std::ldexp(1.0f, -24)},
        {"procedural 16: one", proctex16, 0x3C00, 1.0f},
        {"procedural 16: exponent 31 is finite", proctex16, 0x7C00, 65536.0f},
        {"procedural 16: negative", proctex16, 0xC000, -2.0f},
        {"lighting 16: negative zero", lighting16, 0x8000, -0.0f},
        {"lighting 16: exponent 31 is infinite", lighting16, 0x7C00, inf},
        {"lighting 16: exponent 0 reads like the others", lighting16, 0x0001,
         std::ldexp(1.0f, -15) * (1.0f + std::ldexp(1.0f, -10))},
        {"lighting 16: one", lighting16, 0x3C00, 1.0f},
        {"lighting 16: three", lighting16, 0x4200, 3.0f},
        {"lighting 20: one", lighting20, 0x3F000, 1.0f},
        {"lighting 20: zero", lighting20, 0x00000, 0.0f},
        {"lighting 20: negative zero", lighting20, 0x80000, -0.0f},
        {"lighting 20: exponent 127 is infinite", lighting20, 0x7F000, inf},
        {"lighting 20: negative infinity", lighting20, 0xFF123, -inf},
        {"lighting 20: a quarter", lighting20, 0x3D000, 0.25f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(c.decode(c.bits)), std::bit_cast<std::uint32_t>(c.want)) << c.what;
    }
}

TEST(SmallFloats, LightingExponent31WithMantissaIsNaN) {
    EXPECT_TRUE(std::isnan(orvane_gpu::lighting_float16(0x7C01)));
    EXPECT_FALSE(std::isnan(orvane_gpu::proctex_float16(0x7C01)));
}

}  // namespace

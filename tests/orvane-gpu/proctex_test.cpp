// The procedural texture: clamp modes, shifts, combiner functions, the
// colour-table index and filters, separate alpha and the noise's gradients.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/proctex.h"

namespace {

using orvane_gpu::Color4;
using orvane_gpu::ProctexRegisters;

// The unit's fields, encoded into its six registers.
struct Proctex {
    std::uint32_t clamp_u = 1, clamp_v = 1;
    std::uint32_t color_function = 0, alpha_function = 0;
    bool separate_alpha = false;
    std::uint32_t shift_u = 0, shift_v = 0;
    std::uint32_t filter = 0;  // nearest
    std::uint32_t width = 255;  // the field's largest: x = offset + 254 m
    std::uint32_t offset = 0;

    ProctexRegisters registers() const {
        ProctexRegisters r{};
        r[0] = clamp_u | (clamp_v << 3) | (color_function << 6) | (alpha_function << 10) |
               (std::uint32_t{separate_alpha} << 14) | (shift_u << 16) | (shift_v << 18);
        r[4] = filter | (width << 11);
        r[5] = offset;
        return r;
    }
};

// An identity colour map and a colour table whose red channel is the entry's
// number, rising by one to the next entry.
orvane_gpu::ProctexLuts identity_luts() {
    orvane_gpu::ProctexLuts luts;
    for (std::size_t i = 0; i < 128; ++i) {
        luts.color_map[i] = {static_cast<float>(i) / 128.0f, 1.0f / 128.0f};
        luts.alpha_map[i] = {0.25f, 0.0f};
    }
    for (std::size_t i = 0; i < 256; ++i) {
        luts.color[i] = {static_cast<float>(i), 10.0f, 20.0f, 255.0f};
        luts.color_difference[i] = {1.0f, 0.0f, 0.0f, -100.0f};
    }
    return luts;
}

// The colour table's red channel, as the entry number it came from.
float red_entry(const Proctex& p, float u, float v, const orvane_gpu::ProctexLuts& luts = identity_luts()) {
    return orvane_gpu::procedural_texture(p.registers(), luts, u, v)[0] * 255.0f;
}

TEST(ProceduralTexture, SelectsTheColourTableEntry) {
    struct Case {
        const char* what;
        Proctex unit;
        float u, v;
        float entry;
    };
    Proctex wide;
    Proctex halfway = wide, width0 = wide, width1 = wide, offset = wide, interpolating = wide;
    halfway.width = 254;
    width0.width = 0;
    width0.offset = 7;
    width1.width = 1;
    width1.offset = 7;
    offset.offset = 10;
    offset.width = 11;
    Proctex offset_end = wide;
    offset_end.offset = 200;
    interpolating.filter = 1;
    interpolating.width = 254;
    const Case cases[] = {
        {"u 0.5", wide, 0.5f, 0.0f, 127.0f},
        {"u 0.5 over width 254 rounds 126.5 up", halfway, 0.5f, 0.0f, 127.0f},
        {"negative u acts as its absolute value", halfway, -0.5f, -3.0f, 127.0f},
        {"width 0 keeps the offset", width0, 0.9f, 0.0f, 7.0f},
        {"width 1 keeps the offset", width1, 0.9f, 0.0f, 7.0f},
        {"offset plus u times width - 1", offset, 0.5f, 0.0f, 15.0f},
        {"an interpolating filter keeps the fraction", interpolating, 0.5f, 0.0f, 126.5f},
        {"u beyond 1 under clamp mode 1 stops at width - 1", wide, 7.0f, 0.0f, 254.0f},
        {"the index stops at the table's end", offset_end, 1.0f, 0.0f, 255.0f},
    };
    for (const Case& c : cases) EXPECT_NEAR(red_entry(c.unit, c.u, c.v), c.entry, 1e-3f) << c.what;
}

TEST(ProceduralTexture, ClampModes) {
    struct Case {
        std::uint32_t mode;
        float c, want;
    };
    const Case cases[] = {
        {0, 1.25f, 0.0f}, {0, 0.75f, 0.75f}, {1, 1.25f, 1.0f},  {2, 1.25f, 0.25f}, {3, 1.25f, 0.75f},
        {3, 2.25f, 0.25f}, {4, 0.5f, 0.0f},  {4, 0.75f, 1.0f}, {5, 1.5f, 1.0f},   {7, -0.5f, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(orvane_gpu::proctex_clamp(c.mode, c.c), c.want) << "mode " << c.mode << " at " << c.c;
    }
}

TEST(ProceduralTexture, ShiftsComeFromTheOtherCoordinate) {
    struct Case {
        const char* what;
        std::uint32_t shift, clamp;
        float u, v;
        float entry;
    };
    const Case cases[] = {
        // u 0.25 without a shift: 63.5 rounds to 64; shifted by 0.5, 190.5
        // rounds to 191.
        {"mode 1, v in [0, 2)", 1, 1, 0.25f, 1.5f, 64.0f},
        {"mode 1, v in [2, 4) adds 0.5", 1, 1, 0.25f, 2.5f, 191.0f},
        {"mode 1, v in [4, 6)", 1, 1, 0.25f, 4.5f, 64.0f},
        // Under clamp mode 3 the shift is 1.0: 1.2 folds back to 0.8 (203.2).
        {"mode 1 under clamp mode 3 adds 1.0", 1, 3, 0.2f, 3.0f, 203.0f},
        {"mode 2, v in [0, 1)", 2, 1, 0.25f, 0.5f, 64.0f},
        {"mode 2, v in [1, 3) adds 0.5", 2, 1, 0.25f, 1.5f, 191.0f},
        {"mode 3 never shifts", 3, 1, 0.25f, 2.5f, 64.0f},
        {"a negative v shifts as its absolute value", 1, 1, 0.25f, -2.5f, 191.0f},
    };
    for (const Case& c : cases) {
        Proctex p;
        p.shift_u = c.shift;
        p.clamp_u = c.clamp;
        p.clamp_v = 5;
        EXPECT_NEAR(red_entry(p, c.u, c.v), c.entry, 1e-3f) << c.what;
        // The same shift of v reads u.
        Proctex q;
        q.color_function = 2;
        q.shift_v = c.shift;
        q.clamp_v = c.clamp;
        q.clamp_u = 5;
        EXPECT_NEAR(red_entry(q, c.v, c.u), c.entry, 1e-3f) << c.what << ", for v";
    }
}

TEST(ProceduralTexture, CombinerFunctions) {
    const float u = 0.6f, v = 0.8f;
    const float length = std::sqrt(u * u + v * v);
    const float want[16] = {u,
                            u * u,
                            v,
                            v * v,
                            (u + v) * 0.5f,
                            (u * u + v * v) * 0.5f,
                            1.0f,
                            u,
                            v,
                            std::fmin(((u + v) * 0.5f + length) * 0.5f, 1.0f),
                            0, 0, 0, 0, 0, 0};
    for (std::uint32_t f = 0; f < 16; ++f) {
        EXPECT_FLOAT_EQ(orvane_gpu::proctex_combine(f, u, v), want[f]) << "function " << f;
    }
    EXPECT_FLOAT_EQ(orvane_gpu::proctex_combine(6, 0.3f, 0.4f), 0.5f);
}

TEST(ProceduralTexture, CombinerTwelveReadsColourMapEntryZero) {
    orvane_gpu::ProctexLuts luts = identity_luts();
    luts.color_map[0] = {0.2f, 0.0f};  // 0.2 * 254 = 50.8
    Proctex p;
    p.color_function = 12;
    EXPECT_NEAR(red_entry(p, 0.75f, 0.5f, luts), 51.0f, 1e-3f);
}

TEST(ProceduralTexture, SeparateAlphaIgnoresTheColourTable) {
    Proctex p;
    p.filter = 1;  // the colour table's difference would move the alpha
    p.width = 254;  // x = 126.5
    Color4 joined = orvane_gpu::procedural_texture(p.registers(), identity_luts(), 0.5f, 0.0f);
    EXPECT_FLOAT_EQ(joined[3], (255.0f - 0.5f * 100.0f) / 255.0f);
    p.separate_alpha = true;
    p.alpha_function = 2;
    Color4 separate = orvane_gpu::procedural_texture(p.registers(), identity_luts(), 0.5f, 0.0f);
    EXPECT_FLOAT_EQ(separate[3], 0.25f);
    EXPECT_FLOAT_EQ(separate[0], joined[0]);
    EXPECT_FLOAT_EQ(separate[2], 20.0f / 255.0f);
}

TEST(ProceduralTexture, NoiseGradientsFromThePermutationTables) {
    EXPECT_FLOAT_EQ(orvane_gpu::proctex_gradient(0, 0), -11.0f / 15.0f);
    EXPECT_FLOAT_EQ(orvane_gpu::proctex_gradient(0, 1), 11.0f / 15.0f);
    EXPECT_FLOAT_EQ(orvane_gpu::proctex_gradient(1, 1), -9.0f / 15.0f);
    // The lattice wraps at the top of the unsigned range without trouble.
    float far = orvane_gpu::proctex_gradient(0xFFFFFFFF, 0);
    EXPECT_GE(far, -1.0f);
    EXPECT_LE(far, 1.0f);
}

TEST(ProceduralTexture, NoisePerturbsTheCoordinates) {
    // Frequency 1/9 in both directions makes the lattice coordinates u and v
    // themselves; a noise table of zeros leaves xn = yn = 0, so the noise is
    // g00 = R(0, 0) * (xf + yf) = -11/15 * 0.5 at (0.25, 0.25).
    orvane_gpu::ProctexLuts luts = identity_luts();
    Proctex p;
    ProctexRegisters r = p.registers();
    r[0] |= 1u << 15;
    const std::uint16_t ninth = 0x2F1C;  // 1.1111 * 2^-4 = 0.11108
    r[3] = ninth | (std::uint32_t{ninth} << 16);
    r[1] = 4095;  // amplitude 4095: the noise is added whole
    float x = 9.0f * orvane_gpu::proctex_float16(ninth) * 0.25f;
    float n = -11.0f / 15.0f * (x + x);
    float u = std::fabs(0.25f + n * 4095.0f / 4095.0f);
    Color4 got = orvane_gpu::procedural_texture(r, luts, 0.25f, 0.25f);
    auto entry = [&](float c) { return std::round(orvane_gpu::proctex_lookup(luts.color_map, c) * 254.0f); };
    EXPECT_NEAR(got[0] * 255.0f, entry(u), 1e-3f);
    // The shift is taken from v before the noise: v = 2.25 shifts u by 0.5,
    // though the noise (amplitude -32768) moves v to 1.98.
    p.shift_u = 1;
    r[0] = p.registers()[0] | (1u << 15);
    r[2] = 0x8000;
    got = orvane_gpu::procedural_texture(r, luts, 0.25f, 2.25f);
    float x2 = 9.0f * orvane_gpu::proctex_float16(ninth) * 0.25f;
    float y2 = 9.0f * orvane_gpu::proctex_float16(ninth) * 2.25f;
    ASSERT_LT(x2, 1.0f);
    ASSERT_GE(y2, 2.0f);
    float xf = x2, yf = y2 - 2.0f;
    float n2 = orvane_gpu::proctex_gradient(0, 2) * (xf + yf);
    float u2 = std::fmin(std::fabs(0.25f + n2) + 0.5f, 1.0f);
    EXPECT_NEAR(got[0] * 255.0f, entry(u2), 1e-3f);
}

}  // namespace

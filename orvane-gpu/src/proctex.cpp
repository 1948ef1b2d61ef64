/*
 * Computes the colour of a procedural texture at one point from its registers and lookup tables.
 * The absolute coordinates are optionally disturbed by noise, shifted and wrapped, then combined
 * into a single value that a map table turns into a position in the colour table. Alpha comes from
 * that table too, or from a second combiner and map fed with the same wrapped coordinates. The
 * shifts are taken from the coordinates before noise touches them, so the order of the stages
 * matters. No state is kept between calls.
 */
#include "orvane_gpu/proctex.h"

#include <bit>
#include <cmath>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/numeric.h"
#include "platform/guest_math.h"

namespace orvane_gpu {
namespace {

// The noise's two permutation tables.
constexpr std::array<std::uint32_t, 16> noise_t1{0, 4, 10, 8, 4, 9, 7, 12, 5, 15, 13, 14, 11, 15, 2, 11};
constexpr std::array<std::uint32_t, 16> noise_t2{10, 2, 15, 8, 0, 7, 4, 5, 5, 13, 2, 6, 13, 9, 3, 14};

// Both sides of the exclusive or are below 16, so the result is too and can index noise_t2
// unchecked. For k = 10: (1 * 3 + 6) ^ noise_t1[1] = 9 ^ 4 = 13.
std::uint32_t r1(std::uint32_t k) { return (((k % 9) * 3 + 6) % 16) ^ noise_t1[(k / 9) % 16]; }

// The offset a shift mode (2 bits) adds to one coordinate, from the other
// coordinate's integer part.
float shift_offset(std::uint32_t shift_mode, std::uint32_t clamp_mode, float other) {
    // The coordinates are absolute values here, so k is never negative.
    auto k = static_cast<std::uint32_t>(std::max(saturate_i32(other), 0));
    // For k = 0, 1, 2, 3 mode 1 gives 0, 0, 1, 1 and mode 2 gives 0, 1, 1, 0; modes 0 and 3 shift
    // nothing.
    std::uint32_t offset = 0;
    if (shift_mode == 1) offset = (k / 2) % 2;
    if (shift_mode == 2) offset = ((k + 1) / 2) % 2;
    // Clamp mode 3 mirrors and so repeats every 2 units, which makes a whole unit its half period.
    return static_cast<float>(offset) * (clamp_mode == 3 ? 1.0f : 0.5f);
}

// The noise value at (x, y) in lattice units.
float noise(const std::array<LutEntry, 128>& table, float x, float y) {
    std::uint32_t xi = platform::saturate_to_u32(x);
    std::uint32_t yi = platform::saturate_to_u32(y);
    float xf = x - static_cast<float>(xi);
    float yf = y - static_cast<float>(yi);
    float s = xf + yf;
    // Each corner has one gradient for both axes, multiplied by the sum of the distances from that
    // corner: s at (0, 0), s - 1 at its two neighbours and s - 2 at (1, 1).
    float g00 = proctex_gradient(xi, yi) * s;
    float g10 = proctex_gradient(xi + 1, yi) * (s - 1.0f);
    float g01 = proctex_gradient(xi, yi + 1) * (s - 1.0f);
    float g11 = proctex_gradient(xi + 1, yi + 1) * (s - 2.0f);
    // The table turns the fractions into the blend weights between the corners.
    float xn = proctex_lookup(table, xf);
    float yn = proctex_lookup(table, yf);
    return (1.0f - yn) * (g00 * (1.0f - xn) + g10 * xn) + yn * (g01 * (1.0f - xn) + g11 * xn);
}

// The upper half is unsigned, 0x1800 giving 1.5, while the lower half read by amplitude is signed,
// 0xFFFF giving -1.
float phase(std::uint32_t word) { return static_cast<float>(word >> 16) / 4096.0f; }
float amplitude(std::uint32_t word) { return static_cast<float>(static_cast<std::int16_t>(word & 0xFFFF)); }

// The colour-table index x through the table's filter (3 bits).
Color4 color_table(const ProctexLuts& luts, std::uint32_t filter, float x) {
    Color4 color{};
    bool interpolate = filter == 1 || filter == 3 || filter == 5;
    float chosen = interpolate ? x : std::round(x);
    // Without interpolation 10.6 picks entry 11; with it, entry 10 and a fraction of 0.6. An x
    // above 255 stays on the last entry and extends its slope, which clamp_unit then bounds.
    auto p = static_cast<std::size_t>(std::min(saturate_i32(max_f32(chosen, 0.0f)), 255));
    float fraction = x - static_cast<float>(p);
    for (unsigned c = 0; c < 4; ++c) {
        float value = luts.color[p][c];
        if (interpolate) value = value + fraction * luts.color_difference[p][c];
        color[c] = clamp_unit(value / 255.0f);
    }
    return color;
}

}  // namespace

// One sign bit, five exponent bits biased by 15 and ten mantissa bits. The top exponent is an
// ordinary one here, with no infinity or NaN: 0x3C00 is 1 and 0x7C00 is 65536.
float proctex_float16(std::uint16_t bits) {
    std::uint32_t exponent = (bits >> 10) & 0x1F;
    std::uint32_t mantissa = bits & 0x3FF;
    float magnitude = exponent == 0
                          ? std::ldexp(static_cast<float>(mantissa), -24)
                          : std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f, static_cast<int>(exponent) - 15);
    return (bits & 0x8000) ? -magnitude : magnitude;
}

// For c = 1.25, modes 0 to 4 give 0, 1, 0.25, 0.75 and 1. procedural_texture passes no negative
// values.
float proctex_clamp(std::uint32_t mode, float c) {
    switch (mode) {
    case 0: return c > 1.0f ? 0.0f : c;
    case 1: return min_f32(c, 1.0f);
    case 2: return c - std::floor(c);
    case 3: {
        std::int32_t i = saturate_i32(c);
        float f = c - static_cast<float>(i);
        return (static_cast<std::uint32_t>(i) & 1) ? 1.0f - f : f;
    }
    case 4: return c > 0.5f ? 1.0f : 0.0f;
    default: return clamp_unit(c);
    }
}

float proctex_combine(std::uint32_t function, float u, float v) {
    float u2 = u * u;
    float v2 = v * v;
    switch (function) {
    case 0: return u;
    case 1: return u2;
    case 2: return v;
    case 3: return v2;
    case 4: return (u + v) * 0.5f;
    case 5: return (u2 + v2) * 0.5f;
    case 6: return min_f32(std::sqrt(u2 + v2), 1.0f);
    case 7: return min_f32(u, v);
    case 8: return max_f32(u, v);
    // Halfway between the mean and the vector length; u = v = 1 would give about 1.207, hence the
    // cap.
    case 9: return min_f32(((u + v) * 0.5f + std::sqrt(u2 + v2)) * 0.5f, 1.0f);
    default: return 0.0f;
    }
}

float proctex_lookup(const std::array<LutEntry, 128>& table, float x) {
    float f = x * 128.0f;
    // x = 1 gives f = 128 but entry 127, with a fraction of 1, so the end of the table is that
    // entry's value plus its difference.
    std::int32_t i = std::min(saturate_i32(max_f32(f, 0.0f)), 127);
    const LutEntry& entry = table[static_cast<std::size_t>(i)];
    return entry.value + (f - static_cast<float>(i)) * entry.difference;
}

float proctex_gradient(std::uint32_t a, std::uint32_t b) {
    std::uint32_t p = r1(a);
    std::uint32_t q = r1(b);
    if (p % 4 == 1) q += 4;
    if (p % 2 == 1) q ^= 6;
    // q stays within 0 to 15, so the result runs from -1 to 1 in steps of 2/15. For a = b = 0, p
    // and q are both 6, q becomes 22 % 16 = 6, then 6 ^ 4 = 2, and the gradient is about -0.733.
    q = (q + p + 10) % 16;
    q ^= noise_t2[p];
    return -1.0f + static_cast<float>(2 * q) / 15.0f;
}

Color4 procedural_texture(const ProctexRegisters& registers, const ProctexLuts& luts, float u, float v) {
    const std::uint32_t control = registers[0];
    const std::uint32_t clamp_u = control & 7;
    const std::uint32_t clamp_v = (control >> 3) & 7;
    // 1 and 2. Absolute coordinates, and the shifts taken from them.
    u = std::fabs(u);
    v = std::fabs(v);
    // Each offset depends on the other coordinate, so both are taken before u or v changes.
    float offset_u = shift_offset((control >> 16) & 3, clamp_u, v);
    float offset_v = shift_offset((control >> 18) & 3, clamp_v, u);
    // 3. Noise.
    if ((control >> 15) & 1) {
        float x = 9.0f * proctex_float16(static_cast<std::uint16_t>(registers[3])) * std::fabs(phase(registers[1]) + u);
        float y = 9.0f * proctex_float16(static_cast<std::uint16_t>(registers[3] >> 16)) *
                  std::fabs(phase(registers[2]) + v);
        float n = noise(luts.noise, x, y);
        // The absolute value keeps the coordinate from going negative before it is wrapped.
        u = std::fabs(u + n * amplitude(registers[1]) / 4095.0f);
        v = std::fabs(v + n * amplitude(registers[2]) / 4095.0f);
    }
    // 4 and 5. Shift, then clamp.
    u = proctex_clamp(clamp_u, u + offset_u);
    v = proctex_clamp(clamp_v, v + offset_v);
    // 6 to 9. Combiner, colour map and colour table.
    float m = proctex_lookup(luts.color_map, proctex_combine((control >> 6) & 0xF, u, v));
    auto width = static_cast<std::int32_t>((registers[4] >> 11) & 0xFF);
    // With an offset of 16 and a width of 64, m from 0 to 1 covers entries 16 to 79. A width of 0
    // acts like 1.
    float x = static_cast<float>(registers[5] & 0xFF) + m * static_cast<float>(std::max(width - 1, 0));
    Color4 color = color_table(luts, registers[4] & 7, x);
    // 10. Separate alpha.
    if ((control >> 14) & 1) {
        color[3] = clamp_unit(proctex_lookup(luts.alpha_map, proctex_combine((control >> 10) & 0xF, u, v)));
    }
    return color;
}

}  // namespace orvane_gpu

#pragma once
// The fragment pipeline's steps that both ways of running fragments share
// one pixel at a time: the byte conversions, the texture, procedural and
// lighting inputs of one fragment, fog, the stencil and depth tests with
// their writes. The per-fragment walk runs every step through these; the
// grouped walk runs its SIMD steps beside them and calls these per lane for
// the rest, so both give the same bytes by construction.
//
// The grouped walk's AVX2 file includes this header before it switches its
// own code to AVX2, so these inline functions always compile for the base
// instruction set, whichever file the linker keeps them from.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "orvane_gpu/raster/numeric.h"
#include "orvane_gpu/raster/software.h"

namespace orvane_gpu::fragment {

// trunc(clamp(v, 0, 255)); NaN gives 0.
inline std::uint8_t to_byte(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<std::uint8_t>(value);
}

// NaN stays NaN (std::clamp's rule), for the byte conversion to take as 0.
inline float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Unsigned truncation; negative and NaN give 0.
inline std::uint32_t to_u32(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(value);
}

inline std::uint32_t read_le(const std::uint8_t* p, std::uint32_t count) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i) value |= std::uint32_t{p[i]} << (8 * i);
    return value;
}

struct Weights {
    float a, b, c;
};

inline float interpolate(const Weights& w, float a, float b, float c, float one_over_w) {
    return (w.a * a + w.b * b + w.c * c) * one_over_w;
}

// How the three weights change from one pixel to the next.
struct WeightSlopes {
    std::array<float, 3> dx{};
    std::array<float, 3> dy{};
};

// The stored depth (0-1) and stencil of a depth pixel.
struct StoredDepth {
    float depth = 0.0f;
    std::uint8_t stencil = 0;
};

inline StoredDepth stored_depth(std::uint32_t word, std::uint32_t depth_bytes) {
    if (depth_bytes == 2) return {static_cast<float>(word) / 65535.0f, 0};
    return {static_cast<float>(word & 0xFFFFFF) / 16777215.0f, static_cast<std::uint8_t>(word >> 24)};
}

// Samples every enabled unit whose bit is set in `wanted` at its
// interpolated coordinates, with the derivatives that choose its level of
// detail.
inline void sample_units(const RasterState& state, const ScreenTriangle& t, const Weights& w, float one_over_w,
                         const WeightSlopes& slopes, std::array<Color4, 4>& textures, unsigned wanted = 7) {
    const std::array<float, 3> weights{w.a, w.b, w.c};
    for (std::size_t u = 0; u < 3; ++u) {
        const TextureUnit& unit = (*state.units)[u];
        if (unit.kind == UnitKind::Off || ((wanted >> u) & 1) == 0) continue;
        std::size_t set = (u == 2 && state.tex2_uses_set1) ? 1 : u;
        bool projective = u == 0 && state.tex0_projective;
        std::array<float, 3> q{};
        for (std::size_t v = 0; v < 3; ++v) q[v] = projective ? t[v].texcoord0_w_over_w : t[v].inv_w;
        std::array<float, 2> st{};
        for (std::size_t c = 0; c < 2; ++c) {
            st[c] = interpolate(w, t[0].texcoords_over_w[set][c], t[1].texcoords_over_w[set][c],
                                t[2].texcoords_over_w[set][c], one_over_w);
        }
        if (projective) {
            float divisor = interpolate(w, q[0], q[1], q[2], one_over_w);
            for (float& c : st) c /= divisor;
        }
        float d = weights[0] * q[0] + weights[1] * q[1] + weights[2] * q[2];
        float dd_dx = slopes.dx[0] * q[0] + slopes.dx[1] * q[1] + slopes.dx[2] * q[2];
        float dd_dy = slopes.dy[0] * q[0] + slopes.dy[1] * q[1] + slopes.dy[2] * q[2];
        std::array<float, 2> d_dx{};
        std::array<float, 2> d_dy{};
        for (std::size_t c = 0; c < 2; ++c) {
            float dn_dx = 0.0f;
            float dn_dy = 0.0f;
            for (std::size_t v = 0; v < 3; ++v) {
                dn_dx += slopes.dx[v] * t[v].texcoords_over_w[set][c];
                dn_dy += slopes.dy[v] * t[v].texcoords_over_w[set][c];
            }
            d_dx[c] = (dn_dx - st[c] * dd_dx) / d;
            d_dy[c] = (dn_dy - st[c] * dd_dy) / d;
        }
        textures[u] = sample_texture_unit(unit, st[0], st[1], d_dx, d_dy);
    }
}

// The procedural texture at the fragment's coordinates of its set.
inline Color4 procedural_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w,
                                  float one_over_w) {
    const std::size_t set = std::min<std::size_t>(state.proctex_source, 2);
    float u = interpolate(w, t[0].texcoords_over_w[set][0], t[1].texcoords_over_w[set][0],
                          t[2].texcoords_over_w[set][0], one_over_w);
    float v = interpolate(w, t[0].texcoords_over_w[set][1], t[1].texcoords_over_w[set][1],
                          t[2].texcoords_over_w[set][1], one_over_w);
    return procedural_texture(state.proctex_registers, *state.proctex, u, v);
}

// The lighting colours from the fragment's quaternion and view vector.
inline LightingColors lit_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w,
                                   float one_over_w, std::span<const Color4, 4> textures) {
    std::array<float, 4> quaternion;
    for (unsigned c = 0; c < 4; ++c) {
        quaternion[c] = interpolate(w, t[0].quaternion_over_w[c], t[1].quaternion_over_w[c],
                                    t[2].quaternion_over_w[c], one_over_w);
    }
    Vec3 view;
    for (unsigned c = 0; c < 3; ++c) {
        view[c] = interpolate(w, t[0].view_over_w[c], t[1].view_over_w[c], t[2].view_over_w[c], one_over_w);
    }
    return fragment_lighting(*state.lighting, *state.lighting_tables, quaternion, view, textures);
}

// Fog over the colour bytes, from the fragment's depth.
inline void apply_fog(const RasterState& state, float z, std::array<std::uint8_t, 3>& rgb) {
    float f = (*state.fog ? 1.0f - z : z) * 128.0f;
    std::int32_t i = std::clamp(floor_i32(f), 0, 127);
    const LutEntry& entry = state.fog_table->entries[static_cast<std::size_t>(i)];
    float k = clamp01(entry.value + (f - static_cast<float>(i)) * entry.difference);
    for (unsigned c = 0; c < 3; ++c) {
        rgb[c] = to_byte(state.fog_color[c] * (1.0f - k) + static_cast<float>(rgb[c]) * k);
    }
}

// The stencil test with its writes and the depth test after it, for a
// draw with a depth window and a stencil test; false when the fragment is
// dropped (and counted).
inline bool stencil_and_depth(const RasterState& state, std::uint8_t* depth, const StoredDepth& stored, float z,
                              DrawStats& stats) {
    const StencilState& s = *state.stencil;
    auto write_stencil = [&](StencilOp op) {
        std::uint8_t updated = stencil_operation(op, stored.stencil, s.reference);
        if (state.depth_bytes == 4 && state.depth_buffer.value_or(false)) {
            depth[3] = static_cast<std::uint8_t>((stored.stencil & ~s.write_mask) | (updated & s.write_mask));
        }
    };
    if (!compare(s.func, static_cast<std::uint32_t>(s.reference & s.input_mask),
                 static_cast<std::uint32_t>(stored.stencil & s.input_mask))) {
        write_stencil(s.fail_op);
        stats.failed_stencil += 1;
        return false;
    }
    bool depth_passed = !state.depth_func || compare(*state.depth_func, z, stored.depth);
    write_stencil(depth_passed ? s.pass_op : s.depth_fail_op);
    if (!depth_passed) {
        stats.failed_depth += 1;
        return false;
    }
    return true;
}

// The depth write; the stencil byte stays.
inline void write_depth(const RasterState& state, std::uint8_t* depth, float z) {
    if (state.depth_bytes == 2) {
        std::uint32_t v = to_u32(std::clamp(z * 65535.0f, 0.0f, 65535.0f));
        depth[0] = static_cast<std::uint8_t>(v);
        depth[1] = static_cast<std::uint8_t>(v >> 8);
    } else {
        std::uint32_t v = to_u32(z * 16777215.0f);
        for (unsigned b = 0; b < 3; ++b) depth[b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
}

// The pixel's first byte in the part, or null when its bytes lie outside.
inline std::uint8_t* pixel_in(const WindowPart& part, std::uint64_t index) {
    std::uint64_t position = index * part.bytes_per_pixel;
    if (position < part.offset) return nullptr;
    std::uint64_t at = position - part.offset;
    if (at + part.bytes_per_pixel > part.bytes.size()) return nullptr;
    return part.bytes.data() + at;
}

// One triangle as the walks see it once it is set up: vertices in winding
// order with A's quaternion hemisphere, fixed-point corners, the edges that
// own their pixels, the weights' scale and slopes, and its box.
struct TriangleSetup {
    ScreenTriangle t;
    std::array<std::int64_t, 3> xs{};
    std::array<std::int64_t, 3> ys{};
    std::array<bool, 3> owns{};  // edges B->C, C->A, A->B
    float inv = 0.0f;
    WeightSlopes slopes;
    std::int32_t x_begin = 0, x_end = 0, y_begin = 0, y_end = 0;
};

// What a draw's grouped walk computes, chosen once per draw: the units,
// procedural texture and lighting that a computed combiner stage reads
// (directly or through the lighting's bump and shadow slots), and which
// combiner stages to compute.
struct FragmentPlan {
    const CombinerPlan* combiners = nullptr;
    unsigned units = 0;          // bit u: sample unit u
    unsigned grouped_units = 0;  // of those, the units of one level and a power-of-two size, sampled in SIMD
    bool proctex = false;
    bool lighting = false;
    bool reads_destination = false;
};

}  // namespace orvane_gpu::fragment

namespace orvane_gpu::fragment {

// The grouped walk of one set-up triangle over its box, in blocks of 2 x 2
// (SSE2) or 4 x 2 (AVX2) pixels. Only for triangles whose edge values over
// the box fit 32 bits and whose box lies in the target's rows and columns;
// the caller walks the others per fragment.
void walk_groups_sse2(const WindowPart* color, const WindowPart* depth, const TriangleSetup& setup,
                      const RasterState& state, const FragmentPlan& plan, DrawStats& stats);
void walk_groups_avx2(const WindowPart* color, const WindowPart* depth, const TriangleSetup& setup,
                      const RasterState& state, const FragmentPlan& plan, DrawStats& stats);

}  // namespace orvane_gpu::fragment

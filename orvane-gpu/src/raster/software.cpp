// The triangle walk with its exact edge functions, the per-fragment
// pipeline it runs inline, and the bands of a parallel draw.
#include "orvane_gpu/raster/software.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_gpu/raster/numeric.h"
#include "platform/worker_pool.h"

namespace orvane_gpu {
namespace {

using Int128 = __int128;

// Fixed-point coordinates saturate here, so no product of two differences
// leaves 128 bits.
constexpr std::int64_t fixed_limit = std::int64_t{1} << 60;
// Below this every edge product fits 64 bits.
constexpr std::int64_t narrow_limit = std::int64_t{1} << 28;

std::int64_t fixed_point(float value) {
    float scaled = value * 16.0f;
    if (std::isnan(scaled)) return 0;
    float rounded = std::round(scaled);
    if (rounded >= static_cast<float>(fixed_limit)) return fixed_limit;
    if (rounded <= -static_cast<float>(fixed_limit)) return -fixed_limit;
    return static_cast<std::int64_t>(rounded);
}

// trunc(clamp(v, 0, 255)); NaN gives 0.
std::uint8_t to_byte(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<std::uint8_t>(value);
}

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Unsigned truncation; negative and NaN give 0.
std::uint32_t to_u32(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t read_le(const std::uint8_t* p, std::uint32_t count) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < count; ++i) value |= std::uint32_t{p[i]} << (8 * i);
    return value;
}

// The pixel's first byte in the part, or null when its bytes lie outside.
std::uint8_t* pixel_in(const WindowPart& part, std::uint64_t index) {
    std::uint64_t position = index * part.bytes_per_pixel;
    if (position < part.offset) return nullptr;
    std::uint64_t at = position - part.offset;
    if (at + part.bytes_per_pixel > part.bytes.size()) return nullptr;
    return part.bytes.data() + at;
}

struct Weights {
    float a, b, c;
};

float interpolate(const Weights& w, float a, float b, float c, float one_over_w) {
    return (w.a * a + w.b * b + w.c * c) * one_over_w;
}

// How the three weights change from one pixel to the next.
struct WeightSlopes {
    std::array<float, 3> dx{};
    std::array<float, 3> dy{};
};

bool any_unit_on(const RasterState& state) {
    if (!state.units) return false;
    return std::any_of(state.units->begin(), state.units->end(),
                       [](const TextureUnit& unit) { return unit.kind != UnitKind::Off; });
}

// Samples every enabled unit at its interpolated coordinates, with the
// derivatives that choose its level of detail.
void sample_units(const RasterState& state, const ScreenTriangle& t, const Weights& w, float one_over_w,
                  const WeightSlopes& slopes, std::array<Color4, 4>& textures) {
    const std::array<float, 3> weights{w.a, w.b, w.c};
    for (std::size_t u = 0; u < 3; ++u) {
        const TextureUnit& unit = (*state.units)[u];
        if (unit.kind == UnitKind::Off) continue;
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
Color4 procedural_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w, float one_over_w) {
    const std::size_t set = std::min<std::size_t>(state.proctex_source, 2);
    float u = interpolate(w, t[0].texcoords_over_w[set][0], t[1].texcoords_over_w[set][0], t[2].texcoords_over_w[set][0],
                          one_over_w);
    float v = interpolate(w, t[0].texcoords_over_w[set][1], t[1].texcoords_over_w[set][1], t[2].texcoords_over_w[set][1],
                          one_over_w);
    return procedural_texture(state.proctex_registers, *state.proctex, u, v);
}

// The lighting colours from the fragment's quaternion and view vector.
LightingColors lit_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w, float one_over_w,
                            std::span<const Color4, 4> textures) {
    std::array<float, 4> quaternion;
    for (unsigned c = 0; c < 4; ++c) {
        quaternion[c] = interpolate(w, t[0].quaternion_over_w[c], t[1].quaternion_over_w[c], t[2].quaternion_over_w[c],
                                    one_over_w);
    }
    Vec3 view;
    for (unsigned c = 0; c < 3; ++c) {
        view[c] = interpolate(w, t[0].view_over_w[c], t[1].view_over_w[c], t[2].view_over_w[c], one_over_w);
    }
    return fragment_lighting(*state.lighting, *state.lighting_tables, quaternion, view, textures);
}

// One covered pixel through the fragment stage. `color` and `depth` are the
// pixel's bytes (null without that window).
void shade_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w, const WeightSlopes& slopes,
                    float one_over_w, float z, std::uint8_t* color, std::uint8_t* depth, DrawStats& stats) {
    // 1. Stored depth and stencil.
    float stored_depth = 0.0f;
    std::uint8_t stored_stencil = 0;
    std::uint32_t stored_word = 0;
    if (depth) {
        stored_word = read_le(depth, state.depth_bytes);
        if (state.depth_bytes == 2) {
            stored_depth = static_cast<float>(stored_word) / 65535.0f;
        } else {
            stored_depth = static_cast<float>(stored_word & 0xFFFFFF) / 16777215.0f;
            stored_stencil = static_cast<std::uint8_t>(stored_word >> 24);
        }
    }
    bool stencil_test = depth && state.stencil;
    // 2. Early depth test.
    if (depth && !stencil_test && state.depth_func && !compare(*state.depth_func, z, stored_depth)) {
        stats.failed_depth += 1;
        return;
    }
    // 3. Primary colour.
    Color4 primary;
    for (unsigned c = 0; c < 4; ++c) {
        primary[c] = clamp01(interpolate(w, t[0].color_over_w[c], t[1].color_over_w[c], t[2].color_over_w[c], one_over_w));
    }
    // 4 and 5. Texture results.
    std::array<Color4, 4> textures{Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}};
    if (any_unit_on(state)) sample_units(state, t, w, one_over_w, slopes, textures);
    if (state.proctex) textures[3] = procedural_fragment(state, t, w, one_over_w);
    // 6. Fragment lighting.
    std::optional<LightingColors> lit;
    if (state.lighting && state.lighting_tables) lit = lit_fragment(state, t, w, one_over_w, textures);
    // 7. Combiners.
    Color4 combined = state.combiners ? run_combiners(*state.combiners, primary, textures, lit) : primary;
    // 8. Alpha test.
    std::uint8_t alpha = to_byte(clamp01(combined[3]) * 255.0f);
    if (state.alpha_func && !compare(*state.alpha_func, std::uint32_t{alpha}, std::uint32_t{state.alpha_ref})) {
        stats.failed_alpha += 1;
        return;
    }
    // 9. Colour bytes.
    std::array<std::uint8_t, 3> rgb{to_byte(combined[0] * 255.0f), to_byte(combined[1] * 255.0f),
                                    to_byte(combined[2] * 255.0f)};
    // 10. Fog.
    if (state.fog && state.fog_table) {
        float f = (*state.fog ? 1.0f - z : z) * 128.0f;
        std::int32_t i = std::clamp(floor_i32(f), 0, 127);
        const LutEntry& entry = state.fog_table->entries[static_cast<std::size_t>(i)];
        float k = clamp01(entry.value + (f - static_cast<float>(i)) * entry.difference);
        for (unsigned c = 0; c < 3; ++c) {
            rgb[c] = to_byte(state.fog_color[c] * (1.0f - k) + static_cast<float>(rgb[c]) * k);
        }
    }
    // 11. Stencil and depth with the stencil test on.
    if (stencil_test) {
        const StencilState& s = *state.stencil;
        auto write_stencil = [&](StencilOp op) {
            std::uint8_t updated = stencil_operation(op, stored_stencil, s.reference);
            if (state.depth_bytes == 4 && state.depth_buffer.value_or(false)) {
                depth[3] = static_cast<std::uint8_t>((stored_stencil & ~s.write_mask) | (updated & s.write_mask));
            }
        };
        if (!compare(s.func, static_cast<std::uint32_t>(s.reference & s.input_mask),
                     static_cast<std::uint32_t>(stored_stencil & s.input_mask))) {
            write_stencil(s.fail_op);
            stats.failed_stencil += 1;
            return;
        }
        bool depth_passed = !state.depth_func || compare(*state.depth_func, z, stored_depth);
        write_stencil(depth_passed ? s.pass_op : s.depth_fail_op);
        if (!depth_passed) {
            stats.failed_depth += 1;
            return;
        }
    }
    // 12. Depth write.
    if (depth && state.depth_write) {
        if (state.depth_bytes == 2) {
            std::uint32_t v = to_u32(std::clamp(z * 65535.0f, 0.0f, 65535.0f));
            depth[0] = static_cast<std::uint8_t>(v);
            depth[1] = static_cast<std::uint8_t>(v >> 8);
        } else {
            std::uint32_t v = to_u32(z * 16777215.0f);
            for (unsigned b = 0; b < 3; ++b) depth[b] = static_cast<std::uint8_t>(v >> (8 * b));
        }
    }
    // 13. Colour.
    if (!color) return;
    std::uint32_t fragment = rgba_word(rgb[0], rgb[1], rgb[2], alpha);
    ColorOperation operation{state.blend, state.logic_op, state.color_mask};
    std::span<std::uint8_t> stored(color, bytes_per_pixel(state.color_format));
    std::uint32_t result = color_operation(operation, fragment, stored, state.color_format);
    encode_color(state.color_format, result, stored);
    stats.pixels_written += 1;
}

bool owns_edge(std::int64_t dx, std::int64_t dy) { return dy < 0 || (dy == 0 && dx > 0); }

// The walk over the box with edge functions in `Wide` integers.
template <typename Wide, bool HasColor, bool HasDepth>
void walk(const std::optional<WindowPart>& color, const std::optional<WindowPart>& depth, const ScreenTriangle& t,
          const std::array<std::int64_t, 3>& xs, const std::array<std::int64_t, 3>& ys, float inv,
          const WeightSlopes& slopes, std::int32_t x_begin, std::int32_t x_end, std::int32_t y_begin, std::int32_t y_end,
          const RasterState& state, DrawStats& stats) {
    const Wide XA = xs[0], XB = xs[1], XC = xs[2];
    const Wide YA = ys[0], YB = ys[1], YC = ys[2];
    const bool ownA = owns_edge(xs[2] - xs[1], ys[2] - ys[1]);
    const bool ownB = owns_edge(xs[0] - xs[2], ys[0] - ys[2]);
    const bool ownC = owns_edge(xs[1] - xs[0], ys[1] - ys[0]);
    auto covered = [](Wide e, bool owns) { return e > 0 || (e == 0 && owns); };
    const std::uint64_t tiles_across = state.width >> 3;
    for (std::int32_t y = y_begin; y < y_end; ++y) {
        const Wide Py = Wide{16} * y + 8;
        const std::uint32_t fy = state.height - 1 - static_cast<std::uint32_t>(y);
        for (std::int32_t x = x_begin; x < x_end; ++x) {
            const Wide Px = Wide{16} * x + 8;
            Wide eA = (XB - Px) * (YC - YB) + (Py - YB) * (XC - XB);
            Wide eB = (XC - Px) * (YA - YC) + (Py - YC) * (XA - XC);
            Wide eC = (XA - Px) * (YB - YA) + (Py - YA) * (XB - XA);
            if (!covered(eA, ownA) || !covered(eB, ownB) || !covered(eC, ownC)) continue;
            auto ux = static_cast<std::uint32_t>(x);
            std::uint64_t index = ((ux >> 3) + std::uint64_t{fy >> 3} * tiles_across) * 64 + morton_place(ux, fy);
            std::uint8_t* color_bytes = nullptr;
            std::uint8_t* depth_bytes = nullptr;
            if constexpr (HasColor) {
                color_bytes = pixel_in(*color, index);
                if (!color_bytes) continue;
            }
            if constexpr (HasDepth) {
                depth_bytes = pixel_in(*depth, index);
                if (!depth_bytes) continue;
            }
            Weights w{static_cast<float>(eA) * inv, static_cast<float>(eB) * inv, static_cast<float>(eC) * inv};
            float iw = w.a * t[0].inv_w + w.b * t[1].inv_w + w.c * t[2].inv_w;
            if (!(std::fabs(iw) >= 1e-8f)) continue;
            float one_over_w = 1.0f / iw;
            float z = (w.a * t[0].z + w.b * t[1].z + w.c * t[2].z) * state.depth_map.scale + state.depth_map.offset;
            if (state.depth_map.w_buffer) z = z * one_over_w;
            z = clamp01(z);
            shade_fragment(state, t, w, slopes, one_over_w, z, color_bytes, depth_bytes, stats);
        }
    }
}

template <typename Wide>
void walk_for_windows(const std::optional<WindowPart>& color, const std::optional<WindowPart>& depth,
                      const ScreenTriangle& t, const std::array<std::int64_t, 3>& xs,
                      const std::array<std::int64_t, 3>& ys, float inv, const WeightSlopes& slopes, std::int32_t x0,
                      std::int32_t x1, std::int32_t y0, std::int32_t y1, const RasterState& state, DrawStats& stats) {
    if (color && depth) return walk<Wide, true, true>(color, depth, t, xs, ys, inv, slopes, x0, x1, y0, y1, state, stats);
    if (color) return walk<Wide, true, false>(color, depth, t, xs, ys, inv, slopes, x0, x1, y0, y1, state, stats);
    if (depth) return walk<Wide, false, true>(color, depth, t, xs, ys, inv, slopes, x0, x1, y0, y1, state, stats);
    walk<Wide, false, false>(color, depth, t, xs, ys, inv, slopes, x0, x1, y0, y1, state, stats);
}

float dot4(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    return ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
}

std::optional<WindowPart> whole(TileRows* rows) {
    if (!rows) return std::nullopt;
    return WindowPart{rows->bytes, rows->offset, rows->bytes_per_pixel};
}

}  // namespace

DrawStats& DrawStats::operator+=(const DrawStats& other) {
    pixels_written += other.pixels_written;
    failed_depth += other.failed_depth;
    failed_stencil += other.failed_stencil;
    failed_alpha += other.failed_alpha;
    return *this;
}

std::optional<StencilState> stencil_state(RegisterSpan registers, bool depth_writes_allowed) {
    std::uint32_t test = registers[0x105];
    std::uint32_t ops = registers[0x106];
    StencilState state;
    auto write_mask = static_cast<std::uint8_t>((test >> 8) & 0xFF);
    if (test & 1) {
        state.func = static_cast<CompareFunc>((test >> 4) & 7);
    } else if (depth_writes_allowed && write_mask != 0 && (ops & 0x777) != 0) {
        state.func = CompareFunc::Always;
    } else {
        return std::nullopt;
    }
    state.fail_op = static_cast<StencilOp>(ops & 7);
    state.depth_fail_op = static_cast<StencilOp>((ops >> 4) & 7);
    state.pass_op = static_cast<StencilOp>((ops >> 8) & 7);
    state.reference = static_cast<std::uint8_t>((test >> 16) & 0xFF);
    state.input_mask = static_cast<std::uint8_t>(test >> 24);
    state.write_mask = write_mask;
    return state;
}

DepthMap read_depth_map(RegisterSpan registers) {
    return {shader::float24_to_f32(registers[0x4D]), shader::float24_to_f32(registers[0x4E]), (registers[0x6D] & 1) == 0};
}

bool combiners_use_lighting(const CombinerConfig& config) {
    auto lit = [](std::span<const std::uint8_t, 3> sources, std::uint8_t op) {
        for (unsigned k = 0; k < combine_op_sources(op); ++k) {
            if (sources[k] == combiner_source::fragment_primary || sources[k] == combiner_source::fragment_secondary) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < combiner_stages; ++i) {
        if (config.pass_through[i]) continue;
        const CombinerStage& s = config.stages[i];
        if (lit(s.color_sources, static_cast<std::uint8_t>(s.color_op))) return true;
        if (s.color_op != CombineOp::Dot3Rgba && lit(s.alpha_sources, static_cast<std::uint8_t>(s.alpha_op))) return true;
    }
    return false;
}

bool compare(CompareFunc func, float x, float y) {
    switch (func) {
    case CompareFunc::Never: return false;
    case CompareFunc::Always: return true;
    case CompareFunc::Equal: return x == y;
    case CompareFunc::NotEqual: return x != y;
    case CompareFunc::Less: return x < y;
    case CompareFunc::LessEqual: return x <= y;
    case CompareFunc::Greater: return x > y;
    case CompareFunc::GreaterEqual: return x >= y;
    }
    return false;
}

bool compare(CompareFunc func, std::uint32_t x, std::uint32_t y) {
    return compare(func, static_cast<float>(x), static_cast<float>(y));
}

std::uint8_t stencil_operation(StencilOp op, std::uint8_t stored, std::uint8_t reference) {
    switch (op) {
    case StencilOp::Keep: return stored;
    case StencilOp::Zero: return 0;
    case StencilOp::Replace: return reference;
    case StencilOp::IncrementSaturate: return stored == 255 ? 255 : static_cast<std::uint8_t>(stored + 1);
    case StencilOp::DecrementSaturate: return stored == 0 ? 0 : static_cast<std::uint8_t>(stored - 1);
    case StencilOp::Invert: return static_cast<std::uint8_t>(~stored);
    case StencilOp::IncrementWrap: return static_cast<std::uint8_t>(stored + 1);
    case StencilOp::DecrementWrap: return static_cast<std::uint8_t>(stored - 1);
    }
    return stored;
}

void rasterize_triangle(const std::optional<WindowPart>& color, const std::optional<WindowPart>& depth,
                        std::int32_t b0, std::int32_t b1, const ScreenTriangle& triangle, const RasterState& state,
                        DrawStats& stats) {
    const Screen& A = triangle[0];
    const Screen& B = triangle[1];
    const Screen& C = triangle[2];
    // 1. Bounding box.
    std::int32_t x_begin = std::max(floor_i32(min_f32(min_f32(A.x, B.x), C.x)), state.clip[0]);
    std::int32_t x_end = std::min(ceil_i32(max_f32(max_f32(A.x, B.x), C.x)), state.clip[2]);
    std::int32_t y_begin = std::max({floor_i32(min_f32(min_f32(A.y, B.y), C.y)), state.clip[1], b0});
    std::int32_t y_end = std::min({ceil_i32(max_f32(max_f32(A.y, B.y), C.y)), state.clip[3], b1});
    if (x_begin >= x_end || y_begin >= y_end) return;
    // 2. Quaternions into A's hemisphere.
    ScreenTriangle t = triangle;
    for (std::size_t v = 1; v < 3; ++v) {
        if (dot4(t[v].quaternion_over_w, t[0].quaternion_over_w) < 0.0f) {
            for (float& q : t[v].quaternion_over_w) q = -q;
        }
    }
    // 3. Fixed point and winding.
    std::array<std::int64_t, 3> xs{fixed_point(t[0].x), fixed_point(t[1].x), fixed_point(t[2].x)};
    std::array<std::int64_t, 3> ys{fixed_point(t[0].y), fixed_point(t[1].y), fixed_point(t[2].y)};
    Int128 area = Int128{xs[1] - xs[0]} * (ys[2] - ys[0]) - Int128{xs[2] - xs[0]} * (ys[1] - ys[0]);
    if (area < 0) {
        std::swap(t[1], t[2]);
        std::swap(xs[1], xs[2]);
        std::swap(ys[1], ys[2]);
        area = -area;
    }
    if (area == 0) return;
    // 5. The weights' scale and their per-pixel derivatives.
    float inv = 1.0f / static_cast<float>(area);
    auto difference = [](std::int64_t a, std::int64_t b) { return static_cast<float>(a - b); };
    WeightSlopes slopes;
    slopes.dx = {-16.0f * difference(ys[2], ys[1]) * inv, -16.0f * difference(ys[0], ys[2]) * inv,
                 -16.0f * difference(ys[1], ys[0]) * inv};
    slopes.dy = {16.0f * difference(xs[2], xs[1]) * inv, 16.0f * difference(xs[0], xs[2]) * inv,
                 16.0f * difference(xs[1], xs[0]) * inv};
    bool narrow = std::all_of(xs.begin(), xs.end(), [](std::int64_t v) { return v > -narrow_limit && v < narrow_limit; }) &&
                  std::all_of(ys.begin(), ys.end(), [](std::int64_t v) { return v > -narrow_limit && v < narrow_limit; });
    // Pixel centres lie inside the target, so with narrow vertices every
    // product of two differences fits 64 bits.
    if (narrow) {
        walk_for_windows<std::int64_t>(color, depth, t, xs, ys, inv, slopes, x_begin, x_end, y_begin, y_end, state, stats);
    } else {
        walk_for_windows<Int128>(color, depth, t, xs, ys, inv, slopes, x_begin, x_end, y_begin, y_end, state, stats);
    }
}

std::vector<Band> collect_bands(std::optional<WindowPart> color, std::optional<WindowPart> depth, std::int32_t y0,
                                std::int32_t y1, const RasterState& state) {
    std::vector<Band> bands;
    const std::optional<WindowPart>& first = color ? color : depth;
    if (!first) return bands;
    auto tile_row = [&](const WindowPart& part) { return std::uint64_t{state.width} * 8 * part.bytes_per_pixel; };
    auto pieces = [&](const std::optional<WindowPart>& part) {
        return part ? (part->bytes.size() + tile_row(*part) - 1) / tile_row(*part) : std::uint64_t{0};
    };
    auto piece = [&](const std::optional<WindowPart>& part, std::uint64_t i) -> std::optional<WindowPart> {
        if (!part || i >= pieces(part)) return std::nullopt;
        std::uint64_t size = tile_row(*part);
        std::uint64_t begin = i * size;
        std::uint64_t length = std::min<std::uint64_t>(size, part->bytes.size() - begin);
        return WindowPart{part->bytes.subspan(begin, length), part->offset + begin, part->bytes_per_pixel};
    };
    std::uint64_t k0 = first->offset / tile_row(*first);
    std::uint64_t count = std::max(pieces(color), pieces(depth));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int64_t e = std::int64_t{state.height} - 8 * static_cast<std::int64_t>(k0 + i);
        std::int64_t begin = std::max<std::int64_t>(y0, e - 8);
        std::int64_t end = std::min<std::int64_t>(e, y1);
        if (begin >= end) continue;
        bands.push_back({piece(color, i), piece(depth, i), static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end)});
    }
    return bands;
}

void rasterize_triangles(TileRows* color, TileRows* depth, std::span<const ScreenTriangle> triangles, std::int32_t y0,
                         std::int32_t y1, const RasterState& state, DrawStats& stats, platform::WorkerPool* pool) {
    float work = 0.0f;
    for (const ScreenTriangle& t : triangles) {
        float width = max_f32(max_f32(t[0].x, t[1].x), t[2].x) - min_f32(min_f32(t[0].x, t[1].x), t[2].x);
        float height = max_f32(max_f32(t[0].y, t[1].y), t[2].y) - min_f32(min_f32(t[0].y, t[1].y), t[2].y);
        work += width * height;
    }
    std::optional<WindowPart> color_part = whole(color);
    std::optional<WindowPart> depth_part = whole(depth);
    bool banded = pool && (work >= band_work_threshold || std::isnan(work)) && state.width % 8 == 0 &&
                  (color_part || depth_part);
    if (!banded) {
        for (const ScreenTriangle& t : triangles) rasterize_triangle(color_part, depth_part, y0, y1, t, state, stats);
        return;
    }
    std::vector<Band> bands = collect_bands(color_part, depth_part, y0, y1, state);
    std::vector<DrawStats> band_stats = pool->map_chunks<DrawStats>(bands.size(), [&](std::size_t i) {
        DrawStats own;
        for (const ScreenTriangle& t : triangles) {
            rasterize_triangle(bands[i].color, bands[i].depth, bands[i].first, bands[i].end, t, state, own);
        }
        return own;
    });
    for (const DrawStats& s : band_stats) stats += s;
}

}  // namespace orvane_gpu

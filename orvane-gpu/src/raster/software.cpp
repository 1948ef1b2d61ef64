// The triangle walk with its exact edge functions, the per-fragment
// pipeline it runs inline, and the bands of a parallel draw.
#include "orvane_gpu/raster/software.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "fragment_steps.h"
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

// Converts pixels to sixteenths of a pixel, rounding halves away from zero: 3.5 becomes 56. NaN
// becomes 0, and large or infinite values are cut to the limits before the cast, because casting a
// float outside the integer's range is undefined.
std::int64_t fixed_point(float value) {
    float scaled = value * 16.0f;
    if (std::isnan(scaled)) return 0;
    float rounded = std::round(scaled);
    if (rounded >= static_cast<float>(fixed_limit)) return fixed_limit;
    if (rounded <= -static_cast<float>(fixed_limit)) return -fixed_limit;
    return static_cast<std::int64_t>(rounded);
}

using fragment::clamp01;
using fragment::TriangleSetup;
using fragment::Weights;
using fragment::WeightSlopes;

bool any_unit_on(const RasterState& state) {
    if (!state.units) return false;
    return std::any_of(state.units->begin(), state.units->end(),
                       [](const TextureUnit& unit) { return unit.kind != UnitKind::Off; });
}

// One covered pixel through the fragment stage. `color` and `depth` are the
// pixel's bytes (null without that window).
void shade_fragment(const RasterState& state, const ScreenTriangle& t, const Weights& w, const WeightSlopes& slopes,
                    float one_over_w, float z, std::uint8_t* color, std::uint8_t* depth, DrawStats& stats) {
    // 1. Stored depth and stencil.
    fragment::StoredDepth stored;
    // Without a depth window `stored` keeps its defaults, and each later use of it is guarded by
    // `depth`.
    if (depth) stored = fragment::stored_depth(fragment::read_le(depth, state.depth_bytes), state.depth_bytes);
    bool stencil_test = depth && state.stencil;
    // 2. Early depth test.
    if (depth && !stencil_test && state.depth_func && !compare(*state.depth_func, z, stored.depth)) {
        stats.failed_depth += 1;
        return;
    }
    // 3. Primary colour.
    Color4 primary;
    for (unsigned c = 0; c < 4; ++c) {
        primary[c] = clamp01(
            fragment::interpolate(w, t[0].color_over_w[c], t[1].color_over_w[c], t[2].color_over_w[c], one_over_w));
    }
    // 4 and 5. Texture results.
    std::array<Color4, 4> textures{Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}};
    // Units that are off leave their entry at opaque black. The textures are sampled before
    // lighting because lit_fragment takes them as input.
    if (any_unit_on(state)) fragment::sample_units(state, t, w, one_over_w, slopes, textures);
    if (state.proctex) textures[3] = fragment::procedural_fragment(state, t, w, one_over_w);
    // 6. Fragment lighting.
    std::optional<LightingColors> lit;
    if (state.lighting && state.lighting_tables) lit = fragment::lit_fragment(state, t, w, one_over_w, textures);
    // 7. Combiners.
    Color4 combined = state.combiners ? run_combiners(*state.combiners, primary, textures, lit) : primary;
    // 8. Alpha test.
    std::uint8_t alpha = fragment::to_byte(clamp01(combined[3]) * 255.0f);
    // The test uses the alpha byte that would be stored, not the float, so both sides of the
    // comparison are whole numbers from 0 to 255.
    if (state.alpha_func && !compare(*state.alpha_func, std::uint32_t{alpha}, std::uint32_t{state.alpha_ref})) {
        stats.failed_alpha += 1;
        return;
    }
    // 9. Colour bytes.
    std::array<std::uint8_t, 3> rgb{fragment::to_byte(combined[0] * 255.0f), fragment::to_byte(combined[1] * 255.0f),
                                    fragment::to_byte(combined[2] * 255.0f)};
    // 10. Fog.
    if (state.fog && state.fog_table) fragment::apply_fog(state, z, rgb);
    // 11. Stencil and depth with the stencil test on.
    if (stencil_test && !fragment::stencil_and_depth(state, depth, stored, z, stats)) return;
    // 12. Depth write.
    if (depth && state.depth_write) fragment::write_depth(state, depth, z);
    // 13. Colour.
    if (!color) return;
    std::uint32_t fragment = rgba_word(rgb[0], rgb[1], rgb[2], alpha);
    ColorOperation operation{state.blend, state.logic_op, state.color_mask};
    std::span<std::uint8_t> stored_color(color, bytes_per_pixel(state.color_format));
    std::uint32_t result = color_operation(operation, fragment, stored_color, state.color_format);
    encode_color(state.color_format, result, stored_color);
    stats.pixels_written += 1;
}

// Decides which triangle gets a pixel centre lying exactly on an edge. Two neighbours with the
// same winding run along their shared edge in opposite directions, so exactly one owns it: (0,
// -16) is owned and (0, 16) is not. Without this, such pixels would be drawn twice or left as
// gaps.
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
    // The target is stored in tiles of 8 by 8 pixels, so this is the number of tiles in one tile
    // row.
    const std::uint64_t tiles_across = state.width >> 3;
    for (std::int32_t y = y_begin; y < y_end; ++y) {
        // The centre of a pixel in sixteenths: row 3 gives 16 * 3 + 8 = 56.
        const Wide Py = Wide{16} * y + 8;
        // Rows are stored bottom up, so row 0 of the walk is the last row of the target's memory.
        const std::uint32_t fy = state.height - 1 - static_cast<std::uint32_t>(y);
        for (std::int32_t x = x_begin; x < x_end; ++x) {
            const Wide Px = Wide{16} * x + 8;
            // Each value is twice the area of the triangle that the pixel centre forms with the
            // opposite edge. For A (0, 0), B (64, 0), C (0, 64) and the centre (8, 8) they are
            // 3072, 512 and 512. They add up to the full 4096, so scaling by inv gives the weights
            // 0.75, 0.125 and 0.125.
            Wide eA = (XB - Px) * (YC - YB) + (Py - YB) * (XC - XB);
            Wide eB = (XC - Px) * (YA - YC) + (Py - YC) * (XA - XC);
            Wide eC = (XA - Px) * (YB - YA) + (Py - YA) * (XB - XA);
            if (!covered(eA, ownA) || !covered(eB, ownB) || !covered(eC, ownC)) continue;
            auto ux = static_cast<std::uint32_t>(x);
            // Tile number times 64 pixels plus the place inside the tile. At width 240 there are
            // 30 tiles across, so x = 10 and fy = 17 fall in tile 1 + 2 * 30 = 61, whose pixels
            // start at index 3904.
            std::uint64_t index = ((ux >> 3) + std::uint64_t{fy >> 3} * tiles_across) * 64 + morton_place(ux, fy);
            std::uint8_t* color_bytes = nullptr;
            std::uint8_t* depth_bytes = nullptr;
            if constexpr (HasColor) {
                color_bytes = fragment::pixel_in(*color, index);
                // A null pointer means the pixel lies outside the window. With both windows
                // present, a pixel must be inside both to be shaded.
                if (!color_bytes) continue;
            }
            if constexpr (HasDepth) {
                depth_bytes = fragment::pixel_in(*depth, index);
                if (!depth_bytes) continue;
            }
            Weights w{static_cast<float>(eA) * inv, static_cast<float>(eB) * inv, static_cast<float>(eC) * inv};
            float iw = w.a * t[0].inv_w + w.b * t[1].inv_w + w.c * t[2].inv_w;
            // Written as a negated comparison so that NaN is rejected along with values too close
            // to zero to divide by.
            if (!(std::fabs(iw) >= 1e-8f)) continue;
            float one_over_w = 1.0f / iw;
            float z = (w.a * t[0].z + w.b * t[1].z + w.c * t[2].z) * state.depth_map.scale + state.depth_map.offset;
            // The weighted sum is linear in screen space; in this mode it gets the perspective
            // division as well, and that must happen before the clamp.
            if (state.depth_map.w_buffer) z = z * one_over_w;
            z = clamp01(z);
            shade_fragment(state, t, w, slopes, one_over_w, z, color_bytes, depth_bytes, stats);
        }
    }
}

// Turns the presence of the two windows into template arguments, so the inner loop carries no test
// for them. The choice is made once per call.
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

// A window over all the bytes of the rows, used when the draw is not cut into bands. No rows give
// no window.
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

// Splits the two registers into fields. For a test word of 0xFF80FF11 the test is on, the function
// is number 1, the write mask is 0xFF, the reference 0x80 and the input mask 0xFF.
std::optional<StencilState> stencil_state(RegisterSpan registers, bool depth_writes_allowed) {
    std::uint32_t test = registers[0x105];
    std::uint32_t ops = registers[0x106];
    StencilState state;
    auto write_mask = static_cast<std::uint8_t>((test >> 8) & 0xFF);
    if (test & 1) {
        // With the test switched off, stencil operations can still change the buffer, so a state
        // that always passes is returned if depth writes are allowed, the write mask is not zero
        // and some operation field is not zero. Otherwise there is no stencil work at all.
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
    // The last flag is inverted: it is true when bit 0 of the register is clear.
    return {shader::float24_to_f32(registers[0x4D]), shader::float24_to_f32(registers[0x4E]), (registers[0x6D] & 1) == 0};
}

// Looks only at sources that can affect the result: stages that pass through are skipped, and just
// as many sources are checked as the operation takes. The alpha sources do not count when the
// colour operation is Dot3Rgba.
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

// A NaN operand fails every function except Always and NotEqual, as usual for float comparisons.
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
    // Going through float is exact up to 2^24, far above the bytes of the alpha test. Larger
    // integers could round to the same float and compare as equal.
    return compare(func, static_cast<float>(x), static_cast<float>(y));
}

// The saturating operations stop at the ends while the wrapping ones go round: 255 plus one stays
// 255 or becomes 0. No mask is applied here, so the caller has to merge the result with the stored
// bits.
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

namespace {

// How one draw walks its triangles: the grouped walk it chose, none for the
// per-fragment one, and what the grouped walk computes.
struct DrawPlan {
    fragment::FragmentPlan fragments;
    decltype(&fragment::walk_groups_sse2) walk_groups = nullptr;
};

// Slots 0 to 2 are the texture units and 3 is the procedural texture, which plan_draw asks about
// separately.
bool lighting_reads_slot(const LightingConfig& config, unsigned slot) {
    return (config.bump_mode != BumpMode::None && (config.bump_slot & 3) == slot) ||
           (config.shadow_mode && (config.shadow_slot & 3) == slot);
}

// Works out once per draw what the grouped walk must compute, leaving out anything the combiners
// cannot see. The plan keeps a pointer to `combiners`, which must therefore outlive it.
DrawPlan plan_draw(const RasterState& state, const CombinerPlan& combiners) {
    DrawPlan plan;
    FragmentPath path = state.path;
    if (path == FragmentPath::Fastest) path = fragment_path_available(FragmentPath::Avx2) ? FragmentPath::Avx2 : FragmentPath::Sse2;
    // A requested AVX2 path falls back to SSE2 on a processor without it, where its instructions
    // could not run.
    if (path == FragmentPath::Avx2 && !fragment_path_available(FragmentPath::Avx2)) path = FragmentPath::Sse2;
    // The plan is returned with walk_groups still null, which makes rasterize_triangle use the
    // per-fragment walk.
    if (path == FragmentPath::PerFragment) return plan;
    plan.walk_groups = path == FragmentPath::Avx2 ? &fragment::walk_groups_avx2 : &fragment::walk_groups_sse2;
    fragment::FragmentPlan& f = plan.fragments;
    f.combiners = &combiners;
    auto read = [&](std::uint8_t source) { return ((combiners.sources_read >> source) & 1) != 0; };
    f.lighting = state.lighting && state.lighting_tables &&
                 (read(combiner_source::fragment_primary) || read(combiner_source::fragment_secondary));
    for (unsigned u = 0; u < 3; ++u) {
        bool on = state.units && (*state.units)[u].kind != UnitKind::Off;
        // A unit counts if a combiner reads it or if active lighting takes its bump or shadow map
        // from it. This is why lighting is decided before the units.
        bool wanted = read(static_cast<std::uint8_t>(combiner_source::texture0 + u)) ||
                      (f.lighting && lighting_reads_slot(*state.lighting, u));
        if (!on || !wanted) continue;
        f.units |= 1u << u;
        const TextureUnit& unit = (*state.units)[u];
        // Only textures with at most one level, loaded texels and power-of-two sides within the
        // limit are marked for grouped sampling. The other needed units appear in `units` alone.
        // With units 0 and 2 needed and only unit 0 fitting, the masks are 0b101 and 0b001.
        if (unit.levels <= 1 && unit.texels && std::has_single_bit(unit.width) && std::has_single_bit(unit.height) &&
            unit.width <= max_target_size && unit.height <= max_target_size) {
            f.grouped_units |= 1u << u;
        }
    }
    f.proctex = state.proctex && (read(combiner_source::procedural) || (f.lighting && lighting_reads_slot(*state.lighting, 3)));
    f.reads_destination = reads_destination(ColorOperation{state.blend, state.logic_op, state.color_mask});
    return plan;
}

// Whether every edge value over the box fits 32 bits: the values are affine
// in the pixel centre, so the box's corners bound them.
bool fits_32_bits(const TriangleSetup& s) {
    const std::int64_t XA = s.xs[0], XB = s.xs[1], XC = s.xs[2];
    const std::int64_t YA = s.ys[0], YB = s.ys[1], YC = s.ys[2];
    // The box must not be empty, since x_end - 1 and y_end - 1 are taken as the last pixels in it.
    // A right triangle with legs of 2000 pixels reaches 32000 * 32000 = 1.024e9 and fits; legs of
    // 4000 pixels reach 4.096e9 and do not.
    for (std::int32_t x : {s.x_begin, s.x_end - 1}) {
        for (std::int32_t y : {s.y_begin, s.y_end - 1}) {
            std::int64_t Px = std::int64_t{16} * x + 8;
            std::int64_t Py = std::int64_t{16} * y + 8;
            for (std::int64_t e : {(XB - Px) * (YC - YB) + (Py - YB) * (XC - XB), (XC - Px) * (YA - YC) + (Py - YC) * (XA - XC),
                                   (XA - Px) * (YB - YA) + (Py - YA) * (XB - XA)}) {
                if (e < std::numeric_limits<std::int32_t>::min() || e > std::numeric_limits<std::int32_t>::max()) return false;
            }
        }
    }
    return true;
}

// A triangle set up once for the whole draw: its box inside the clip
// rectangle (every band then cuts the rows to its own), and how its edge
// values may be computed.
struct PreparedTriangle {
    TriangleSetup setup;
    bool narrow = false;  // every product of two differences fits 64 bits
    bool fits = false;    // every edge value over the box fits 32 bits
};

// Does the work that does not depend on the band. The result is empty when the clipped box holds
// no pixel or the triangle has no area in fixed point.
std::optional<PreparedTriangle> prepare_triangle(const ScreenTriangle& triangle, const RasterState& state) {
    const Screen& A = triangle[0];
    const Screen& B = triangle[1];
    const Screen& C = triangle[2];
    PreparedTriangle prepared;
    TriangleSetup& s = prepared.setup;
    // 1. Bounding box.
    s.x_begin = std::max(floor_i32(min_f32(min_f32(A.x, B.x), C.x)), state.clip[0]);
    // The begin is rounded down and the end up, and the end is exclusive: x from 10.3 to 20.2
    // gives columns 10 to 20 with x_end = 21.
    s.x_end = std::min(ceil_i32(max_f32(max_f32(A.x, B.x), C.x)), state.clip[2]);
    s.y_begin = std::max(floor_i32(min_f32(min_f32(A.y, B.y), C.y)), state.clip[1]);
    s.y_end = std::min(ceil_i32(max_f32(max_f32(A.y, B.y), C.y)), state.clip[3]);
    if (s.x_begin >= s.x_end || s.y_begin >= s.y_end) return std::nullopt;
    // 2. Quaternions into A's hemisphere.
    ScreenTriangle& t = s.t;
    t = triangle;
    // A quaternion and its negative describe the same rotation, but blending between opposite
    // signs would pass close to zero. Flipping B and C to A's side avoids that.
    for (std::size_t v = 1; v < 3; ++v) {
        if (dot4(t[v].quaternion_over_w, t[0].quaternion_over_w) < 0.0f) {
            for (float& q : t[v].quaternion_over_w) q = -q;
        }
    }
    // 3. Fixed point and winding.
    std::array<std::int64_t, 3>& xs = s.xs;
    std::array<std::int64_t, 3>& ys = s.ys;
    xs = {fixed_point(t[0].x), fixed_point(t[1].x), fixed_point(t[2].x)};
    ys = {fixed_point(t[0].y), fixed_point(t[1].y), fixed_point(t[2].y)};
    // Twice the signed area. Coordinates go up to 2^60, so a difference reaches 2^61 and a product
    // 2^122, which needs the 128-bit type.
    Int128 area = Int128{xs[1] - xs[0]} * (ys[2] - ys[0]) - Int128{xs[2] - xs[0]} * (ys[1] - ys[0]);
    // Swapping B and C makes the area positive, so inside pixels have positive edge values
    // whichever way the triangle was wound. The vertex data and both coordinate arrays must be
    // swapped together, or the weights would go to the wrong vertex.
    if (area < 0) {
        std::swap(t[1], t[2]);
        std::swap(xs[1], xs[2]);
        std::swap(ys[1], ys[2]);
        area = -area;
    }
    // A triangle without area covers no pixel, and its scale below would be a division by zero.
    if (area == 0) return std::nullopt;
    // 4. The edges that own the pixels on them.
    s.owns = {owns_edge(xs[2] - xs[1], ys[2] - ys[1]), owns_edge(xs[0] - xs[2], ys[0] - ys[2]),
              owns_edge(xs[1] - xs[0], ys[1] - ys[0])};
    // 5. The weights' scale and their per-pixel derivatives.
    s.inv = 1.0f / static_cast<float>(area);
    const float inv = s.inv;
    auto difference = [](std::int64_t a, std::int64_t b) { return static_cast<float>(a - b); };
    // One pixel is 16 fixed-point units, hence the factor. For A (0, 0), B (64, 0), C (0, 64) the
    // area term is 4096, so A's weight changes by -16 * 64 / 4096 = -0.25 for each pixel to the
    // right. This matches legs of 4 pixels.
    s.slopes.dx = {-16.0f * difference(ys[2], ys[1]) * inv, -16.0f * difference(ys[0], ys[2]) * inv,
                   -16.0f * difference(ys[1], ys[0]) * inv};
    s.slopes.dy = {16.0f * difference(xs[2], xs[1]) * inv, 16.0f * difference(xs[0], xs[2]) * inv,
                   16.0f * difference(xs[1], xs[0]) * inv};
    // Pixel centres lie inside the target, so with narrow vertices every
    // product of two differences fits 64 bits.
    auto in_range = [](std::int64_t v) { return v > -narrow_limit && v < narrow_limit; };
    // Below 2^28 a difference stays under 2^29, a product under 2^58 and the sum of two under
    // 2^59.
    prepared.narrow = std::all_of(xs.begin(), xs.end(), in_range) && std::all_of(ys.begin(), ys.end(), in_range);
    // The order of the two tests matters: fits_32_bits calculates in 64 bits and could overflow on
    // coordinates that are not narrow.
    prepared.fits = prepared.narrow && fits_32_bits(s);
    return prepared;
}

// The prepared triangle's pixels in rows [b0, b1).
void rasterize_triangle(const std::optional<WindowPart>& color, const std::optional<WindowPart>& depth,
                        std::int32_t b0, std::int32_t b1, const PreparedTriangle& prepared, const RasterState& state,
                        const DrawPlan& plan, DrawStats& stats) {
    const TriangleSetup& whole_rows = prepared.setup;
    // The box is cut to the band's rows here, and the shared prepared triangle is left unchanged
    // because other bands read it at the same time.
    std::int32_t y_begin = std::max(whole_rows.y_begin, b0);
    std::int32_t y_end = std::min(whole_rows.y_end, b1);
    if (y_begin >= y_end) return;
    const ScreenTriangle& t = whole_rows.t;
    const auto& xs = whole_rows.xs;
    const auto& ys = whole_rows.ys;
    const float inv = whole_rows.inv;
    const WeightSlopes& slopes = whole_rows.slopes;
    const std::int32_t x_begin = whole_rows.x_begin;
    const std::int32_t x_end = whole_rows.x_end;
    if (prepared.narrow && plan.walk_groups) {
        // The grouped walk needs the target's rows and columns, and edge
        // values of 32 bits over its own rows.
        bool inside = x_begin >= 0 && y_begin >= 0 && y_end <= static_cast<std::int64_t>(state.height);
        // When the band holds all the triangle's rows, the stored setup and its `fits` answer can
        // be used without a copy.
        if (inside && (y_begin == whole_rows.y_begin && y_end == whole_rows.y_end)) {
            if (prepared.fits) {
                plan.walk_groups(color ? &*color : nullptr, depth ? &*depth : nullptr, whole_rows, state,
                                 plan.fragments, stats);
                return;
            }
        } else if (inside) {
            // The grouped walk takes its rows from the setup, so a partly covered triangle needs a
            // copy with the band's rows. If the whole box fits 32 bits, so does every part of it;
            // if not, the smaller part may still fit and is tested again.
            TriangleSetup s = whole_rows;
            s.y_begin = y_begin;
            s.y_end = y_end;
            if (prepared.fits || fits_32_bits(s)) {
                plan.walk_groups(color ? &*color : nullptr, depth ? &*depth : nullptr, s, state, plan.fragments, stats);
                return;
            }
        }
    }
    // The walk for everything the grouped one cannot take. It uses 64-bit integers where they are
    // wide enough and 128-bit ones for very large coordinates.
    if (prepared.narrow) {
        walk_for_windows<std::int64_t>(color, depth, t, xs, ys, inv, slopes, x_begin, x_end, y_begin, y_end, state,
                                       stats);
    } else {
        walk_for_windows<Int128>(color, depth, t, xs, ys, inv, slopes, x_begin, x_end, y_begin, y_end, state, stats);
    }
}

}  // namespace

bool fragment_path_available(FragmentPath path) {
    if (path == FragmentPath::Avx2) return __builtin_cpu_supports("avx2");
    return true;
}

// Cuts the windows into tile rows of 8 pixel rows, each with its own bytes, so that threads
// working on different bands never touch the same pixel. Piece i of colour is paired with piece i
// of depth, so both windows must start at the same tile row.
std::vector<Band> collect_bands(std::optional<WindowPart> color, std::optional<WindowPart> depth, std::int32_t y0,
                                std::int32_t y1, const RasterState& state) {
    std::vector<Band> bands;
    const std::optional<WindowPart>& first = color ? color : depth;
    if (!first) return bands;
    auto tile_row = [&](const WindowPart& part) { return std::uint64_t{state.width} * 8 * part.bytes_per_pixel; };
    auto pieces = [&](const std::optional<WindowPart>& part) {
        // Rounded up so that a last, incomplete tile row still gets a piece; its length is cut to
        // the bytes that remain.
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
        // Memory runs bottom up, so the first piece holds the last rows: at height 240, tile row 0
        // covers rows 232 to 239 and tile row 1 covers 224 to 231. `e` is the exclusive end of
        // those rows.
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
    // Estimates the cost as the sum of the bounding boxes' areas before clipping, and only serves
    // to decide whether bands are worth starting.
    float work = 0.0f;
    for (const ScreenTriangle& t : triangles) {
        float width = max_f32(max_f32(t[0].x, t[1].x), t[2].x) - min_f32(min_f32(t[0].x, t[1].x), t[2].x);
        float height = max_f32(max_f32(t[0].y, t[1].y), t[2].y) - min_f32(min_f32(t[0].y, t[1].y), t[2].y);
        work += width * height;
    }
    std::optional<WindowPart> color_part = whole(color);
    std::optional<WindowPart> depth_part = whole(depth);
    static const CombinerPlan no_combiners;
    CombinerPlan own_plan;
    const CombinerPlan* combiners = state.combiner_plan;
    // The plan made here is stored in a local that lives until the function returns, because the
    // DrawPlan only points to it. A plan supplied by the state is used as it is.
    if (!combiners && state.combiners) combiners = &(own_plan = plan_combiners(*state.combiners));
    const DrawPlan plan = plan_draw(state, combiners ? *combiners : no_combiners);
    // A NaN estimate says nothing about the cost and counts as large. The width must be a multiple
    // of 8, as only then does a tile row consist of whole tiles and split cleanly by bytes.
    bool banded = pool && (work >= band_work_threshold || std::isnan(work)) && state.width % 8 == 0 &&
                  (color_part || depth_part);
    // Each triangle set up once, in list order, for every band to walk.
    std::vector<PreparedTriangle> prepared;
    prepared.reserve(triangles.size());
    // List order has to be kept, since blending and the depth test depend on which triangle
    // reaches a pixel first.
    for (const ScreenTriangle& t : triangles) {
        if (std::optional<PreparedTriangle> p = prepare_triangle(t, state)) prepared.push_back(*p);
    }
    if (!banded) {
        for (const PreparedTriangle& p : prepared) rasterize_triangle(color_part, depth_part, y0, y1, p, state, plan, stats);
        return;
    }
    std::vector<Band> bands = collect_bands(color_part, depth_part, y0, y1, state);
    // Every band walks all prepared triangles in the same order, so each pixel sees the same
    // sequence as in an unbanded draw. The counters are kept per band and added afterwards, which
    // spares the threads a shared total.
    std::vector<DrawStats> band_stats = pool->map_chunks<DrawStats>(bands.size(), [&](std::size_t i) {
        DrawStats own;
        for (const PreparedTriangle& p : prepared) {
            rasterize_triangle(bands[i].color, bands[i].depth, bands[i].first, bands[i].end, p, state, plan, own);
        }
        return own;
    });
    for (const DrawStats& s : band_stats) stats += s;
}

}  // namespace orvane_gpu

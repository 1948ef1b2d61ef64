/*
 * Rasterizes and shades one triangle with vectors that hold one value for each of N pixels.
 * Kernel::run picks a form of walk by the windows present; walk steps three integer edge values
 * over the tile-aligned blocks, turns them into a coverage mask, weights and depth, and passes a
 * Group to shade. shade takes the block from the stored depth to the colour bytes, clearing mask
 * bits as lanes fail and returning early once none are left. Results go straight into the caller's
 * window parts and DrawStats, and the one Group is reused from block to block.
 */
#pragma once
// The grouped fragment walk: a triangle's covered pixels in blocks of N
// pixels whose bytes follow each other in a tile (2 x 2 or 4 x 2), each
// block carried through the fragment pipeline together with GCC vector
// arithmetic, lane by lane the
// same f32 operations in the same order as the per-fragment steps (so the
// same bytes). Steps whose work is a table look-up or a branchy walk
// (texture sampling, procedural texture, lighting, fog, stencil) run the
// shared per-fragment steps lane by lane.
//
// Included by one file per instruction set, after it has chosen its target;
// everything here has internal linkage, so each file keeps its own copy.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "fragment_steps.h"

namespace orvane_gpu::fragment {
namespace {

// Declared without a body, so a Kernel of a width with no specialisation does not compile.
template <int N>
struct Lanes;

template <>
struct Lanes<4> {
    typedef float F __attribute__((vector_size(16)));
    typedef std::int32_t I __attribute__((vector_size(16)));
    typedef std::uint32_t U __attribute__((vector_size(16)));
    // Gathers the sign bit of each lane, lane 0 lowest, so comparison results of -1, 0, 0, -1 give
    // 0b1001. It expects lanes of 0 or -1.
    static unsigned bits(I v) { return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(v))); }
};

#if defined(ORVANE_FRAGMENT_GROUP_AVX2)
// Exists only where the including file has defined the macro before this point; elsewhere a
// Kernel<8> does not compile.
template <>
struct Lanes<8> {
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    typedef std::uint32_t U __attribute__((vector_size(32)));
    static unsigned bits(I v) { return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(v))); }
};
#endif

// On vectors, ?: chooses lane by lane with both sides already computed. The arithmetic therefore
// also runs in lanes that have left the mask, and their results are dropped when counting or
// storing.
template <int N>
struct Kernel {
    using F = typename Lanes<N>::F;
    using I = typename Lanes<N>::I;
    using U = typename Lanes<N>::U;

    // One vector per channel, not per pixel: c[0][2] is the red of lane 2, and c[3] holds the
    // alphas. A plain declaration leaves the lanes unset.
    struct Rgba {
        F c[4];
    };

    // Source slots of the combiners: the source values map onto these.
    enum Slot : unsigned {
        primary_slot = 0,
        lit_primary_slot = 1,
        lit_secondary_slot = 2,
        texture_slot = 3,  // 3-6: units 0-2 and the procedural texture
        // This slot and the two below are filled in by run_combiners with its own locals. shade
        // leaves them null, so they must not be read from the array it passes in.
        buffer_slot = 7,
        constant_slot = 8,
        previous_slot = 9,
        slot_count = 10,
    };

    // Sources 0 to 6 already equal their slot numbers. A source with no slot of its own reads the
    // previous stage.
    static constexpr unsigned slot_of(std::uint8_t source) {
        if (source <= 6) return source;
        if (source == combiner_source::buffer) return buffer_slot;
        if (source == combiner_source::constant) return constant_slot;
        return previous_slot;
    }

    static F splat(float v) { return F{} + v; }
    static I splat_i(std::int32_t v) { return I{} + v; }
    static unsigned bits(I v) { return Lanes<N>::bits(v); }
    // 15 for four lanes and 255 for eight.
    static constexpr unsigned all_lanes = (1u << N) - 1;

    static I lane_index() {
        I index{};
        for (int l = 0; l < N; ++l) index[l] = l;
        return index;
    }

    // std::min(v, 1), std::max(v, 0) and std::clamp(v, 0, 1) with their NaN
    // rules: the NaN comes out.
    static F min1(F v) {
        // A NaN fails the comparison and v itself is returned. Written the other way round, as v <
        // one ? v : one, it would turn a NaN into 1.
        F one = splat(1.0f);
        return one < v ? one : v;
    }
    static F max0(F v) {
        F zero{};
        return v < zero ? zero : v;
    }
    static F clamp01(F v) {
        F zero{};
        F high = min1(v);
        return v < zero ? zero : high;
    }
    // trunc(clamp(v, 0, 255)); NaN gives 0.
    static I to_bytes(F v) {
        F zero{};
        F high = splat(255.0f);
        // A NaN passes through this line unchanged and is caught by the next, where it fails v >
        // zero. Both tests come before the conversion, whose input is then within 0 to 255; 127.5
        // becomes 127.
        F c = v >= high ? high : v;
        c = v > zero ? c : zero;
        return __builtin_convertvector(c, I);
    }
    static F to_float(I v) { return __builtin_convertvector(v, F); }

    // Gives -1 in lanes that pass and 0 in the others, ready for bits. A NaN operand fails each
    // ordered test and passes NotEqual; Never and Always do not look at the operands.
    static I compare(CompareFunc func, F x, F y) {
        switch (func) {
        case CompareFunc::Never: return I{};
        case CompareFunc::Always: return splat_i(-1);
        case CompareFunc::Equal: return x == y;
        case CompareFunc::NotEqual: return x != y;
        case CompareFunc::Less: return x < y;
        case CompareFunc::LessEqual: return x <= y;
        case CompareFunc::Greater: return x > y;
        case CompareFunc::GreaterEqual: return x >= y;
        }
        return I{};
    }

    // One block of pixels on its way through the pipeline. Where all N
    // pixels' bytes lie in the window part the block's first byte is kept,
    // and the pixels are read and written as one vector; otherwise each lane
    // in the mask has its own pointer.
    struct Group {
        unsigned mask = 0;  // lanes still in
        F wa, wb, wc, one_over_w, z;
        // Null means the lane pointers below are in use. Those are current only for lanes still in
        // the mask; other entries may be null or left from an earlier block. Colour and depth are
        // decided separately.
        std::uint8_t* color_block = nullptr;
        std::uint8_t* depth_block = nullptr;
        std::array<std::uint8_t*, N> color{};
        std::array<std::uint8_t*, N> depth{};
    };

    // Lanes are numbered in the tile's byte order, which is why a plain multiple works: lane 3 of
    // a 3-byte format lies 9 bytes after the block's start.
    static std::uint8_t* pixel_at(std::uint8_t* block, const std::array<std::uint8_t*, N>& lanes, int l,
                                  std::uint32_t bytes) {
        return block ? block + static_cast<std::ptrdiff_t>(l) * bytes : lanes[l];
    }
    static std::uint8_t* depth_at(const Group& g, int l, std::uint32_t bytes) {
        return pixel_at(g.depth_block, g.depth, l, bytes);
    }
    static std::uint8_t* color_at(const Group& g, int l, std::uint32_t bytes) {
        return pixel_at(g.color_block, g.color, l, bytes);
    }

    // All lanes of a vector of N words at once.
    static U load_words(const std::uint8_t* p) {
        // Copied with memcpy because the pointer into the window need not be aligned for a vector.
        U v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store_words(std::uint8_t* p, U v) { std::memcpy(p, &v, sizeof v); }
    // Every lane whose bit is set in the mask, as a lane mask.
    static I lanes_of(unsigned mask) {
        // Lane l keeps bit l of the mask, and the comparison widens it to a full lane: 0b0101
        // gives -1, 0, -1, 0 in four lanes.
        I bit{};
        for (int l = 0; l < N; ++l) bit[l] = 1 << l;
        return (splat_i(static_cast<std::int32_t>(mask)) & bit) != 0;
    }
    // take must be all ones or all zeros in each lane; anything else would mix bits of a and b.
    static U select(I take, U a, U b) { return (reinterpret_cast<U>(take) & a) | (~reinterpret_cast<U>(take) & b); }
    // 0x11223344 becomes 0x44332211. It converts between an Rgba8 word as stored, with alpha at
    // the lowest address, and the working word with red in its low byte; the same call serves both
    // ways.
    static U byte_swap(U v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

    // A vector of one value per lane in the mask (0 elsewhere); lanes are
    // filled in memory and loaded at once, which costs far less than
    // inserting into a register lane by lane.
    template <typename V, typename Each>
    static V per_lane(unsigned mask, Each&& each) {
        using T = std::remove_cvref_t<decltype(V{}[0])>;
        T values[N]{};
        // m & (m - 1) clears the lowest set bit, so a mask of 0b1010 visits lane 1 and then lane
        // 3. The other loops over lanes work the same way.
        for (unsigned m = mask; m != 0; m &= m - 1) {
            int l = std::countr_zero(m);
            values[l] = static_cast<T>(each(l));
        }
        V v;
        std::memcpy(&v, values, sizeof v);
        return v;
    }

    // The corner values come in divided by w, and one_over_w is the reciprocal of the interpolated
    // inv_w, so the product undoes that division. Halfway between a value of 0 at w = 1 and a
    // value of 1 at w = 3 this gives (1/6) / (2/3) = 0.25, not 0.5.
    static F interpolate(const Group& g, float a, float b, float c) {
        return (g.wa * a + g.wb * b + g.wc * c) * g.one_over_w;
    }

    // --- Combiners -------------------------------------------------------

    static std::array<F, 3> color_operand(std::uint8_t operand, const Rgba& v) {
        // Operands go in pairs, the even one taking a value and the odd one its complement to 1.
        // The pairs from 4, 8 and 12 spread a single channel over all three.
        F one = splat(1.0f);
        switch (operand) {
        case 0: return {v.c[0], v.c[1], v.c[2]};
        case 1: return {one - v.c[0], one - v.c[1], one - v.c[2]};
        case 2: return {v.c[3], v.c[3], v.c[3]};
        case 3: return {one - v.c[3], one - v.c[3], one - v.c[3]};
        case 4: return {v.c[0], v.c[0], v.c[0]};
        case 5: return {one - v.c[0], one - v.c[0], one - v.c[0]};
        case 8: return {v.c[1], v.c[1], v.c[1]};
        case 9: return {one - v.c[1], one - v.c[1], one - v.c[1]};
        case 12: return {v.c[2], v.c[2], v.c[2]};
        case 13: return {one - v.c[2], one - v.c[2], one - v.c[2]};
        default: return {v.c[0], v.c[1], v.c[2]};  // 6, 7, 10, 11, 14 and 15 read as 0
        }
    }

    // Operands 0 and 1 take alpha, and each later pair the next colour channel. Operand 5 gives (5
    // >> 1) - 1 = 1, green, and its low bit asks for the complement.
    static F alpha_operand(std::uint8_t operand, const Rgba& v) {
        F channel = v.c[(operand & 7) < 2 ? 3 : ((operand & 7) >> 1) - 1];
        return (operand & 1) ? splat(1.0f) - channel : channel;
    }

    // Works on one channel. Replace, Modulate and Lerp are left unclamped because run_stage clamps
    // after scaling.
    static F combine(CombineOp op, F a, F b, F c) {
        F one = splat(1.0f);
        switch (op) {
        case CombineOp::Replace: return a;
        case CombineOp::Modulate: return a * b;
        case CombineOp::Add: return min1(a + b);
        case CombineOp::AddSigned: return clamp01(a + b - 0.5f);
        case CombineOp::Lerp: return a * c + b * (one - c);
        case CombineOp::Subtract: return max0(a - b);
        case CombineOp::MultiplyAdd: return min1(a * b + c);
        // The sum is clamped before the product: 0.8, 0.6 and 0.5 give 1 * 0.5 = 0.5, where a late
        // clamp would give 0.7.
        case CombineOp::AddMultiply: return min1(a + b) * c;
        default: return a;  // the dot products, as an alpha operation
        }
    }

    static F dot3(const std::array<F, 3>& a, const std::array<F, 3>& b) {
        // Each channel is moved from [0, 1] to [-1, 1] first, so 0.5 counts as zero and two inputs
        // of (1, 0.5, 0.5) give 1.
        F d = (2 * a[0] - 1) * (2 * b[0] - 1) + (2 * a[1] - 1) * (2 * b[1] - 1) + (2 * a[2] - 1) * (2 * b[2] - 1);
        return clamp01(d);
    }

    static Rgba splat_color(const Color4& color) {
        return {{splat(color[0]), splat(color[1]), splat(color[2]), splat(color[3])}};
    }

    // One stage's result from the source slots (its previous slot already
    // holding the stage's input), scaled and clamped.
    static Rgba run_stage(const CombinerStage& s, const Rgba* const* sources) {
        auto color_op = static_cast<std::uint8_t>(s.color_op);
        std::array<std::array<F, 3>, 3> color{};
        // Only the sources the operation takes are followed, so an unused operand's slot may be
        // null. Its entry in color stays zero.
        for (unsigned k = 0; k < combine_op_sources(color_op); ++k) {
            color[k] = color_operand(s.color_operands[k], *sources[slot_of(s.color_sources[k])]);
        }
        Rgba result;
        if (s.color_op == CombineOp::Dot3Rgb || s.color_op == CombineOp::Dot3Rgba) {
            F d = dot3(color[0], color[1]);
            // The alpha is a placeholder here; the alpha operation below fills it in, except for
            // Dot3Rgba, which repeats the dot product.
            result = {{d, d, d, F{}}};
        } else {
            for (unsigned c = 0; c < 3; ++c) result.c[c] = combine(s.color_op, color[0][c], color[1][c], color[2][c]);
        }
        if (s.color_op == CombineOp::Dot3Rgba) {
            result.c[3] = result.c[0];
        } else {
            std::array<F, 3> alpha{};
            auto alpha_op = static_cast<std::uint8_t>(s.alpha_op);
            for (unsigned k = 0; k < combine_op_sources(alpha_op); ++k) {
                alpha[k] = alpha_operand(s.alpha_operands[k], *sources[slot_of(s.alpha_sources[k])]);
            }
            result.c[3] = combine(s.alpha_op, alpha[0], alpha[1], alpha[2]);
        }
        Rgba out;
        // Scaling comes before the clamp, so 0.6 with a scale of 2 ends at 1.
        for (unsigned c = 0; c < 3; ++c) out.c[c] = clamp01(result.c[c] * s.color_scale);
        out.c[3] = clamp01(result.c[3] * s.alpha_scale);
        return out;
    }

    // The six stages over the source slots; only the planned ones compute.
    // Without a computed stage that reads the buffer, the buffer's updates
    // are not followed.
    static Rgba run_combiners(const CombinerConfig& config, const CombinerPlan& plan, const Rgba* const* inputs) {
        const Rgba* sources[slot_count];
        std::copy_n(inputs, slot_count, sources);
        // A copy, since the stages overwrite it and primary must stay readable for later ones.
        // run_stage returns by value, so a stage can read previous and then replace it.
        Rgba previous = *sources[primary_slot];
        Rgba constant;
        // constant, previous and, further down, buffer are locals changed in place, so their slot
        // pointers are set once and hold for all stages.
        sources[constant_slot] = &constant;
        sources[previous_slot] = &previous;
        const bool reads_constant = (plan.sources_read >> combiner_source::constant) & 1;
        if (((plan.sources_read >> combiner_source::buffer) & 1) == 0) {
            for (std::size_t i = 0; i < combiner_stages; ++i) {
                // A skipped stage leaves previous as it was for the next one.
                if (!plan.compute[i]) continue;
                if (reads_constant) constant = splat_color(config.stages[i].constant);
                previous = run_stage(config.stages[i], sources);
            }
            return previous;
        }
        // Stages see the buffer with a delay. Stage 0 reads zeros, stage 1 reads buffer_color, and
        // an update made from stage 0's result is first seen by stage 2.
        Rgba buffer{{F{}, F{}, F{}, F{}}};
        Rgba next_buffer = splat_color(config.buffer_color);
        sources[buffer_slot] = &buffer;
        for (std::size_t i = 0; i < combiner_stages; ++i) {
            const CombinerStage& s = config.stages[i];
            if (plan.compute[i]) {
                if (reads_constant) constant = splat_color(s.constant);
                previous = run_stage(s, sources);
            }
            // Must come before the updates below, or a stage's result would reach the very next
            // stage. It also runs for stages that are not computed, so the delay stays the same.
            buffer = next_buffer;
            if (i < 4) {
                // Colour and alpha are updated independently; a part that is not updated keeps its
                // earlier value.
                if (config.color_updates[i]) {
                    for (unsigned c = 0; c < 3; ++c) next_buffer.c[c] = previous.c[c];
                }
                if (config.alpha_updates[i]) next_buffer.c[3] = previous.c[3];
            }
        }
        return previous;
    }

    // --- Blending ----------------------------------------------------------

    static F min_ignoring_nan(F a, F b) {
        // The first choice can leave a NaN behind, so two corrections follow: a NaN in b gives a,
        // then a NaN in a gives b. The result is NaN only when both are.
        F r = b < a ? b : a;
        r = b != b ? a : r;
        return a != a ? b : r;
    }
    static F max_ignoring_nan(F a, F b) {
        F r = a < b ? b : a;
        r = b != b ? a : r;
        return a != a ? b : r;
    }

    // ch picks the channel, 3 being alpha, and k is the constant colour. Because ch indexes s, d
    // and k alike, the colour factors yield alpha when used for the alpha channel.
    static F factor(BlendFactor f, unsigned ch, const Rgba& s, const Rgba& d, const Color4& k) {
        F one = splat(1.0f);
        bool alpha = ch == 3;
        switch (f) {
        case BlendFactor::Zero: return F{};
        case BlendFactor::One: return one;
        case BlendFactor::SourceColor: return s.c[ch];
        case BlendFactor::OneMinusSourceColor: return one - s.c[ch];
        case BlendFactor::DestinationColor: return d.c[ch];
        case BlendFactor::OneMinusDestinationColor: return one - d.c[ch];
        case BlendFactor::SourceAlpha: return s.c[3];
        case BlendFactor::OneMinusSourceAlpha: return one - s.c[3];
        case BlendFactor::DestinationAlpha: return d.c[3];
        case BlendFactor::OneMinusDestinationAlpha: return one - d.c[3];
        case BlendFactor::ConstantColor: return splat(k[ch]);
        case BlendFactor::OneMinusConstantColor: return one - k[ch];
        case BlendFactor::ConstantAlpha: return splat(k[3]);
        case BlendFactor::OneMinusConstantAlpha: return one - k[3];
        // With a source alpha of 0.7 and a destination alpha of 0.6 the colour factor is min(0.7,
        // 0.4) = 0.4.
        case BlendFactor::SourceAlphaSaturate: return alpha ? one : min_ignoring_nan(s.c[3], one - d.c[3]);
        }
        return one;
    }

    static Rgba blend(const BlendConfig& config, const Rgba& s, const Rgba& d) {
        Rgba out;
        for (unsigned ch = 0; ch < 4; ++ch) {
            bool alpha = ch == 3;
            BlendEquation equation = alpha ? config.alpha_equation : config.rgb_equation;
            F result;
            // Min and Max compare the raw values; the factors play no part in them.
            if (equation == BlendEquation::Min) {
                result = min_ignoring_nan(s.c[ch], d.c[ch]);
            } else if (equation == BlendEquation::Max) {
                result = max_ignoring_nan(s.c[ch], d.c[ch]);
            } else {
                F sf = factor(alpha ? config.source_alpha : config.source_rgb, ch, s, d, config.constant);
                F df = factor(alpha ? config.destination_alpha : config.destination_rgb, ch, s, d, config.constant);
                F a = s.c[ch] * sf;
                F b = d.c[ch] * df;
                // Whatever is neither Add nor Subtract here is the reversed subtraction. For Add,
                // a source of 0.8 and a destination of 0.2, both with factor 0.5, give 0.4 + 0.1 =
                // 0.5.
                result = equation == BlendEquation::Add ? a + b : equation == BlendEquation::Subtract ? a - b : b - a;
            }
            out.c[ch] = clamp01(result);
        }
        return out;
    }

    // The colour word of four channels of bytes.
    static U word(I r, I g, I b, I a) {
        // The values must lie in 0 to 255, as to_bytes leaves them; a larger one would spill into
        // the next channel. channels below undoes this packing.
        return reinterpret_cast<U>(r) | (reinterpret_cast<U>(g) << 8) | (reinterpret_cast<U>(b) << 16) |
               (reinterpret_cast<U>(a) << 24);
    }

    static Rgba channels(U colour) {
        Rgba out;
        for (unsigned c = 0; c < 4; ++c) out.c[c] = to_float(reinterpret_cast<I>((colour >> (8 * c)) & 0xFFu)) / 255.0f;
        return out;
    }

    // --- Texture units of one level --------------------------------------

    // saturate_i32 of an integral value: NaN gives 0, the ends saturate.
    static I saturate(F v) {
        // Values too far below need no correction, since INT32_MIN is already the end they
        // saturate to. Only values from 2^31 up and NaN are replaced in the next two lines.
        I r = __builtin_convertvector(v, I);  // out of range and NaN: INT32_MIN
        r = v >= 2147483648.0f ? splat_i(std::numeric_limits<std::int32_t>::max()) : r;
        return v != v ? I{} : r;
    }
    // std::floor, exactly: values of 2^23 and more are whole already, and
    // zeros and NaN come back as they are.
    static F floor(F v) {
        F magnitude = reinterpret_cast<F>(reinterpret_cast<I>(v) & 0x7FFFFFFF);
        F whole = to_float(__builtin_convertvector(v, I));
        // Conversion cuts toward zero, so a negative fraction ends up above its input: -1.5
        // becomes -1 and is then moved down to -2.
        whole = whole > v ? whole - 1.0f : whole;
        F out = magnitude < 8388608.0f ? whole : v;
        return v == 0.0f ? v : out;
    }
    // Takes any coordinate to 0 through size - 1.
    static I clamp_to(I c, std::int32_t size) {
        I last = splat_i(size - 1);
        I high = last < c ? last : c;
        return c < I{} ? I{} : high;
    }
    // wrap_coordinate for a size that is a power of two.
    static I wrap(WrapMode mode, I c, std::int32_t size) {
        switch (mode) {
        case WrapMode::ClampToEdge:
        // The border mode clamps as well, which keeps the index within the texture; fetch then
        // puts the border colour in place of the texel.
        case WrapMode::ClampToBorder: return clamp_to(c, size);
        // The mask handles negative coordinates too: with a size of 8, -1 & 7 is 7.
        case WrapMode::Repeat: return c & (size - 1);
        case WrapMode::MirroredRepeat: {
            // The pattern repeats every two sizes and its second half runs backwards. With a size
            // of 8, coordinate 9 gives 15 - 9 = 6, and -1 gives 15 and then 0.
            I r = c & (2 * size - 1);
            return r < size ? r : (2 * size - 1) - r;
        }
        }
        return I{};
    }
    // fetch_texel of level 0 in every lane of the mask.
    static Rgba fetch(const TextureUnit& unit, unsigned mask, I x, I y) {
        auto w = static_cast<std::int32_t>(unit.width);
        auto h = static_cast<std::int32_t>(unit.height);
        // Tested on the coordinates as given, because after wrapping they are always inside the
        // texture.
        I border{};
        if (unit.wrap_s == WrapMode::ClampToBorder) border |= (x < I{}) | (x >= w);
        if (unit.wrap_t == WrapMode::ClampToBorder) border |= (y < I{}) | (y >= h);
        I index = wrap(unit.wrap_t, y, h) * w + wrap(unit.wrap_s, x, w);
        const std::vector<std::uint32_t>& texels = *unit.texels;
        const std::uint64_t count = texels.size();
        U texel = per_lane<U>(mask, [&](int l) {
            // Going through an unsigned type turns a negative index into a large one, so the
            // single test below catches both ends. A texel outside the array reads as 0.
            auto at = static_cast<std::uint64_t>(static_cast<std::uint32_t>(index[l]));
            return at < count ? texels[at] : 0u;
        });
        Rgba out;
        for (unsigned c = 0; c < 4; ++c) {
            F channel = to_float(reinterpret_cast<I>((texel >> (8 * c)) & 0xFFu)) / 255.0f;
            out.c[c] = border != 0 ? splat(unit.border[c]) : channel;
        }
        return out;
    }
    static Rgba lerp(const Rgba& a, const Rgba& b, F f) {
        Rgba out;
        // Keep this form: a * (1 - f) + b * f is equal on paper but rounds differently, which
        // could change the resulting bytes.
        for (unsigned c = 0; c < 4; ++c) out.c[c] = a.c[c] + f * (b.c[c] - a.c[c]);
        return out;
    }
    // Stays put at the largest integer, which saturate can return, because adding 1 there would
    // overflow.
    static I next(I c) {
        I limit = splat_i(std::numeric_limits<std::int32_t>::max());
        return c == limit ? c : c + 1;
    }
    // sample_texture_unit of a one-level unit (the level of detail plays no
    // part, so neither do the derivatives).
    static Rgba sample_unit(const RasterState& state, const ScreenTriangle& t, const Group& g, unsigned u) {
        const TextureUnit& unit = (*state.units)[u];
        // Unit 2 can borrow coordinate set 1. Otherwise a unit uses the set with its own number.
        std::size_t set = (u == 2 && state.tex2_uses_set1) ? 1 : u;
        F s = interpolate(g, t[0].texcoords_over_w[set][0], t[1].texcoords_over_w[set][0], t[2].texcoords_over_w[set][0]);
        F v = interpolate(g, t[0].texcoords_over_w[set][1], t[1].texcoords_over_w[set][1], t[2].texcoords_over_w[set][1]);
        if (u == 0 && state.tex0_projective) {
            // Only unit 0 can be projective. The divisor is interpolated the same way as s and v,
            // and dividing here comes before the scaling to texels.
            F divisor = interpolate(g, t[0].texcoord0_w_over_w, t[1].texcoord0_w_over_w, t[2].texcoord0_w_over_w);
            s /= divisor;
            v /= divisor;
        }
        F x = static_cast<float>(unit.width) * s;
        // Row 0 of the texels lies at v = 1: with a height of 8, a v of 0.25 gives y = 6.
        F y = static_cast<float>(unit.height) * (1.0f - v);
        if (!unit.mag_linear) return fetch(unit, g.mask, saturate(floor(x)), saturate(floor(y)));
        // Texel centres lie at half positions, hence the shift. An x of 3.0 becomes 2.5, which
        // takes columns 2 and 3 in equal parts.
        F xp = x - 0.5f;
        F yp = y - 0.5f;
        F xf = floor(xp);
        F yf = floor(yp);
        F fx = xp - xf;
        F fy = yp - yf;
        I x0 = saturate(xf);
        I y0 = saturate(yf);
        // next works on unwrapped coordinates and fetch wraps each of the four by itself, so with
        // Repeat the right-hand neighbour of the last column is column 0.
        Rgba top = lerp(fetch(unit, g.mask, x0, y0), fetch(unit, g.mask, next(x0), y0), fx);
        Rgba bottom = lerp(fetch(unit, g.mask, x0, next(y0)), fetch(unit, g.mask, next(x0), next(y0)), fx);
        return lerp(top, bottom, fy);
    }

    // --- Fragment lighting ------------------------------------------------

    using V3 = std::array<F, 3>;

    // The branch for the other width is discarded at compile time, so a four-lane Kernel does not
    // need the 256-bit instruction.
    static F sqrt(F v) {
        if constexpr (N == 4) {
            return reinterpret_cast<F>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
        } else {
            return reinterpret_cast<F>(_mm256_sqrt_ps(reinterpret_cast<__m256>(v)));
        }
    }
    static F fabs(F v) { return reinterpret_cast<F>(reinterpret_cast<I>(v) & 0x7FFFFFFF); }
    // std::fmax and std::fmin as the C library gives them: a NaN gives way to
    // the other operand, and of two equal values (zeros of either sign) the
    // first comes out.
    static F fmax(F a, F b) {
        F r = a < b ? b : a;
        r = b != b ? a : r;
        return a != a ? b : r;
    }
    static F fmin(F a, F b) {
        F r = b < a ? b : a;
        r = b != b ? a : r;
        return a != a ? b : r;
    }
    // The order of the additions is fixed by the brackets, since floating-point sums change in the
    // last bits when regrouped.
    static F dot(const V3& a, const V3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
    static V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
    static V3 divided(const V3& a, F d) { return {a[0] / d, a[1] / d, a[2] / d}; }
    static V3 times(const V3& a, F s) { return {a[0] * s, a[1] * s, a[2] * s}; }
    static V3 cross(const V3& a, const V3& b) {
        return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    }
    static V3 splat3(const Vec3& v) { return {splat(v[0]), splat(v[1]), splat(v[2])}; }
    // Computes v + 2 * axis x (axis x v + w * v), with w in q[3], which is a rotation only for a
    // unit quaternion; light normalises first. The quaternion (0, 0, 0, 1) leaves v unchanged.
    static V3 rotate(const std::array<F, 4>& q, const V3& v) {
        V3 axis{q[0], q[1], q[2]};
        V3 inner = add(cross(axis, v), times(v, q[3]));
        V3 outer = cross(axis, inner);
        return {v[0] + 2.0f * outer[0], v[1] + 2.0f * outer[1], v[2] + 2.0f * outer[2]};
    }
    // Truncates instead of rounding: 0.5 gives 127.5, then 127 / 255. A NaN becomes 0 in fmax.
    static F quantize(F x) {
        return to_float(saturate(fmin(fmax(x, F{}), splat(1.0f)) * 255.0f)) / 255.0f;
    }
    static I clamp_i(I v, std::int32_t low, std::int32_t high) {
        I top = splat_i(high);
        I bottom = splat_i(low);
        I r = top < v ? top : v;
        return v < bottom ? bottom : r;
    }
    // value + frac * difference of each lane's entry.
    static F look_up(const std::array<LutEntry, 256>& table, unsigned mask, I entry, F frac) {
        // entry must be in 0 to 255 for lanes in the mask; the callers clamp it. Lanes outside the
        // mask read as 0. An entry of 0.5 with a difference of 0.1 and a frac of 0.5 gives 0.55.
        alignas(32) float values[N]{};
        alignas(32) float differences[N]{};
        for (unsigned m = mask; m != 0; m &= m - 1) {
            int l = std::countr_zero(m);
            const LutEntry& e = table[static_cast<std::size_t>(entry[l])];
            values[l] = e.value;
            differences[l] = e.difference;
        }
        F value;
        F difference;
        std::memcpy(&value, values, sizeof value);
        std::memcpy(&difference, differences, sizeof difference);
        return value + frac * difference;
    }

    // light fills n, t and v once for the whole block but h and l anew for each light, so
    // lut_input works on the light currently being handled.
    struct Vectors {
        V3 n, h, v, l, t;
    };

    // Forms one scalar from the vectors, splits it into a table entry and a fraction, and returns
    // the interpolated entry times the input's scale. An unknown kind looks up 0.
    static F lut_input(const Vectors& vectors, const LightSource& light, const LightingConfig& config,
                       const LutInput& input, const std::array<LutEntry, 256>& table, unsigned mask) {
        F x{};
        switch (input.kind) {
        case 0: x = dot(vectors.n, vectors.h); break;
        case 1: x = dot(vectors.v, vectors.h); break;
        case 2: x = dot(vectors.n, vectors.v); break;
        case 3: x = dot(vectors.l, vectors.n); break;
        case 4: x = dot(vectors.l, splat3(light.spot_direction)); break;
        case 5:
            if (config.configuration == 8) {
                // Takes out the part of h that lies along n and compares the rest with the
                // tangent. Without configuration 8 the input stays 0; light rotates the tangent
                // for that configuration alone.
                V3 along = times(vectors.n, dot(vectors.n, vectors.h));
                x = dot({vectors.h[0] - along[0], vectors.h[1] - along[1], vectors.h[2] - along[2]}, vectors.t);
            }
            break;
        default: break;
        }
        I entry;
        F fraction;
        if (input.abs) {
            x = light.two_sided ? fabs(x) : fmax(x, F{});
            F f = x * 256.0f;
            // An x of 1 gives f = 256, which is held at entry 255 with a fraction of 1, so the
            // result is the far end of the last entry.
            I i = clamp_i(saturate(floor(f)), 0, 255);
            entry = i;
            fraction = f - to_float(i);
        } else {
            F f = x * 128.0f;
            I i = clamp_i(saturate(floor(f)), -128, 127);
            // Signed inputs use the table in two's-complement order: entries 0 to 127 for x from 0
            // up and 128 to 255 for negative x. An x of -0.5 gives -64, which is entry 192.
            entry = i & 0xFF;
            fraction = f - to_float(i);
        }
        return look_up(table, mask, entry, fraction) * input.scale;
    }

    // fragment_lighting, step for step, in every lane.
    static void light(const LightingConfig& config, const LightingLuts& luts, const std::array<F, 4>& quaternion,
                      const V3& view, const Rgba* textures, unsigned mask, Rgba& primary, Rgba& secondary) {
        F one = splat(1.0f);
        // 1. The unit quaternion.
        F q2 = ((quaternion[0] * quaternion[0] + quaternion[1] * quaternion[1]) + quaternion[2] * quaternion[2]) +
               quaternion[3] * quaternion[3];
        I positive = q2 > 0.0f;
        F ql = sqrt(q2);
        std::array<F, 4> q;
        // A quaternion of zero length, or one holding NaN, is replaced by (0, 0, 0, 1), which
        // rotates nothing.
        for (unsigned c = 0; c < 4; ++c) q[c] = positive != 0 ? quaternion[c] / ql : (c == 3 ? one : F{});
        // 2. Shadow colour.
        Rgba shadow{{one, one, one, one}};
        // shadow_mode is an optional. Having a value at all brings in the shadow colour; the value
        // itself is looked at in step 8, where it decides about the shadow's alpha.
        if (config.shadow_mode) {
            shadow = textures[config.shadow_slot & 3];
            if (config.invert) {
                for (F& channel : shadow.c) channel = one - channel;
            }
        }
        // 3 and 4. Normal and tangent.
        V3 n0{F{}, F{}, one};
        V3 t0{one, F{}, F{}};
        const Rgba& bump = textures[config.bump_slot & 3];
        if (config.bump_mode == BumpMode::NormalMap) {
            F x = 2.0f * bump.c[0] - 1.0f;
            F y = 2.0f * bump.c[1] - 1.0f;
            // With renormalize, z is rebuilt from x and y so the normal has unit length. fmax
            // keeps the root real when x and y alone are already longer than 1.
            F z = config.renormalize ? sqrt(fmax((1.0f - x * x) - y * y, F{})) : 2.0f * bump.c[2] - 1.0f;
            n0 = {x, y, z};
        } else if (config.bump_mode == BumpMode::TangentMap) {
            t0 = {2.0f * bump.c[0] - 1.0f, 2.0f * bump.c[1] - 1.0f, 2.0f * bump.c[2] - 1.0f};
        }
        Vectors vectors{};
        vectors.n = rotate(q, n0);
        vectors.t = config.configuration == 8 ? rotate(q, t0) : t0;
        // 5. View vector.
        if (config.needs_view_vector) vectors.v = divided(view, sqrt(dot(view, view)));
        // 6 and 7. The lights.
        V3 diffuse{};
        V3 specular{};
        F fresnel = one;
        // Stops at whichever comes first, the configured count or the end of the array.
        for (std::uint32_t i = 0; i < config.slot_count && i < config.lights.size(); ++i) {
            const LightSource& light = config.lights[i];
            // Picks this light's own attenuation and spot tables, which follow each other from da
            // and sp.
            const auto k = static_cast<std::uint32_t>(light.id & 7);
            V3 to_light = add(splat3(light.position), view);
            F distance = sqrt(dot(to_light, to_light));
            // A directional light takes its stored unit vector and ignores the fragment's
            // position.
            vectors.l = light.directional ? splat3(light.position_unit) : divided(to_light, distance);
            F g2{};
            vectors.h = {};
            if (config.needs_half_vector) {
                V3 g = add(vectors.l, vectors.v);
                // The squared length of l + v serves twice: for the unit half vector here and as
                // the divisor of the geometric factor below. When no half vector is needed it
                // stays 0, and so does that factor.
                g2 = dot(g, g);
                vectors.h = divided(g, sqrt(g2));
            }
            F attenuation = one;
            if (light.distance_attenuation) {
                F f = fmin(fmax(distance * light.scale + light.bias, F{}), one) * 256.0f;
                I at = clamp_i(saturate(floor(f)), 0, 255);
                attenuation = look_up(luts.tables[lighting_table::da + k], mask, at, f - to_float(at));
            }
            auto lookup = [&](const LutSlot& slot, std::uint32_t table, F absent) {
                if (!slot.present) return absent;
                return lut_input(vectors, light, config, slot.input, luts.tables[table], mask);
            };
            F spot = light.spotlight ? lut_input(vectors, light, config, config.sp.input,
                                                 luts.tables[lighting_table::sp + k], mask)
                                     : one;
            F d0 = lookup(config.d0, lighting_table::d0, one);
            F rr = lookup(config.rr, lighting_table::rr, one);
            // Green and blue fall back to the red result, so a configuration with rr alone
            // reflects the three channels alike. rr must therefore be looked up first.
            F rg = lookup(config.rg, lighting_table::rg, rr);
            F rb = lookup(config.rb, lighting_table::rb, rr);
            F d1 = lookup(config.d1, lighting_table::d1, one);
            F n_dot_l = dot(vectors.n, vectors.l);
            n_dot_l = light.two_sided ? fabs(n_dot_l) : fmax(n_dot_l, F{});
            F geometric = g2 == 0.0f ? F{} : fmin(n_dot_l / g2, one);
            F clamp_factor = one;
            // Removes the highlight where the surface faces away from the light, that is where
            // n_dot_l has come out as 0.
            if (config.clamp_highlights) clamp_factor = n_dot_l == 0.0f ? F{} : one;
            bool shadowed = config.shadow_mode && light.shadow;
            const std::array<F, 3> reflect{rr, rg, rb};
            for (unsigned c = 0; c < 3; ++c) {
                F spec0 = d0 * light.specular0[c];
                if (light.geometric0) spec0 *= geometric;
                F spec1 = (d1 * reflect[c]) * light.specular1[c];
                if (light.geometric1) spec1 *= geometric;
                F primary_factor = shadowed && config.shadow_primary ? shadow.c[c] : one;
                F secondary_factor = shadowed && config.shadow_secondary ? shadow.c[c] : one;
                // The ambient part does not depend on the angle to the light, but attenuation,
                // spot and shadow scale it along with the diffuse part.
                diffuse[c] += (light.ambient[c] + light.diffuse[c] * n_dot_l) * attenuation * spot * primary_factor;
                specular[c] += (spec0 + spec1) * clamp_factor * attenuation * spot * secondary_factor;
            }
            // Taken from the last configured light, while vectors still holds that light's values.
            // If the array ends before slot_count is reached, fresnel stays 1.
            if (i + 1 == config.slot_count && config.fr.present) {
                fresnel = lut_input(vectors, light, config, config.fr.input, luts.tables[lighting_table::fr], mask);
            }
        }
        // 8. Alphas.
        F primary_alpha = config.fresnel_primary ? fresnel : one;
        F secondary_alpha = config.fresnel_secondary ? fresnel : one;
        if (config.shadow_mode.value_or(false)) {
            if (config.fresnel_primary) primary_alpha *= shadow.c[3];
            if (config.fresnel_secondary) secondary_alpha *= shadow.c[3];
        }
        // 9. Quantised to multiples of 1/255.
        for (unsigned c = 0; c < 3; ++c) {
            // The global ambient colour is added once, after the sum over the lights, and quantize
            // brings the total back into [0, 1].
            primary.c[c] = quantize(diffuse[c] + config.global_ambient[c]);
            secondary.c[c] = quantize(specular[c]);
        }
        primary.c[3] = quantize(primary_alpha);
        secondary.c[3] = quantize(secondary_alpha);
    }

    // --- Pixel bytes ---------------------------------------------------------

    // A little-endian value of 2, 3 or 4 bytes (the host is little-endian).
    static std::uint32_t load_le(const std::uint8_t* p, std::uint32_t count) {
        std::uint32_t value = 0;
        if (count == 4) {
            std::memcpy(&value, p, 4);
            return value;
        }
        std::uint16_t low;
        std::memcpy(&low, p, 2);
        // Three bytes are read as two and one, so the byte after them, which may lie beyond the
        // window, is not touched.
        return count == 3 ? low | (std::uint32_t{p[2]} << 16) : low;
    }
    static void store_le(std::uint8_t* p, std::uint32_t value, std::uint32_t count) {
        if (count == 4) {
            std::memcpy(p, &value, 4);
            return;
        }
        auto low = static_cast<std::uint16_t>(value);
        std::memcpy(p, &low, 2);
        // With a count of 3 the fourth byte stays as it is. write_depths uses this to spare the
        // stencil byte of a 4-byte pixel.
        if (count == 3) p[2] = static_cast<std::uint8_t>(value >> 16);
    }

    // The depth write of every lane: the values as the per-fragment write
    // makes them (z is in [0, 1] or NaN, so the conversions need no more
    // than NaN to 0), the stencil byte left as it is.
    static void write_depths(const RasterState& state, Group& g) {
        F zero{};
        if (state.depth_bytes == 2) {
            // A z of 0.5 gives 32767.5 and is stored as 32767. The comparison on the next line
            // fails for NaN and so yields 0.
            F v = g.z * 65535.0f;
            v = v > zero ? v : zero;
            I value = __builtin_convertvector(v, I);
            for (unsigned m = g.mask; m != 0; m &= m - 1) {
                int l = std::countr_zero(m);
                store_le(depth_at(g, l, 2), static_cast<std::uint32_t>(value[l]), 2);
            }
            return;
        }
        // The 3- and 4-byte formats both hold 24 bits of depth: z = 1 gives exactly 16777215,
        // which leaves the top byte clear.
        F v = g.z * 16777215.0f;
        v = v > zero ? v : zero;
        I value = __builtin_convertvector(v, I);
        if (state.depth_bytes == 4 && g.depth_block) {
            // The stencil bytes as they are now (the stencil test may have
            // written them), the other lanes' words unchanged.
            U stored = load_words(g.depth_block);
            U written = (stored & 0xFF000000u) | reinterpret_cast<U>(value);
            store_words(g.depth_block, select(lanes_of(g.mask), written, stored));
            return;
        }
        for (unsigned m = g.mask; m != 0; m &= m - 1) {
            int l = std::countr_zero(m);
            // The step between pixels follows the format, but 3 bytes are written either way.
            store_le(depth_at(g, l, state.depth_bytes), static_cast<std::uint32_t>(value[l]), 3);
        }
    }

    // --- One group through the pipeline -----------------------------------

    template <bool HasColor, bool HasDepth>
    static void shade(const RasterState& state, const FragmentPlan& plan, const TriangleSetup& setup, Group& g,
                      DrawStats& stats) {
        const ScreenTriangle& t = setup.t;
        // The loop runs over a copy of the mask, so a body may clear bits of g.mask on the way, as
        // the stencil step does.
        auto lanes = [&g](auto&& each) {
            for (unsigned m = g.mask; m != 0; m &= m - 1) each(std::countr_zero(m));
        };
        // 1. Stored depth and stencil.
        F stored = F{};
        std::array<std::uint8_t, N> stencil{};
        if constexpr (HasDepth) {
            I words = state.depth_bytes == 4 && g.depth_block
                          ? reinterpret_cast<I>(load_words(g.depth_block))
                          : per_lane<I>(g.mask, [&](int l) {
                                return load_le(depth_at(g, l, state.depth_bytes), state.depth_bytes);
                            });
            if (state.depth_bytes == 2) {
                stored = to_float(words) / 65535.0f;
            } else {
                // Cuts off the stencil byte of a 4-byte word before scaling.
                stored = to_float(words & 0xFFFFFF) / 16777215.0f;
                if (state.stencil) {
                    lanes([&](int l) {
                        stencil[l] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(words[l]) >> 24);
                    });
                }
            }
        }
        const bool stencil_test = HasDepth && state.stencil;
        // 2. Early depth test.
        if (HasDepth && !stencil_test && state.depth_func) {
            unsigned pass = bits(compare(*state.depth_func, g.z, stored)) & g.mask;
            // Counts the lanes that were still in and did not pass: a mask of 0b1111 with a pass
            // of 0b0110 adds 2.
            stats.failed_depth += static_cast<std::uint32_t>(std::popcount(g.mask & ~pass));
            g.mask = pass;
            if (g.mask == 0) return;
        }
        // 3. Primary colour, and the slots the combiners read.
        Rgba primary;
        for (unsigned c = 0; c < 4; ++c) {
            primary.c[c] = clamp01(interpolate(g, t[0].color_over_w[c], t[1].color_over_w[c], t[2].color_over_w[c]));
        }
        const CombinerPlan& combiners = *plan.combiners;
        const Rgba* sources[slot_count]{};
        sources[primary_slot] = &primary;
        Rgba lit_primary;
        Rgba lit_secondary;
        Rgba textures[4];
        if (plan.lighting) {
            sources[lit_primary_slot] = &lit_primary;
            sources[lit_secondary_slot] = &lit_secondary;
        } else {
            // Without lighting, the lit primary source reads the plain colour and the lit
            // secondary one reads black with alpha 1.
            sources[lit_primary_slot] = &primary;
            lit_secondary = splat_color({0, 0, 0, 1});
            sources[lit_secondary_slot] = &lit_secondary;
        }
        for (unsigned u = 0; u < 4; ++u) {
            // Defaults are set only for textures that may be read. Lighting picks its shadow and
            // bump textures by slot number, so with it on all four must hold values.
            if (plan.lighting || (combiners.sources_read & (1u << (combiner_source::texture0 + u)))) {
                textures[u] = splat_color({0, 0, 0, 1});
            }
            sources[texture_slot + u] = &textures[u];
        }
        // 4 and 5. Units of one level in SIMD; the others, the procedural
        // texture and lighting lane by lane.
        for (unsigned u = 0; u < 3; ++u) {
            if ((plan.grouped_units >> u) & 1) textures[u] = sample_unit(state, t, g, u);
        }
        // The units left over are those that sample_unit does not handle.
        const unsigned lane_units = plan.units & ~plan.grouped_units;
        if (lane_units != 0 || plan.proctex) {
            // Results are gathered in an array laid out by unit, channel and lane, so that each
            // channel can be loaded as one vector afterwards.
            alignas(32) float sampled_lanes[4][4][N]{};
            lanes([&](int l) {
                Weights w{g.wa[l], g.wb[l], g.wc[l]};
                float one_over_w = g.one_over_w[l];
                std::array<Color4, 4> sampled{Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1},
                                              Color4{0, 0, 0, 1}};
                if (lane_units != 0) sample_units(state, t, w, one_over_w, setup.slopes, sampled, lane_units);
                if (plan.proctex) sampled[3] = procedural_fragment(state, t, w, one_over_w);
                for (unsigned u = 0; u < 4; ++u) {
                    for (unsigned c = 0; c < 4; ++c) sampled_lanes[u][c][l] = sampled[u][c];
                }
            });
            for (unsigned u = 0; u < 4; ++u) {
                // Units not sampled in this loop must be skipped, or the default in sampled would
                // overwrite what sample_unit produced.
                if (((lane_units >> u) & 1) == 0 && !(u == 3 && plan.proctex)) continue;
                for (unsigned c = 0; c < 4; ++c) std::memcpy(&textures[u].c[c], sampled_lanes[u][c], sizeof(F));
            }
        }
        // 6. Fragment lighting.
        if (plan.lighting) {
            std::array<F, 4> quaternion;
            for (unsigned c = 0; c < 4; ++c) {
                quaternion[c] = interpolate(g, t[0].quaternion_over_w[c], t[1].quaternion_over_w[c], t[2].quaternion_over_w[c]);
            }
            V3 view;
            for (unsigned c = 0; c < 3; ++c) {
                view[c] = interpolate(g, t[0].view_over_w[c], t[1].view_over_w[c], t[2].view_over_w[c]);
            }
            // Needs the finished textures and comes before the combiners, whose slots already
            // point at the two results.
            light(*state.lighting, *state.lighting_tables, quaternion, view, textures, g.mask, lit_primary, lit_secondary);
        }
        // 7. Combiners.
        Rgba combined = state.combiners ? run_combiners(*state.combiners, combiners, sources) : primary;
        // 8. Alpha test.
        I alpha = to_bytes(clamp01(combined.c[3]) * 255.0f);
        if (state.alpha_func) {
            unsigned pass = bits(compare(*state.alpha_func, to_float(alpha), splat(state.alpha_ref))) & g.mask;
            stats.failed_alpha += static_cast<std::uint32_t>(std::popcount(g.mask & ~pass));
            g.mask = pass;
            if (g.mask == 0) return;
        }
        // 9. Colour bytes.
        I rgb[3] = {to_bytes(combined.c[0] * 255.0f), to_bytes(combined.c[1] * 255.0f),
                    to_bytes(combined.c[2] * 255.0f)};
        // 10. Fog.
        if (state.fog && state.fog_table) {
            alignas(32) std::int32_t fogged[3][N]{};
            lanes([&](int l) {
                std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(rgb[0][l]),
                                                  static_cast<std::uint8_t>(rgb[1][l]),
                                                  static_cast<std::uint8_t>(rgb[2][l])};
                apply_fog(state, g.z[l], bytes);
                for (unsigned c = 0; c < 3; ++c) fogged[c][l] = bytes[c];
            });
            for (unsigned c = 0; c < 3; ++c) std::memcpy(&rgb[c], fogged[c], sizeof(I));
        }
        // 11. Stencil and depth with the stencil test on.
        if (stencil_test) {
            lanes([&](int l) {
                // Works directly on the stored bytes and may change them even for a lane that is
                // then dropped. This is why write_depths loads the words again.
                if (!stencil_and_depth(state, depth_at(g, l, state.depth_bytes), StoredDepth{stored[l], stencil[l]},
                                       g.z[l], stats)) {
                    g.mask &= ~(1u << l);
                }
            });
            if (g.mask == 0) return;
        }
        // 12. Depth write.
        if (HasDepth && state.depth_write) write_depths(state, g);
        // 13. Colour.
        if constexpr (HasColor) {
            U fragment = word(rgb[0], rgb[1], rgb[2], alpha);
            const std::uint32_t size = bytes_per_pixel(state.color_format);
            U result = fragment;
            // Rgba8 in one vector: the words as stored, and as colours.
            const bool whole_block = state.color_format == ColorFormat::Rgba8 && g.color_block;
            U stored{};
            // The old words are needed for mixing with the destination, and also to put back the
            // pixels of lanes outside the mask, since the store covers the whole block. A full
            // block that ignores the destination skips the load.
            if (whole_block && (plan.reads_destination || g.mask != all_lanes)) stored = load_words(g.color_block);
            if (plan.reads_destination) {
                U d = whole_block ? byte_swap(stored)
                      : state.color_format == ColorFormat::Rgba8
                          ? per_lane<U>(g.mask, [&](int l) { return __builtin_bswap32(load_le(g.color[l], 4)); })
                          : per_lane<U>(g.mask, [&](int l) { return decode_color(state.color_format, {color_at(g, l, size), size}); });
                if (state.blend) {
                    Rgba blended = blend(*state.blend, channels(fragment), channels(d));
                    result = word(to_bytes(blended.c[0] * 255.0f), to_bytes(blended.c[1] * 255.0f),
                                  to_bytes(blended.c[2] * 255.0f), to_bytes(blended.c[3] * 255.0f));
                } else if (state.logic_op) {
                    // Logic operations are rare; lane by lane through the one table.
                    result = per_lane<U>(g.mask, [&](int l) { return apply_logic_op(*state.logic_op, fragment[l], d[l]); });
                }
                // A mask of true, true, false, true gives 0xFF00FFFF, so blue keeps its stored
                // value. This runs only when the plan reads the destination, so the plan has to
                // ask for that whenever the mask is partial.
                std::uint32_t keep = 0;
                for (unsigned ch = 0; ch < 4; ++ch) {
                    if (state.color_mask[ch]) keep |= 0xFFu << (8 * ch);
                }
                result = (result & keep) | (d & ~keep);
            }
            if (whole_block) {
                U words = byte_swap(result);
                store_words(g.color_block, g.mask == all_lanes ? words : select(lanes_of(g.mask), words, stored));
            } else if (state.color_format == ColorFormat::Rgba8) {
                lanes([&](int l) { store_le(g.color[l], __builtin_bswap32(result[l]), 4); });
            } else {
                lanes([&](int l) { encode_color(state.color_format, result[l], {color_at(g, l, size), size}); });
            }
            // Counted only in the forms with colour, which draw_triangles relies on when it
            // decides whether to write the colour rows back.
            stats.pixels_written += static_cast<std::uint32_t>(std::popcount(g.mask));
        }
    }

    // --- The walk ----------------------------------------------------------

    // A block is N / 2 pixels across and two tile rows high: 2 x 2 in four
    // lanes, 4 x 2 in eight. Lane l's pixel lies l places after the block's
    // first in the tile's order (x and row bits interleave), so a block's
    // bytes follow each other. A block's second tile row is the screen row
    // above its first: tile rows count up from the picture's bottom, screen
    // rows down from its top.
    static constexpr int block_width = N / 2;
    // Lanes 0 to 7 lie at columns 0, 1, 0, 1, 2, 3, 2, 3 and rows 0, 0, 1, 1, 0, 0, 1, 1. The
    // first four of these make up the 2 x 2 block.
    static constexpr int lane_x(int l) { return (l & 1) | (((l >> 2) & 1) << 1); }
    static constexpr int lane_row(int l) { return (l >> 1) & 1; }

    // a / b rounded down, for b > 0.
    static std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        // C++ division cuts toward zero, so a negative quotient with a remainder is moved down by
        // one: -7 / 2 gives -3 and then -4.
        return (a % b != 0 && a < 0) ? q - 1 : q;
    }

    // Points the group at the block's bytes in the part, or each lane at its
    // pixel's, dropping lanes whose bytes lie outside.
    static unsigned place(const WindowPart& part, std::uint64_t first, unsigned mask, std::uint8_t*& block,
                          std::array<std::uint8_t*, N>& out) {
        block = pixel_in(part, first);
        // The block's bytes are contiguous, so finding its first and last pixel inside the part
        // proves the ones between.
        if (block && pixel_in(part, first + N - 1)) return mask;
        // Cleared so that pixel_at turns to the lane pointers filled in below.
        block = nullptr;
        for (unsigned m = mask; m != 0; m &= m - 1) {
            int l = std::countr_zero(m);
            out[l] = pixel_in(part, first + static_cast<std::uint64_t>(l));
            if (!out[l]) mask &= ~(1u << l);
        }
        return mask;
    }

    template <bool HasColor, bool HasDepth>
    static void walk(const WindowPart* color, const WindowPart* depth, const TriangleSetup& s,
                     const RasterState& state, const FragmentPlan& plan, DrawStats& stats) {
        // Corner positions are in sixteenths of a pixel, to match the pixel centres at 16 * x + 8
        // below. Sums and products are kept in 64 bits so the edge values stay exact.
        const std::int64_t XA = s.xs[0], XB = s.xs[1], XC = s.xs[2];
        const std::int64_t YA = s.ys[0], YB = s.ys[1], YC = s.ys[2];
        // Each edge value falls by 16 (dy of the edge) a pixel to the right
        // and grows by 16 (dx of the edge) a row down the screen.
        const std::array<std::int64_t, 3> step_x{-16 * (YC - YB), -16 * (YA - YC), -16 * (YB - YA)};
        const std::array<std::int64_t, 3> step_y{16 * (XC - XB), 16 * (XA - XC), 16 * (XB - XA)};
        I lane_column{};
        unsigned upper_lanes = 0;  // lanes of the block's first screen row
        for (int l = 0; l < N; ++l) {
            lane_column[l] = lane_x(l);
            // Gives 0b0011 for four lanes and 0b00110011 for eight.
            if (lane_row(l) == 0) upper_lanes |= 1u << l;
        }
        std::array<U, 3> lane_offset;
        std::array<I, 3> threshold;
        for (unsigned e = 0; e < 3; ++e) {
            // Wrapping arithmetic: lanes outside the box may leave 32 bits,
            // and the box test drops them.
            for (int l = 0; l < N; ++l) {
                // The row step is subtracted because a block's second tile row is one screen row
                // higher.
                lane_offset[e][l] = static_cast<std::uint32_t>(lane_x(l)) * static_cast<std::uint32_t>(step_x[e]) -
                                    static_cast<std::uint32_t>(lane_row(l)) * static_cast<std::uint32_t>(step_y[e]);
            }
            // Covered: e > 0, or e == 0 on an owning edge.
            threshold[e] = splat_i(s.owns[e] ? -1 : 0);
        }
        const std::int64_t height = state.height;
        const std::uint64_t tiles_across = state.width >> 3;
        // Rounded down to a block boundary: with blocks 4 wide, a start of 5 becomes 4, and the
        // test against x_begin drops the extra column.
        const std::int32_t x_first = s.x_begin & ~(block_width - 1);
        const I x_begin = splat_i(s.x_begin);
        const I x_end = splat_i(s.x_end);
        auto in_rows = [&](std::int64_t y) { return y >= s.y_begin && y < s.y_end; };
        Group g;
        // Starts on an even tile row so that blocks line up with the tiles. With a height of 240
        // and screen rows 10 up to 21, fy begins at 219 rounded down to 218, whose own row 21 is
        // outside while its upper row 20 is drawn.
        for (std::int64_t fy = (height - s.y_end) & ~std::int64_t{1}; fy < height - s.y_begin; fy += 2) {
            const std::int64_t y = height - 1 - fy;  // the screen row of the block's first tile row
            // Keeps the lanes of whichever of the two rows lies within the triangle's range; in
            // the example above only the second tile row's lanes remain.
            const unsigned rows = (in_rows(y) ? upper_lanes : 0) | (in_rows(y - 1) ? all_lanes & ~upper_lanes : 0);
            const std::int64_t Py = std::int64_t{16} * y + 8;
            const std::int64_t Px = std::int64_t{16} * x_first + 8;
            // Computed afresh at the centre of the row's first pixel, so nothing builds up from
            // one pair of rows to the next.
            std::array<std::int64_t, 3> edge{(XB - Px) * (YC - YB) + (Py - YB) * (XC - XB),
                                             (XC - Px) * (YA - YC) + (Py - YC) * (XA - XC),
                                             (XA - Px) * (YB - YA) + (Py - YA) * (XB - XA)};
            // The columns the two rows' covered pixels lie in, exactly: the
            // blocks outside them are not visited.
            std::int64_t lo = std::numeric_limits<std::int64_t>::max();
            std::int64_t hi = -1;
            for (std::int64_t r = 0; r < 2; ++r) {
                if (!in_rows(y - r)) continue;
                std::int64_t row_lo = 0;
                std::int64_t row_hi = s.x_end - 1 - x_first;
                for (unsigned k = 0; k < 3 && row_lo <= row_hi; ++k) {
                    const std::int64_t at_first = edge[k] - r * step_y[k];
                    const std::int64_t limit = s.owns[k] ? -1 : 0;  // covered: above it
                    if (step_x[k] > 0) {
                        // The first column whose edge value exceeds the limit. From -40 with a
                        // step of 16 and a limit of 0 this is floor(40 / 16) + 1 = 3, where the
                        // value is 8.
                        row_lo = std::max(row_lo, floor_divide(limit - at_first, step_x[k]) + 1);
                    } else if (step_x[k] < 0) {
                        // The last column still above the limit. From 40 with a step of -16 and a
                        // limit of 0 this is floor(39 / 16) = 2, where the value is 8; the 1 taken
                        // off excludes a column that lands on the limit itself.
                        row_hi = std::min(row_hi, floor_divide(at_first - limit - 1, -step_x[k]));
                    } else if (at_first <= limit) {
                        // The edge value is constant along the row, so the whole row is outside.
                        row_hi = -1;
                    }
                }
                if (row_lo <= row_hi) {
                    // The range covers both rows of the block, so a column covered in just one of
                    // them is still visited.
                    lo = std::min(lo, row_lo);
                    hi = std::max(hi, row_hi);
                }
            }
            if (lo > hi) continue;
            // Moves to the block holding the first covered column. Column 5 with blocks 4 wide
            // gives 4, and the edge values are advanced by the same amount.
            const std::int64_t skip = lo - lo % block_width;
            for (unsigned k = 0; k < 3; ++k) edge[k] += skip * step_x[k];
            const std::int64_t gx_end = x_first + hi + 1;
            const auto ufy = static_cast<std::uint32_t>(fy);
            // Counts pixels, not bytes: whole rows of 64-pixel tiles, then the row's place within
            // its tile. The column's share is added per block.
            const std::uint64_t row_index = std::uint64_t{ufy >> 3} * tiles_across * 64 + morton_place(0, ufy & 7);
            for (std::int32_t gx = x_first + static_cast<std::int32_t>(skip); gx < gx_end; gx += block_width) {
                std::array<I, 3> e;
                for (unsigned k = 0; k < 3; ++k) {
                    e[k] = reinterpret_cast<I>(lane_offset[k] + static_cast<std::uint32_t>(edge[k]));
                    // Advanced before the skips below, so a block that is passed over still moves
                    // the edge values on.
                    edge[k] += block_width * step_x[k];
                }
                I x = lane_column + gx;
                I covered = (x >= x_begin) & (x < x_end) & (e[0] > threshold[0]) & (e[1] > threshold[1]) &
                            (e[2] > threshold[2]);
                g.mask = bits(covered) & rows;
                if (g.mask == 0) continue;
                const auto ugx = static_cast<std::uint32_t>(gx);
                // Row and column bits do not overlap in a tile's order, so the two places can be
                // added. For gx = 10 the block is in tile 1 at column 2, which adds 64 + 4.
                const std::uint64_t first = row_index + std::uint64_t{ugx >> 3} * 64 + morton_place(ugx & 7, 0);
                if constexpr (HasColor) {
                    g.mask = place(*color, first, g.mask, g.color_block, g.color);
                    if (g.mask == 0) continue;
                }
                if constexpr (HasDepth) {
                    // Given the mask already cut down by the colour window, so a lane stays only
                    // if its pixel lies in both windows.
                    g.mask = place(*depth, first, g.mask, g.depth_block, g.depth);
                    if (g.mask == 0) continue;
                }
                g.wa = to_float(e[0]) * s.inv;
                g.wb = to_float(e[1]) * s.inv;
                g.wc = to_float(e[2]) * s.inv;
                F iw = g.wa * s.t[0].inv_w + g.wb * s.t[1].inv_w + g.wc * s.t[2].inv_w;
                F magnitude = reinterpret_cast<F>(reinterpret_cast<I>(iw) & 0x7FFFFFFF);
                // Drops lanes whose interpolated inv_w is too near zero to divide by; a NaN fails
                // the comparison and goes too.
                g.mask &= bits(magnitude >= 1e-8f);
                if (g.mask == 0) continue;
                g.one_over_w = 1.0f / iw;
                F z = (g.wa * s.t[0].z + g.wb * s.t[1].z + g.wc * s.t[2].z) * state.depth_map.scale +
                      state.depth_map.offset;
                // Multiplying by the reciprocal of iw turns the screen-linear depth into one
                // scaled by w. The clamp that follows gives the range write_depths relies on.
                if (state.depth_map.w_buffer) z = z * g.one_over_w;
                g.z = clamp01(z);
                shade<HasColor, HasDepth>(state, plan, s, g, stats);
            }
        }
    }

    // A null window selects the form without that buffer, in which its steps are compiled out.
    // With both null the triangle is still walked, which affects only the counters.
    static void run(const WindowPart* color, const WindowPart* depth, const TriangleSetup& setup,
                    const RasterState& state, const FragmentPlan& plan, DrawStats& stats) {
        if (color && depth) return walk<true, true>(color, depth, setup, state, plan, stats);
        if (color) return walk<true, false>(color, depth, setup, state, plan, stats);
        if (depth) return walk<false, true>(color, depth, setup, state, plan, stats);
        walk<false, false>(color, depth, setup, state, plan, stats);
    }
};

}  // namespace
}  // namespace orvane_gpu::fragment

/*
 * Works out in software the colour a fragment leaves in the colour buffer. One bit of register
 * 0x100 decides whether blend_config or logic_op yields a setting, so the two never both do for
 * the same registers. color_operation then combines fragment and destination, blending in floats
 * or applying the logic operation to the packed words, and puts back the destination's channels
 * that the write mask excludes. Packed colours hold channel 0 in the lowest byte and alpha,
 * channel 3, in the highest.
 */
#include "orvane_gpu/blend.h"

#include <algorithm>
#include <cmath>

#include "platform/guest_math.h"

namespace orvane_gpu {

namespace {

// Maps each byte to 0-1: 0x80FF0000 becomes {0, 0, 1, 128/255}.
Color4 to_floats(std::uint32_t color) {
    Color4 out{};
    for (std::uint32_t ch = 0; ch < 4; ++ch) out[ch] = static_cast<float>((color >> (8 * ch)) & 0xFF) / 255.0f;
    return out;
}

// Clamped to 0-255 and truncated toward zero; NaN counts as 0.
std::uint32_t to_byte(float channel) {
    return std::min<std::uint32_t>(platform::saturate_to_u32(static_cast<double>(channel * 255.0f)), 255);
}

// Min and max that take the other operand when one is NaN.
float min_ignoring_nan(float a, float b) {
    // std::min compares with <, which is false for a NaN, so without these tests the result would
    // depend on the argument order. Two NaNs still give NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}
float max_ignoring_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// The colour factors index by channel, so in the alpha channel SourceColor means source alpha.
// SourceAlphaSaturate is 1 for alpha; for colour, a source alpha of 0.8 over a destination alpha
// of 0.5 gives min(0.8, 0.5) = 0.5.
float factor(BlendFactor f, std::uint32_t ch, const Color4& s, const Color4& d, const Color4& k) {
    bool alpha = ch == 3;
    switch (f) {
    case BlendFactor::Zero: return 0;
    case BlendFactor::One: return 1;
    case BlendFactor::SourceColor: return s[ch];
    case BlendFactor::OneMinusSourceColor: return 1 - s[ch];
    case BlendFactor::DestinationColor: return d[ch];
    case BlendFactor::OneMinusDestinationColor: return 1 - d[ch];
    case BlendFactor::SourceAlpha: return s[3];
    case BlendFactor::OneMinusSourceAlpha: return 1 - s[3];
    case BlendFactor::DestinationAlpha: return d[3];
    case BlendFactor::OneMinusDestinationAlpha: return 1 - d[3];
    case BlendFactor::ConstantColor: return k[ch];
    case BlendFactor::OneMinusConstantColor: return 1 - k[ch];
    case BlendFactor::ConstantAlpha: return k[3];
    case BlendFactor::OneMinusConstantAlpha: return 1 - k[3];
    case BlendFactor::SourceAlphaSaturate: return alpha ? 1 : min_ignoring_nan(s[3], 1 - d[3]);
    }
    return 1;
}

}  // namespace

std::optional<BlendConfig> blend_config(std::span<const std::uint32_t, 768> registers) {
    if (((registers[0x100] >> 8) & 1) == 0) return std::nullopt;
    // Equations start at bits 0 and 8, factors at bits 16, 20, 24 and 28. In 0x76760000 the source
    // factors are 6 and the destination factors 7, for colour and alpha alike.
    std::uint32_t word = registers[0x101];
    BlendConfig config;
    config.rgb_equation = blend_equation(word);
    config.alpha_equation = blend_equation(word >> 8);
    config.source_rgb = blend_factor(word >> 16);
    config.destination_rgb = blend_factor(word >> 20);
    config.source_alpha = blend_factor(word >> 24);
    config.destination_alpha = blend_factor(word >> 28);
    config.constant = to_floats(registers[0x103]);
    return config;
}

std::optional<LogicOp> logic_op(std::span<const std::uint32_t, 768> registers) {
    if (((registers[0x100] >> 8) & 1) != 0) return std::nullopt;
    auto op = static_cast<LogicOp>(registers[0x102] & 0xF);
    // Copy stores the fragment unchanged, the same as no operation; reporting none lets
    // reads_destination skip the decode.
    if (op == LogicOp::Copy) return std::nullopt;
    return op;
}

Color4 blend_colors(const BlendConfig& config, const Color4& source, const Color4& destination) {
    Color4 out{};
    for (std::uint32_t ch = 0; ch < 4; ++ch) {
        bool alpha = ch == 3;
        BlendEquation equation = alpha ? config.alpha_equation : config.rgb_equation;
        float s = source[ch], d = destination[ch];
        float result = 0;
        if (equation == BlendEquation::Min) {
            result = min_ignoring_nan(s, d);
        } else if (equation == BlendEquation::Max) {
            result = max_ignoring_nan(s, d);
        } else {
            float sf = factor(alpha ? config.source_alpha : config.source_rgb, ch, source, destination, config.constant);
            float df = factor(alpha ? config.destination_alpha : config.destination_rgb, ch, source, destination,
                              config.constant);
            float a = s * sf;
            float b = d * df;
            // With a = 0.5 and b = 0.375, Add gives 0.875, Subtract 0.125 and the remaining case
            // -0.125, which is then clamped to 0.
            result = equation == BlendEquation::Add ? a + b : equation == BlendEquation::Subtract ? a - b : b - a;
        }
        // Clamped to 0-1; a NaN stays for the byte conversion, which takes it
        // as 0.
        out[ch] = std::isnan(result) ? result : std::clamp(result, 0.0f, 1.0f);
    }
    return out;
}

// Works on all four channels at once, alpha included, since bitwise operations carry nothing from
// one byte to the next.
std::uint32_t apply_logic_op(LogicOp op, std::uint32_t s, std::uint32_t d) {
    switch (op) {
    case LogicOp::Clear: return 0;
    case LogicOp::And: return s & d;
    case LogicOp::AndReverse: return s & ~d;
    case LogicOp::Copy: return s;
    case LogicOp::Set: return 0xFFFFFFFF;
    case LogicOp::CopyInverted: return ~s;
    case LogicOp::Noop: return d;
    case LogicOp::Invert: return ~d;
    case LogicOp::Nand: return ~(s & d);
    case LogicOp::Or: return s | d;
    case LogicOp::Nor: return ~(s | d);
    case LogicOp::Xor: return s ^ d;
    case LogicOp::Equiv: return ~(s ^ d);
    case LogicOp::AndInverted: return ~s & d;
    case LogicOp::OrReverse: return s | ~d;
    case LogicOp::OrInverted: return ~s | d;
    }
    return s;
}

// A partial write mask counts too, because the channels it excludes must keep their old values.
bool reads_destination(const ColorOperation& operation) {
    bool full_mask = std::ranges::all_of(operation.write_mask, [](bool on) { return on; });
    return operation.blend.has_value() || operation.logic.has_value() || !full_mask;
}

std::uint32_t color_operation(const ColorOperation& operation, std::uint32_t fragment,
                              std::span<const std::uint8_t> destination, ColorFormat format) {
    if (!reads_destination(operation)) return fragment;
    std::uint32_t d = decode_color(format, destination);
    std::uint32_t result = fragment;
    if (operation.blend) {
        Color4 blended = blend_colors(*operation.blend, to_floats(fragment), to_floats(d));
        result = rgba_word(to_byte(blended[0]), to_byte(blended[1]), to_byte(blended[2]), to_byte(blended[3]));
    } else if (operation.logic) {
        result = apply_logic_op(*operation.logic, fragment, d);
    }
    // With only alpha masked off, keep is 0x00FFFFFF, so a result of 0x80112233 over 0xFF000000 is
    // stored as 0xFF112233.
    std::uint32_t keep = 0;
    for (std::uint32_t ch = 0; ch < 4; ++ch) {
        if (operation.write_mask[ch]) keep |= 0xFFu << (8 * ch);
    }
    return (result & keep) | (d & ~keep);
}

}  // namespace orvane_gpu

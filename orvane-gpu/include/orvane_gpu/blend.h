#pragma once
// Colour blending and logic operations: how a fragment's colour combines
// with the stored pixel, and which channels the write mask lets through.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/format.h"

namespace orvane_gpu {

enum class BlendFactor : std::uint8_t {
    Zero = 0,
    One = 1,
    SourceColor = 2,
    OneMinusSourceColor = 3,
    DestinationColor = 4,
    OneMinusDestinationColor = 5,
    SourceAlpha = 6,
    OneMinusSourceAlpha = 7,
    DestinationAlpha = 8,
    OneMinusDestinationAlpha = 9,
    ConstantColor = 10,
    OneMinusConstantColor = 11,
    ConstantAlpha = 12,
    OneMinusConstantAlpha = 13,
    SourceAlphaSaturate = 14,
};

enum class BlendEquation : std::uint8_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };

enum class LogicOp : std::uint8_t {
    Clear = 0,
    And = 1,
    AndReverse = 2,
    Copy = 3,
    Set = 4,
    CopyInverted = 5,
    Noop = 6,
    Invert = 7,
    Nand = 8,
    Or = 9,
    Nor = 10,
    Xor = 11,
    Equiv = 12,
    AndInverted = 13,
    OrReverse = 14,
    OrInverted = 15,
};

using Color4 = std::array<float, 4>;  // R, G, B, A in 0-1

struct BlendConfig {
    Color4 constant{};
    BlendFactor source_rgb = BlendFactor::One;
    BlendFactor destination_rgb = BlendFactor::Zero;
    BlendFactor source_alpha = BlendFactor::One;
    BlendFactor destination_alpha = BlendFactor::Zero;
    BlendEquation rgb_equation = BlendEquation::Add;
    BlendEquation alpha_equation = BlendEquation::Add;
    bool operator==(const BlendConfig&) const = default;
};

// A 4-bit factor field (15 reads as One) and a 3-bit equation field (5-7
// read as Add).
constexpr BlendFactor blend_factor(std::uint32_t field) {
    field &= 0xF;
    return field == 15 ? BlendFactor::One : static_cast<BlendFactor>(field);
}
constexpr BlendEquation blend_equation(std::uint32_t field) {
    field &= 7;
    return field >= 5 ? BlendEquation::Add : static_cast<BlendEquation>(field);
}

// What one draw does with each fragment's colour.
struct ColorOperation {
    std::optional<BlendConfig> blend;
    std::optional<LogicOp> logic;  // absent while blending, and for Copy
    std::array<bool, 4> write_mask{true, true, true, true};  // R, G, B, A
};

// Present while register 0x100 bit 8 enables blending.
std::optional<BlendConfig> blend_config(std::span<const std::uint32_t, 768> registers);
// The logic operation of register 0x102, absent for Copy or while blending.
std::optional<LogicOp> logic_op(std::span<const std::uint32_t, 768> registers);
Color4 blend_colors(const BlendConfig& config, const Color4& source, const Color4& destination);
std::uint32_t apply_logic_op(LogicOp op, std::uint32_t source, std::uint32_t destination);
// Whether the operation reads the stored pixel at all.
bool reads_destination(const ColorOperation& operation);
// The colour word to store; `destination` is read only when the operation
// reads it (so a caller may pass nothing then).
std::uint32_t color_operation(const ColorOperation& operation, std::uint32_t fragment,
                              std::span<const std::uint8_t> destination, ColorFormat format);

}  // namespace orvane_gpu

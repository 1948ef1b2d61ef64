// Blending, logic operations and the write mask.
#include <gtest/gtest.h>

#include <cmath>

#include "orvane_gpu/blend.h"

namespace {

using namespace orvane_gpu;

using Registers = std::array<std::uint32_t, 768>;

// Takes register words through blend_config and logic_op to color_operation and compares the
// packed colour that comes out. Packed colours have red in the lowest byte and alpha in the
// highest. Bit 8 of register 0x100 chooses blending over the logic operation, so this helper sets
// it, and the tests of logic operations leave it clear until they check that choice. The stored
// pixel is passed as encoded bytes, not as a packed word.
Registers blending(std::uint32_t word, std::uint32_t constant = 0) {
    Registers regs{};
    regs[0x100] = 1u << 8;
    regs[0x101] = word;
    regs[0x103] = constant;
    return regs;
}

// Goes through encode_color so that the bytes have the layout color_operation expects for Rgba8.
std::array<std::uint8_t, 4> stored(std::uint32_t color) {
    std::array<std::uint8_t, 4> bytes{};
    encode_color(ColorFormat::Rgba8, color, bytes);
    return bytes;
}

// logic_op gives nothing here, because blending() sets the bit that makes blending win, so only
// the blend settings act.
std::uint32_t blend_over(std::uint32_t word, std::uint32_t source, std::uint32_t destination) {
    Registers regs = blending(word);
    ColorOperation op{blend_config(regs), logic_op(regs), {true, true, true, true}};
    return color_operation(op, source, stored(destination), ColorFormat::Rgba8);
}

TEST(Blend, RegisterFieldsAndTheirOutOfRangeValues) {
    // From the top, the nibbles F, 6, F, F are the factors for destination alpha, source alpha,
    // destination RGB and source RGB. The constant 0x80FF4000 has red 0, green 0x40 = 64, blue 255
    // and alpha 0x80 = 128.
    auto config = blend_config(blending(0xF6FFFF05, 0x80FF4000));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->rgb_equation, BlendEquation::Add);
    EXPECT_EQ(config->alpha_equation, BlendEquation::Add);
    EXPECT_EQ(config->source_rgb, BlendFactor::One);
    EXPECT_EQ(config->destination_rgb, BlendFactor::One);
    EXPECT_EQ(config->source_alpha, BlendFactor::SourceAlpha);
    EXPECT_EQ(config->destination_alpha, BlendFactor::One);
    EXPECT_EQ(config->constant, (Color4{0, 64 / 255.0f, 1, 128 / 255.0f}));
    for (std::uint32_t field : {5u, 6u, 7u}) EXPECT_EQ(blend_equation(field), BlendEquation::Add);
    EXPECT_EQ(blend_factor(15), BlendFactor::One);
    // With all registers zero, bit 8 of 0x100 is clear, so there is no blend configuration.
    EXPECT_FALSE(blend_config(Registers{}));
}

TEST(Blend, ResultsOfTheEquations) {
    struct Case {
        std::uint32_t word;
        std::uint32_t source, destination, expected;
    };
    // In the first case blue is 255 * (1 - 128/255), which in floats falls just short of 127; the
    // expected 126 shows that channels are cut off, not rounded. Equation 2 is destination minus
    // source: 255 - 51 = 204.
    const Case cases[] = {
        // SourceAlpha, OneMinusSourceAlpha, Add for RGB and alpha.
        {0x76760000, rgba_word(255, 0, 0, 128), rgba_word(0, 0, 255, 255), rgba_word(128, 0, 126, 191)},
        // Min and Max ignore the factors.
        {0x76760303, rgba_word(10, 200, 30, 40), rgba_word(20, 100, 30, 50), rgba_word(10, 100, 30, 40)},
        {0x00000404, rgba_word(10, 200, 30, 40), rgba_word(20, 100, 30, 50), rgba_word(20, 200, 30, 50)},
        // One, One: Subtract below 0 stores 0; Add of two full channels 255.
        {0x11110101, rgba_word(10, 0, 0, 0), rgba_word(20, 0, 0, 0), rgba_word(0, 0, 0, 0)},
        {0x11110000, rgba_word(255, 0, 0, 255), rgba_word(255, 0, 0, 255), rgba_word(255, 0, 0, 255)},
        {0x11110202, rgba_word(51, 0, 0, 0), rgba_word(255, 0, 0, 0), rgba_word(204, 0, 0, 0)},
        // Factor 15 is One, equation 7 is Add.
        {0xFFFF0707, rgba_word(255, 0, 0, 255), rgba_word(255, 0, 0, 255), rgba_word(255, 0, 0, 255)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blend_over(c.word, c.source, c.destination), c.expected) << std::hex << c.word;
    }
}

TEST(Blend, SourceAlphaSaturateFactors) {
    BlendConfig config;
    config.source_rgb = BlendFactor::SourceAlphaSaturate;
    config.source_alpha = BlendFactor::SourceAlphaSaturate;
    config.destination_rgb = BlendFactor::Zero;
    config.destination_alpha = BlendFactor::Zero;
    Color4 out = blend_colors(config, {1, 1, 1, 0.75f}, {0, 0, 0, 0.5f});
    // The factor for RGB is the smaller of source alpha and 1 - destination alpha: min(0.75, 0.5)
    // = 0.5.
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[3], 0.75f);  // alpha: factor 1 times source alpha
}

TEST(Blend, NanOperandsOfMinAndMaxGiveTheOtherOperand) {
    BlendConfig min;
    min.rgb_equation = BlendEquation::Min;
    min.alpha_equation = BlendEquation::Max;
    // Red and alpha have the NaN in the source, green in the destination, so both operand
    // positions are covered for Min; blue is a plain minimum of 0.5 and 0.25.
    Color4 out = blend_colors(min, {NAN, 0.25f, 0.5f, NAN}, {0.75f, NAN, 0.25f, 0.125f});
    EXPECT_EQ(out, (Color4{0.75f, 0.25f, 0.25f, 0.125f}));
}

TEST(LogicOps, TheSixteenOperations) {
    // Nibble by nibble the pairs are 0/0, 0/F, F/0 and F/F. All four bit combinations occur, so no
    // two of the sixteen operations give the same word.
    const std::uint32_t s = 0x00FF00FF, d = 0x0F0F0F0F;
    const std::array<std::uint32_t, 16> expected{0,        s & d,  s & ~d,   s,      0xFFFFFFFF, ~s,
                                                 d,        ~d,     ~(s & d), s | d,  ~(s | d),   s ^ d,
                                                 ~(s ^ d), ~s & d, s | ~d,   ~s | d};
    for (std::uint32_t op = 0; op < 16; ++op) {
        EXPECT_EQ(apply_logic_op(static_cast<LogicOp>(op), s, d), expected[op]) << op;
    }
    Registers regs{};
    regs[0x102] = 11;  // Xor
    ColorOperation xor_op{blend_config(regs), logic_op(regs), {true, true, true, true}};
    EXPECT_EQ(color_operation(xor_op, s, stored(d), ColorFormat::Rgba8), 0x0FF00FF0u);
    // 3 is the plain copy of the source, which logic_op reports as no operation at all.
    regs[0x102] = 3;
    EXPECT_FALSE(logic_op(regs));
    regs[0x102] = 11;
    regs[0x100] = 1u << 8;
    EXPECT_FALSE(logic_op(regs));  // blending takes the place of the logic operation
}

TEST(ColorOperation, TheWriteMaskKeepsTheStoredChannels) {
    Registers regs{};
    regs[0x102] = 4;  // Set
    ColorOperation op{blend_config(regs), logic_op(regs), {true, true, true, false}};
    // Set gives all ones, but alpha is masked off and keeps its stored top byte 0x12.
    EXPECT_EQ(color_operation(op, 0, stored(0x12345678), ColorFormat::Rgba8), 0x12FFFFFFu);
    // One plus One adds the colours: 1 + 1, 2 + 1 and 3 + 1. Alpha would become 13 but keeps the
    // stored 9.
    ColorOperation blended{blend_config(blending(0x11110000)), std::nullopt, {true, true, true, false}};
    EXPECT_EQ(color_operation(blended, rgba_word(1, 2, 3, 4), stored(rgba_word(1, 1, 1, 9)), ColorFormat::Rgba8),
              rgba_word(2, 3, 4, 9));
}

TEST(ColorOperation, CopyWithoutBlendingAndAFullMaskNeverReadsTheStoredPixel) {
    Registers regs{};
    regs[0x102] = 3;
    ColorOperation op{blend_config(regs), logic_op(regs), {true, true, true, true}};
    EXPECT_FALSE(reads_destination(op));
    // An empty span: any read of it would be out of bounds.
    EXPECT_EQ(color_operation(op, 0xCAFEBABE, {}, ColorFormat::Rgba8), 0xCAFEBABEu);
    // One hidden channel is enough: its value has to come from the stored pixel.
    op.write_mask[1] = false;
    EXPECT_TRUE(reads_destination(op));
}

}  // namespace

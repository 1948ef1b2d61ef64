// Texture combiners: decoding, the cache by register words, the sources,
// operands, operations and scales, and the combiner buffer's delay.
#include <gtest/gtest.h>

#include <array>

#include "orvane_gpu/raster/software.h"
#include "orvane_gpu/tev.h"

namespace {

using orvane_gpu::Color4;
using orvane_gpu::CombinerConfig;
using orvane_gpu::CombinerWords;

// Index of each stage's first word; a stage takes the five registers from there. Stages 4 and 5
// sit at 0xF0 and 0xF8, which leaves 0xE0, the buffer update bits, outside every stage. Stage 5
// ends at 0xFC, just below the buffer colour in 0xFD.
constexpr std::array<std::size_t, 6> stage_registers{0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8};

// Registers with every stage passing its input through.
struct Combiners {
    // Zeroed, so no stage updates the buffer and the buffer colour is zero until a test sets 0xE0
    // or 0xFD.
    std::array<std::uint32_t, 768> registers{};
    Combiners() {
        // Source 15 is the previous stage's result and operation 0, Replace, reads the first slot
        // alone, so a stage hands on what it got; stage 0 gets the primary colour. A test then
        // sets only the stages it is about.
        for (std::size_t i = 0; i < 6; ++i) stage(i, 0x000F000F, 0, 0, 0, 0);
    }
    // Overwrites all five words, so nothing of an earlier setting of stage i remains. In sources
    // and ops the colour has the low half and the alpha the high half. A source takes 4 bits, the
    // first slot lowest: 0x00E900E9 is source 9, then source 14, for both halves.
    void stage(std::size_t i, std::uint32_t sources, std::uint32_t operands, std::uint32_t ops, std::uint32_t constant,
               std::uint32_t scales) {
        std::uint32_t* s = &registers[stage_registers[i]];
        s[0] = sources;
        s[1] = operands;
        s[2] = ops;
        s[3] = constant;
        s[4] = scales;
    }
    // Decodes the registers afresh at each call, without a CombinerCache, so changes made between
    // two runs count.
    CombinerConfig config() const {
        return orvane_gpu::decode_combiners(orvane_gpu::combiner_words(std::span<const std::uint32_t, 768>(registers)));
    }
    Color4 run(const Color4& primary, std::optional<orvane_gpu::LightingColors> lighting = std::nullopt,
               std::array<Color4, 4> textures = {Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1},
                                                 Color4{0, 0, 0, 1}}) const {
        return orvane_gpu::run_combiners(config(), primary, textures, lighting);
    }
};

constexpr Color4 primary{0.25f, 0.5f, 0.75f, 1.0f};

// Uses gtest's tolerance of 4 units in the last place, since the wanted values come from float
// divisions and products that may round differently from the combiner's.
void expect_color(const Color4& got, const Color4& want, const char* what) {
    for (unsigned c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(got[c], want[c]) << what << ", channel " << c;
}

TEST(Combiners, EqualWordsReuseTheDecodedConfig) {
    Combiners c;
    orvane_gpu::CombinerCache cache;
    // The span looks at the live array, so the writes to c.registers below reach the cache without
    // a new span.
    std::span<const std::uint32_t, 768> registers(c.registers);
    orvane_gpu::update_combiners(cache, registers);
    orvane_gpu::update_combiners(cache, registers);
    EXPECT_EQ(cache.decodes, 1u);
    c.registers[0xFD] = 0x01020304;
    const CombinerConfig& config = orvane_gpu::update_combiners(cache, registers);
    EXPECT_EQ(cache.decodes, 2u);
    EXPECT_FLOAT_EQ(config.buffer_color[0], 4.0f / 255.0f);
    c.registers[0xC5] = 0xFFFFFFFF;  // not a combiner word
    orvane_gpu::update_combiners(cache, registers);
    EXPECT_EQ(cache.decodes, 2u);
}

TEST(Combiners, OperationsSourcesAndScales) {
    struct Case {
        const char* name;
        std::uint32_t sources, operands, ops, constant, scales;
        Color4 want;
    } cases[] = {
        // Op 12 counts as 9: min(A + B, 1) * C with A the primary colour and
        // B and C the constant 128/255.
        {"op 12 acts as AddMultiply", 0x0EE00EE0, 0, 0x000C000C, 0x80808080, 0,
         {(0.25f + 128 / 255.0f) * (128 / 255.0f), 128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
        {"source 9 in stage 0 is the primary colour", 0x00E900E9, 0, 0x00010001, 0xFFFFFFFF, 0, primary},
        {"Dot3Rgba of ones gives ones whatever the alpha op", 0x000000EE, 0, 0x00010007, 0xFFFFFFFF, 0, {1, 1, 1, 1}},
        // Operand 8 takes the primary colour's green, 0.5, three times.
        {"Dot3Rgb of halves gives zero", 0x000000E0, 0x8, 0x00000006, 0xFFFFFFFF, 0, {0, 0, 0, 1}},
        {"scale field 3 is one", 0x000E000E, 0, 0, 0x40404040, 0x00030003,
         {64 / 255.0f, 64 / 255.0f, 64 / 255.0f, 64 / 255.0f}},
        {"scale field 1 doubles", 0x000E000E, 0, 0, 0x40404040, 0x00010001,
         {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
        {"operands: 1 - r three times and 1 - g", 0x00000000, 0x00005005, 0, 0, 0, {0.75f, 0.75f, 0.75f, 0.5f}},
        {"Subtract saturates at zero", 0x000000E0, 0, 0x00000005, 0xFFFFFFFF, 0, {0, 0, 0, 1}},
    };
    // Some results worked out: a dot product is 4 times the sum of (a - 0.5)(b - 0.5), so ones
    // give 4 * 0.75 = 3, clamped to 1, and a factor of 0.5 gives 0. In the op 12 case only red,
    // 0.25 + 128/255, stays under the clamp before C multiplies it. Subtract takes 1 from the
    // colour, while the alpha operation is Replace and keeps 1.
    for (const Case& tc : cases) {
        Combiners c;
        c.stage(0, tc.sources, tc.operands, tc.ops, tc.constant, tc.scales);
        expect_color(c.run(primary), tc.want, tc.name);
    }
}

// The colour operands the hardware leaves unnamed read as operand 0, the
// source's own colour: not as black.
TEST(Combiners, UnnamedColourOperandsReadAsTheColour) {
    for (std::uint32_t operand : {6u, 7u, 10u, 11u, 14u, 15u}) {
        Combiners c;
        c.stage(0, 0x00000000, operand, 0, 0, 0);
        expect_color(c.run(primary), primary, ("operand " + std::to_string(operand)).c_str());
    }
}

TEST(Combiners, BufferIsOneStageBehind) {
    Combiners c;
    c.registers[0xFD] = 0x33221100;  // r 0, g 0x11, b 0x22, a 0x33
    // Stage 0 reads the buffer: zeros, although 0xFD is not.
    c.stage(0, 0x000D000D, 0, 0, 0, 0);
    expect_color(c.run(primary), {0, 0, 0, 0}, "stage 0 reads zeros");
    // Stage 1 reads 0xFD.
    c = Combiners();
    c.registers[0xFD] = 0x33221100;
    c.stage(1, 0x000D000D, 0, 0, 0, 0);
    expect_color(c.run(primary), {0, 0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f}, "stage 1 reads the register");
    // With 0xE0 bit 8, stage 2 sees stage 0's colour (a pass-through stage
    // still updates the buffer); the alpha stays the register's.
    c = Combiners();
    c.registers[0xFD] = 0x33221100;
    // Bit 8 stores stage 0's colour; bit 12 would store its alpha and is left clear, hence 0x33
    // below. Stage 1 still sees the register's colour, so stage 2 is the first that can read what
    // stage 0 stored.
    c.registers[0xE0] = 1u << 8;
    c.stage(2, 0x000D000D, 0, 0, 0, 0);
    CombinerConfig config = c.config();
    EXPECT_TRUE(config.pass_through[0]);
    EXPECT_FALSE(config.pass_through[2]);
    expect_color(c.run(primary), {0.25f, 0.5f, 0.75f, 0x33 / 255.0f}, "stage 2 reads stage 0");
}

TEST(Combiners, LightingSourcesWithoutLighting) {
    Combiners c;
    c.stage(0, 0x00010001, 0, 0, 0, 0);
    expect_color(c.run(primary), primary, "source 1 is the primary colour");
    c.stage(0, 0x00020002, 0, 0, 0, 0);
    expect_color(c.run(primary), {0, 0, 0, 1}, "source 2 is black");
    orvane_gpu::LightingColors lit{{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}};
    expect_color(c.run(primary, lit), lit.secondary, "source 2 with lighting");
    c.stage(0, 0x00030003, 0, 0, 0, 0);
    expect_color(c.run(primary, std::nullopt, {Color4{0.9f, 0.8f, 0.7f, 0.6f}, Color4{}, Color4{}, Color4{}}),
                 {0.9f, 0.8f, 0.7f, 0.6f}, "source 3 is texture unit 0");
}

TEST(Combiners, UseOfLightingIgnoresPassThroughAndAlphaUnderDot3Rgba) {
    struct Case {
        const char* name;
        std::uint32_t sources, ops;
        bool want;
    } cases[] = {
        {"all pass-through", 0x000F000F, 0, false},
        {"colour source 1 replaced", 0x000F0001, 0, true},
        {"source 2 in the unread second slot of Replace", 0x000F002E, 0, false},
        {"source 2 in the read second slot of Modulate", 0x000F002E, 0x00000001, true},
        {"alpha source 1", 0x0001000F, 0x00000001, true},
        {"alpha source 1 under Dot3Rgba", 0x000100EE, 0x00000007, false},
    };
    // Stage 3 alone is changed, so a true answer can only come from it. In 0x000F002E the first
    // slot holds source 14 and the second source 2: Replace ignores the second, Modulate reads it.
    // Dot3Rgba writes its result to alpha too, so alpha source 1 goes unread.
    for (const Case& tc : cases) {
        Combiners c;
        c.stage(3, tc.sources, 0, tc.ops, 0, 0);
        EXPECT_EQ(orvane_gpu::combiners_use_lighting(c.config()), tc.want) << tc.name;
    }
}

}  // namespace

namespace {

TEST(Combiners, PlanComputesOnlyStagesWhoseResultsAreRead) {
    struct Row {
        const char* what;
        void (*set_up)(Combiners&);
        std::array<bool, 6> compute;
        // Bit n stands for source n, gathered from the computed stages alone: where stage 1
        // overwrites stage 0 unread, bit 3 is absent and only bit 4 is set.
        std::uint32_t sources_read;
    };
    // A stage counts when its result is read later or is the final one. With 0x001F001F and
    // Modulate, stage 1 reads source 15, thus stage 0, and source 1. In the buffer row stage 1
    // overwrites stage 0's output, yet bits 8 and 12 of 0xE0 keep its colour and alpha for stage
    // 3, so stage 0 is computed and stage 1 is not.
    const Row rows[] = {
        {"every stage passes through", [](Combiners&) {}, {}, 0},
        {"six stages replace with the primary colour: the last counts",
         [](Combiners& c) {
             for (std::size_t i = 0; i < 6; ++i) c.stage(i, 0, 0, 0, 0, 0);
         },
         {false, false, false, false, false, true}, 1u << 0},
        {"stage 1 reads stage 0's result",
         [](Combiners& c) {
             c.stage(0, 0x00030003, 0, 0, 0, 0);
             c.stage(1, 0x001F001F, 0, 0x00010001, 0, 0);
         },
         {true, true, false, false, false, false}, (1u << 3) | (1u << 15) | (1u << 1)},
        {"stage 0 overwritten unread by stage 1",
         [](Combiners& c) {
             c.stage(0, 0x00030003, 0, 0, 0, 0);
             c.stage(1, 0x00040004, 0, 0, 0, 0);
         },
         {false, true, false, false, false, false}, 1u << 4},
        {"stage 0 read back through the buffer by stage 3",
         [](Combiners& c) {
             c.registers[0xE0] = (1u << 8) | (1u << 12);
             c.stage(0, 0x00030003, 0, 0, 0, 0);
             c.stage(1, 0x00040004, 0, 0, 0, 0);
             c.stage(3, 0x000D000D, 0, 0, 0, 0);
         },
         {true, false, false, true, false, false}, (1u << 3) | (1u << 13)},
        {"a dot product into all four channels reads no alpha sources",
         [](Combiners& c) { c.stage(5, 0x00650001, 0, 0x00000007, 0, 0); },
         {false, false, false, false, false, true}, (1u << 0) | (1u << 1)},
    };
    for (const Row& row : rows) {
        Combiners c;
        row.set_up(c);
        orvane_gpu::CombinerPlan plan = orvane_gpu::plan_combiners(c.config());
        EXPECT_EQ(plan.compute, row.compute) << row.what;
        EXPECT_EQ(plan.sources_read, row.sources_read) << row.what;
    }
}

}  // namespace

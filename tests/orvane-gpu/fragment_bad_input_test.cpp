// Fragment lighting and the procedural texture under guest-made registers
// and tables: random words and awkward floats (NaN, infinities, denormals,
// values past the integer ranges) in the tables and the fragment's inputs
// give no undefined behaviour and channels in their ranges.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/lighting.h"
#include "orvane_gpu/proctex.h"
#include "shader/support/values.h"

namespace {

using orvane_gpu::Color4;

// Feeds random registers, tables and fragment inputs to the lighting and procedural texture
// functions and checks the range of each channel that comes out. A Source with a fixed seed
// supplies both the words and the floats, so the order of the calls on it decides what a round
// sees. Each round refills the registers and tables before it shades twenty fragments with them.
// Lighting results must also fall on whole steps of 1/255, which the procedural texture is not
// held to.
struct Source {
    std::mt19937 random;
    explicit Source(std::uint32_t seed) : random(seed) {}
    std::uint32_t word() { return static_cast<std::uint32_t>(random()); }
    // An awkward value half the time, else an ordinary one in [-4, 4).
    float value() {
        if (random() % 2) return shader_test::awkward_values[random() % shader_test::awkward_values.size()];
        return std::uniform_real_distribution<float>(-4.0f, 4.0f)(random);
    }
    // Members in braces are evaluated from left to right, so the order in which the fields draw
    // their values is fixed.
    orvane_gpu::LutEntry entry() { return {value(), value()}; }
    Color4 color() { return {value(), value(), value(), value()}; }
};

// In [0, 1] and a whole number of 1/255.
::testing::AssertionResult lighting_channel(float c) {
    // Written as a negated range so that NaN fails: both comparisons are false for it, and the
    // negation is then true.
    if (!(c >= 0.0f && c <= 1.0f)) return ::testing::AssertionFailure() << c << " lies outside [0, 1]";
    float scaled = c * 255.0f;
    // The comparison is exact, with no tolerance. 0.2f times 255 rounds to 51 and passes, while
    // 0.3f gives about 76.5 and fails.
    if (scaled != std::round(scaled)) return ::testing::AssertionFailure() << c << " is no multiple of 1/255";
    return ::testing::AssertionSuccess();
}

TEST(FragmentBadInput, LightingStaysInItsSteps) {
    Source source(0x1C3);
    auto luts = std::make_unique<orvane_gpu::LightingLuts>();
    for (int round = 0; round < 200; ++round) {
        std::array<std::uint32_t, 768> registers{};
        for (std::uint32_t r = 0x140; r <= 0x1D9; ++r) registers[r] = source.word();
        // These fixed registers come after the random fill because 0x1C6 lies inside the filled
        // range. With them set, lighting_config is expected to return a configuration in each
        // round, which the assertion below requires.
        registers[0x8F] = 1;
        registers[0x1C6] = 0;
        if (round % 4 == 0) registers[0x1C4] = 0;  // every table and light feature on
        for (auto& table : luts->tables) {
            for (auto& entry : table) entry = source.entry();
        }
        std::optional<orvane_gpu::LightingConfig> config =
            orvane_gpu::lighting_config(std::span<const std::uint32_t, 768>(registers));
        ASSERT_TRUE(config);
        for (int fragment = 0; fragment < 20; ++fragment) {
            std::array<Color4, 4> textures{source.color(), source.color(), source.color(), source.color()};
            std::array<float, 4> quaternion{source.value(), source.value(), source.value(), source.value()};
            orvane_gpu::Vec3 view{source.value(), source.value(), source.value()};
            // The inputs go in unclamped, textures included, so keeping the results in range is
            // left to fragment_lighting.
            orvane_gpu::LightingColors colors = orvane_gpu::fragment_lighting(*config, *luts, quaternion, view, textures);
            for (unsigned c = 0; c < 4; ++c) {
                ASSERT_TRUE(lighting_channel(colors.primary[c])) << "round " << round << ", primary " << c;
                ASSERT_TRUE(lighting_channel(colors.secondary[c])) << "round " << round << ", secondary " << c;
            }
        }
    }
}

TEST(FragmentBadInput, ProceduralTextureStaysInRange) {
    Source source(0xA8);
    auto luts = std::make_unique<orvane_gpu::ProctexLuts>();
    for (int round = 0; round < 200; ++round) {
        orvane_gpu::ProctexRegisters registers{};
        // All registers are random here, with no valid setting kept; the line below only makes
        // sure that half the rounds have noise on, whatever the word drawn.
        for (std::uint32_t& r : registers) r = source.word();
        if (round % 2 == 0) registers[0] |= 1u << 15;  // noise on
        for (auto* table : {&luts->noise, &luts->color_map, &luts->alpha_map}) {
            for (auto& entry : *table) entry = source.entry();
        }
        for (auto& color : luts->color) color = source.color();
        for (auto& color : luts->color_difference) color = source.color();
        for (int fragment = 0; fragment < 20; ++fragment) {
            Color4 got = orvane_gpu::procedural_texture(registers, *luts, source.value(), source.value());
            for (unsigned c = 0; c < 4; ++c) {
                // NaN fails this too, since it compares false with both bounds.
                ASSERT_TRUE(got[c] >= 0.0f && got[c] <= 1.0f) << "round " << round << ", channel " << c << ": " << got[c];
            }
        }
    }
}

}  // namespace

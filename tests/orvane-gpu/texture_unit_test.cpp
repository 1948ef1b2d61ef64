// Texture units: set-up from the registers and sampling (levels of detail,
// filters, wraps, the border and the flipped t axis).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/raster/texture_unit.h"
#include "texture/texture_encoder.h"
#include "texture/unit_registers.h"

namespace {

using namespace texture_test;
using orvane_gpu::Color4;
using orvane_gpu::TextureUnit;
using orvane_gpu::UnitKind;
using orvane_gpu::WrapMode;

// Registers are written by set_unit, turned into three TextureUnit records by setup(), and
// sampled. Other tests skip the registers and build a unit directly with flat() or mipmapped(), so
// that wraps, filters and level choice can be checked apart from memory. Texels are packed words
// with red in the low byte, and color() turns such a word into the floats that sampling returns.
// Where memory is used, put_rgba8() has to store the texels before anything is sampled.
constexpr std::uint32_t texture_offset = 0x300000;

// Each fixture owns its registers, memory and texture cache, so the loops below make a new one per
// case and no case sees registers or cached texels of the one before.
struct UnitFixture : gpu_test::GpuFixture {
    std::array<TextureUnit, 3> setup() {
        return orvane_gpu::setup_texture_units(gpu.pica_regs, memory, memory.linear_base(), gpu.texture_cache, {});
    }
    // An Rgba8 texture of the given texels (every level, row by row) at the
    // texture offset.
    void put_rgba8(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t color_of_level0) {
        std::vector<std::uint8_t> bytes;
        // Levels are stored back to back, largest first. Level i gets the base colour plus i,
        // which raises the red byte alone as long as red + i stays within 255.
        for (std::uint32_t i = 0; i < levels; ++i) {
            std::uint32_t w = width >> i, h = height >> i;
            std::vector<std::uint8_t> level =
                encode_level(TextureFormat::Rgba8, w, h, std::vector<std::uint32_t>(w * h, color_of_level0 + i));
            bytes.insert(bytes.end(), level.begin(), level.end());
        }
        put(fcram(texture_offset), bytes);
    }
};

// A flat unit over the given texels (one level, row by row).
TextureUnit flat(std::uint32_t width, std::uint32_t height, std::vector<std::uint32_t> texels) {
    TextureUnit unit;
    unit.kind = UnitKind::Flat;
    unit.width = width;
    unit.height = height;
    // The count covers the texels of all levels, so mipmapped() can pass four levels through here
    // and then just raise levels and max_level.
    unit.texel_count = texels.size();
    unit.texels = std::make_shared<const std::vector<std::uint32_t>>(std::move(texels));
    return unit;
}

// Dividing by 255 gives the same floats as sampling one texel, which lets the tests compare with
// EXPECT_EQ instead of a tolerance.
Color4 color(std::uint32_t word) {
    return {static_cast<float>(word & 0xFF) / 255.0f, static_cast<float>((word >> 8) & 0xFF) / 255.0f,
            static_cast<float>((word >> 16) & 0xFF) / 255.0f, static_cast<float>(word >> 24) / 255.0f};
}

constexpr std::array<float, 2> still{0, 0};

TEST(TextureUnits, SenselessRegistersSampleTransparentBlack) {
    struct Case {
        const char* name;
        UnitRegisters registers;
        UnitKind kind;
    };
    // A zero width or address turns even a cube into a Flat unit that samples as zeros. A zero
    // height does so for a plain texture only: the two cubes with height 0 stay Cube and still
    // return the stored colour.
    const Case cases[] = {
        {"address 0", {8, 8, 0, 0, 0}, UnitKind::Flat},
        {"width 0", {0, 8, 0x20300000, 0, 0}, UnitKind::Flat},
        {"height 0", {8, 0, 0x20300000, 0, 0}, UnitKind::Flat},
        {"cube with width 0", {0, 8, 0x20300000, 0, 1u << 28}, UnitKind::Flat},
        {"cube with address 0", {8, 8, 0, 0, 1u << 28}, UnitKind::Flat},
        {"shadow cube with height 0", {8, 0, 0x20300000, 0, 4u << 28}, UnitKind::Cube},
        {"cube with height 0", {8, 0, 0x20300000, 0, 1u << 28}, UnitKind::Cube},
    };
    for (const Case& c : cases) {
        UnitFixture f;
        f.put_rgba8(8, 8, 1, rgba(200, 100, 50, 255));
        // Registers 0x86 to 0x8A take the addresses of the other five faces, in units of 8 bytes
        // and cut to 22 bits: 0x20300000 / 8 = 0x4060000 is stored as 0x60000. With all faces on
        // the same texels, the expected colour doesn't depend on which face the coordinates pick.
        for (std::uint32_t k = 1; k < 6; ++k) f.gpu.pica_regs[0x85 + k] = (0x20300000 / 8) & 0x3FFFFF;
        set_unit(f.gpu.pica_regs.data(), 0, c.registers);
        std::array<TextureUnit, 3> units = f.setup();
        EXPECT_EQ(units[0].kind, c.kind) << c.name;
        EXPECT_EQ(units[1].kind, UnitKind::Off) << c.name;
        Color4 sampled = orvane_gpu::sample_texture_unit(units[0], 0.3f, 0.6f, still, still);
        if (c.kind == UnitKind::Flat) {
            EXPECT_EQ(sampled, (Color4{0, 0, 0, 0})) << c.name;
        } else {
            EXPECT_EQ(sampled, color(rgba(200, 100, 50, 255))) << c.name;
        }
    }
}

TEST(TextureUnits, WrapFieldsAndModes) {
    EXPECT_EQ(orvane_gpu::wrap_mode(7), WrapMode::Repeat);
    EXPECT_EQ(orvane_gpu::wrap_mode(4), WrapMode::ClampToEdge);
    EXPECT_EQ(orvane_gpu::wrap_mode(5), WrapMode::ClampToBorder);
    EXPECT_EQ(orvane_gpu::wrap_mode(6), WrapMode::Repeat);
    struct Case {
        WrapMode mode;
        std::int32_t c;
        std::int32_t want;
    };
    // The size is 4 throughout. Mirroring has a period of 8, so 5 gives 7 - 5 = 2, and INT32_MAX,
    // which is 7 modulo 8, gives 0. The extreme values also check that negating or adding doesn't
    // overflow. ClampToBorder merely clamps here, 99 to 3; the border colour is chosen in
    // fetch_texel, which needs the unwrapped coordinate.
    const Case cases[] = {
        {WrapMode::MirroredRepeat, -1, 0}, {WrapMode::MirroredRepeat, 4, 3}, {WrapMode::MirroredRepeat, 5, 2},
        {WrapMode::MirroredRepeat, 8, 0},  {WrapMode::Repeat, -1, 3},        {WrapMode::Repeat, 9, 1},
        {WrapMode::ClampToEdge, -7, 0},    {WrapMode::ClampToEdge, 4, 3},    {WrapMode::ClampToBorder, 99, 3},
        {WrapMode::Repeat, INT32_MIN, 0},  {WrapMode::MirroredRepeat, INT32_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane_gpu::wrap_coordinate(c.mode, c.c, 4), c.want)
            << static_cast<int>(c.mode) << " at " << c.c;
    }
}

TEST(TextureUnits, ABorderOnSAloneLeavesTWrapping) {
    // 4 x 4, texel (x, y) = rgba(x, y, 0, 255).
    std::vector<std::uint32_t> texels;
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) texels.push_back(rgba(x, y, 0, 255));
    }
    TextureUnit unit = flat(4, 4, texels);
    unit.wrap_s = WrapMode::ClampToBorder;
    unit.wrap_t = WrapMode::Repeat;
    unit.border = {0.25f, 0.5f, 0.75f, 1.0f};
    EXPECT_EQ(orvane_gpu::fetch_texel(unit, 0, -1, 1), unit.border);
    EXPECT_EQ(orvane_gpu::fetch_texel(unit, 0, 4, 1), unit.border);
    // Row 5 wraps to 5 - 4 = 1 and row -1 to 3, as s is inside the texture and the border doesn't
    // apply.
    EXPECT_EQ(orvane_gpu::fetch_texel(unit, 0, 2, 5), color(rgba(2, 1, 0, 255)));
    EXPECT_EQ(orvane_gpu::fetch_texel(unit, 0, 2, -1), color(rgba(2, 3, 0, 255)));
}

TEST(TextureUnits, TGrowsUpwardsOverRowsStoredDownwards) {
    TextureUnit unit = flat(1, 4, {rgba(10, 0, 0, 255), rgba(20, 0, 0, 255), rgba(30, 0, 0, 255), rgba(40, 0, 0, 255)});
    unit.wrap_t = WrapMode::ClampToEdge;
    // The row is (1 - t) * 4: t = 1 gives row 0, and t = 0 gives 4, one past the end, which the
    // clamp brings back to row 3 with red 40.
    EXPECT_EQ(orvane_gpu::sample_level(unit, 0, 0.5f, 1.0f, false), color(rgba(10, 0, 0, 255)));
    EXPECT_EQ(orvane_gpu::sample_level(unit, 0, 0.5f, 0.0f, false), color(rgba(40, 0, 0, 255)));
    // Repeat wraps t = 0 (y = 4) back to row 0.
    unit.wrap_t = WrapMode::Repeat;
    EXPECT_EQ(orvane_gpu::sample_level(unit, 0, 0.5f, 0.0f, false), color(rgba(10, 0, 0, 255)));
}

TEST(TextureUnits, BilinearWeighsTheFourNearestTexels) {
    // 2 x 2 with red 0, 100 on the first row and 200, 40 on the second;
    // (s, t) = (0.5, 0.5) is the middle: all four weigh a quarter.
    TextureUnit unit = flat(2, 2, {rgba(0, 0, 0, 255), rgba(100, 0, 0, 255), rgba(200, 0, 0, 255), rgba(40, 0, 0, 255)});
    // (0 + 100 + 200 + 40) / 4 = 85. The weights are floats, hence the tolerance.
    Color4 mid = orvane_gpu::sample_level(unit, 0, 0.5f, 0.5f, true);
    EXPECT_NEAR(mid[0] * 255.0f, 85.0f, 1e-3);
    // At (0.25, 0.75) (texel (0, 0)'s centre) the first texel alone.
    EXPECT_EQ(orvane_gpu::sample_level(unit, 0, 0.25f, 0.75f, true)[0], 0.0f);
}

TEST(TextureUnits, LevelCountsFollowTheSizeAndTheMaximumField) {
    struct Case {
        std::uint32_t width, height, max_field, levels;
    };
    // A level counts while both sides are at least 8: 64 x 32 has 64 x 32, 32 x 16 and 16 x 8, and
    // 12 x 16 stops at once because 12 / 2 = 6. The register field is the highest level index, not
    // a count, so 1 allows two levels.
    const Case cases[] = {{64, 64, 15, 4}, {64, 32, 15, 3}, {64, 64, 1, 2}, {8, 8, 15, 1}, {12, 16, 15, 1}};
    for (const Case& c : cases) {
        UnitFixture f;
        set_unit(f.gpu.pica_regs.data(), 1, {c.width, c.height, 0x20300000, 0, 0, c.max_field << 16});
        TextureUnit unit = f.setup()[1];
        EXPECT_EQ(unit.levels, c.levels) << c.width << "x" << c.height;
        EXPECT_EQ(unit.max_level, c.levels - 1);
        std::uint64_t count = 0;
        // For 64 x 64 with four levels this is 4096 + 1024 + 256 + 64 = 5440. The sum is 64 bits
        // wide to match texel_count.
        for (std::uint32_t i = 0; i < c.levels; ++i) count += std::uint64_t{c.width >> i} * (c.height >> i);
        EXPECT_EQ(unit.texel_count, count);
    }
}

// A 64 x 64 unit of 4 levels, level i all rgba(i, 0, 0, 255).
TextureUnit mipmapped() {
    std::vector<std::uint32_t> texels;
    // Red equals the level number, so the red of a sample tells which level it came from, or the
    // blend of two.
    for (std::uint32_t i = 0; i < 4; ++i) texels.insert(texels.end(), (64u >> i) * (64u >> i), rgba(i, 0, 0, 255));
    TextureUnit unit = flat(64, 64, texels);
    unit.levels = 4;
    unit.max_level = 3;
    return unit;
}

float level_of(const Color4& c) { return std::round(c[0] * 255.0f); }

TEST(TextureUnits, LevelOfDetailChoosesLevels) {
    // One texel per pixel (rho = 1, log2 0): the bias alone sets lambda.
    const std::array<float, 2> dx{1.0f / 64, 0};
    const std::array<float, 2> dy{0, 1.0f / 64};
    struct Case {
        std::int16_t bias;
        bool mip_linear;
        float want;
    };
    // The bias is in steps of 1/256: 384 is 1.5, 704 is 2.75 and 2560 is 10, which is held to
    // level 3. With mip_linear the fraction is the weight of the higher level, so 2.75 gives red 2
    // * 0.25 + 3 * 0.75 = 2.75.
    const Case cases[] = {
        {384, false, 1},     // 1.5: ties go to the lower level
        {410, false, 2},     // 1.6
        {-256, false, 0},    // below 0: level 0
        {2560, false, 3},    // clamped to the maximum level
        {384, true, 1.5f},   // halfway between levels 1 and 2
        {704, true, 2.75f},  // 2.75
    };
    for (const Case& c : cases) {
        TextureUnit unit = mipmapped();
        unit.lod_bias = c.bias;
        unit.mip_linear = c.mip_linear;
        Color4 sampled = orvane_gpu::sample_texture_unit(unit, 0.5f, 0.5f, dx, dy);
        EXPECT_NEAR(sampled[0] * 255.0f, c.want, 1e-3) << c.bias << (c.mip_linear ? " linear" : "");
    }
    // The minimum level holds lambda up.
    TextureUnit unit = mipmapped();
    // Lambda is 0 here, since the bias is left alone and the step is one texel per pixel.
    unit.min_level = 2;
    EXPECT_EQ(level_of(orvane_gpu::sample_texture_unit(unit, 0.5f, 0.5f, dx, dy)), 2.0f);
    // A NaN derivative gives way to the other direction's.
    const std::array<float, 2> nan{std::nanf(""), 0};
    // 4 / 64 of the texture is four texels per pixel, and log2 4 = 2. A NaN that got through the
    // maximum would leave no usable level.
    const std::array<float, 2> four{4.0f / 64, 0};
    EXPECT_EQ(level_of(orvane_gpu::sample_texture_unit(mipmapped(), 0.5f, 0.5f, nan, four)), 2.0f);
}

TEST(TextureUnits, ASingleLevelTextureAlwaysMagnifies) {
    // Drawn at a quarter of its size (four texels a pixel) with a nearest
    // minification filter, the linear magnification filter still blends.
    TextureUnit unit = flat(2, 2, {rgba(0, 0, 0, 255), rgba(100, 0, 0, 255), rgba(200, 0, 0, 255), rgba(40, 0, 0, 255)});
    unit.mag_linear = true;
    const std::array<float, 2> dx{2.0f, 0};
    const std::array<float, 2> dy{0, 2.0f};
    // A nearest filter would return one of 0, 100, 200 or 40, so 85 can come only from blending.
    EXPECT_NEAR(orvane_gpu::sample_texture_unit(unit, 0.5f, 0.5f, dx, dy)[0] * 255.0f, 85.0f, 1e-3);
}

TEST(TextureUnits, TypeSixSamplesAsAFlatTexture) {
    UnitFixture f;
    f.put_rgba8(8, 8, 1, rgba(1, 2, 3, 4));
    // The type sits in the bits from 28 up. Type 6 is neither of the cube types 1 and 4 used
    // above, and has to fall back to Flat instead of Off.
    set_unit(f.gpu.pica_regs.data(), 0, {8, 8, 0x20000000 + texture_offset, 0, 6u << 28});
    TextureUnit unit = f.setup()[0];
    EXPECT_EQ(unit.kind, UnitKind::Flat);
    EXPECT_EQ(unit.width, 8u);
    EXPECT_EQ(orvane_gpu::sample_texture_unit(unit, 0.5f, 0.5f, still, still), color(rgba(1, 2, 3, 4)));
}

TEST(TextureUnits, RegistersFillTheRecord) {
    UnitFixture f;
    // Unit 2: border (1, 2, 3, 4), bias -1 (0x1FFF), maximum 5 (but the
    // texture has 3 levels), minimum 1, all filters linear, s mirrored, t
    // clamped to the border.
    set_unit(f.gpu.pica_regs.data(), 2,
             {32, 32, 0x20000000 + texture_offset, 7, (1u << 1) | (1u << 2) | (1u << 24) | wraps(3, 1),
              0x1FFF | (5u << 16) | (1u << 24), rgba(1, 2, 3, 4)});
    // The bias is a signed 13-bit field, so 0x1FFF = 8191 reads as 8191 - 8192 = -1. The sides 32,
    // 16 and 8 give three levels, which cuts the maximum from 5 to 2.
    TextureUnit unit = f.setup()[2];
    EXPECT_EQ(unit.kind, UnitKind::Flat);
    EXPECT_EQ(unit.levels, 3u);
    EXPECT_EQ(unit.lod_bias, -1);
    EXPECT_EQ(unit.max_level, 2);
    EXPECT_EQ(unit.min_level, 1);
    EXPECT_TRUE(unit.mag_linear && unit.min_linear && unit.mip_linear);
    EXPECT_EQ(unit.wrap_s, WrapMode::MirroredRepeat);
    EXPECT_EQ(unit.wrap_t, WrapMode::ClampToBorder);
    EXPECT_EQ(unit.border, color(rgba(1, 2, 3, 4)));
}

}  // namespace

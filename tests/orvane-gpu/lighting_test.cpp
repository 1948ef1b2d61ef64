// Fragment lighting: the configuration decoded from the registers and its
// cache, the table lookup by dot products, and the per-fragment colours.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/lighting.h"

namespace {

using orvane_gpu::Color4;
using orvane_gpu::LightingConfig;
using orvane_gpu::LightVectors;
using orvane_gpu::LutInput;
using orvane_gpu::Vec3;

// The tests write raw register words, decode them into a LightingConfig, and check either the
// decoded fields or the two colours that fragment_lighting makes from them. The table lookup is
// tested apart from the registers, with vectors and a configuration built by hand. The cache tests
// go through update_lighting, whose LightingCache holds the decoded result between calls and
// counts its decodes. A decoded configuration does not follow later register writes, so a test
// must decode again after changing a word; the light helper does so on each call. Expected colours
// are worked out by hand and compared as bytes.
constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 20) | (g << 10) | b; }

// Every table off (D0, D1, FR, RR, RG, RB), every light's spotlight and
// distance attenuation off.
constexpr std::uint32_t all_off = (0x7Fu << 16) | (0xFFu << 8) | (0xFFu << 24);

// 16-bit lighting floats of small whole numbers.
constexpr std::uint16_t f16_zero = 0x0000;
constexpr std::uint16_t f16_one = 0x3C00;
constexpr std::uint16_t f16_two = 0x4000;
// Exponent field 16 with bias 15 gives 2, and the fraction 0x200 / 0x400 adds a half: 2 * 1.5 = 3.
constexpr std::uint16_t f16_three = 0x4200;
constexpr std::uint16_t f16_four = 0x4400;

// A register file that starts with lighting on and one slot, which lights light 0. The tables are
// off, so a test sees the effect of just those it turns on.
struct Registers {
    std::array<std::uint32_t, 768> r{};
    Registers() {
        // Without this enable word lighting_config returns nothing and config() fails the test.
        r[0x8F] = 1;
        // A set bit means off here, so a word left at zero would turn the tables on.
        r[0x1C4] = all_off;
    }
    std::span<const std::uint32_t, 768> span() const { return std::span<const std::uint32_t, 768>(r); }
    // Each light owns 16 words from 0x140: light 2 offset 3 is 0x163, and light 7 ends at 0x1BF.
    // The reference lets a test set single bits with |= and keep the rest.
    std::uint32_t& light(std::uint32_t k, std::uint32_t offset) { return r[0x140 + 16 * k + offset]; }
    void position(std::uint32_t k, std::uint16_t x, std::uint16_t y, std::uint16_t z) {
        // x takes the low half and y the high half, with z alone in the next word: (0, 3, 4)
        // becomes 0x42000000 and 0x4400.
        light(k, 4) = x | (std::uint32_t{y} << 16);
        light(k, 5) = z;
    }
    // Table field f (0 D0, 1 D1, 2 SP, 3 FR, 4 RB, 5 RG, 6 RR): its input
    // kind, scale code and sign.
    void input(unsigned field, std::uint32_t kind, std::uint32_t scale = 0, bool is_signed = false) {
        // Each field has its own four bits, and the old three-bit code is cleared first so that
        // other fields keep theirs. Field 3 with kind 3 sets 0x3000. A kind or scale above 7 would
        // spill over.
        r[0x1D1] = (r[0x1D1] & ~(7u << (4 * field))) | (kind << (4 * field));
        r[0x1D2] = (r[0x1D2] & ~(7u << (4 * field))) | (scale << (4 * field));
        // The sign is bit 1 of the field's four bits, so the default argument clears it and gives
        // the unsigned form of the input, which spreads 0 to 1 over all 256 entries.
        r[0x1D0] = (r[0x1D0] & ~(1u << (4 * field + 1))) | (std::uint32_t{is_signed} << (4 * field + 1));
    }
    LightingConfig config() const {
        std::optional<LightingConfig> c = orvane_gpu::lighting_config(span());
        EXPECT_TRUE(c.has_value());
        // EXPECT_TRUE records a failure but does not return, so an empty result still reaches this
        // line. The fallback avoids reading an empty optional.
        return c.value_or(LightingConfig{});
    }
};

// The order is x, y, z, w; this leaves the normal at (0, 0, 1).
constexpr std::array<float, 4> identity{0, 0, 0, 1};
constexpr std::array<Color4, 4> no_textures{Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1}, Color4{0, 0, 0, 1},
                                            Color4{0, 0, 0, 1}};

// One directional light 0 at (0, 3, 4) with a diffuse field of 255.
Registers directional_light() {
    Registers regs;
    regs.light(0, 2) = rgb(255, 255, 255);
    // Bit 0 makes the light directional, so the position serves as a direction and the view vector
    // does not shift it.
    regs.light(0, 9) = 1;
    // The length is 5, so the unit vector is (0, 0.6, 0.8), and N.L is 0.8 for the untilted
    // normal.
    regs.position(0, f16_zero, f16_three, f16_four);
    return regs;
}

// Decodes the registers anew on each call, so a test can change a word between two calls and see
// its effect.
orvane_gpu::LightingColors light(const Registers& regs, const orvane_gpu::LightingLuts& luts,
                                 std::array<float, 4> quaternion = identity, Vec3 view = {0, 0, 0},
                                 const std::array<Color4, 4>& textures = no_textures) {
    return orvane_gpu::fragment_lighting(regs.config(), luts, quaternion, view, textures);
}

// The lighting colours already come truncated to steps of 1/255, so rounding here only removes
// float error. A plain cast could turn 204 into 203.
int byte(float channel) { return static_cast<int>(std::lround(channel * 255.0f)); }

std::array<int, 4> bytes(const Color4& c) { return {byte(c[0]), byte(c[1]), byte(c[2]), byte(c[3])}; }

TEST(LightingConfig, OffWhenNotEnabledOrDisabled) {
    Registers regs;
    // The enable word is still 1 here, so this shows that the disable bit wins over it.
    regs.r[0x1C6] = 1;
    EXPECT_FALSE(orvane_gpu::lighting_config(regs.span()));
    regs.r[0x1C6] = 0;
    regs.r[0x8F] = 0;
    EXPECT_FALSE(orvane_gpu::lighting_config(regs.span()));
    regs.r[0x8F] = 1;
    EXPECT_TRUE(orvane_gpu::lighting_config(regs.span()));
    orvane_gpu::LightingCache cache;
    regs.r[0x1C6] = 1;
    EXPECT_EQ(orvane_gpu::update_lighting(cache, regs.span()), nullptr);
}

TEST(LightingConfig, SlotsAndTheirLights) {
    Registers regs;
    // The field holds the slot count less one: 0 gives one slot and 7 gives eight.
    regs.r[0x1C2] = 0;
    EXPECT_EQ(regs.config().slot_count, 1u);
    regs.r[0x1C2] = 7;
    regs.r[0x1D9] = 0x01234567;  // slot i lights light 7 - i
    // Red tags each light with k + 1. Slot 0 takes light 7 and must show 8 / 255, which proves
    // that the light's own words are read and not just its number.
    for (std::uint32_t k = 0; k < 8; ++k) regs.light(k, 0) = rgb(k + 1, 0, 0);
    LightingConfig config = regs.config();
    EXPECT_EQ(config.slot_count, 8u);
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(config.lights[i].id, 7 - i) << "slot " << i;
        EXPECT_FLOAT_EQ(config.lights[i].specular0[0], static_cast<float>(8 - i) / 255.0f) << "slot " << i;
    }
}

TEST(LightingConfig, LightFields) {
    Registers regs;
    // Slot 0 lights light 2, so a decoder that mixed up slot and light numbers would read zeros
    // below.
    regs.r[0x1D9] = 2;
    // The fields are ten bits wide but are divided by 255, so 1023 gives about 4.01 and is not
    // clamped at this stage; 51 gives 0.2.
    regs.light(2, 3) = rgb(1023, 0, 51);
    regs.position(2, f16_zero, f16_three, f16_four);
    // Spot direction components are 13-bit two's complement numbers in units of 1/2047: 0x1FFF is
    // -1, and 0x1001 in the next word is 4097 - 8192 = -4095.
    regs.light(2, 6) = 0x1FFF | (2047u << 16);  // x -1/2047, y 1
    regs.light(2, 7) = 0x1001;                  // z -4095/2047
    // Bit 0 clear makes this a point light; bits 1, 2 and 3 are two-sided and the two geometric
    // factors.
    regs.light(2, 9) = 0b1110;
    // Bias and scale have an exponent of bias 63 above a 12-bit fraction: 0x3F gives 1, and 0x3D
    // gives 2 to the power -2, or 0.25.
    regs.light(2, 10) = 0x3F000;
    regs.light(2, 11) = 0x3D000;
    // The off bits go by light number, not slot. Bit 26, distance attenuation of light 2, stays
    // clear, so that stays on.
    regs.r[0x1C4] = (1u << 2) | (1u << 10);  // shadow and spotlight of light 2 off
    const LightingConfig config = regs.config();
    const orvane_gpu::LightSource& l = config.lights[0];
    EXPECT_EQ(l.id, 2u);
    EXPECT_FLOAT_EQ(l.ambient[0], 1023.0f / 255.0f);
    EXPECT_FLOAT_EQ(l.ambient[2], 0.2f);
    EXPECT_EQ(l.position, (Vec3{0, 3, 4}));
    EXPECT_FLOAT_EQ(l.position_unit[1], 0.6f);
    EXPECT_FLOAT_EQ(l.position_unit[2], 0.8f);
    EXPECT_FLOAT_EQ(l.spot_direction[0], -1.0f / 2047.0f);
    EXPECT_FLOAT_EQ(l.spot_direction[1], 1.0f);
    EXPECT_FLOAT_EQ(l.spot_direction[2], -4095.0f / 2047.0f);
    EXPECT_FALSE(l.directional);
    EXPECT_TRUE(l.two_sided && l.geometric0 && l.geometric1);
    EXPECT_FALSE(l.shadow);
    EXPECT_FALSE(l.spotlight);
    EXPECT_EQ(l.distance_attenuation, 1u);
    EXPECT_FLOAT_EQ(l.bias, 1.0f);
    EXPECT_FLOAT_EQ(l.scale, 0.25f);
}

TEST(LightingConfig, TablesPresentByConfiguration) {
    struct Case {
        std::uint32_t c;
        bool d0, d1, fr, rr, rg_rb, sp;
    };
    const Case cases[] = {
        {0, true, false, false, true, false, true}, {1, false, false, true, true, false, true},
        {2, true, true, false, true, false, false},  {3, true, true, true, false, false, false},
        {4, true, true, false, true, true, true},    {5, true, false, true, true, true, true},
        {6, true, true, true, true, false, true},    {8, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        Registers regs;
        // With no off bit set, the configuration number alone decides which tables are present.
        regs.r[0x1C4] = 0;
        regs.r[0x1C3] = c.c << 4;
        LightingConfig config = regs.config();
        EXPECT_EQ(config.d0.present, c.d0) << "configuration " << c.c;
        EXPECT_EQ(config.d1.present, c.d1) << "configuration " << c.c;
        EXPECT_EQ(config.fr.present, c.fr) << "configuration " << c.c;
        EXPECT_EQ(config.rr.present, c.rr) << "configuration " << c.c;
        // RG and RB share one column because a configuration has both or neither; their off bits
        // are separate, as the end of this test shows.
        EXPECT_EQ(config.rg.present, c.rg_rb) << "configuration " << c.c;
        EXPECT_EQ(config.rb.present, c.rg_rb) << "configuration " << c.c;
        EXPECT_EQ(config.sp.present, c.sp) << "configuration " << c.c;
        // A light's spotlight needs the SP table, so it goes off with it even though its own off
        // bit is clear.
        EXPECT_EQ(config.lights[0].spotlight, c.sp) << "configuration " << c.c;
    }
    // The "off" bits take a table out; SP leaves only with every lit
    // slot's spotlight bit.
    Registers regs;
    // Configuration 8 has every table, so whatever is missing below was taken out by an off bit.
    regs.r[0x1C3] = 8u << 4;
    regs.r[0x1C4] = (1u << 16) | (1u << 19) | (1u << 22) | (1u << 8);
    LightingConfig config = regs.config();
    EXPECT_FALSE(config.d0.present);
    EXPECT_TRUE(config.d1.present);
    EXPECT_FALSE(config.fr.present);
    EXPECT_FALSE(config.rb.present);
    EXPECT_TRUE(config.rg.present);
    EXPECT_FALSE(config.sp.present);
    regs.r[0x1C2] = 1;
    // Slot 1 now lights light 1, whose spotlight bit 9 is clear, so SP is needed again. With this
    // word at zero both slots would light light 0 and SP would stay out.
    regs.r[0x1D9] = 0x10;
    EXPECT_TRUE(regs.config().sp.present);
}

TEST(LightingConfig, HalfAndViewVectorsOnlyWhenSomethingReadsThem) {
    struct Case {
        const char* what;
        std::uint32_t c;
        std::uint32_t d0_kind;
        std::uint32_t flags;  // light 0's K + 9
        bool half, view;
    };
    // The half vector is built with the view vector, so a need for the first brings the second.
    // The reverse does not hold: N.V needs the view alone.
    const Case cases[] = {
        {"L.N needs neither", 0, 3, 0, false, false}, {"N.H needs both", 0, 0, 0, true, true},
        {"V.H needs both", 0, 1, 0, true, true},      {"N.V needs the view", 0, 2, 0, false, true},
        {"tangent term outside 8", 0, 5, 0, false, false}, {"tangent term in 8", 8, 5, 0, true, true},
        {"a geometric factor", 0, 3, 0b100, true, true},
    };
    for (const Case& c : cases) {
        Registers regs;
        // D0 is the one table on, so its input kind and the light's flags are the only things that
        // can ask for a vector.
        regs.r[0x1C4] = all_off & ~(1u << 16);  // D0 on
        regs.r[0x1C3] = c.c << 4;
        regs.input(0, c.d0_kind);
        regs.light(0, 9) = c.flags;
        LightingConfig config = regs.config();
        EXPECT_EQ(config.needs_half_vector, c.half) << c.what;
        EXPECT_EQ(config.needs_view_vector, c.view) << c.what;
    }
    // An absent table's input needs nothing.
    Registers regs;
    // Kind 0 is N.H, which would ask for both vectors, but the constructor left D0 off.
    regs.input(0, 0);
    EXPECT_FALSE(regs.config().needs_view_vector);
}

TEST(LightingConfig, CacheDecodesOnlyWhenAWordChanges) {
    Registers regs;
    orvane_gpu::LightingCache cache;
    const LightingConfig* first = orvane_gpu::update_lighting(cache, regs.span());
    ASSERT_NE(first, nullptr);
    orvane_gpu::update_lighting(cache, regs.span());
    // The first call decoded and the second found the same words, so the count stays at 1.
    EXPECT_EQ(cache.decodes, 1u);
    regs.r[0x1C7] = 0xFFFFFFFF;  // not a lighting word
    orvane_gpu::update_lighting(cache, regs.span());
    EXPECT_EQ(cache.decodes, 1u);
    // The first word of light 0, the last word of light 3, and two words outside the light blocks.
    for (std::uint32_t reg : {0x140u, 0x17Fu, 0x1C4u, 0x1D9u}) {
        regs.r[reg] ^= 1;
        orvane_gpu::update_lighting(cache, regs.span());
        // The repeated call must not decode, so each flipped word adds exactly one: 1 + 4 = 5.
        orvane_gpu::update_lighting(cache, regs.span());
    }
    EXPECT_EQ(cache.decodes, 5u);
    // The loop left this word at 1, so slot 0 was lighting light 1. It must go back to 0 for
    // lights[0] to show the colour written to light 0.
    regs.r[0x1D9] = 0;
    regs.light(0, 0) = rgb(255, 0, 0);
    const LightingConfig* changed = orvane_gpu::update_lighting(cache, regs.span());
    // ASSERT stops the test here, as the pointer is dereferenced next.
    ASSERT_NE(changed, nullptr);
    EXPECT_FLOAT_EQ(changed->lights[0].specular0[0], 1.0f);
}

// A table whose entry i holds the value i and a difference of 1000, so the
// result shows the entry and the fraction.
std::array<orvane_gpu::LutEntry, 256> numbered_table() {
    std::array<orvane_gpu::LutEntry, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) table[i] = {static_cast<float>(i), 1000.0f};
    return table;
}

TEST(LightingLutInput, EntryAndFraction) {
    struct Case {
        const char* what;
        float x;  // L.N
        bool abs, two_sided;
        std::uint32_t scale;
        float want;
    };
    // A signed input is scaled by 128 and wraps, so -1 / 128 gives -1, entry 255. An abs input is
    // scaled by 256: 0.5 + 1 / 512 gives 128.5, entry 128 with fraction 0.5, hence 128 + 500. At
    // the top end the entry stops one short and the fraction becomes 1. The scale multiplies the
    // looked-up value, not the index: code 1 turns 128 into 256.
    const Case cases[] = {
        {"signed -1/128 reads entry 255", -1.0f / 128.0f, false, false, 0, 255.0f},
        {"signed -1 reads entry 128", -1.0f, false, false, 0, 128.0f},
        {"signed 1 stops at entry 127", 1.0f, false, false, 0, 127.0f + 1000.0f},
        {"signed 0.5", 0.5f, false, false, 0, 64.0f},
        {"abs 1 reads entry 255 with fraction 1", 1.0f, true, false, 0, 255.0f + 1000.0f},
        {"abs of a one-sided light clamps at 0", -0.5f, true, false, 0, 0.0f},
        {"abs of a two-sided light folds", -0.5f, true, true, 0, 128.0f},
        {"abs with a fraction", 0.5f + 1.0f / 512.0f, true, false, 0, 128.0f + 500.0f},
        {"scale code 1 doubles", 0.5f, true, false, 1, 256.0f},
        {"scale code 4 is 0", 0.5f, true, false, 4, 0.0f},
        {"scale code 6 quarters", 0.5f, true, false, 6, 32.0f},
    };
    const auto table = numbered_table();
    LightingConfig config;
    for (const Case& c : cases) {
        LightVectors vectors;
        vectors.n = {0, 0, 1};
        // With the normal along z, N.L is exactly c.x, so no rounding from the dot product
        // disturbs the entry.
        vectors.l = {0, 0, c.x};
        orvane_gpu::LightSource light;
        light.two_sided = c.two_sided;
        LutInput input{3, orvane_gpu::lighting_scale(c.scale), c.abs};
        EXPECT_FLOAT_EQ(orvane_gpu::lighting_lut_input(vectors, light, config, input, table), c.want) << c.what;
    }
}

TEST(LightingLutInput, InputKinds) {
    LightVectors vectors;
    vectors.n = {0, 0, 1};
    // The vectors give N.H = 0.8, V.H = 0.6, N.V = 0 and, with the spot direction below, L.S =
    // 0.5, so mixing up two of these kinds changes the result.
    vectors.h = {0, 0.6f, 0.8f};
    vectors.v = {0, 1, 0};
    vectors.l = {1, 0, 0};
    vectors.t = {0, 1, 0};
    orvane_gpu::LightSource light;
    light.spot_direction = {0.5f, 0, 0};
    const auto table = numbered_table();
    // The input is signed with scale 1, so the index is the dot product times 128.
    auto lookup = [&](std::uint8_t kind, std::uint32_t c) {
        LightingConfig config;
        config.configuration = c;
        return orvane_gpu::lighting_lut_input(vectors, light, config, LutInput{kind, 1.0f, false}, table);
    };
    // 0.8 * 128 = 102.4, which is entry 102 with fraction 0.4, about 502. The expected value is
    // computed in float so that it carries the same rounding as the lookup.
    EXPECT_FLOAT_EQ(lookup(0, 0), std::floor(0.8f * 128.0f) + (0.8f * 128.0f - 102.0f) * 1000.0f);  // N.H
    EXPECT_FLOAT_EQ(lookup(2, 0), 0.0f);     // N.V
    EXPECT_FLOAT_EQ(lookup(4, 0), 64.0f);    // L.S
    EXPECT_FLOAT_EQ(lookup(5, 0), 0.0f);     // the tangent term only in configuration 8
    // H less its part along N is (0, 0.6, 0), and its product with T is 0.6. Both lookups then
    // read 76.8: entry 76 plus 0.8 * 1000.
    EXPECT_FLOAT_EQ(lookup(5, 8), lookup(1, 0));  // (H - (N.H)N).T = 0.6 = V.H here
    // Kind 6 gives 0 even in configuration 8, where the tangent term counts.
    EXPECT_FLOAT_EQ(lookup(6, 8), 0.0f);
}

TEST(FragmentLighting, DirectionalLightWorkedByHand) {
    orvane_gpu::LightingLuts luts;
    Registers regs = directional_light();
    // N.L = 0.8 and 0.8f * 255 truncates to 204.
    orvane_gpu::LightingColors plain = light(regs, luts);
    EXPECT_EQ(bytes(plain.primary), (std::array<int, 4>{204, 204, 204, 255}));
    EXPECT_EQ(bytes(plain.secondary), (std::array<int, 4>{0, 0, 0, 255}));

    struct Case {
        const char* what;
        std::uint32_t bump_mode;
        std::uint32_t slot;
        Color4 texel;  // in the bump slot; the other slots hold a tilted normal
        int want;
    };
    // A normal map replaces the normal, while a tangent map leaves it at (0, 0, 1), so the tangent
    // rows stay at 0.8 * 255 = 204 whatever the texel. In the first row 0.80234 * 255 = 204.6,
    // which truncates to the same byte.
    const Case cases[] = {
        // (128, 128, 255) renormalised: N.L = 0.80234.
        {"normal map", 1, 0, {128 / 255.0f, 128 / 255.0f, 1, 1}, 204},
        {"the same texel as a tangent map", 2, 0, {128 / 255.0f, 128 / 255.0f, 1, 1}, 204},
        // N = (1, 0.004, 0): N.L = 0.0024 truncates to 0.
        {"a normal map tilted away", 1, 0, {1, 128 / 255.0f, 128 / 255.0f, 1}, 0},
        {"that texel as a tangent map", 2, 0, {1, 128 / 255.0f, 128 / 255.0f, 1}, 204},
        {"a normal map from the procedural texture", 1, 3, {128 / 255.0f, 128 / 255.0f, 1, 1}, 204},
        {"a normal map from unit 2", 1, 2, {128 / 255.0f, 128 / 255.0f, 1, 1}, 204},
    };
    const Color4 tilted{1, 128 / 255.0f, 128 / 255.0f, 1};
    for (const Case& c : cases) {
        Registers bumped = regs;
        // Bits 28 and up hold the bump mode and bits 22 and up the texture slot. Bit 30 stays
        // clear, so z is recomputed from x and y.
        bumped.r[0x1C3] = (c.bump_mode << 28) | (c.slot << 22);
        // For the normal map rows that expect 204, reading a wrong slot would give 0.
        std::array<Color4, 4> textures{tilted, tilted, tilted, tilted};
        textures[c.slot] = c.texel;
        orvane_gpu::LightingColors got = light(bumped, luts, identity, {0, 0, 0}, textures);
        EXPECT_EQ(byte(got.primary[0]), c.want) << c.what;
        EXPECT_EQ(byte(got.primary[3]), 255) << c.what;
    }
    // A normal map without renormalisation takes its z from the texel.
    Registers raw = regs;
    // Bit 30 switches the renormalisation off. N.L is then 0.5 * 0.8 = 0.4, which gives 102; a
    // recomputed z of 1 would give 204.
    raw.r[0x1C3] = (1u << 28) | (1u << 30);
    std::array<Color4, 4> textures = no_textures;
    textures[0] = {0.5f, 0.5f, 0.75f, 1};  // N = (0, 0, 0.5)
    EXPECT_EQ(byte(light(raw, luts, identity, {0, 0, 0}, textures).primary[0]), 102);
}

TEST(FragmentLighting, QuaternionTurnsTheNormal) {
    orvane_gpu::LightingLuts luts;
    Registers regs = directional_light();
    // Half a turn about y, not normalised: N = (0, 0, -1) and N.L = -0.8.
    const std::array<float, 4> turned{0, 2, 0, 0};
    EXPECT_EQ(byte(light(regs, luts, turned).primary[0]), 0);
    // The |= keeps the directional bit. A two-sided light takes the absolute value of N.L, so -0.8
    // lights like 0.8.
    regs.light(0, 9) |= 2;  // two-sided
    EXPECT_EQ(byte(light(regs, luts, turned).primary[0]), 204);
    // A zero quaternion counts as the identity.
    EXPECT_EQ(byte(light(regs, luts, {0, 0, 0, 0}).primary[0]), 204);
}

TEST(FragmentLighting, ColourFieldsBeyondOneClampAtTheEnd) {
    orvane_gpu::LightingLuts luts;
    Registers regs;
    // Red stays above 1 through the sum and is cut to 255 at the end, without touching the other
    // channels.
    regs.light(0, 3) = rgb(1023, 0, 0);  // ambient 4.01
    // The global ambient colour is added once, apart from the lights, and supplies the blue here.
    regs.r[0x1C0] = rgb(0, 0, 128);
    orvane_gpu::LightingColors got = light(regs, luts);
    EXPECT_EQ(bytes(got.primary), (std::array<int, 4>{255, 0, 128, 255}));
}

TEST(FragmentLighting, PointLightWithDistanceAttenuationAndSpotlight) {
    orvane_gpu::LightingLuts luts;
    Registers regs;
    regs.light(0, 2) = rgb(255, 255, 255);
    regs.position(0, f16_zero, f16_zero, f16_four);
    regs.light(0, 7) = 2047;       // spot direction (0, 0, 1)
    regs.light(0, 11) = 0x3D000;   // scale 0.25, bias 0
    // Clears two off bits of light 0: bit 24 for distance attenuation and bit 8 for the spotlight.
    regs.r[0x1C4] = all_off & ~((1u << 24) | (1u << 8));
    regs.input(2, 4);              // SP by L.S
    // The fragment at (0, 0, 2): the light is 2 away, straight up.
    const Vec3 view{0, 0, -2};
    // Tables from 16 are distance attenuation and tables from 8 are spotlights, by light number.
    // The index is 0.5 * 256 = 128.
    luts.tables[16][128] = {0.5f, 0.0f};   // DA at 2 * 0.25 = 0.5
    luts.tables[8][255] = {0.25f, 0.25f};  // SP at L.S = 1: 0.25 + 1 * 0.25
    // N.L is 1, so only the two factors of 0.5 remain: 63.75 truncates to 63.
    EXPECT_EQ(byte(light(regs, luts, identity, view).primary[0]), static_cast<int>(0.5f * 0.5f * 255.0f));
    // Configuration 2 has no spotlight table, whatever 0x1C4 says.
    regs.r[0x1C3] = 2u << 4;
    // Only the distance factor is left: 127.5 truncates to 127.
    EXPECT_EQ(byte(light(regs, luts, identity, view).primary[0]), 127);
}

TEST(FragmentLighting, OnlyTheLastSlotsFresnelCounts) {
    orvane_gpu::LightingLuts luts;
    // Entry i gives a Fresnel value that quantises to i / 255.
    for (std::size_t i = 0; i < 256; ++i) luts.tables[3][i] = {(static_cast<float>(i) + 0.5f) / 255.0f, 0.0f};
    Registers regs;
    regs.r[0x1C2] = 2;
    regs.r[0x1D9] = 0x210;
    // Bit 2 selects the primary alpha alone, so the secondary alpha must stay 255.
    regs.r[0x1C3] = (1u << 4) | (1u << 2);  // configuration 1 has FR; Fresnel into the primary alpha
    regs.r[0x1C4] = all_off & ~(1u << 19);
    regs.input(3, 3);  // FR by L.N
    for (std::uint32_t k = 0; k < 3; ++k) regs.light(k, 9) = 1;
    // The three lights read entries 0, 255 and 181, so the alpha tells which slot supplied it. For
    // light 2, 0.7071 * 256 = 181.02.
    regs.position(0, f16_one, f16_zero, f16_zero);  // N.L = 0
    regs.position(1, f16_zero, f16_zero, f16_one);  // N.L = 1
    regs.position(2, f16_zero, f16_two, f16_two);   // N.L = 0.7071: entry 181
    orvane_gpu::LightingColors got = light(regs, luts);
    EXPECT_EQ(byte(got.primary[3]), 181);
    EXPECT_EQ(byte(got.secondary[3]), 255);
    // Light 1 has N.L = 1 and reads entry 255; light 2 is still set up but no longer lit.
    regs.r[0x1C2] = 1;  // two slots: light 1 is last
    EXPECT_EQ(byte(light(regs, luts).primary[3]), 255);
}

TEST(FragmentLighting, ClampHighlightsDropsSpecularBehindTheSurface) {
    orvane_gpu::LightingLuts luts;
    Registers regs;
    regs.light(0, 0) = rgb(255, 255, 255);  // specular 0
    regs.light(0, 3) = rgb(51, 51, 51);     // ambient 0.2
    regs.light(0, 9) = 1;
    // 0xBC00 is 0x3C00 with the sign bit set, so z is -1.
    regs.position(0, f16_zero, f16_zero, 0xBC00);  // below: N.L = -1
    orvane_gpu::LightingColors unclamped = light(regs, luts);
    // Without the clamp, specular 0 is not scaled by N.L, so it shows in full from behind.
    EXPECT_EQ(byte(unclamped.secondary[0]), 255);
    // Bit 27 drops the specular part when the light is behind the surface. Ambient does not depend
    // on N.L, so the primary keeps its 51.
    regs.r[0x1C3] = 1u << 27;
    orvane_gpu::LightingColors clamped = light(regs, luts);
    EXPECT_EQ(byte(clamped.secondary[0]), 0);
    EXPECT_EQ(byte(clamped.primary[0]), 51);
}

TEST(FragmentLighting, ShadowColourAndAlpha) {
    orvane_gpu::LightingLuts luts;
    // With every entry 0.5 and no difference, the Fresnel value does not depend on its input.
    for (std::size_t i = 0; i < 256; ++i) luts.tables[3][i] = {0.5f, 0.0f};
    Registers regs;
    regs.light(0, 3) = rgb(255, 255, 255);  // ambient 1
    regs.light(0, 0) = rgb(255, 255, 255);  // specular 0
    std::array<Color4, 4> textures = no_textures;
    // Each channel differs, so the expected bytes show which one was used.
    textures[3] = {0.2f, 0.4f, 0.6f, 0.5f};
    // Replaces the whole control word, so no bit carries over from an earlier run. It decodes at
    // the call, so writes to 0x1C4 between runs take effect.
    auto run = [&](std::uint32_t control) {
        regs.r[0x1C3] = control;
        return orvane_gpu::fragment_lighting(regs.config(), luts, identity, {0, 0, 0}, textures);
    };
    const std::uint32_t shadow_on = 1u | (3u << 24);  // the shadow from the procedural texture
    // Shadow-alpha mode without a Fresnel selector leaves both alphas 1.
    orvane_gpu::LightingColors got = run(shadow_on | (1u << 19) | (1u << 4) | (1u << 16));
    EXPECT_EQ(byte(got.primary[3]), 255);
    EXPECT_EQ(byte(got.secondary[3]), 255);
    EXPECT_EQ(byte(got.primary[0]), static_cast<int>(0.2f * 255.0f));
    // Bit 17 is clear, so the secondary colour is not shadowed.
    EXPECT_EQ(byte(got.secondary[0]), 255);
    // With the selector bits (and FR, configuration 1) the alpha is the
    // Fresnel value times the shadow's alpha.
    regs.r[0x1C4] = all_off & ~(1u << 19);
    // Bits 2 and 3 select the primary and secondary alpha. Each becomes 0.5 * 0.5 = 0.25, and
    // 63.75 truncates to 63.
    got = run(shadow_on | (1u << 19) | (1u << 4) | (3u << 2));
    EXPECT_EQ(byte(got.primary[3]), static_cast<int>(0.25f * 255.0f));
    EXPECT_EQ(byte(got.secondary[3]), static_cast<int>(0.25f * 255.0f));
    // Inverted shadow of the secondary colour only; a light whose shadow
    // bit is set is not shadowed.
    regs.r[0x1C4] = all_off;
    // Bit 18 inverts the shadow and bit 17 applies it to the secondary colour: green becomes 1 -
    // 0.4 = 0.6.
    got = run(shadow_on | (1u << 18) | (1u << 17));
    EXPECT_EQ(byte(got.primary[1]), 255);
    EXPECT_EQ(byte(got.secondary[1]), static_cast<int>(0.6f * 255.0f));
    // Bit 0 is the shadow-off bit of light 0. The control word is unchanged, so the return to 255
    // comes from this bit alone.
    regs.r[0x1C4] = all_off | 1u;
    got = run(shadow_on | (1u << 18) | (1u << 17));
    EXPECT_EQ(byte(got.secondary[1]), 255);
}

}  // namespace

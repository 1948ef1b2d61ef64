// Pictures of fragment lighting and the procedural texture drawn from
// command lists through the whole draw path, tables uploaded by the lists,
// each compared with its golden and checked at pixels worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "picture_scene.h"

namespace {

using gpu_test::expect_pixel;
using gpu_test::PictureScene;
using Attributes = std::vector<std::array<float, 4>>;

constexpr std::uint32_t all_stages_pass = 0x000F000F;  // sources: the previous stage

// Stage 0 gets its sources and operations; stages 1 to 5 pass its result on.
void combiners(testkit::PicaListWriter& list, std::uint32_t sources, std::uint32_t ops) {
    list.write(0xC0, {sources, 0, ops, 0, 0}, 0xF, true);
    for (std::uint32_t base : {0xC8u, 0xD0u, 0xD8u, 0xF0u, 0xF8u}) list.write(base, {all_stages_pass, 0, 0, 0, 0}, 0xF, true);
}

// One lighting table through 0x1C5 and 0x1C8: values and differences in
// 1/4095 and 1/2047.
void lighting_table(testkit::PicaListWriter& list, std::uint32_t table, double (*value)(int), int difference) {
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 256; ++i) {
        auto v = static_cast<std::uint32_t>(std::lround(value(i) * 4095.0));
        auto d = static_cast<std::uint32_t>(std::abs(difference));
        words.push_back(v | (d << 12) | (difference < 0 ? 1u << 23 : 0u));
    }
    list.write(0x1C5, table << 8).write(0x1C8, words);
}

constexpr std::uint32_t rgb10(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 20) | (g << 10) | b; }

TEST(LitPictures, QuaternionLitFanWithAttenuationAndSpotlight) {
    // Outputs: position, colour, quaternion, view.
    const std::array<std::uint32_t, 4> semantics{0x03020100, 0x0B0A0908, 0x07060504, 0x1F141312};
    PictureScene scene(semantics);
    testkit::PicaListWriter& list = scene.list;
    // The primary and secondary lighting colours added; the vertex alpha.
    combiners(list, 0x00000021, 0x00000002);
    // One point light, light 0, at (0, 0, 4) with the diffuse colour
    // (255, 128, 64), the spotlight along (0, 0, 1) looked up by L.S and
    // distance attenuation with scale 1/8; every other table off.
    list.write(0x8F, 1).write(0x1C6, 0).write(0x1C2, 0).write(0x1D9, 0).write(0x1C3, 0);
    list.write(0x1C4, (1u << 16) | (1u << 17) | (1u << 19) | (1u << 20) | (1u << 21) | (1u << 22));
    list.write(0x1D0, 0).write(0x1D1, 4u << 8).write(0x1D2, 0);
    list.write(0x1C0, rgb10(0, 0, 16));
    list.write(0x142, rgb10(255, 128, 64)).write(0x144, 0).write(0x145, 0x4400);
    list.write(0x146, 0).write(0x147, 2047).write(0x149, 0).write(0x14A, 0).write(0x14B, 0x3C000);
    // DA falls from 1 by 1/256 an entry; SP rises by 1/256 an entry.
    lighting_table(list, 16, [](int i) { return 1.0 - i / 256.0; }, -8);
    lighting_table(list, 8, [](int i) { return i / 256.0; }, 8);
    // A fan about (16, 16); the fragment at pixel (x, y) lies at
    // ((x - 16) / 8, (y - 16) / 8, 0), so its view vector is the negation.
    // The first triangle keeps the normal (0, 0, 1); the lower rim tilts it
    // by 40 degrees about x and about y.
    list.write(0x25E, 2u << 8);
    const float s = std::sin(20.0f * 3.14159265f / 180.0f);
    const float c = std::cos(20.0f * 3.14159265f / 180.0f);
    auto vertex = [](float x, float y, std::array<float, 4> q) {
        return Attributes{{x, y, -0.5f, 1}, {1, 1, 1, 1}, q, {-(x - 16) / 8, -(y - 16) / 8, 0, 0}};
    };
    const std::array<float, 4> identity{0, 0, 0, 1};
    scene.primitive({vertex(16, 16, identity), vertex(16, 2, identity), vertex(30, 16, identity),
                     vertex(16, 30, {s, 0, 0, c}), vertex(2, 16, {0, -s, 0, c}), vertex(16, 2, identity)});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("lit_quaternion_fan", picture));
    // Pixel (20, 12), inside the flat first triangle: the fragment at
    // (0.5625, -0.4375, 0), the light (-0.5625, 0.4375, 4) away, d = 4.06298
    // and N.L = L.S = 4 / d = 0.98450. DA at d / 8 = 0.50787 reads entry 130
    // (1 - 130/256, less 0.0154 of 8/2047): 0.49225; SP at 252.03 (252/256,
    // plus 0.032 of 8/2047): 0.98450. Red 0.98450 * 0.49225 * 0.98450 =
    // 0.47710 (121.66), green times 128/255 (61.07), blue times 64/255 plus
    // the global 16/255 (46.53).
    expect_pixel(picture, 20, 12, {121, 61, 46, 255});
    // Pixel (27, 15): d = 4.25092, N.L = 0.94097, DA entry 136 with 0.0294:
    // 0.46875, SP 0.94096: 0.41504 (105.83), 53.12 and 42.56.
    expect_pixel(picture, 27, 15, {105, 53, 42, 255});
    // Outside the fan nothing is drawn.
    expect_pixel(picture, 1, 1, {0, 0, 0, 0});
}

TEST(LitPictures, LightingDisabledLeavesThePrimaryColourAndOpaqueBlack) {
    const std::array<std::uint32_t, 4> semantics{0x03020100, 0x0B0A0908, 0x07060504, 0x1F141312};
    PictureScene scene(semantics);
    // Colour: source 1 plus source 2; alpha: source 2.
    combiners(scene.list, 0x00020021, 0x00000002);
    // Enabled by 0x8F and disabled by 0x1C6: no lighting at all.
    scene.list.write(0x8F, 1).write(0x1C6, 1).write(0x142, rgb10(255, 255, 255)).write(0x1C0, rgb10(255, 255, 255));
    auto vertex = [](float x, float y) {
        return Attributes{{x, y, -0.5f, 1}, {0.5f, 0.25f, 1, 0.5f}, {0, 0, 0, 1}, {0, 0, 1, 0}};
    };
    scene.primitive({vertex(0, 0), vertex(32, 0), vertex(0, 32), vertex(32, 32)});
    testkit::Picture picture = scene.draw();
    // 0.5 * 255 = 127.5 and 0.25 * 255 = 63.75 truncate.
    expect_pixel(picture, 3, 3, {127, 63, 255, 255});
    expect_pixel(picture, 30, 20, {127, 63, 255, 255});
}

// One procedural-texture table through 0xAF and 0xB0.
void proctex_table(testkit::PicaListWriter& list, std::uint32_t table, const std::vector<std::uint32_t>& words) {
    list.write(0xAF, table << 8).write(0xB0, words);
}

// A pair entry: value and signed difference in 1/4095.
std::uint32_t proctex_pair(double value, double difference) {
    auto v = static_cast<std::uint32_t>(std::lround(value * 4095.0));
    auto d = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(difference * 4095.0))) & 0xFFF;
    return v | (d << 12);
}

double smooth(double t) { return 3 * t * t - 2 * t * t * t; }

// A plane whose coordinate set 0 or 2, as 0x80 bits 8-9 select, runs over
// (u, v) = (x, y) / 16 while the other one stays (0, 0).
testkit::Picture procedural_plane(std::uint32_t selector) {
    // Outputs: position, colour, texture coordinates 0 and 2.
    const std::array<std::uint32_t, 4> semantics{0x03020100, 0x0B0A0908, 0x1F1F0D0C, 0x1F1F1716};
    PictureScene scene(semantics);
    testkit::PicaListWriter& list = scene.list;
    combiners(list, 0x00060006, 0);  // the procedural texture, colour and alpha
    list.write(0x80, (1u << 10) | (selector << 8));
    // u: clamp mode 2 (repeat), v: mode 3 (mirror), colour function 6
    // (sqrt(u^2 + v^2)), noise on; u amplitude 2048 and phase 0.25, v
    // amplitude 1536; frequencies 0.5 and 0.25; interpolating filter,
    // width 64, offset 32.
    list.write(0xA8, 2 | (3u << 3) | (6u << 6) | (1u << 15));
    list.write(0xA9, 2048 | (1024u << 16)).write(0xAA, 1536).write(0xAB, 0x3800 | (0x3400u << 16));
    list.write(0xAC, 1 | (64u << 11)).write(0xAD, 32);
    std::vector<std::uint32_t> noise, map;
    for (int i = 0; i < 128; ++i) {
        noise.push_back(proctex_pair(smooth(i / 128.0), smooth((i + 1) / 128.0) - smooth(i / 128.0)));
        map.push_back(proctex_pair(i / 128.0, 1 / 128.0));
    }
    proctex_table(list, 0, noise);
    proctex_table(list, 2, map);
    // Colour i = (2i, 255 - 2i, 128, 255) up to 255; differences are signed
    // bytes counted twice.
    auto red = [](int i) { return std::min(2 * i, 255); };
    std::vector<std::uint32_t> colors, differences;
    for (int i = 0; i < 256; ++i) {
        colors.push_back(static_cast<std::uint32_t>(red(i)) | (static_cast<std::uint32_t>(255 - red(i)) << 8) |
                         (128u << 16) | (255u << 24));
        int step = (red(std::min(i + 1, 255)) - red(i)) / 2;
        differences.push_back((static_cast<std::uint32_t>(step) & 0xFF) | ((static_cast<std::uint32_t>(-step) & 0xFF) << 8));
    }
    proctex_table(list, 4, colors);
    proctex_table(list, 5, differences);
    // The plane: (u, v) = (x, y) / 16.
    const bool set2 = selector >= 2;
    auto vertex = [set2](float x, float y) {
        std::array<float, 4> running{x / 16, y / 16, 0, 0};
        std::array<float, 4> still{0, 0, 0, 0};
        return Attributes{{x, y, -0.5f, 1}, {1, 1, 1, 1}, set2 ? still : running, set2 ? running : still};
    };
    scene.primitive({vertex(0, 0), vertex(32, 0), vertex(0, 32), vertex(32, 32)});
    return scene.draw();
}

TEST(LitPictures, ProceduralPlaneWithNoiseAndAFilteredColourTable) {
    testkit::Picture picture = procedural_plane(0);
    EXPECT_TRUE(testkit::matches_golden("proctex_noise_plane", picture));
    // Pixel (5, 7): (u, v) = (0.34375, 0.46875); x = 4.5 * 0.59375 =
    // 2.67188, y = 2.25 * 0.46875 = 1.05469: lattice (2, 1), xf 0.67188,
    // yf 0.05469. The gradients R(2, 1), R(3, 1), R(2, 2), R(3, 2) are
    // -11/15, -3/15, 1 and 11/15; with xn and yn from the smooth noise
    // table n = -0.09927, so u = 0.34375 - 0.04964 = 0.29410 and v =
    // 0.46875 - 0.03721 = 0.43151. c = 0.52221, the colour map gives
    // 0.52209 and the index is 32 + 63 * 0.52209 = 64.89: red 128 + 0.89 * 2
    // = 129.78, green 127 - 1.78 = 125.22.
    expect_pixel(picture, 5, 7, {129, 125, 128, 255});
    // Pixel (22, 9): (1.40625, 0.59375); x = 7.45313, y = 1.33594, lattice
    // (7, 1) with gradients -11/15, -11/15, 3/15 and -1/15: n = -0.19144;
    // u = 1.31052 repeats to 0.31051, v = 0.52194; index 70.26: red 140.51,
    // green 114.49.
    expect_pixel(picture, 22, 9, {140, 114, 128, 255});
}

TEST(LitPictures, ProceduralTextureReadsTheSelectedCoordinateSet) {
    // Selectors 2 and 3 both read set 2; the picture is the same plane.
    for (std::uint32_t selector : {2u, 3u}) {
        EXPECT_TRUE(testkit::matches_golden("proctex_noise_plane", procedural_plane(selector))) << "selector " << selector;
    }
    // Selector 1 reads set 1, which no output feeds: one colour all over.
    testkit::Picture flat = procedural_plane(1);
    const std::uint8_t* corner = flat.at(0, 0);
    const std::uint8_t* far = flat.at(31, 31);
    EXPECT_TRUE(std::equal(corner, corner + 4, far));
}

}  // namespace

// Textured quads drawn from command lists through the whole draw path, each
// compared with its golden and checked at texels worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "gpu_fixture.h"
#include "testkit/golden.h"
#include "texture/texture_encoder.h"
#include "texture/unit_registers.h"

namespace {

using gpu_test::expect_pixel;

using namespace texture_test;

constexpr std::uint32_t size = 32;
constexpr std::uint32_t color_offset = 0x100000;
constexpr std::uint32_t texture_offset = 0x300000;

// A 32 x 32 Rgba8 target and a vertex shader passing position and texture
// coordinate 0 through; combiner stage 0 shows texture 0, the others pass.
struct TexturedQuad : gpu_test::GpuFixture {
    testkit::PicaListWriter list;

    TexturedQuad() {
        map_linear(color_offset, 0x10000);
        gpu_test::square_scene(list, fcram(color_offset), 0x1F1F0D0C);  // o1 texture coordinate 0
        list.write(0xC0, 0x00030003).write(0xC1, 0).write(0xC2, 0).write(0xC4, 0);
        for (std::uint32_t base : {0xC8u, 0xD0u, 0xD8u, 0xF0u, 0xF8u}) list.write(base, 0x000F000F);
    }
    void unit0(const UnitRegisters& u) {
        std::array<std::uint32_t, 768> registers{};
        set_unit(registers.data(), 0, u);
        list.write(0x80, registers[0x80]);
        for (std::uint32_t r = 0x81; r <= 0x85; ++r) list.write(r, registers[r]);
        list.write(0x8E, registers[0x8E]);
    }
    // The whole target, with (s, t) at the corners (0, 0), (32, 0), (0, 32)
    // and (32, 32) in pixels.
    void quad(std::array<std::array<float, 2>, 4> st) {
        const std::array<std::array<float, 2>, 4> corners{{{0, 0}, {32, 0}, {0, 32}, {32, 32}}};
        list.write(0x232, 0xF);
        for (std::size_t i = 0; i < 4; ++i) {
            gpu_test::immediate_attribute(list, {corners[i][0] / 16.0f - 1.0f, corners[i][1] / 16.0f - 1.0f, -0.5f, 1.0f});
            gpu_test::immediate_attribute(list, {st[i][0], st[i][1], 0.0f, 1.0f});
        }
        list.write(0x232, 0xF);
    }
    testkit::Picture draw() {
        run(list);
        return rgba8_picture(fcram(color_offset), size);
    }
};

TEST(TexturePictures, Rgba4BilinearRepeat) {
    TexturedQuad scene;
    // 8 x 8, texel (x, y) with nibbles R = x, G = y, B = 15 - x, A = 15.
    std::vector<std::uint32_t> texels;
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) texels.push_back(rgba(x * 17, y * 17, (15 - x) * 17, 255));
    }
    scene.put(scene.fcram(texture_offset), encode_level(TextureFormat::Rgba4, 8, 8, texels));
    scene.unit0({8, 8, scene.fcram(texture_offset), 4, (1u << 1) | (1u << 2) | wraps(2, 2)});
    // Texel x = pixel x + 1 and texel y = pixel y + 1 at pixel centres (t
    // grows upwards): every pixel takes the average of a 2 x 2 block.
    scene.quad({{{0.0625f, 0.9375f}, {4.0625f, 0.9375f}, {0.0625f, -3.0625f}, {4.0625f, -3.0625f}}});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("texture_rgba4_bilinear_repeat", picture));
    // Pixel (2, 5): texels x 2 and 3, y 5 and 6. Red (2 + 3) / 2 * 17 = 42.5,
    // green (5 + 6) / 2 * 17 = 93.5, blue (13 + 12) / 2 * 17 = 212.5.
    expect_pixel(picture, 2, 5, {42, 93, 212, 255});
    // Pixel (7, 15): x 7 and 0 (repeated), y 7 and 0: red and green 3.5 *
    // 17 = 59.5, blue (8 + 15) / 2 * 17 = 195.5.
    expect_pixel(picture, 7, 15, {59, 59, 195, 255});
}

TEST(TexturePictures, Etc1A4NearestMipmapped) {
    TexturedQuad scene;
    // 16 x 16, two levels. Level 0 (256 bytes): one red block colour.
    // Level 1 (8 x 8, 64 bytes): four blocks of grey 0x11, 0x44, 0x77 and
    // 0xAA (+2 from the codeword 0 column 0), alphas 0x0, 0x5, 0xA and 0xF.
    std::vector<std::uint8_t> bytes(256 + 64, 0);
    EtcFields red;
    red.first = {15, 0, 0};
    red.second = red.first;
    for (std::uint32_t block = 0; block < 16; ++block) {
        put_u64(bytes, block * 16, ~0ull);
        put_u64(bytes, block * 16 + 8, etc_block(red));
    }
    for (std::uint32_t block = 0; block < 4; ++block) {
        EtcFields grey;
        const auto level = static_cast<std::int32_t>(1 + 3 * block);
        grey.first = {level, level, level};
        grey.second = grey.first;
        std::uint64_t alpha = 0;
        for (unsigned p = 0; p < 16; ++p) alpha |= std::uint64_t{5 * block} << (4 * p);
        put_u64(bytes, 256 + block * 16, alpha);
        put_u64(bytes, 256 + block * 16 + 8, etc_block(grey));
    }
    scene.put(scene.fcram(texture_offset), bytes);
    // Nearest filters, mipmap nearest, repeat, maximum level field 1.
    scene.unit0({16, 16, scene.fcram(texture_offset), 13, wraps(2, 2), 1u << 16});
    // Four repeats over 32 pixels: two texels of level 0 a pixel, so
    // lambda = 1 and level 1 (8 wide) puts texel x = pixel x at pixel
    // centres; t runs so that texel y = pixel y.
    scene.quad({{{0.0f, 1.0f}, {4.0f, 1.0f}, {0.0f, -3.0f}, {4.0f, -3.0f}}});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("texture_etc1a4_nearest_mipmapped", picture));
    // Level 1's blocks: (x 0-3, y 0-3) grey 0x11 + 2 alpha 0, (4-7, 0-3)
    // 0x44 + 2 alpha 0x55, (0-3, 4-7) 0x77 + 2 alpha 0xAA, (4-7, 4-7)
    // 0xAA + 2 alpha 0xFF; repeated every 8 pixels.
    expect_pixel(picture, 1, 1, {0x13, 0x13, 0x13, 0x00});
    expect_pixel(picture, 13, 2, {0x46, 0x46, 0x46, 0x55});
    expect_pixel(picture, 18, 29, {0x79, 0x79, 0x79, 0xAA});
    expect_pixel(picture, 31, 31, {0xAC, 0xAC, 0xAC, 0xFF});
}

TEST(TextureBadInput, ASeededSweepOfUnitRegistersDrawsClean) {
    TexturedQuad scene;
    std::mt19937 random(60);
    const std::uint32_t fcram_end = 0x20000000 + static_cast<std::uint32_t>(scene.machine.memory.physical.fcram.size());
    const std::array<std::uint32_t, 7> addresses{0,          0x10000000, 0x20000000 + texture_offset, 0x18000000,
                                                 0x185FFF00, fcram_end - 0x100, 0x7FFFFFF8};
    for (std::uint32_t i = 0; i < 0x4000; ++i) scene.host(scene.fcram(texture_offset))[i] = static_cast<std::uint8_t>(random());
    for (int list = 0; list < 4; ++list) {
        for (int draw = 0; draw < 10; ++draw) {
            std::array<std::uint32_t, 768> registers{};
            for (std::uint32_t n = 0; n < 3; ++n) {
                std::uint32_t format = random() % 17;
                set_unit(registers.data(), n,
                         {static_cast<std::uint32_t>(random() % 257), static_cast<std::uint32_t>(random() % 257),
                          addresses[random() % addresses.size()], format == 16 ? 0xFFFFFFFF : format,
                          static_cast<std::uint32_t>(random()), static_cast<std::uint32_t>(random()),
                          static_cast<std::uint32_t>(random())});
            }
            for (std::uint32_t r = 0x80; r <= 0x9E; ++r) {
                if (registers[r] != 0 || r == 0x80) scene.list.write(r, registers[r]);
            }
            for (std::uint32_t face = 0x86; face <= 0x8A; ++face) {
                scene.list.write(face, addresses[random() % addresses.size()] / 8);
            }
            auto coordinate = [&] { return static_cast<float>(static_cast<int>(random() % 2001) - 1000) / 100.0f; };
            scene.quad({{{coordinate(), coordinate()}, {coordinate(), coordinate()}, {coordinate(), coordinate()},
                         {coordinate(), coordinate()}}});
        }
        scene.run(scene.list);
        scene.list = testkit::PicaListWriter{};
    }
    EXPECT_LE(scene.gpu.texture_cache.texture_texels, orvane_gpu::texture_texel_limit);
}

TEST(TextureBadInput, AHugeTextureOnUnmappedMemorySamplesZeros) {
    testkit::LogCapture capture("warn");
    TexturedQuad scene;
    scene.unit0({2047, 2047, 0x10000000, 0, wraps(2, 2)});
    scene.quad({{{0, 0}, {1, 0}, {0, 1}, {1, 1}}});
    std::fill_n(scene.host(scene.fcram(color_offset)), size * size * 4, 0xFF);
    testkit::Picture picture = scene.draw();
    for (std::uint8_t byte : picture.rgba) ASSERT_EQ(byte, 0);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{});
}

}  // namespace

// Pictures drawn from command lists through the whole draw path (immediate
// vertices, the vertex shader, assembly and the software rasterizer), each
// compared with its golden and checked at pixels worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/memory_fill.h"
#include "testkit/golden.h"

namespace {

using gpu_test::expect_pixel;


constexpr std::uint32_t size = 32;
constexpr std::uint32_t color_offset = 0x100000;
constexpr std::uint32_t depth_offset = 0x200000;

// Pixel coordinate p of the 32-pixel viewport in clip space.
float ndc(float p) { return p / 16.0f - 1.0f; }

struct Vertex {
    float x, y, z;  // x and y in pixels
    std::array<float, 4> color;
};

struct Scene : gpu_test::GpuFixture {
    testkit::PicaListWriter list;

    Scene() {
        map_linear(color_offset, 0x10000);
        map_linear(depth_offset, 0x10000);
        gpu_test::square_scene(list, fcram(color_offset), 0x0B0A0908);  // o1 the colour
    }
    // One immediate-mode strip; the next register write draws it.
    void strip(std::initializer_list<Vertex> vertices) {
        list.write(0x232, 0xF);
        for (const Vertex& v : vertices) {
            gpu_test::immediate_attribute(list, {ndc(v.x), ndc(v.y), v.z, 1.0f});
            gpu_test::immediate_attribute(list, v.color);
        }
        list.write(0x232, 0xF);
    }
    testkit::Picture draw() {
        run(list);
        return rgba8_picture(fcram(color_offset), size);
    }
};

TEST(RasterPictures, GouraudStrip) {
    Scene scene;
    // The strip's shared edge runs from (31.5, 0.5) to (0.5, 31.5), through
    // the centres with x + y = 31.
    scene.strip({{0.5f, 0.5f, -0.5f, {1, 0, 0, 1}},
                 {31.5f, 0.5f, -0.5f, {0, 1, 0, 1}},
                 {0.5f, 31.5f, -0.5f, {0, 0, 1, 1}},
                 {31.5f, 31.5f, -0.5f, {1, 1, 1, 1}}});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("raster_gouraud_strip", picture));
    // The first triangle's centroid pixel (10, 10), centre (168, 168) in
    // sixteenths, vertices A (8, 8), B (504, 8), C (8, 504): S = 496 * 496,
    // eA = 496 * 176, eB = eC = 496 * 160, so the weights are 11/31, 10/31
    // and 10/31: red 255 * 11/31 = 90.5, green and blue 255 * 10/31 = 82.3.
    expect_pixel(picture, 10, 10, {90, 82, 82, 255});
    // Past the shared edge and its centres the second triangle (blue, green,
    // white) draws; (31, 0) lies beyond the strip and stays empty.
    expect_pixel(picture, 0, 0, {255, 0, 0, 255});
    expect_pixel(picture, 31, 0, {0, 0, 0, 0});
}

TEST(RasterPictures, NearerTriangleWinsUnderLessDepth) {
    Scene scene;
    std::memset(scene.host(scene.fcram(depth_offset)), 0xFF, size * size * 2);
    scene.list.write(0x11C, scene.fcram(depth_offset) / 8).write(0x116, 0).write(0x115, 1);
    scene.list.write(0x107, 1 | (4u << 4) | 0xF00 | (1u << 12));  // Less, depth writes
    scene.list.write(0x04D, testkit::float24(-1.0f)).write(0x04E, 0).write(0x06D, 1);
    // Red runs from depth 0.2 on the left to 0.8 on the right, green the
    // other way; they cross at x = 16.
    scene.strip({{0, 0, -0.2f, {1, 0, 0, 1}}, {32, 0, -0.8f, {1, 0, 0, 1}}, {0, 32, -0.2f, {1, 0, 0, 1}},
                 {32, 32, -0.8f, {1, 0, 0, 1}}});
    scene.strip({{0, 0, -0.8f, {0, 1, 0, 1}}, {32, 0, -0.2f, {0, 1, 0, 1}}, {0, 32, -0.8f, {0, 1, 0, 1}},
                 {32, 32, -0.2f, {0, 1, 0, 1}}});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("raster_depth_less", picture));
    expect_pixel(picture, 3, 20, {255, 0, 0, 255});
    expect_pixel(picture, 14, 5, {255, 0, 0, 255});
    expect_pixel(picture, 17, 5, {0, 255, 0, 255});
    expect_pixel(picture, 28, 20, {0, 255, 0, 255});
}

TEST(RasterPictures, BlendingAndXorOverAFilledBackground) {
    Scene scene;
    // Bytes A, B, G, R: the colour (0x99, 0x66, 0x33, 0xFF).
    orvane_gpu::memory_fill(scene.gpu, scene.memory, scene.fcram(color_offset),
                            scene.fcram(color_offset) + size * size * 4, 0x996633FF, 4);
    // Left half: half-transparent red, Add of SourceAlpha and
    // OneMinusSourceAlpha for colour and alpha.
    scene.list.write(0x100, 1u << 8).write(0x101, 0x76760000);
    scene.strip({{0, 0, -0.5f, {1, 0, 0, 0.5f}}, {16, 0, -0.5f, {1, 0, 0, 0.5f}}, {0, 32, -0.5f, {1, 0, 0, 0.5f}},
                 {16, 32, -0.5f, {1, 0, 0, 0.5f}}});
    // Right half: white through Xor inverts the background.
    scene.list.write(0x100, 0).write(0x102, 11);
    scene.strip({{16, 0, -0.5f, {1, 1, 1, 1}}, {32, 0, -0.5f, {1, 1, 1, 1}}, {16, 32, -0.5f, {1, 1, 1, 1}},
                 {32, 32, -0.5f, {1, 1, 1, 1}}});
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(testkit::matches_golden("raster_blend_xor", picture));
    // Source alpha 127/255: red 1 * 127/255 + 153/255 * 128/255 = 0.7992
    // (203.8), green 102/255 * 128/255 (51.2), blue 51/255 * 128/255
    // (25.6), alpha (127/255)^2 + 128/255 = 0.7500 (191.2).
    expect_pixel(picture, 5, 9, {203, 51, 25, 191});
    expect_pixel(picture, 24, 9, {0x66, 0x99, 0xCC, 0x00});
}

}  // namespace

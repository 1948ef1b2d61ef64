// Draws on Mesa's lavapipe under the validation layer (CTest fails the run
// on any of its messages): command lists run with the Vulkan rasterizer
// installed and written back give the software rasterizer's pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "../gpu_fixture.h"
#include "fake_rasterizer.h"
#include "orvane_gpu/memory_fill.h"
#include "orvane_gpu/raster/hardware.h"
#include "testkit/golden.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace raster_vulkan_test;
using orvane_gpu::ColorFormat;

constexpr std::uint32_t size = 32;
constexpr std::uint32_t color_offset = 0x100000;
constexpr std::uint32_t depth_offset = 0x200000;
constexpr std::uint32_t color_bytes = size * size * 4;
constexpr std::uint32_t depth_bytes = size * size * 2;

float ndc(float p) { return p / 16.0f - 1.0f; }

struct Vertex {
    float x, y, z;  // x and y in pixels
    std::array<float, 4> color;
};

// The scenes of the software rasterizer's pictures, as command lists.
struct Scene : gpu_test::GpuFixture {
    testkit::PicaListWriter list;

    Scene() {
        map_linear(color_offset, 0x10000);
        map_linear(depth_offset, 0x10000);
        gpu_test::square_scene(list, fcram(color_offset), 0x0B0A0908);
    }
    void strip(std::initializer_list<Vertex> vertices) {
        list.write(0x232, 0xF);
        for (const Vertex& v : vertices) {
            gpu_test::immediate_attribute(list, {ndc(v.x), ndc(v.y), v.z, 1.0f});
            gpu_test::immediate_attribute(list, v.color);
        }
        list.write(0x232, 0xF);
    }
    std::uint32_t virtual_address(std::uint32_t offset) const { return machine.kernel.linear_base + offset; }
    std::vector<std::uint8_t> bytes(std::uint32_t offset, std::uint32_t count) {
        return std::vector<std::uint8_t>(host(fcram(offset)), host(fcram(offset)) + count);
    }
};

void gouraud_strip(Scene& scene) {
    scene.strip({{0.5f, 0.5f, -0.5f, {1, 0, 0, 1}},
                 {31.5f, 0.5f, -0.5f, {0, 1, 0, 1}},
                 {0.5f, 31.5f, -0.5f, {0, 0, 1, 1}},
                 {31.5f, 31.5f, -0.5f, {1, 1, 1, 1}}});
}

void depth_less(Scene& scene) {
    std::memset(scene.host(scene.fcram(depth_offset)), 0xFF, depth_bytes);
    scene.list.write(0x11C, scene.fcram(depth_offset) / 8).write(0x116, 0).write(0x115, 1);
    scene.list.write(0x107, 1 | (4u << 4) | 0xF00 | (1u << 12));
    scene.list.write(0x04D, testkit::float24(-1.0f)).write(0x04E, 0).write(0x06D, 1);
    scene.strip({{0, 0, -0.2f, {1, 0, 0, 1}}, {32, 0, -0.8f, {1, 0, 0, 1}}, {0, 32, -0.2f, {1, 0, 0, 1}},
                 {32, 32, -0.8f, {1, 0, 0, 1}}});
    scene.strip({{0, 0, -0.8f, {0, 1, 0, 1}}, {32, 0, -0.2f, {0, 1, 0, 1}}, {0, 32, -0.8f, {0, 1, 0, 1}},
                 {32, 32, -0.2f, {0, 1, 0, 1}}});
}

void blend_xor(Scene& scene) {
    orvane_gpu::memory_fill(scene.gpu, scene.memory, scene.fcram(color_offset),
                            scene.fcram(color_offset) + color_bytes, 0x996633FF, 4);
    scene.list.write(0x100, 1u << 8).write(0x101, 0x76760000);
    scene.strip({{0, 0, -0.5f, {1, 0, 0, 0.5f}}, {16, 0, -0.5f, {1, 0, 0, 0.5f}}, {0, 32, -0.5f, {1, 0, 0, 0.5f}},
                 {16, 32, -0.5f, {1, 0, 0, 0.5f}}});
    scene.list.write(0x100, 0).write(0x102, 11);
    scene.strip({{16, 0, -0.5f, {1, 1, 1, 1}}, {32, 0, -0.5f, {1, 1, 1, 1}}, {16, 32, -0.5f, {1, 1, 1, 1}},
                 {32, 32, -0.5f, {1, 1, 1, 1}}});
}

struct PictureCase {
    const char* golden;
    void (*build)(Scene&);
    bool depth;
};
const PictureCase pictures[] = {
    {"raster_gouraud_strip", gouraud_strip, false},
    {"raster_depth_less", depth_less, true},
    {"raster_blend_xor", blend_xor, false},
};

// How a rasterizer of the suite is set up.
struct Setting {
    const char* name;
    bool static_state = false;  // blend and logic operation baked into the pipelines
    bool generic = false;       // every draw through the fallback pipeline
};

// One scene's colour and depth bytes after its command list.
struct Drawn {
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> depth;
    std::vector<std::uint8_t> color_before;
    testkit::Picture picture;
};

class VulkanDriverDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testkit::keep_vulkan_driver_loaded();
        switches = std::make_unique<ClearedSwitches>();
        auto made = orvane_gpu::backend::vulkan::create_vulkan_context();
        ASSERT_TRUE(made) << made.error();
        context = std::move(*made);
    }
    static void TearDownTestSuite() {
        context.reset();
        switches.reset();
    }

    static std::unique_ptr<VulkanRasterizer> build(std::uint32_t scale, const Setting& setting) {
        auto built = build_hardware_rasterizer(context, false, std::nullopt);
        EXPECT_TRUE(built) << built.error();
        if (!built) return nullptr;
        (*built)->scale = scale;
        if (setting.static_state) {
            (*built)->dynamic_blend = false;
            (*built)->dynamic_logic_op = false;
        }
        (*built)->switches.generic_shaders = setting.generic;
        return std::move(*built);
    }

    // The scene drawn in software, or on a rasterizer of the setting and
    // written back.
    static Drawn draw(const PictureCase& c, const std::optional<Setting>& setting, std::uint32_t scale = 1) {
        Scene scene;
        c.build(scene);
        Drawn drawn;
        drawn.color_before = scene.bytes(color_offset, color_bytes);
        VulkanRasterizer* r = nullptr;
        if (setting) {
            auto made = build(scale, *setting);
            if (!made) return drawn;
            r = made.get();
            scene.gpu.rasterizer = std::move(made);
        }
        testkit::LogCapture log("warn");
        scene.run(scene.list);
        if (r != nullptr) {
            EXPECT_FALSE(log.contains("the GPU could not draw")) << c.golden;
            EXPECT_GT(r->current.counts.draws, 0u) << c.golden;
            orvane_gpu::write_back(scene.gpu, scene.memory, scene.virtual_address(color_offset), color_bytes);
            if (c.depth)
                orvane_gpu::write_back(scene.gpu, scene.memory, scene.virtual_address(depth_offset), depth_bytes);
        }
        drawn.color = scene.bytes(color_offset, color_bytes);
        if (c.depth) drawn.depth = scene.bytes(depth_offset, depth_bytes);
        drawn.picture = scene.rgba8_picture(scene.fcram(color_offset), size);
        scene.gpu.rasterizer.reset();
        return drawn;
    }

    static std::unique_ptr<ClearedSwitches> switches;
    static SharedContext context;
};

std::unique_ptr<ClearedSwitches> VulkanDriverDevice::switches;
SharedContext VulkanDriverDevice::context;

// Pixels one picture drew and the other did not (a drawn pixel is one that
// differs from the buffer before the draw).
std::size_t coverage_differences(const Drawn& a, const Drawn& b) {
    std::size_t differing = 0;
    for (std::size_t p = 0; p < a.color.size(); p += 4) {
        const bool drawn_a = !std::equal(&a.color[p], &a.color[p] + 4, &a.color_before[p]);
        const bool drawn_b = !std::equal(&b.color[p], &b.color[p] + 4, &b.color_before[p]);
        differing += drawn_a != drawn_b;
    }
    return differing;
}

TEST_F(VulkanDriverDevice, CommandListsGiveTheSoftwarePictures) {
    const Setting settings[] = {{"dynamic state"}, {"static blend", true}};
    for (const PictureCase& c : pictures) {
        const Drawn software = draw(c, std::nullopt);
        ASSERT_TRUE(testkit::matches_golden(c.golden, software.picture));
        for (const Setting& setting : settings) {
            SCOPED_TRACE(fmt::format("{}, {}", c.golden, setting.name));
            const Drawn hardware = draw(c, setting);
            EXPECT_TRUE(testkit::matches_golden_within(c.golden, hardware.picture, 1));
            EXPECT_EQ(coverage_differences(software, hardware), 0u);
            if (c.depth) EXPECT_EQ(hardware.depth, software.depth);
        }
    }
}

TEST_F(VulkanDriverDevice, TheFallbackPipelineDrawsAsTheSpecialisedOne) {
    for (const PictureCase& c : pictures) {
        SCOPED_TRACE(c.golden);
        const Drawn specialised = draw(c, Setting{"specialised"});
        const Drawn fallback = draw(c, Setting{"generic", false, true});
        EXPECT_EQ(fallback.color, specialised.color);
        EXPECT_EQ(fallback.depth, specialised.depth);
    }
}

// At scale 2 the surfaces hold four pixels for each; written back, flat
// colours give the same picture (a gradient is sampled a quarter pixel
// off).
TEST_F(VulkanDriverDevice, AtScaleTwoTheWrittenBackPictureIsTheSame) {
    for (const PictureCase& c : std::span(pictures).subspan(1)) {
        SCOPED_TRACE(c.golden);
        const Drawn one = draw(c, Setting{"scale 1"}, 1);
        const Drawn two = draw(c, Setting{"scale 2"}, 2);
        EXPECT_TRUE(testkit::matches_golden_within(c.golden, two.picture, 1));
        EXPECT_EQ(coverage_differences(one, two), 0u);
    }
}

}  // namespace

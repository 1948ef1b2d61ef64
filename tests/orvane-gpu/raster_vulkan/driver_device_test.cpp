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

// One combiner state for an 8 x 8 quad: stage 0 and stage 1 words and the
// buffer's update bits and colour.
struct CombinerCase {
    std::array<std::uint32_t, 5> stage0;  // source, operand, combiner, constant, scale
    std::array<std::uint32_t, 5> stage1;
    std::uint32_t update = 0;  // register 0xE0
    std::uint32_t buffer = 0;  // register 0xFD
};

constexpr std::array<std::uint32_t, 5> pass_stage{0x000F000F, 0, 0, 0, 0};

// The combiner table: every operation (12 reads as 9) with each colour
// operand kind and an alpha operand, at each scale, over the primary and
// constant colours and the previous result; then the buffer with its update
// bits, and a pass-through stage that still moves the buffer on.
std::vector<CombinerCase> combiner_cases() {
    std::vector<CombinerCase> cases;
    const std::uint32_t operations[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12};
    const std::uint32_t color_operands[] = {0, 1, 2, 3, 4, 5, 8, 9, 12, 13};
    for (std::uint32_t op : operations) {
        for (std::size_t k = 0; k < std::size(color_operands); ++k) {
            const std::uint32_t operand = color_operands[k];
            const std::uint32_t alpha_operand = k % 8;
            for (std::uint32_t scale = 0; scale < 3; ++scale) {
                // Sources primary, constant, primary; operands (k, 1 - rgb, a).
                const std::uint32_t sources = 0x0E0 | (0x0E0u << 16);
                const std::uint32_t operands = operand | (1u << 4) | (2u << 8) | (alpha_operand << 12) |
                                               (1u << 16) | (2u << 20);
                cases.push_back({{sources, operands, op | (op << 16), 0x80C04020u + 0x01010101u * op, scale | (scale << 16)},
                                 pass_stage});
            }
        }
    }
    // Stage 1 reads the buffer: 0xFD at first, or stage 0's result when
    // stage 0 updates it (colour bit 8, alpha bit 12).
    for (std::uint32_t update : {0u, 0x100u, 0x1000u, 0x1100u}) {
        const std::array<std::uint32_t, 5> modulate{0x0E0, 0, 1 | (1u << 16), 0x40C08020u, 0};
        const std::array<std::uint32_t, 5> from_buffer{0xD | (0xDu << 16), 0, 0, 0, 0};
        cases.push_back({modulate, from_buffer, update, 0x336699CCu});
        // A pass-through stage 0 leaves the primary colour but the buffer
        // still moves on.
        cases.push_back({pass_stage, {0xD0 | (0xD0u << 16), 0, 1 | (1u << 16), 0, 0}, update, 0x8899AABBu});
    }
    return cases;
}

// Draws up to 16 cases as 8 x 8 quads of one 32 x 32 buffer.
struct CombinerScene : Scene {
    explicit CombinerScene(std::span<const CombinerCase> cases) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const CombinerCase& c = cases[k];
            const auto stage = [&](std::uint32_t base, const std::array<std::uint32_t, 5>& words) {
                list.write(base, words[0]).write(base + 1, words[1]).write(base + 2, words[2]);
                list.write(base + 3, words[3]).write(base + 4, words[4]);
            };
            stage(0xC0, c.stage0);
            stage(0xC8, c.stage1);
            for (std::uint32_t base : {0xD0u, 0xD8u, 0xF0u, 0xF8u}) stage(base, pass_stage);
            list.write(0xE0, c.update).write(0xFD, c.buffer);
            const float x = 8.0f * static_cast<float>(k % 4);
            const float y = 8.0f * static_cast<float>(k / 4);
            strip({{x, y, -0.5f, {0.9f, 0.2f, 0.6f, 0.3f}},
                   {x + 8, y, -0.5f, {0.1f, 0.7f, 0.4f, 0.8f}},
                   {x, y + 8, -0.5f, {0.5f, 0.5f, 1.0f, 1.0f}},
                   {x + 8, y + 8, -0.5f, {0.0f, 1.0f, 0.2f, 0.6f}}});
        }
    }
};

// The largest channel difference of two RGBA8 buffers.
int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int largest = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
    return largest;
}

TEST_F(VulkanDriverDevice, CombinerStagesAndTheirBufferGiveTheSoftwareColours) {
    const std::vector<CombinerCase> cases = combiner_cases();
    for (std::size_t first = 0; first < cases.size(); first += 16) {
        const auto group = std::span(cases).subspan(first, std::min<std::size_t>(16, cases.size() - first));
        SCOPED_TRACE(fmt::format("cases {} to {}", first, first + group.size() - 1));
        std::vector<std::uint8_t> software;
        for (bool hardware : {false, true}) {
            CombinerScene scene(group);
            VulkanRasterizer* r = nullptr;
            if (hardware) {
                auto made = build(1, Setting{"generic", false, true});
                ASSERT_TRUE(made);
                r = made.get();
                scene.gpu.rasterizer = std::move(made);
            }
            testkit::LogCapture log("warn");
            scene.run(scene.list);
            EXPECT_FALSE(log.contains("the GPU could not draw"));
            if (r != nullptr) EXPECT_EQ(r->current.counts.draws, group.size());
            if (hardware)
                orvane_gpu::write_back(scene.gpu, scene.memory, scene.virtual_address(color_offset), color_bytes);
            std::vector<std::uint8_t> drawn = scene.bytes(color_offset, color_bytes);
            if (!hardware) {
                software = std::move(drawn);
                continue;
            }
            EXPECT_LE(largest_difference(drawn, software), 1);
            for (std::size_t k = 0; k < group.size(); ++k) {
                // Each quad's own pixels, tiled: the quad is one 8 x 8 tile.
                const std::uint32_t tile = orvane_gpu::tiled_index(8 * (k % 4), size - 8 - 8 * (k / 4), size) * 4;
                const int off = largest_difference({drawn.begin() + tile, drawn.begin() + tile + 256},
                                                   {software.begin() + tile, software.begin() + tile + 256});
                EXPECT_LE(off, 1) << "case " << first + k;
            }
        }
    }
}

// The specialised pipelines draw the buffer cases byte for byte as the
// fallback does.
TEST_F(VulkanDriverDevice, SpecialisedCombinersDrawAsTheFallback) {
    const std::vector<CombinerCase> cases = combiner_cases();
    const auto group = std::span(cases).last(8);
    std::vector<std::uint8_t> fallback;
    for (bool generic : {true, false}) {
        CombinerScene scene(group);
        scene.gpu.rasterizer = build(1, Setting{"", false, generic});
        scene.run(scene.list);
        orvane_gpu::write_back(scene.gpu, scene.memory, scene.virtual_address(color_offset), color_bytes);
        std::vector<std::uint8_t> drawn = scene.bytes(color_offset, color_bytes);
        if (generic) fallback = std::move(drawn);
        else EXPECT_EQ(drawn, fallback);
    }
}

}  // namespace

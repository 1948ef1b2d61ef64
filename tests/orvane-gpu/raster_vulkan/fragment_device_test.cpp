// The fragment ubershader on Mesa's lavapipe under the validation layer:
// tables of fragment states, one per 8 x 8 quad, drawn by the Vulkan
// rasterizer and by the software rasterizer from the same command lists,
// with at most 1 between them in any channel; the specialised pipelines
// against the one that reads everything from the Draw block; and seeded
// random states.
//
// Deviations (a channel more than 1 off, with its case): none.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <span>

#include <fmt/format.h>

#include "../fragment_states.h"
#include "fake_rasterizer.h"
#include "orvane_gpu/raster/hardware.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace raster_vulkan_test;
using namespace gpu_test;
using testkit::PicaListWriter;

// Width and height of the colour and depth buffers in pixels. Changing it would break the 4 x 4
// arrangement of quads, the half-width 16 in the vertex positions and the row arithmetic in
// quad_bytes.
constexpr std::uint32_t size = scene_size;
// Both buffers take four bytes a pixel, so this length, 32 * 32 * 4 = 4096, also serves for
// reading and writing back the depth.
constexpr std::uint32_t color_bytes = size * size * 4;
// Four quads across and four up fill the buffer; a seventeenth would start at y = 32, outside it.
// That is why draw() splits longer tables.
constexpr std::size_t quads_per_scene = 16;

// Up to 16 cases as 8 x 8 quads of one 32 x 32 buffer, every table loaded
// first.
struct FragmentScene : PictureScene {
    // With `depth`, a 24-bit depth buffer every fragment writes.
    explicit FragmentScene(std::span<const FragmentCase> cases, bool depth = false)
        : PictureScene(fragment_semantics) {
        if (depth) {
            // The buffer's address goes in as a count of 8-byte units, hence the division.
            list.write(0x11C, fcram(scene_depth_offset) / 8).write(0x116, 3).write(0x115, 1);
            list.write(0x107, 0xF00 | 0x1000 | 1 | (1u << 4));
        }
        all_lighting_tables(list);
        proctex_tables(list);
        // The table falls from 1 at entry 0 to about 0.11 at entry 127. The sine's slope reaches
        // 0.015 an entry against the line's 1 / 140, so the values rise as well as fall and a
        // lookup one entry off shows in the colour.
        fog_table(list, [](int i) { return 1.0 - i / 140.0 + 0.05 * std::sin(i * 0.3); });
        for (std::size_t k = 0; k < cases.size(); ++k) {
            // The common state goes first, so that each case overrides it and does not start from
            // what the previous quad's case left. Both have to come before primitive(), which
            // draws with the registers as they then stand.
            base_state(list);
            cases[k].state(list);
            const Corners& corners = cases[k].corners;
            // Cases fill the buffer row by row from y = 0: case 6 gets x = 16, y = 8. quad_bytes
            // must find the quads by the same rule.
            const float x = 8.0f * static_cast<float>(k % 4);
            const float y = 8.0f * static_cast<float>(k / 4);
            // Bit 0 of the corner number picks the right edge and bit 1 the far edge in y, so
            // corners 0 to 3 lie at (0, 0), (8, 0), (0, 8) and (8, 8) within the quad.
            std::vector<std::vector<std::array<float, 4>>> vertices;
            for (int c = 0; c < 4; ++c) {
                const Corner& corner = corners[c];
                // The position in pixels, moved so that the division by w
                // lands it on the quad's corner.
                const float px = scene_ndc(x + ((c & 1) ? 8.0f : 0.0f)) * corner.w;
                const float py = scene_ndc(y + ((c & 2) ? 8.0f : 0.0f)) * corner.w;
                // (v + 1) * 16 takes -1..1 to 0..32. With w = 2 the scaled range is -2..2 and
                // gives -16..48, outside the buffer until the division by w brings it back. The
                // two-part texture coordinate is padded with zeros to four floats like the other
                // attributes.
                vertices.push_back({{(px + 1) * 16, (py + 1) * 16, corner.z, corner.w},
                                    corner.color,
                                    corner.quaternion,
                                    corner.view,
                                    corner.texcoords,
                                    {corner.texcoord2[0], corner.texcoord2[1], 0, 0}});
            }
            primitive(vertices);
        }
    }
    // Returns a copy, so the bytes outlast the scene. It reads the emulated memory: after a
    // hardware draw, write_back has to run first or the picture is not there yet.
    std::vector<std::uint8_t> bytes(std::uint32_t offset = scene_color_offset) {
        const std::uint8_t* p = host(fcram(offset));
        return {p, p + color_bytes};
    }
};

// A quad's 256 bytes (it is one tile).
std::span<const std::uint8_t> quad_bytes(const std::vector<std::uint8_t>& all, std::size_t k) {
    // Rows count from the opposite end to the y used for drawing: case 0 is read at row 24, case 6
    // at x = 16, row 16. A tile's 64 pixels lie together, so 64 * 4 = 256 bytes from its first
    // pixel are the whole quad. The span points into `all`, which has to outlive it.
    const std::uint32_t tile = orvane_gpu::tiled_index(8 * (k % 4), size - 8 - 8 * (k / 4), size) * 4;
    return std::span(all).subspan(tile, 256);
}

// The largest difference between two byte ranges and the index of its byte; both stay 0 when the
// ranges are equal.
struct Worst {
    int difference = 0;
    std::size_t at = 0;
};

Worst worst_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Worst w;
    // The length comes from `a`, so `b` must be at least as long. The strict comparison keeps the
    // first of equal differences: 0, 2, 2 reports index 1.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int{a[i]} - int{b[i]});
        if (d > w.difference) w = {d, i};
    }
    return w;
}

// Software installs no hardware rasterizer in the scene. The other two install the Vulkan one and
// differ in its generic_shaders switch, set for Dynamic and cleared for Specialised.
enum class Drawer { Software, Dynamic, Specialised };

// The context is made once and shared by the suite's tests, while draw() builds a new rasterizer
// for each buffer, so no rasterizer carries state from one group of cases to the next.
class VulkanFragmentDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testkit::keep_vulkan_driver_loaded();
        // Cleared before the context is made, because the context reads switches too.
        switches = std::make_unique<ClearedSwitches>();
        auto made = orvane_gpu::backend::vulkan::create_vulkan_context();
        ASSERT_TRUE(made) << made.error();
        context = std::move(*made);
    }
    static void TearDownTestSuite() {
        // The reverse of the set-up order: the cleared environment and the temporary cache folder
        // last as long as the context that may use them.
        context.reset();
        switches.reset();
    }

    // The cases' colour bytes, drawn 16 to a buffer.
    // With `depth`, each case's depth bytes follow its colour bytes.
    static std::vector<std::vector<std::uint8_t>> draw(std::span<const FragmentCase> cases, Drawer drawer,
                                                       bool depth = false) {
        std::vector<std::vector<std::uint8_t>> quads;
        // Results keep the order of the cases, so entry i belongs to cases[i] across buffers: 20
        // cases make one buffer of 16 and one of 4.
        for (std::size_t first = 0; first < cases.size(); first += quads_per_scene) {
            const auto group = cases.subspan(first, std::min(quads_per_scene, cases.size() - first));
            FragmentScene scene(group, depth);
            VulkanRasterizer* r = nullptr;
            if (drawer != Drawer::Software) {
                auto built = build_hardware_rasterizer(context, false, std::nullopt);
                EXPECT_TRUE(built) << built.error();
                // An ASSERT cannot be used in a function that returns a value. The empty result
                // makes the callers' size check fail before they index into it.
                if (!built) return {};
                (*built)->switches.generic_shaders = drawer == Drawer::Dynamic;
                // Ownership moves to the scene on the next line; this plain pointer is for reading
                // the counts and is valid until the reset at the end of the loop.
                r = built->get();
                scene.gpu.rasterizer = std::move(*built);
            }
            // The capture starts before the run so that warnings given while drawing are caught.
            testkit::LogCapture log("warn");
            scene.run(scene.list);
            if (r != nullptr) {
                EXPECT_FALSE(log.contains("the GPU could not draw")) << group.front().name;
                // Each case is one primitive, so the count must equal the group's size. Together
                // with the log check it shows that the GPU made the picture that is about to be
                // compared.
                EXPECT_EQ(r->current.counts.draws, group.size()) << group.front().name;
                const std::uint32_t base = scene.machine.kernel.linear_base;
                // The Vulkan picture has to be brought into emulated memory before bytes() can
                // read it. The software rasterizer needs no such step.
                orvane_gpu::write_back(scene.gpu, scene.memory, base + scene_color_offset, color_bytes);
                if (depth) orvane_gpu::write_back(scene.gpu, scene.memory, base + scene_depth_offset, color_bytes);
            }
            const std::vector<std::uint8_t> all = scene.bytes();
            const std::vector<std::uint8_t> depths = scene.bytes(scene_depth_offset);
            for (std::size_t k = 0; k < group.size(); ++k) {
                const auto q = quad_bytes(all, k);
                quads.emplace_back(q.begin(), q.end());
                // With depth an entry is 512 bytes: 256 of colour, then 256 of depth in the same
                // pixel order.
                if (depth) {
                    const auto d = quad_bytes(depths, k);
                    quads.back().insert(quads.back().end(), d.begin(), d.end());
                }
            }
            // Destroys the rasterizer while the memory and machine of its scene still exist; the
            // scene itself goes at the end of this pass.
            scene.gpu.rasterizer.reset();
        }
        return quads;
    }

    // Each case within 1 of the software rasterizer in every channel.
    static void expect_software_colours(std::span<const FragmentCase> cases) {
        const auto software = draw(cases, Drawer::Software);
        const auto hardware = draw(cases, Drawer::Dynamic);
        // Stops here if a rasterizer could not be built, since the loop indexes both results by
        // case.
        ASSERT_EQ(hardware.size(), cases.size());
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const Worst w = worst_of(hardware[k], software[k]);
            // The pixel number follows the tile's storage order, not rows: byte 70 is reported as
            // pixel 17, channel 2.
            EXPECT_LE(w.difference, 1) << cases[k].name << ": pixel " << w.at / 4 % 64 << " channel " << w.at % 4
                                       << " is " << int{hardware[k][w.at]} << ", software "
                                       << int{software[k][w.at]};
        }
    }

    static std::unique_ptr<ClearedSwitches> switches;
    static SharedContext context;
};

std::unique_ptr<ClearedSwitches> VulkanFragmentDevice::switches;
SharedContext VulkanFragmentDevice::context;

// ---- The tables of cases ----

// Every combiner operation (12 reads as 9) over the primary colour, a
// constant and their operands, with a scale.
std::vector<FragmentCase> operation_cases() {
    std::vector<FragmentCase> cases;
    for (std::uint32_t op : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u}) {
        cases.push_back({fmt::format("operation {}", op), [op](PicaListWriter& l) {
                             // One 4-bit field for each operand, 0x13214 in all, so that the three
                             // colour inputs are each read through a different operand.
                             const std::uint32_t operands = 4 | (1u << 4) | (2u << 8) | (3u << 12) | (1u << 16);
                             // Each source is a 4-bit field: 0 the primary colour, 0xE the
                             // constant. 0x0E0 therefore reads primary, constant, primary, and the
                             // upper half repeats it for alpha. The operation is doubled in the
                             // same way: 3 becomes 0x00030003.
                             combiner(l, 0x0E0 | (0x0E0u << 16), operands, op | (op << 16), 0x80C04020u, 1 | (2u << 16));
                         }});
    }
    return cases;
}

// Sources 3 to 6 with their units off read (0, 0, 0, 1); the lit colours
// without lighting are the primary colour and opaque black.
std::vector<FragmentCase> source_cases() {
    std::vector<FragmentCase> cases;
    for (std::uint32_t source : {1u, 2u, 3u, 4u, 5u, 6u}) {
        cases.push_back({fmt::format("source {} beside the primary colour", source), [source](PicaListWriter& l) {
                             // The source under test sits in the first field and the zero beside
                             // it is the primary colour. Source 3 gives 0x00030003, so its colour
                             // and its alpha are both read.
                             combiner(l, source | (source << 16), 0, 2 | (1u << 16));
                         }});
    }
    return cases;
}

// Functions 0-7 at the reference below, at and above the alpha (128).
std::vector<FragmentCase> alpha_test_cases() {
    std::vector<FragmentCase> cases;
    for (std::uint32_t function = 0; function < 8; ++function) {
        for (std::uint32_t reference : {127u, 128u, 129u}) {
            cases.push_back({fmt::format("alpha test {} against {}", function, reference),
                             [function, reference](PicaListWriter& l) {
                                 // Replaces the picture by the constant, whose alpha is 0x80 = 128
                                 // in every pixel, so a quad passes or fails as a whole and exact
                                 // equality is tested.
                                 combiner(l, 0xE | (0xEu << 16), 0, 0, 0x80FF8040u);
                                 // Bit 0 turns the test on, the function starts at bit 4 and the
                                 // reference at bit 8: function 6 against 129 is 0x8161.
                                 l.write(0x104, 1 | (function << 4) | (reference << 8));
                             }});
        }
    }
    // The primary colour's alpha running across the quad against 100.
    cases.push_back({"alpha test greater over a gradient", [](PicaListWriter& l) { l.write(0x104, 1 | (6u << 4) | (100u << 8)); }});
    return cases;
}

// Varied corners with the given z values. z is the negated depth, so a corner at depth 0.35 is
// passed as -0.35.
Corners depths(float a, float b, float c, float d) {
    Corners corners = varied_corners();
    corners[0].z = a;
    corners[1].z = b;
    corners[2].z = c;
    corners[3].z = d;
    return corners;
}

std::vector<FragmentCase> fog_cases() {
    // The inner lambda copies both words, because it runs later, when draw() records the list.
    auto fog = [](std::uint32_t mode_word, std::uint32_t color) {
        return [mode_word, color](PicaListWriter& l) { l.write(0xE0, mode_word).write(0xE1, color); };
    };
    return {
        {"fog over depths", fog(5, 0x204080), depths(-0.05f, -0.35f, -0.65f, -0.95f)},
        {"fog with the depth flipped", fog(5 | 0x10000, 0x80FF10), depths(-0.05f, -0.35f, -0.65f, -0.95f)},
        {"fog at depth 1 reads entry 127", fog(5, 0xFFFFFF), depths(-1, -1, -1, -1)},
        {"fog at depth 0", fog(5, 0x102030), depths(0, 0, 0, 0)},
        {"fog flipped at depth 1", fog(5 | 0x10000, 0x00FF00), depths(-1, -1, -1, -1)},
        {"fog with the buffer's update bits", fog(5 | 0x3300, 0x654321), depths(-0.2f, -0.8f, -0.5f, -0.5f)},
        {"no fog in mode 0", fog(0, 0xFFFFFF), depths(-0.5f, -0.5f, -0.5f, -0.5f)},
    };
}

// Coordinates from low to high over the quad. The second pair is halved and swapped and the third
// swapped, so reading the wrong set changes the picture. For -1.7 and 2.6, corner 1 gets (2.6,
// -1.7), (-0.85, 1.3) and (-1.7, 2.6).
Corners wide_coordinates(float low, float high) {
    Corners corners = varied_corners();
    for (int k = 0; k < 4; ++k) {
        const float u = (k & 1) ? high : low;
        const float v = (k & 2) ? high : low;
        corners[k].texcoords = {u, v, v * 0.5f, u * 0.5f};
        corners[k].texcoord2 = {v, u};
    }
    return corners;
}

std::vector<FragmentCase> proctex_cases() {
    std::vector<FragmentCase> cases;
    // Stage 0 shows the procedural texture's colour and alpha.
    auto state = [](std::uint32_t set, std::array<std::uint32_t, 6> words) {
        // The coordinate set and the words are copied, since the case outlives the call that made
        // it.
        return [set, words](PicaListWriter& l) {
            combiner(l, 0x6 | (0x6u << 16));
            proctex(l, set, words);
        };
    };
    // Filter 1 in the low bits and a table width of 64 from bit 11, 0x20001 together. The last of
    // the six words is the table's offset.
    const std::uint32_t linear = 1 | (64u << 11);
    // The second coordinate's mode runs three ahead of the first, so each mode is met on both:
    // case 6 pairs mode 6 with mode 1. The range -1.7 to 2.6 crosses whole numbers on both sides
    // of zero.
    for (std::uint32_t mode = 0; mode < 8; ++mode) {
        cases.push_back({fmt::format("procedural clamp mode {}", mode),
                         state(0, {mode | (((mode + 3) % 8) << 3) | (4u << 6), 0, 0, 0, linear, 16}),
                         wide_coordinates(-1.7f, 2.6f)});
    }
    for (std::uint32_t function = 0; function < 11; ++function) {
        cases.push_back({fmt::format("procedural function {}", function),
                         state(0, {1 | (1u << 3) | (function << 6), 0, 0, 0, linear, 0}), wide_coordinates(-0.3f, 1.4f)});
    }
    for (std::uint32_t shift = 1; shift < 3; ++shift) {
        for (std::uint32_t mode : {2u, 3u}) {
            cases.push_back({fmt::format("procedural shift {} in mode {}", shift, mode),
                             state(0, {mode | (mode << 3) | (5u << 6) | (shift << 16) | (shift << 18), 0, 0, 0, linear, 8}),
                             wide_coordinates(-2.5f, 3.5f)});
        }
    }
    // Noise: amplitudes, phases and frequencies.
    const std::uint32_t noise = 1u << 15;
    cases.push_back({"procedural noise", state(0, {2 | (3u << 3) | (6u << 6) | noise, 2048 | (1024u << 16), 1536,
                                                   0x3800 | (0x3400u << 16), linear, 32}),
                     wide_coordinates(0.0f, 2.0f)});
    // As signed 16-bit numbers the amplitudes 0xF000 and 0x8000 are -4096 and -32768, the second
    // being the lowest there is.
    cases.push_back({"procedural noise, negative amplitude", state(0, {1 | (1u << 3) | (9u << 6) | noise,
                                                                       0xF000 | (300u << 16), 0x8000 | (4095u << 16),
                                                                       0x4200 | (0x3C00u << 16), linear, 100}),
                     wide_coordinates(-1.0f, 1.0f)});
    cases.push_back({"procedural noise on coordinate 2", state(2, {3 | (2u << 3) | (4u << 6) | noise, 4095, 4095,
                                                                   0x4000 | (0x4000u << 16), linear, 60}),
                     wide_coordinates(-0.5f, 1.5f)});
    // The colour table: nearest and interpolated filters, widths and offsets;
    // a separate alpha.
    for (std::uint32_t filter = 0; filter < 6; ++filter) {
        // Width and offset grow with the filter: filter 3 has width 121 and offset 90. The largest
        // width is 201, so the 8-bit mask cuts nothing off.
        cases.push_back({fmt::format("procedural filter {}", filter),
                         state(1, {1 | (1u << 3) | (4u << 6), 0, 0, 0, filter | (((filter * 40 + 1) & 0xFF) << 11), filter * 30}),
                         wide_coordinates(-0.2f, 1.2f)});
    }
    // Bit 14 gives alpha a function of its own, taken from bit 10: the colour uses function 0 and
    // alpha function 3.
    cases.push_back({"procedural separate alpha", state(0, {1 | (1u << 3) | (0u << 6) | (3u << 10) | (1u << 14), 0, 0, 0, linear, 10}),
                     wide_coordinates(-0.2f, 1.2f)});
    cases.push_back({"procedural width 0", state(0, {1 | (1u << 3) | (6u << 6), 0, 0, 0, 1, 255}),
                     wide_coordinates(-0.2f, 1.2f)});
    return cases;
}

// Lit cases show the fragment primary or secondary colour (and alpha).
FragmentCase lit_case(std::string name, const LightingRegisters& registers,
                      std::vector<std::pair<std::uint32_t, LightRegisters>> lights, bool secondary,
                      std::function<void(PicaListWriter&)> extra = {}) {
    Corners corners = varied_corners();
    // The three quaternions tilt the surface differently and none has length 1: the squares sum to
    // 0.97, 0.97 and 0.68. The interpolated values in between are not of unit length either, so
    // normalisation shows in the result.
    const float s = 0.4f, c = 0.9f;
    corners[1].quaternion = {s, 0, 0, c};
    corners[2].quaternion = {0, -s, 0, c};
    corners[3].quaternion = {0.3f, 0.3f, 0.1f, 0.7f};
    return {fmt::format("{}, {}", name, secondary ? "secondary" : "primary"),
            [registers, lights, secondary, extra](PicaListWriter& l) {
                const std::uint32_t source = secondary ? 2 : 1;
                combiner(l, source | (source << 16));
                lighting(l, registers);
                // Lights come with their number, so a case can set up light 3 alone.
                for (const auto& [k, light_registers] : lights) light(l, k, light_registers);
                // Runs last, on top of the lighting state. By default it is empty, and calling an
                // empty std::function would throw.
                if (extra) extra(l);
            },
            corners};
}

std::vector<FragmentCase> lighting_cases() {
    // In these masks a set bit switches a term off for one light: shadow from bit 0, spot from bit
    // 8, distance attenuation from bit 24. A case turns a term on by clearing its bit, as with bit
    // 27 for the attenuation of light 3.
    constexpr std::uint32_t no_spot = 0xFF00;
    constexpr std::uint32_t no_attenuation = 0xFF000000;
    constexpr std::uint32_t no_shadow = 0xFF;
    constexpr std::uint32_t only_d0 = (1u << 17) | (1u << 19) | (1u << 20) | (1u << 21) | (1u << 22);
    // The other lights are copies of this one or of `positional`, so a changed colour here reaches
    // them too. Flag 1 makes the position a direction; `positional` clears it, and 2 adds the
    // second side.
    LightRegisters directional;
    directional.position = {0.3f, -0.4f, 1.0f};
    directional.flags = 1;
    directional.specular0 = rgb10(200, 100, 50);
    directional.diffuse = rgb10(180, 200, 220);
    directional.ambient = rgb10(20, 10, 5);
    LightRegisters positional = directional;
    positional.flags = 0;
    positional.position = {1.0f, 0.5f, 2.0f};
    positional.bias = 0.125f;
    positional.scale = 0.25f;
    LightRegisters spot = positional;
    spot.position = {0.25f, 0.0f, 2.0f};
    spot.spot = {0.0f, 0.25f, -0.96f};
    LightRegisters two_sided = directional;
    two_sided.flags = 1 | 2;
    LightRegisters geometric = positional;
    geometric.flags = 4 | 8;
    geometric.specular1 = rgb10(90, 250, 30);

    // Kinds, signed bits and scales are 4-bit fields: D0 0, D1 1, SP 2,
    // FR 3, RB 4, RG 5, RR 6.
    auto field = [](std::uint32_t f, std::uint32_t value) { return value << (4 * f); };
    std::vector<FragmentCase> cases;
    // Each case is drawn twice, once for each lit colour, so an error in one cannot be hidden by
    // the other.
    for (bool secondary : {false, true}) {
        cases.push_back(lit_case("directional, D0 by N.H",
                                 {1, 0, no_spot | no_attenuation | only_d0, field(0, 0), 0, field(0, 1)},
                                 {{0, directional}}, secondary));
        // The seventh value lists the lights in use, one 4-bit field each: 3 puts light 3 first,
        // though the count is 1.
        cases.push_back(lit_case("positional light 3 with distance attenuation",
                                 {1, 0, no_spot | (no_attenuation & ~(1u << 27)) | only_d0, field(0, 3), 0, 0, 3},
                                 {{3, positional}}, secondary));
        cases.push_back(lit_case("spotlight by L.S",
                                 {1, 0, (no_spot & ~(1u << 8)) | no_attenuation | only_d0 | (1u << 16), field(2, 4), 0,
                                  field(2, 0)},
                                 {{0, spot}}, secondary));
        cases.push_back(lit_case("two-sided with D0 by L.N",
                                 {1, 0, no_spot | no_attenuation | only_d0, field(0, 3), 0, field(0, 7)},
                                 {{0, two_sided}}, secondary));
        cases.push_back(lit_case("geometric factors, configuration 2",
                                 {1, 2u << 4, no_spot | no_attenuation | (1u << 20), field(0, 0) | field(1, 1), 0, 0},
                                 {{0, geometric}}, secondary));
        cases.push_back(lit_case("signed D0 by N.V, scaled",
                                 {1, 0, no_spot | no_attenuation | only_d0, field(0, 2), field(0, 2), field(0, 1)},
                                 {{0, directional}}, secondary));
        LightRegisters behind = directional;
        behind.position = {0.2f, 0.3f, -1.0f};
        cases.push_back(lit_case("signed D0 by L.N with the light behind",
                                 {1, 0, no_spot | no_attenuation | only_d0, field(0, 3), field(0, 2), 0},
                                 {{0, behind}}, secondary));
        // field(f, v) is v << 4f, so the kinds here add up to 0x3120000, with D1 left at kind 0.
        cases.push_back(lit_case("reflections and D1, configuration 4",
                                 {1, 4u << 4, no_spot | no_attenuation,
                                  field(1, 0) | field(4, 2) | field(5, 1) | field(6, 3), field(5, 2), field(4, 6)},
                                 {{0, geometric}}, secondary));
        cases.push_back(lit_case("Fresnel into both alphas, configuration 1",
                                 {1, (1u << 4) | 4 | 8, no_spot | no_attenuation, field(3, 2), 0, field(3, 7)},
                                 {{0, positional}}, secondary));
        // The light comes in almost at a right angle to z: for a normal along z the cosine is
        // about 0.1, close to where highlights are cut off.
        cases.push_back(lit_case("clamped highlights",
                                 {1, 1u << 27, no_spot | no_attenuation | only_d0, field(0, 1), 0, 0},
                                 {{0, LightRegisters{rgb10(255, 255, 255), 0, rgb10(255, 128, 0), 0, {0.0f, -1.0f, 0.1f}}}},
                                 secondary));
        // 0x21 names light 1 first and light 2 second. Clearing bit 10 gives the spot term to
        // light 2 and leaves light 1 without it.
        cases.push_back(lit_case("two lights",
                                 {2, 0, (no_spot & ~(1u << 10)) | no_attenuation | only_d0, field(0, 0) | field(2, 4), 0,
                                  0, 0x21},
                                 {{1, directional}, {2, spot}}, secondary));
        // Bump and shadow maps from the procedural texture (slot 3).
        auto procedural = [](PicaListWriter& l) { proctex(l, 0, {1 | (1u << 3) | (4u << 6), 0, 0, 0, 1 | (64u << 11), 16}); };
        cases.push_back(lit_case("normal map, renormalised",
                                 {1, (1u << 28) | (3u << 22), no_spot | no_attenuation | only_d0, field(0, 0), 0, 0},
                                 {{0, directional}}, secondary, procedural));
        cases.push_back(lit_case("normal map as it is",
                                 {1, (1u << 28) | (3u << 22) | (1u << 30), no_spot | no_attenuation | only_d0, field(0, 3),
                                  0, 0},
                                 {{0, positional}}, secondary, procedural));
        cases.push_back(lit_case("tangent map, configuration 8, the tangent term",
                                 {1, (2u << 28) | (3u << 22) | (8u << 4), no_spot | no_attenuation,
                                  field(0, 5) | field(1, 0) | field(3, 2) | field(4, 1) | field(5, 3) | field(6, 0), 0, 0},
                                 {{0, geometric}}, secondary, procedural));
        // Bit 0 of the shadow mask is cleared, so light 0 takes the shadow, while bits 1 to 7 stay
        // set for the others.
        cases.push_back(lit_case("shadowed, inverted, with the shadow alpha",
                                 {1, 1 | 4 | (1u << 4) | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) | (3u << 24),
                                  (no_shadow & ~1u) | no_spot | no_attenuation, field(3, 3), 0, 0},
                                 {{0, positional}}, secondary, procedural));
    }
    return cases;
}

// Depths over a quad whose w runs from 1 to 2, z-buffered and w-buffered.
std::vector<FragmentCase> depth_cases() {
    Corners corners = varied_corners();
    // Divided by w, the corners' depths are 0.2, 0.6, 0.48 and 0.8. Multiplied by w again for the
    // w-buffer, the last becomes 1.6, so part of that quad runs past the largest depth.
    const float ws[4] = {1.0f, 1.5f, 1.25f, 2.0f};
    const float zs[4] = {-0.2f, -0.9f, -0.6f, -1.6f};
    for (int k = 0; k < 4; ++k) {
        corners[k].w = ws[k];
        corners[k].z = zs[k];
    }
    auto depth_map = [](bool w_buffer, float scale, float offset, std::uint32_t fog) {
        return [=](PicaListWriter& l) {
            // Scale and offset are encoded as 24-bit floats; the last register takes 0 for the
            // w-buffer and 1 for the z-buffer.
            l.write(0x04D, testkit::float24(scale)).write(0x04E, testkit::float24(offset)).write(0x06D, w_buffer ? 0 : 1);
            l.write(0xE0, fog).write(0xE1, 0x3060C0);
        };
    };
    // The depth test gives its allowances by position, so a case added or moved here needs the
    // same change there.
    return {
        {"z-buffer", depth_map(false, -1, 0, 0), corners},
        {"z-buffer with fog", depth_map(false, -1, 0, 5), corners},
        {"w-buffer", depth_map(true, -1, 0, 0), corners},
        {"w-buffer with fog", depth_map(true, -1, 0, 5), corners},
        {"w-buffer scaled and offset", depth_map(true, -0.5f, 0.125f, 5 | 0x10000), corners},
    };
}

// ---- The tests ----

TEST_F(VulkanFragmentDevice, CombinerOperationsAndSourcesGiveTheSoftwareColours) {
    std::vector<FragmentCase> cases = operation_cases();
    // The temporary vector lives until the loop ends, so its cases can be moved out. With the 11
    // operations this makes 17 cases, and so two buffers.
    for (FragmentCase& c : source_cases()) cases.push_back(std::move(c));
    expect_software_colours(cases);
}

TEST_F(VulkanFragmentDevice, TheAlphaTestGivesTheSoftwarePixels) { expect_software_colours(alpha_test_cases()); }

TEST_F(VulkanFragmentDevice, FogGivesTheSoftwareColours) { expect_software_colours(fog_cases()); }

// The module writing the depth carries the w-buffer; fog reads the depth
// either module gives.
TEST_F(VulkanFragmentDevice, DepthModesGiveTheSoftwareDepths) {
    const std::vector<FragmentCase> cases = depth_cases();
    // 24-bit steps allowed: the GPU's depth attachment rounds where the
    // software truncates, and a w-buffered depth is the interpolated depth
    // times w on the CPU but the depth interpolated in screen space divided
    // by 1 / w on the GPU, a few float steps apart near 1.
    const std::uint32_t allowed[] = {2, 2, 4, 4, 4};
    // Keeps allowed[k] within the array when a case is added without an allowance.
    ASSERT_EQ(std::size(allowed), cases.size());
    const auto software = draw(cases, Drawer::Software, true);
    const auto hardware = draw(cases, Drawer::Dynamic, true);
    ASSERT_EQ(hardware.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Worst color = worst_of(std::span(hardware[k]).first(256), std::span(software[k]).first(256));
        EXPECT_LE(color.difference, 1) << cases[k].name << ": colour byte " << color.at;
        std::uint32_t largest = 0;
        for (std::size_t p = 0; p < 64; ++p) {
            auto depth_at = [p](const std::vector<std::uint8_t>& bytes) {
                const std::uint8_t* d = &bytes[256 + 4 * p];
                // Depth is the low three bytes, lowest first; the fourth byte is left out of the
                // comparison.
                return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16);
            };
            const std::uint32_t a = depth_at(hardware[k]), b = depth_at(software[k]);
            // The values are unsigned, so the smaller is taken from the larger; 5 - 7 would wrap
            // to a huge number.
            largest = std::max(largest, a > b ? a - b : b - a);
        }
        EXPECT_LE(largest, allowed[k]) << cases[k].name << ": 24-bit depths apart by " << largest;
    }
}

TEST_F(VulkanFragmentDevice, TheProceduralTextureGivesTheSoftwareColours) { expect_software_colours(proctex_cases()); }

TEST_F(VulkanFragmentDevice, FragmentLightingGivesTheSoftwareColours) { expect_software_colours(lighting_cases()); }

// The specialised pipelines over every operation and a seeded sample of
// the other tables draw byte for byte as the one reading the Draw block.
TEST_F(VulkanFragmentDevice, SpecialisedPipelinesDrawAsTheDynamicOne) {
    std::vector<FragmentCase> others;
    for (auto* table : {alpha_test_cases, fog_cases, proctex_cases, lighting_cases, source_cases})
        for (FragmentCase& c : table()) others.push_back(std::move(c));
    // The seed makes the sample repeat from run to run, but std::shuffle may order it differently
    // under another standard library.
    std::mt19937 random(111);
    std::shuffle(others.begin(), others.end(), random);
    // Keeps 64 of the 102 cases, which with the 11 operations makes 75. Cutting after the shuffle
    // lets each table have its share.
    others.resize(std::min<std::size_t>(others.size(), 64));
    std::vector<FragmentCase> cases = operation_cases();
    for (FragmentCase& c : others) cases.push_back(std::move(c));
    const auto dynamic = draw(cases, Drawer::Dynamic);
    const auto specialised = draw(cases, Drawer::Specialised);
    ASSERT_EQ(specialised.size(), cases.size());
    // No tolerance here: both pictures come from the same GPU and inputs, so the way a state
    // reaches the shader must not change a byte.
    for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(specialised[k], dynamic[k]) << cases[k].name;
}

// Random combiner words, procedural and fog registers, coordinates far out
// of range and NaN inputs: the GPU draws every one (under the validation
// layer) with the software rasterizer's colours.
TEST_F(VulkanFragmentDevice, RandomFragmentStatesDrawAsInSoftware) {
    // Each state depends on the calls made before it, so adding or removing one call to `random`
    // changes the cases after it.
    std::mt19937 random(2026);
    auto word = [&] { return static_cast<std::uint32_t>(random()); };
    std::vector<FragmentCase> cases;
    for (int n = 0; n < 48; ++n) {
        // Sources and operands each stage may read (texture units stay off).
        std::array<std::array<std::uint32_t, 5>, 6> stages{};
        // The words are sources, operands, operations, constant and scale. The masks leave four
        // bits for an operation and two for a scale, so values outside the tables above, such as
        // operation 13, come up too.
        for (auto& stage : stages) stage = {word(), word(), word() & 0x000F000F, word(), word() & 0x00030003};
        const std::array<std::uint32_t, 6> proctex_words{word() & 0xFFFFF, word(), word(), word(), word(), word()};
        const std::uint32_t fog_word = (random() % 2 ? 5u : 0u) | (word() & 0x1FF00);
        // The alpha mask keeps the enable bit, three function bits and the 8-bit reference.
        const std::uint32_t fog_color = word(), buffer = word(), alpha = word() & 0xFF71;
        const std::uint32_t set = random() % 4;
        const bool lit = random() % 3 == 0;
        FragmentCase c{fmt::format("random state {}", n), [=](PicaListWriter& l) {
                           // The stages' registers are not evenly spaced: after the fourth comes a
                           // gap, in which the fog registers 0xE0 and 0xE1 lie.
                           const std::uint32_t bases[6] = {0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8};
                           for (std::size_t s = 0; s < 6; ++s) {
                               l.write(bases[s], std::span<const std::uint32_t>(stages[s]), 0xF, true);
                           }
                           l.write(0xE0, fog_word).write(0xE1, fog_color).write(0xFD, buffer).write(0x104, alpha);
                           proctex(l, set, proctex_words);
                           if (lit) {
                               // Lighting reuses the procedural words, masked. There are one or
                               // two lights, so both are set up below in either case. 0xFF00FF
                               // forces the shadow bits and bits 16 to 23 on, and 0x7777777 limits
                               // each of the seven kinds to 0..7.
                               lighting(l, {1 + (proctex_words[0] & 1), (proctex_words[1] & 0x0F000000) | 0x30,
                                            proctex_words[2] | 0xFF00FF, proctex_words[3] & 0x7777777, 0, 0});
                               light(l, 0, LightRegisters{});
                               light(l, 1, LightRegisters{rgb10(9, 99, 199), rgb10(200, 1, 40)});
                           }
                       }};
        // A quarter of the cases get NaN at every corner, since -NaN is NaN as well, a quarter run
        // from -1e30 to 1e30 and the rest from -3.7 to 3.7.
        const float far = (n % 4 == 0) ? std::nanf("") : (n % 4 == 1 ? 1e30f : 3.7f);
        c.corners = wide_coordinates(-far, far);
        // Every eighth case, whose coordinates are NaN already, also has a colour with a NaN and
        // with parts above 1 and below 0.
        if (n % 8 == 0) c.corners[1].color = {std::nanf(""), 2.0f, -1.0f, 0.5f};
        cases.push_back(std::move(c));
    }
    expect_software_colours(cases);
}

}  // namespace

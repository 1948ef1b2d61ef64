// Draws through the hardware rasterizer: the recording
// rasterizer's answers and failures against what the draw path calls, logs
// and leaves in guest memory; the index list, output layout, surface overlap
// and texture byte ranges; and random registers through texture coherence.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "attribute_registers.h"
#include "picture_scene.h"
#include "orvane_gpu/raster/hardware.h"
#include "testkit/recording_rasterizer.h"

namespace {

using gpu_test::PictureScene;
using orvane_gpu::ColorFormat;
using orvane_gpu::GuestIndices;
using orvane_gpu::IndexDescription;
using orvane_gpu::IndexKind;
using orvane_gpu::IndexList;
using orvane_gpu::Surface;
using orvane_gpu::UnitSurface;

// Each word describes one output register and each byte one component. Register 0 carries the
// position (0 to 3), register 1 the colour (8 to 0x0B) and register 2 the first texture coordinate
// (0x0C and 0x0D), with 0x1F for an unused component.
constexpr std::array<std::uint32_t, 3> textured_semantics{0x03020100, 0x0B0A0908, 0x1F1F0D0C};
constexpr std::uint32_t texture_offset = 0x300000;

// A 32 x 32 quad strip, coloured, with texture coordinates 0-1; with
// `textured` the first combiner stage replaces the colour by texture 0, an
// 8 x 8 Rgba8 texture of varied bytes in FCRAM.
struct HardwareScene : PictureScene {
    // This is a borrowed pointer, as the GPU owns the rasterizer. It stays null in a scene built
    // without one, so calls_of must not be used there.
    testkit::RecordingRasterizer* rasterizer = nullptr;

    explicit HardwareScene(bool with_rasterizer, bool textured = false) : PictureScene(textured_semantics) {
        map_linear(texture_offset, 0x10000);
        if (with_rasterizer) {
            auto owned = std::make_unique<testkit::RecordingRasterizer>();
            // The raw pointer has to be taken before the move, which leaves the local owner empty.
            rasterizer = owned.get();
            gpu.rasterizer = std::move(owned);
        }
        std::vector<std::uint8_t> texels(8 * 8 * 4);
        // Because 37 is odd, the 256 bytes of the texture all differ once cut to 8 bits, so a
        // swapped or shifted texel changes the picture.
        for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 37 + 11);
        put(fcram(texture_offset), texels);
        if (textured) {
            // Unit 0 is enabled as an 8 x 8 texture with a single level. The address register
            // takes the physical address in units of 8 bytes, hence the division on the next line.
            list.write(0x80, 1).write(0x82, (8u << 16) | 8).write(0x83, 0).write(0x84, 0);
            list.write(0x85, fcram(texture_offset) / 8).write(0x8E, 0);
            // The source value 3 selects texture 0 for both colour and alpha, so the vertex colour
            // no longer reaches the picture.
            list.write(0xC0, 0x00030003).write(0xC1, 0).write(0xC2, 0).write(0xC3, 0).write(0xC4, 0);
        }
    }
    // The rasterizer is asked about textures by virtual address, while the register holds the
    // physical one, so the expected calls are built from this.
    std::uint32_t texture_virtual() const { return machine.kernel.linear_base + texture_offset; }
    // The corners run in strip order and make the triangles 0, 1, 2 and 2, 1, 3. Texture
    // coordinates go from 0 to 1 over 32 pixels, so one texel covers 4 x 4 pixels.
    void quad() {
        std::array<float, 4> red{1, 0, 0, 1};
        primitive({{{0, 0, -0.5f, 1}, red, {0, 0, 0, 0}},
                   {{32, 0, -0.5f, 1}, red, {1, 0, 0, 0}},
                   {{0, 32, -0.5f, 1}, red, {0, 1, 0, 0}},
                   {{32, 32, -0.5f, 1}, red, {1, 1, 0, 0}}});
    }
    // The calls of one kind, in order.
    std::vector<std::string> calls_of(std::string_view prefix) const {
        std::vector<std::string> out;
        // Matching by prefix lets "draw_hardware" find both the cpu and the gpu form, while a
        // longer prefix picks one of them.
        for (const std::string& call : rasterizer->calls) {
            if (call.starts_with(prefix)) out.push_back(call);
        }
        return out;
    }
};

// The reference picture comes from the same scene without a rasterizer, so a hardware test can
// compare all its pixels with what software draws.
testkit::Picture software_picture(bool textured) {
    HardwareScene scene(false, textured);
    scene.quad();
    return scene.draw();
}

bool any_gpu_shaded(const testkit::RecordingRasterizer& r) {
    return std::any_of(r.draws.begin(), r.draws.end(), [](const testkit::RecordedDraw& d) { return d.gpu_shaded; });
}

TEST(HardwareDraw, WidthNotAMultipleOf8IsNeverOfferedAndDroppedInBetween) {
    for (std::uint8_t in_between : {0, 2}) {
        HardwareScene scene(true);
        scene.rasterizer->in_between = in_between;
        // The low bits hold the width and the field from bit 12 holds the height less one, so this
        // is 404 x 32. 404 is 50 x 8 + 4 and therefore not a multiple of 8.
        scene.list.write(0x11E, 404 | (31u << 12) | (1u << 24));
        scene.quad();
        scene.run(scene.list);
        EXPECT_TRUE(scene.calls_of("draw_hardware").empty()) << int(in_between);
        const std::uint8_t* color = scene.host(gpu_test::GpuFixture::fcram(gpu_test::scene_color_offset));
        // The scan covers the whole buffer of 404 x 32 pixels at 4 bytes each, so even a single
        // drawn pixel counts.
        bool drawn = std::any_of(color, color + 404 * 32 * 4, [](std::uint8_t b) { return b != 0; });
        if (in_between == 2) {
            EXPECT_FALSE(drawn) << "the in-between version is dropped";
            EXPECT_TRUE(scene.calls_of("surfaces_with_drawing").empty());
        } else {
            EXPECT_TRUE(drawn) << "drawn in software";
            // Before software draws, the rasterizer is still asked which surfaces hold drawing. It
            // has none here, so the range is 0 to 0 and no write-back follows.
            EXPECT_EQ(scene.calls_of("surfaces_with_drawing"), std::vector<std::string>{"surfaces_with_drawing 0 0"});
        }
    }
}

TEST(HardwareDraw, DrawFailureWritesBackAndDrawsInSoftware) {
    HardwareScene scene(true);
    scene.rasterizer->failures["draw_hardware"] = "boom";
    scene.rasterizer->surfaces.resize(3);
    // Surfaces 0 and 2 hold drawing and surface 1 does not, so the write-back must name the list
    // [0, 2] and not the whole range of three.
    scene.rasterizer->drawing = {0, 2};
    testkit::LogCapture capture("warn");
    scene.quad();
    testkit::Picture picture = scene.draw();
    EXPECT_TRUE(capture.contains("the GPU could not draw, boom, drawing in software"))
        << fmt::format("{}", capture.messages());
    // The order matters: software reads and writes guest memory, so the GPU's drawing has to be
    // written back, submitted and waited for before it starts. Without the wait it could draw over
    // memory that the GPU has not finished filling.
    EXPECT_EQ(scene.rasterizer->calls,
              (std::vector<std::string>{"draw_hardware cpu", "surfaces_with_drawing 0 3", "write_back_surfaces [0, 2]",
                                        "submit_batch", "wait_for_batches"}));
    EXPECT_EQ(picture.rgba, software_picture(false).rgba);
    gpu_test::expect_pixel(picture, 16, 16, {255, 0, 0, 255});
}

TEST(HardwareDraw, WriteBackFailureIsLoggedAndTheDrawGoesOn) {
    // These are the three steps of the write-back in the order they run, each made to fail in
    // turn.
    for (const char* failing : {"write_back_surfaces", "submit_batch", "wait_for_batches"}) {
        HardwareScene scene(true);
        scene.rasterizer->failures["draw_hardware"] = "declined";
        scene.rasterizer->failures[failing] = "boom";
        testkit::LogCapture capture("warn");
        scene.quad();
        testkit::Picture picture = scene.draw();
        EXPECT_TRUE(capture.contains("the GPU could not write back its buffers, boom")) << failing;
        // A call is recorded even when it fails, so the failing step is the last one in the list
        // and the steps after it are skipped.
        EXPECT_TRUE(scene.rasterizer->calls.back().starts_with(failing)) << "the first failure ends the write-back";
        gpu_test::expect_pixel(picture, 16, 16, {255, 0, 0, 255});
    }
}

TEST(HardwareDraw, GpuShadingTakesTheDrawWithItsIndexListAndLayout) {
    HardwareScene scene(true);
    scene.rasterizer->vertices_on_gpu = true;
    scene.quad();
    scene.run(scene.list);
    ASSERT_EQ(scene.rasterizer->draws.size(), 1u);
    const testkit::RecordedDraw& draw = scene.rasterizer->draws[0];
    EXPECT_TRUE(draw.gpu_shaded);
    // The second triangle is 2, 1, 3 and not 1, 2, 3, which keeps the winding of the first so that
    // culling treats both alike.
    EXPECT_EQ(draw.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3})) << "a strip of 4 immediate vertices";
    // An entry of the layout is 4 times the output register plus the component, so register 1
    // starts at 4 and register 2 at 8.
    EXPECT_EQ(draw.layout[0], 0u);
    EXPECT_EQ(draw.layout[4], 4u) << "colour from register 1";
    EXPECT_EQ(draw.layout[8], 8u) << "texture coordinate 0 from register 2";
    EXPECT_EQ(draw.layout[14], orvane_gpu::layout_absent) << "no quaternion";
    // A single call shows that the draw was not offered a second time with vertices shaded on the
    // CPU, and that no write-back was asked for.
    EXPECT_EQ(scene.rasterizer->calls, std::vector<std::string>{"draw_hardware gpu"});
    const std::uint8_t* color = scene.host(gpu_test::GpuFixture::fcram(gpu_test::scene_color_offset));
    // A buffer that is still all zero shows that software did not draw as well. The picture stays
    // with the rasterizer until something writes it back.
    EXPECT_TRUE(std::all_of(color, color + 32 * 32 * 4, [](std::uint8_t b) { return b == 0; }))
        << "the CPU touches no guest memory";
}

TEST(HardwareDraw, DrawsFailingAGpuShadingConditionAreNotShadedOnTheGpu) {
    struct Case {
        const char* name;
        std::function<void(HardwareScene&)> change;
        // Some conditions rule out just the GPU's vertex shading, and the draw is then offered
        // with vertices shaded on the CPU. The size conditions rule out the hardware draw
        // altogether.
        bool offered_on_cpu;
    };
    // The first two rows spoil one dimension each: a width of 36, then a height field of 35, which
    // means 36 rows. The other rows keep 32 x 32, so their draws are still offered to the
    // rasterizer.
    const std::vector<Case> cases{
        {"W not a multiple of 8", [](HardwareScene& s) { s.list.write(0x11E, 36 | (31u << 12) | (1u << 24)); },
         false},
        {"H not a multiple of 8", [](HardwareScene& s) { s.list.write(0x11E, 32 | (35u << 12) | (1u << 24)); },
         false},
        {"vertices not on the GPU", [](HardwareScene& s) { s.rasterizer->vertices_on_gpu = false; }, true},
        {"fragment lighting",
         [](HardwareScene& s) { s.list.write(0xC0, 0x00010001).write(0x8F, 1).write(0x1C6, 0); }, true},
        {"geometry shader", [](HardwareScene& s) { s.list.write(0x229, 2); }, true},
    };
    for (const Case& c : cases) {
        HardwareScene scene(true);
        // The flag is set before the change is applied, because one of the cases turns it off
        // again.
        scene.rasterizer->vertices_on_gpu = true;
        c.change(scene);
        scene.quad();
        scene.run(scene.list);
        EXPECT_FALSE(any_gpu_shaded(*scene.rasterizer)) << c.name;
        EXPECT_EQ(!scene.calls_of("draw_hardware cpu").empty(), c.offered_on_cpu) << c.name;
    }
}

TEST(HardwareDraw, ShadingFailureShadesOnTheCpu) {
    HardwareScene scene(true);
    scene.rasterizer->vertices_on_gpu = true;
    // The longer key fails just the offer with GPU shading, so the second offer, with vertices
    // shaded on the CPU, goes through.
    scene.rasterizer->failures["draw_hardware gpu"] = "boom";
    testkit::LogCapture capture("warn");
    scene.quad();
    scene.run(scene.list);
    EXPECT_TRUE(capture.contains("the GPU could not shade, boom, shading on the CPU"));
    EXPECT_EQ(scene.rasterizer->calls, (std::vector<std::string>{"draw_hardware gpu", "draw_hardware cpu"}));
    ASSERT_EQ(scene.rasterizer->draws.size(), 2u);
    // The failed offer is recorded as well, which puts the retry at index 1. Its strip of four
    // vertices arrives as two triangles.
    EXPECT_EQ(scene.rasterizer->draws[1].triangles, 2u);
}

TEST(HardwareDraw, TextureInDrawnRowsIsBoundToTheSurface) {
    struct Case {
        const char* name;
        bool written_rows;
        bool in_one_surface;
        // The pair is the index of the surface found and the row in it where the texture starts.
        // No value means that no surface was found.
        std::optional<std::pair<std::size_t, std::uint32_t>> found;
        // True when the texels must be decoded from guest memory too, because the surface does not
        // cover the whole texture.
        bool decode_anyway;
    };
    // The surface is 16 rows high and the texture 8. Starting at row 8 it ends at 16 and fits.
    // Starting at row 12 it would end at 20, so the texels past the surface have to come from
    // guest memory.
    const std::vector<Case> cases{
        {"inside the surface", true, false, std::pair<std::size_t, std::uint32_t>{0, 8}, false},
        {"reaching past the surface", true, false, std::pair<std::size_t, std::uint32_t>{0, 12}, true},
        {"no surface found", true, false, std::nullopt, true},
        {"single level in one surface", false, true, std::pair<std::size_t, std::uint32_t>{0, 0}, false},
    };
    for (const Case& c : cases) {
        HardwareScene scene(true, true);
        scene.rasterizer->written_rows = c.written_rows;
        scene.rasterizer->in_one_surface = c.in_one_surface;
        scene.rasterizer->found_surface = c.found;
        scene.rasterizer->surfaces.push_back(Surface{.height = 16});
        scene.quad();
        scene.run(scene.list);
        ASSERT_EQ(scene.rasterizer->draws.size(), 1u) << c.name;
        const testkit::RecordedDraw& draw = scene.rasterizer->draws[0];
        EXPECT_EQ(draw.surfaces[0], (UnitSurface{scene.texture_virtual(), 8, 8, ColorFormat::Rgba8, c.decode_anyway}))
            << c.name;
        // Decoding gives the full 8 x 8 = 64 texels or none at all, even when just some of the
        // rows lie past the surface.
        EXPECT_EQ(draw.texel_counts[0], c.decode_anyway ? 64u : 0u) << c.name << ": decoded only when reaching past";
        std::string descriptor = fmt::format("0x{:08X} 8x8 Rgba8", scene.texture_virtual());
        // The lookups depend on each other: the question about one surface is asked only when the
        // rows have not been drawn, and the search for the surface comes last.
        std::vector<std::string> lookups{"surface_written_rows " + descriptor};
        if (!c.written_rows) lookups.push_back("region_in_one_surface " + descriptor);
        lookups.push_back("find_surface " + descriptor);
        std::vector<std::string> asked;
        // Everything except the draw itself is compared, so an unexpected write-back would appear
        // in this list and fail the test.
        for (const std::string& call : scene.rasterizer->calls) {
            if (!call.starts_with("draw_hardware")) asked.push_back(call);
        }
        EXPECT_EQ(asked, lookups) << c.name << ": no write-back for a unit on a surface";
    }
}

TEST(HardwareDraw, TextureOfSeveralLevelsIsNotAskedForOneSurface) {
    HardwareScene scene(true, true);
    // The width of 16 is 2 to the power 4, and with one extra level allowed the texture has two
    // levels, 16 x 16 and 8 x 8.
    scene.list.write(0x84, 1u << 16).write(0x82, (16u << 16) | 16);  // L = min(1, 4 - 3) = 1
    // The rasterizer would say yes if asked, so the missing call shows that the draw path decides
    // from the number of levels.
    scene.rasterizer->in_one_surface = true;
    scene.quad();
    scene.run(scene.list);
    EXPECT_TRUE(scene.calls_of("region_in_one_surface").empty());
    // A unit without a format is not bound to a surface, and its texture comes from guest memory.
    EXPECT_EQ(scene.rasterizer->draws.at(0).surfaces[0].format, std::nullopt);
}

TEST(HardwareDraw, TextureOverlappingPendingDrawingIsWrittenBackFirst) {
    HardwareScene scene(true, true);
    // This surface covers the texture exactly but has no drawing pending, so guest memory is
    // already up to date and it must not cause a write-back.
    Surface clean{.drawing_pending = false, .address = scene.texture_virtual(), .width = 8, .height = 8};
    Surface drawn = clean;
    drawn.drawing_pending = true;
    // Rows 0 to 8 count as drawn, which is the whole height. The same surface is listed twice to
    // show that one write-back serves the range.
    drawn.end_drawn_row = 8;
    scene.rasterizer->surfaces = {clean, drawn, drawn};
    scene.rasterizer->failures["write_back_range"] = "boom";
    testkit::LogCapture capture("warn");
    scene.quad();
    scene.run(scene.list);
    // The size is that of the texture in guest memory: 8 x 8 texels of 4 bytes are 256 bytes.
    EXPECT_EQ(scene.calls_of("write_back_range"),
              std::vector<std::string>{fmt::format("write_back_range 0x{:08X} 256", scene.texture_virtual())})
        << "once for the range, for the first surface that overlaps it";
    EXPECT_TRUE(capture.contains("the GPU could not write back a buffer, boom"));
    EXPECT_EQ(scene.rasterizer->draws.size(), 1u) << "the draw goes on";
    // The texture is still decoded after the failed write-back, from whatever guest memory holds
    // at that point.
    EXPECT_EQ(scene.rasterizer->draws.at(0).texel_counts[0], 64u);
}

TEST(HardwareDraw, UnitOnASurfaceRedrawsInSoftwareWithoutTheRasterizer) {
    HardwareScene scene(true, true);
    scene.rasterizer->written_rows = true;
    // The texture starts at row 0 of a surface 8 rows high and fits completely, so its texels are
    // not decoded for the hardware draw. When the draw is declined, software needs them and has to
    // decode them itself.
    scene.rasterizer->found_surface = std::pair<std::size_t, std::uint32_t>{0, 0};
    scene.rasterizer->surfaces.push_back(Surface{.height = 8});
    scene.rasterizer->failures["draw_hardware"] = "declined";
    // The pointer is remembered so that the test can tell whether the same rasterizer is in place
    // after the redo.
    orvane_gpu::HardwareRasterizer* installed = scene.gpu.rasterizer.get();
    scene.quad();
    testkit::Picture picture = scene.draw();
    EXPECT_EQ(scene.gpu.rasterizer.get(), installed) << "the rasterizer is back";
    // The wait ends the write-back. A lookup during the redo would be recorded after it and could
    // bind the unit to the surface again, which software cannot read.
    EXPECT_EQ(scene.rasterizer->calls.back(), "wait_for_batches") << "the redo asks the rasterizer nothing";
    EXPECT_EQ(picture.rgba, software_picture(true).rgba) << "the texture decoded from guest memory";
}

// Edge cases of the index list.
std::vector<std::uint32_t> generated(const IndexList& list) {
    // The span points into the vector that the next call fills again, so the indices are copied
    // out. A list that passes on the guest's buffer gives an empty result here.
    const auto* indices = std::get_if<std::span<const std::uint32_t>>(&list);
    if (!indices) return {};
    return {indices->begin(), indices->end()};
}

TEST(HardwareIndexList, VerticesWithoutIndices) {
    std::vector<std::uint32_t> reused;
    IndexDescription vertices{IndexKind::Remapped};
    // The first argument is the topology and the second the number of vertices. A strip of 5 gives
    // 3 triangles, with the first two corners swapped in every other one.
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(1, 5, vertices, std::nullopt, reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 3, 2, 3, 4}));
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(2, 5, vertices, std::nullopt, reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
    // Seven vertices make two whole triangles, and the one left over is dropped.
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(0, 7, vertices, std::nullopt, reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(3, 7, vertices, std::nullopt, reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}))
        << "geometry output is a list";
    // One vertex makes no triangle. The count of triangles must not be taken as 1 - 2 in unsigned
    // arithmetic, which would wrap to a huge number.
    EXPECT_TRUE(generated(orvane_gpu::hardware_index_list(1, 1, vertices, std::nullopt, reused)).empty());
    // The positions of the strip, 0, 1, 2, 2, 1, 3, are looked up in this list and give 7, 6, 5,
    // 5, 6, 4.
    std::vector<std::uint64_t> remapped{7, 6, 5, 4};
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(1, 4, vertices, remapped, reused)),
              (std::vector<std::uint32_t>{7, 6, 5, 5, 6, 4}))
        << "positions through the remapped list";
    // The capacity is read before a smaller list is built, since the vector is meant to be reused
    // from draw to draw without allocating again.
    std::size_t capacity = reused.capacity();
    orvane_gpu::hardware_index_list(0, 3, vertices, std::nullopt, reused);
    EXPECT_EQ(reused.capacity(), capacity) << "the vector keeps its storage";
}

TEST(HardwareIndexList, IndexedFansSubtractTheBase) {
    std::vector<std::uint32_t> reused;
    // These are 16-bit indices with the low byte first: 10, 11, 12 and 13. Less the base of 10
    // they become 0 to 3.
    std::vector<std::uint8_t> wide{10, 0, 11, 0, 12, 0, 13, 0};
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(2, 4, {IndexKind::Indexed, true, 10, wide}, std::nullopt,
                                                        reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    // The indices become 2, 1, 0 and 3, so the fan turns around vertex 2: the first index is its
    // centre, not the smallest one.
    std::vector<std::uint8_t> narrow{12, 11, 10, 13};
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(2, 4, {IndexKind::Indexed, false, 10, narrow}, std::nullopt,
                                                        reused)),
              (std::vector<std::uint32_t>{2, 1, 0, 2, 0, 3}));
    // Index 9 lies below the base of 10, and 9 - 10 gives 0xFFFFFFFF. The value is passed on
    // without being clamped.
    std::vector<std::uint8_t> below{9, 10, 11};
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(2, 3, {IndexKind::Indexed, false, 10, below}, std::nullopt,
                                                        reused)),
              (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 1}))
        << "the subtraction wraps in u32";
    // Without an index buffer the positions count from 0, and the base of 30 is not subtracted
    // from them.
    EXPECT_EQ(generated(orvane_gpu::hardware_index_list(2, 4, {IndexKind::NotIndexed, false, 30, {}}, std::nullopt,
                                                        reused)),
              (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}))
        << "a fan of vertex arrays";
}

TEST(HardwareIndexList, ListsAndStripsPassTheGuestBufferOn) {
    std::vector<std::uint32_t> reused;
    std::vector<std::uint8_t> bytes{1, 2, 3};
    IndexList strip = orvane_gpu::hardware_index_list(1, 3, {IndexKind::Indexed, true, 1, bytes}, std::nullopt, reused);
    ASSERT_TRUE(std::holds_alternative<GuestIndices>(strip));
    const auto& guest = std::get<GuestIndices>(strip);
    ASSERT_TRUE(guest.bytes);
    // Equal pointers show that the bytes are not copied, so the guest's index bytes have to
    // outlive the list that refers to them.
    EXPECT_EQ(guest.bytes->data(), bytes.data());
    EXPECT_TRUE(guest.wide);
    EXPECT_TRUE(guest.strip);
    // Without an index buffer the list still takes the guest form, and the missing bytes tell the
    // rasterizer to draw the vertices in order.
    IndexList arrays = orvane_gpu::hardware_index_list(0, 3, {IndexKind::NotIndexed}, std::nullopt, reused);
    ASSERT_TRUE(std::holds_alternative<GuestIndices>(arrays));
    EXPECT_FALSE(std::get<GuestIndices>(arrays).bytes) << "no index buffer";
    EXPECT_FALSE(std::get<GuestIndices>(arrays).strip);
}

using gpu_test::RegisterFile;

TEST(GpuOutputLayout, SevenOutputsThroughTheMask) {
    RegisterFile regs{};
    // This is the number of output descriptions in use. The seven words after it describe one
    // output register each, in the order of the bits set in the mask.
    regs[0x4F] = 7;
    regs[0x50] = 0x03020100;  // position
    regs[0x51] = 0x07060504;  // quaternion
    regs[0x52] = 0x0B0A0908;  // colour
    regs[0x53] = 0x0F0E0D0C;  // texture coordinates 0 and 1
    regs[0x54] = 0x1F1F1F10;  // texture coordinate 0 w
    regs[0x55] = 0x1F141312;  // view
    regs[0x56] = 0x1F1F1716;  // texture coordinate 2
    auto word = [](std::uint32_t r, std::uint32_t c) { return 4 * r + c; };
    // The table is in the order the rasterizer reads it, not in register order: position, colour,
    // texture coordinates 0 and 1, texture coordinate 2, quaternion, view, the w of texture
    // coordinate 0, then two unused entries. That makes 24 in all, and the shift moves the
    // register numbers.
    auto layout_for = [&](std::uint32_t mask, std::uint32_t shift) {
        orvane_gpu::OutputLayout table;
        std::size_t i = 0;
        for (std::uint32_t c = 0; c < 4; ++c) table[i++] = word(0 + shift, c);
        for (std::uint32_t c = 0; c < 4; ++c) table[i++] = word(2 + shift, c);
        for (std::uint32_t c = 0; c < 4; ++c) table[i++] = word(3 + shift, c);
        for (std::uint32_t c = 0; c < 2; ++c) table[i++] = word(6 + shift, c);
        for (std::uint32_t c = 0; c < 4; ++c) table[i++] = word(1 + shift, c);
        for (std::uint32_t c = 0; c < 3; ++c) table[i++] = word(5 + shift, c);
        table[i++] = word(4 + shift, 0);
        table[i++] = orvane_gpu::layout_absent;
        table[i++] = orvane_gpu::layout_absent;
        (void)mask;
        return table;
    };
    orvane_gpu::OutputLayoutCache cache;
    regs[0x2BD] = 0x7F;
    EXPECT_EQ(orvane_gpu::gpu_output_layout(cache, regs), layout_for(0x7F, 0));
    // The mask 0xFE starts at register 1, so the first description belongs to register 1 and all
    // the entries in use grow by 4.
    regs[0x2BD] = 0xFE;
    EXPECT_EQ(orvane_gpu::gpu_output_layout(cache, regs), layout_for(0xFE, 1));
    // Just registers 0 and 15 are written. The second description, the quaternion, therefore goes
    // to register 15, whose entries start at 4 x 15 = 60.
    regs[0x2BD] = 0x8001;
    orvane_gpu::OutputLayout sparse = orvane_gpu::gpu_output_layout(cache, regs);
    for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(sparse[c], c) << "slot 0 is register 0";
        EXPECT_EQ(sparse[14 + c], 60 + c) << "slot 1 is register 15";
    }
    // These outputs are described, but the mask has no register left for them. They get a marker
    // different from the one for outputs that are not described at all.
    for (std::size_t i : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19, 20, 21}) {
        EXPECT_EQ(sparse[i], orvane_gpu::layout_no_register) << i;
    }
    EXPECT_EQ(sparse[22], orvane_gpu::layout_absent);
    // With a count of 0 a fixed layout is used: position from register 0, colour from register 2
    // (entries 8 to 11) and texture coordinate 0 from register 3 (entries 12 and 13).
    regs[0x4F] = 0;
    regs[0x2BD] = 0x7F;
    orvane_gpu::OutputLayout fallback = orvane_gpu::gpu_output_layout(cache, regs);
    for (std::size_t i = 0; i < fallback.size(); ++i) {
        std::uint32_t want = orvane_gpu::layout_absent;
        if (i < 4) want = static_cast<std::uint32_t>(i);
        else if (i < 8) want = static_cast<std::uint32_t>(8 + i - 4);
        else if (i < 10) want = static_cast<std::uint32_t>(12 + i - 8);
        EXPECT_EQ(fallback[i], want) << i;
    }
}

TEST(GpuOutputLayout, KeptWithItsKeyOf36Bytes) {
    RegisterFile regs{};
    regs[0x4F] = 1;
    regs[0x50] = 0x03020100;
    orvane_gpu::OutputLayoutCache cache;
    orvane_gpu::OutputLayout first = orvane_gpu::gpu_output_layout(cache, regs);
    // A computed table holds layout_absent in its last entry, so reading 42 there proves that the
    // kept table was returned and not built again.
    cache.table[23] = 42;  // marks the kept table
    EXPECT_EQ(orvane_gpu::gpu_output_layout(cache, regs)[23], 42u) << "the same key gives the kept table";
    regs[0x100] = 5;  // outside the key
    EXPECT_EQ(orvane_gpu::gpu_output_layout(cache, regs)[23], 42u);
    // The key has nine words: the count at 0x4F, the seven descriptions from 0x50 to 0x56, and the
    // mask at 0x2BD. The loop tries both ends of the consecutive run and the separate mask.
    for (std::uint32_t reg : {0x4Fu, 0x56u, 0x2BDu}) {
        // The mark is set again because the previous round built the table anew and removed it.
        cache.table[23] = 42;
        regs[reg] ^= 0x100;
        EXPECT_EQ(orvane_gpu::gpu_output_layout(cache, regs)[23], orvane_gpu::layout_absent) << std::hex << reg;
    }
    (void)first;
}

TEST(SurfaceOverlap, PendingRowsOfAnRgba8Surface) {
    constexpr std::uint32_t a = 0x18000000;
    Surface surface{.drawing_pending = true, .first_drawn_row = 10, .end_drawn_row = 20, .address = a, .width = 400,
                    .format = ColorFormat::Rgba8, .height = 240};
    // A row is 400 pixels of 4 bytes, or 1600 bytes, so the drawn bytes run from 16000 up to but
    // not including 32000. The four checks stand on both sides of each end: a range that just
    // touches does not overlap, and one byte more does.
    EXPECT_TRUE(orvane_gpu::surface_overlap(surface, a + 10 * 1600, 1));
    EXPECT_FALSE(orvane_gpu::surface_overlap(surface, a + 20 * 1600, 16));
    EXPECT_TRUE(orvane_gpu::surface_overlap(surface, a, 10 * 1600 + 1));
    EXPECT_FALSE(orvane_gpu::surface_overlap(surface, a, 10 * 1600));
    // Rows 12 to 14 excluded: the test splits into rows 10-12 and 14-20.
    surface.excluded = std::pair<std::uint32_t, std::uint32_t>{12 * 1600, 14 * 1600};
    EXPECT_TRUE(orvane_gpu::surface_overlap(surface, a + 11 * 1600, 1));
    // The excluded pair is in bytes from the start of the surface and its end is not included, so
    // a range of exactly rows 12 and 13 overlaps nothing.
    EXPECT_FALSE(orvane_gpu::surface_overlap(surface, a + 12 * 1600, 2 * 1600));
    EXPECT_TRUE(orvane_gpu::surface_overlap(surface, a + 14 * 1600, 1));
    // The range starts in an excluded row, but its last byte is the first of row 14, which is
    // still pending. Looking at the start alone would miss it.
    EXPECT_TRUE(orvane_gpu::surface_overlap(surface, a + 13 * 1600, 1600 + 1));
    surface.excluded = std::pair<std::uint32_t, std::uint32_t>{0, 30 * 1600};
    EXPECT_FALSE(orvane_gpu::surface_overlap(surface, a, 40 * 1600)) << "everything drawn is excluded";
    surface.excluded.reset();
    surface.drawing_pending = false;
    EXPECT_FALSE(orvane_gpu::surface_overlap(surface, a + 10 * 1600, 1));
    // A depth surface takes its pixel size from depth_bytes: 10 pixels of 3 bytes make a row of
    // 30, and row 1 covers bytes 30 to 59.
    Surface depth{.drawing_pending = true, .first_drawn_row = 1, .end_drawn_row = 2, .address = a, .width = 10,
                  .depth = true, .depth_bytes = 3};
    EXPECT_TRUE(orvane_gpu::surface_overlap(depth, a + 59, 1));
    EXPECT_FALSE(orvane_gpu::surface_overlap(depth, a + 60, 1));
    // The depth size is left at 3 on purpose. With the depth flag off the colour format decides,
    // and rows of 20 bytes put row 1 at bytes 20 to 39.
    Surface rgb565 = depth;
    rgb565.depth = false;
    rgb565.format = ColorFormat::Rgb565;
    EXPECT_TRUE(orvane_gpu::surface_overlap(rgb565, a + 39, 1));
    EXPECT_FALSE(orvane_gpu::surface_overlap(rgb565, a + 40, 1));
    // Two rows of 1600 bytes from here run past the top of the 32-bit range, and so does the range
    // asked about. Ends computed in 32 bits would wrap to small numbers and the overlap would be
    // lost.
    Surface high{.drawing_pending = true, .first_drawn_row = 0, .end_drawn_row = 2, .address = 0xFFFFFF00,
                 .width = 400, .format = ColorFormat::Rgba8};
    EXPECT_TRUE(orvane_gpu::surface_overlap(high, 0xFFFFFFF0, 0x100)) << "sizes in 64 bits";
}

TEST(TextureRanges, ByteSizesRoundLevelsToNearestAndTheLastUp) {
    // This format has 4 bits a texel. The 9 texels of the 3 x 3 level take 4.5 bytes, and the next
    // level is 1 x 1 and takes half a byte.
    EXPECT_EQ(orvane_gpu::texture_range_size(12, 3, 3, 1), 5u + 1u) << "4.5 bytes to 5, then 0.5 up to 1";
    EXPECT_EQ(orvane_gpu::texture_range_size(12, 3, 1, 1), 2u) << "1.5 to 2, then no texel";
    EXPECT_EQ(orvane_gpu::texture_range_size(12, 3, 3, 0), 5u) << "a single level rounds up";
    // Both dimensions halve from level to level, so 16 x 16, 8 x 8 and 4 x 4 texels of 4 bytes are
    // added up.
    EXPECT_EQ(orvane_gpu::texture_range_size(0, 16, 16, 2), 1024u + 256u + 64u);
    EXPECT_EQ(orvane_gpu::texture_range_size(1, 8, 8, 0), 192u);
    EXPECT_EQ(orvane_gpu::texture_range_size(13, 8, 8, 0), 64u);
    EXPECT_EQ(orvane_gpu::texture_range_size(15, 8, 8, 0), 256u) << "formats from 14 on count 32 bits";
    EXPECT_EQ(orvane_gpu::texture_range_size(0, 2047, 2047, 0), 2047ull * 2047 * 4);
}

TEST(TextureRanges, TwoDimensionalAndCubeUnits) {
    constexpr std::uint32_t linear = 0x14000000;
    RegisterFile regs{};
    regs[0x92] = (64u << 16) | 32;  // unit 1: 64 x 32
    regs[0x94] = 3u << 16;          // up to level 3; t = 5 gives L = 2
    regs[0x95] = 0x20001000 / 8;
    regs[0x96] = 3;  // Rgb565, 16 bits
    // The range starts 0x1000 into the linear heap, as the physical address is 0x20001000. At 2
    // bytes a texel, 64 x 32 gives 4096 bytes, and the two smaller levels give 1024 and 256.
    EXPECT_EQ(orvane_gpu::texture_byte_ranges(regs, 1, linear),
              (std::vector<orvane_gpu::TextureRange>{{linear + 0x1000, 4096 + 1024 + 256}}));
    // Unit 0 as a cube map of 8 x 8 faces.
    regs[0x83] = 1u << 28;
    regs[0x82] = (8u << 16) | 8;
    regs[0x8E] = 0;
    // The first face's register also supplies the high address bits, 0x01C00000, which the other
    // five faces share.
    regs[0x85] = 0x01C00010;  // bits 22-27: 0x07
    regs[0x86] = 0xFFC00020;  // only bits 0-21 count
    regs[0x87] = 0;
    regs[0x88] = 0x30;
    regs[0x89] = 0x00400000;  // nothing in bits 0-21: the high bits alone
    regs[0x8A] = 0x40;
    auto physical = [](std::uint32_t word) { return word * 8; };
    auto virtual_of = [&](std::uint32_t word) { return orvane_gpu::gpu_virtual_address(physical(word), linear); };
    // Face words are in units of 8 bytes, and a face of 8 x 8 texels at 4 bytes takes 256. The
    // third and fifth faces have no low bits of their own, so both point at the shared high bits.
    std::vector<orvane_gpu::TextureRange> faces{{virtual_of(0x01C00010), 256}, {virtual_of(0x01C00020), 256},
                                                {virtual_of(0x01C00000), 256}, {virtual_of(0x01C00030), 256},
                                                {virtual_of(0x01C00000), 256}, {virtual_of(0x01C00040), 256}};
    EXPECT_EQ(orvane_gpu::texture_byte_ranges(regs, 0, linear), faces);
    // Now the shared high bits are gone too. The faces at 0x87 and 0x89 come out as zero and drop
    // from the list, which leaves three.
    regs[0x85] = 0;
    EXPECT_EQ(orvane_gpu::texture_byte_ranges(regs, 0, linear),
              (std::vector<orvane_gpu::TextureRange>{{virtual_of(0x20), 256}, {virtual_of(0x30), 256}, {virtual_of(0x40), 256}}))
        << "0x85 = 0: the first non-zero face starts the list";
    regs[0x82] = (8u << 16) | 16;  // levels follow the width alone
    regs[0x84] = 1u << 16;
    // The expected size is a single level of 8 x 16 texels, although 0x84 now allows a second one.
    EXPECT_EQ(orvane_gpu::texture_byte_ranges(regs, 0, linear).front().size, 8u * 16 * 4);
}

TEST(TextureCoherence, SeededRandomUnitsAndSurfaces) {
    // The fixed seed makes a failing round repeat with the same standard library. Another
    // library's distributions may draw different numbers from it.
    std::mt19937 random(62);
    gpu_test::GpuFixture f;
    f.map_linear(0, 0x100000);
    orvane_gpu::DrawContext context{f.memory, 0, f.machine.kernel.linear_base};
    // The bound is included, so any(1) is a coin toss and any(3) gives 0 to 3 surfaces.
    auto any = [&](std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound)(random); };
    for (int round = 0; round < 2000; ++round) {
        testkit::RecordingRasterizer rasterizer;
        rasterizer.written_rows = any(1) != 0;
        rasterizer.in_one_surface = any(1) != 0;
        // The index goes up to 4 while there are at most 3 surfaces, so the rasterizer's answer
        // may name a surface that does not exist, and the code under test has to cope with it.
        if (any(1)) rasterizer.found_surface = std::pair<std::size_t, std::uint32_t>{any(4), any(0xFFFFFFFF)};
        for (std::uint32_t n = any(3); n > 0; --n) {
            // The fields are drawn independently, so rows may end before they begin and sizes may
            // run far past 32 bits of address space. Multiplications and additions on them have to
            // hold for such values.
            Surface s{.drawing_pending = any(1) != 0, .first_drawn_row = any(0xFFFFFFFF),
                      .end_drawn_row = any(0xFFFFFFFF), .address = any(0xFFFFFFFF), .width = any(0xFFFFFFFF),
                      .depth = any(1) != 0, .depth_bytes = any(0xFFFFFFFF), .format = ColorFormat(any(4)),
                      .height = any(0xFFFFFFFF)};
            if (any(1)) s.excluded = std::pair<std::uint32_t, std::uint32_t>{any(0xFFFFFFFF), any(0xFFFFFFFF)};
            rasterizer.surfaces.push_back(s);
        }
        RegisterFile regs{};
        // These are the texture units' registers, so sizes, formats, level counts and cube
        // settings come up in combinations that a program would hardly set.
        for (std::uint32_t r = 0x80; r < 0xA0; ++r) regs[r] = any(0xFFFFFFFF);
        auto surfaces = orvane_gpu::prepare_unit_surfaces(rasterizer, context, regs);
        for (std::uint32_t unit = 0; unit < 3; ++unit) {
            if (((regs[0x80] >> unit) & 1) == 0) EXPECT_EQ(surfaces[unit], UnitSurface{}) << "a disabled unit";
            for (const auto& range : orvane_gpu::texture_byte_ranges(regs, unit, context.linear_base)) {
                // The answer is dropped because random input has no expected value. The loop shows
                // that the range and overlap code gets through it without crashing, and tools that
                // watch memory or arithmetic can find more.
                for (const Surface& s : rasterizer.surfaces) orvane_gpu::surface_overlap(s, range.address, range.size);
            }
        }
    }
}

}  // namespace

// The per-draw driver and its pipelines on the fake driver, over a real
// machine's memory: what a draw records, which pass it opens, what it
// marks, and which pipeline it draws with.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>

#include "../gpu_fixture.h"
#include "fake_rasterizer.h"
#include "orvane_gpu/memory_watches.h"
#include "orvane_gpu/raster/vulkan/draw.h"
#include "orvane_gpu/raster/vulkan/pipelines.h"
#include "orvane_gpu/raster/vulkan/uniforms.h"
#include "testkit/testkit.h"

namespace {

using namespace raster_vulkan_test;
using orvane_gpu::ColorFormat;

// Width of the colour and depth targets and their default height. At four bytes a pixel a row is
// 128 bytes, so one target takes 4096 bytes.
constexpr std::uint32_t side = 32;

// Fixture for the draw tests. SetUp leaves a register file, three vertices and one triangle that
// draw without error; a test changes what it needs, builds a description with draw(), hands it to
// run() and then reads the fake's event list or the rasterizer's own state.
class VulkanDriver : public FakeRasterizer {
protected:
    void SetUp() override {
        FakeRasterizer::SetUp();
        r = build();
        // A fatal failure here keeps the test body from running, so the tests may use r without
        // checking it again.
        ASSERT_TRUE(r);
        base = f.machine.kernel.linear_base;
        // Colour sits at base, depth at base + 0x10000 and one test's extra surface at base +
        // 0x20000. They must stay inside this mapping and apart from one another.
        f.map_linear(0, 0x100000);
        // Colour and depth writes, depth test less, a plain combiner.
        registers[0x113] = 0xF;
        registers[0x115] = 1;
        // Bit 0 turns the depth test on and the code from bit 4 picks the comparison; code 4 is
        // less in the table that depth_compare() is checked against further down. 0xF00 is the
        // colour write mask and 0x1000 the depth write.
        registers[0x107] = 0xF00 | 0x1000 | 1 | (4 << 4);
        triangles = {{{0, 1, 2}}};
        screens.resize(3);
        const float corners[3][2] = {{0, 0}, {side, 0}, {0, side}};
        for (int i = 0; i < 3; ++i) {
            screens[i].x = corners[i][0];
            screens[i].y = corners[i][1];
            screens[i].z = 0.5f;
            // With an inverse w of 1, the colour over w below is the colour itself, pure red.
            screens[i].inv_w = 1;
            screens[i].color_over_w = {1, 0, 0, 1};
        }
    }

    // Describes one draw over the whole target from the fixture's present registers and vertices.
    // Tests set registers before calling it and narrow the clip afterwards; the clip is left, top,
    // right, bottom, with rows counted from the top.
    orvane_gpu::HardwareDraw draw(bool depth = true, std::uint32_t height = side) {
        orvane_gpu::HardwareDraw d;
        d.vertices = orvane_gpu::ShadedTriangles{screens, triangles};
        d.registers = registers;
        d.clip = {0, 0, static_cast<std::int32_t>(side), static_cast<std::int32_t>(height)};
        d.color_address = base;
        d.width = side;
        d.height = height;
        // Scale first, then offset: a vertex depth is multiplied by -1 and nothing is added.
        d.depth_map = {-1, 0, false};
        d.depth_buffer = depth;
        d.depth_address = base + 0x10000;
        d.depth_bytes = 4;
        d.color_format = ColorFormat::Rgba8;
        return d;
    }

    orvane_gpu::RasterResult run(const orvane_gpu::HardwareDraw& d) { return r->draw_hardware(f.gpu, f.memory, d); }
    // Counts recorded commands of exactly this name from event `first` on. The bare text or the
    // text followed by a space must match, since a prefix alone would also count longer names:
    // vkCmdDrawIndexed begins vkCmdDrawIndexedIndirect.
    std::size_t recorded(std::string_view name, std::size_t first) const {
        const std::string bare = "record " + std::string(name);
        std::size_t n = 0;
        for (const std::string& event : events(bare, first))
            if (event == bare || event.starts_with(bare + " ")) n += 1;
        return n;
    }

    gpu_test::GpuFixture f;
    // Declared after f and therefore destroyed before it, so the rasterizer goes while the machine
    // it drew from still exists.
    std::unique_ptr<VulkanRasterizer> r;
    std::uint32_t base = 0;
    std::array<std::uint32_t, 768> registers{};
    std::vector<orvane_gpu::Screen> screens;
    std::vector<std::array<std::uint32_t, 3>> triangles;
};

TEST_F(VulkanDriver, DrawsWithNothingToDrawRecordNothing) {
    ASSERT_TRUE(run(draw()));
    // The draw before this has made the surfaces and opened the pass, so an event past the mark
    // can come only from the draws that should be skipped.
    const std::size_t mark = vulkan.events.size();
    auto outside = draw();
    // The clip starts at x = 40, right of the 32-pixel target, so their intersection is empty.
    outside.clip = {40, 0, 64, 32};
    ASSERT_TRUE(run(outside));
    auto flat = draw();
    // Top and bottom are both 10, a clip of no rows.
    flat.clip = {0, 10, 32, 10};
    ASSERT_TRUE(run(flat));
    const std::vector<std::array<std::uint32_t, 3>> none;
    auto empty = draw();
    empty.vertices = orvane_gpu::ShadedTriangles{screens, none};
    ASSERT_TRUE(run(empty));
    // The in-between picture alone is not drawn on the GPU yet.
    r->in_between = 2;
    ASSERT_TRUE(run(draw()));
    // Put back so that the strip below is judged by its vertex count and not skipped for the
    // in-between setting.
    r->in_between = 0;
    // A strip of two vertices shaded on the GPU has no triangle.
    const orvane_gpu::GpuShadingArrays arrays;
    // The last value is the vertex count. A strip of n vertices has n - 2 triangles, so 2 gives
    // none and the 3 used further down gives one.
    const orvane_gpu::DrawInput input = orvane_gpu::GpuShadingInput{f.gpu.vertex_unit, arrays, false, false, 0, {}, 2};
    auto strip = draw();
    strip.vertices = orvane_gpu::GpuShadingBlock{orvane_gpu::GuestIndices{std::nullopt, false, true}, &input, {}, {}, 0};
    ASSERT_TRUE(run(strip));
    // Skipping has to happen before anything is recorded: the event list has not grown, and the
    // pass of the first draw is still open for the next one.
    EXPECT_EQ(vulkan.events.size(), mark);
    EXPECT_TRUE(r->recording.pass);
    // With three it has one, which is not drawn on the GPU yet.
    const orvane_gpu::DrawInput three = orvane_gpu::GpuShadingInput{f.gpu.vertex_unit, arrays, false, false, 0, {}, 3};
    strip.vertices = orvane_gpu::GpuShadingBlock{orvane_gpu::GuestIndices{std::nullopt, false, true}, &three, {}, {}, 0};
    auto refused = run(strip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vertices shaded on the GPU are not built yet");
}

TEST_F(VulkanDriver, DrawsIntoTheSameTargetsKeepTheirPass) {
    // Taken before the first draw, so the single vkCmdBeginRendering counted below is the one that
    // both draws share.
    std::size_t mark = vulkan.events.size();
    ASSERT_TRUE(run(draw()));
    ASSERT_TRUE(run(draw()));
    EXPECT_EQ(recorded("vkCmdBeginRendering", mark), 1u);
    EXPECT_EQ(recorded("vkCmdDrawIndexed", mark), 2u);
    // A draw without depth after one with it opens a pass of its own.
    mark = vulkan.events.size();
    // The colour target is the same, but the set of attachments differs, and that is fixed when a
    // rendering pass begins. The open pass must end before the new one starts.
    ASSERT_TRUE(run(draw(false)));
    EXPECT_EQ(recorded("vkCmdEndRendering", mark), 1u);
    EXPECT_EQ(recorded("vkCmdBeginRendering", mark), 1u);
    // The pass holds indices into surface_objects, not the surfaces themselves.
    const VulkanSurface& color = r->surface_objects[r->recording.pass->color];
    EXPECT_EQ(color.drawn_rows, (RowRange{0, side}));
    EXPECT_FALSE(r->recording.pass->has_depth);
    // A new surface's image is made outside the pass.
    ASSERT_TRUE(load_surface_from_memory(*r, f.memory, base + 0x20000, side, side, color_kind(ColorFormat::Rgba8),
                                         true, std::nullopt));
    // No draw follows the load, so it is the load itself that ended the pass.
    EXPECT_FALSE(r->recording.pass);
}

TEST_F(VulkanDriver, ATallerSurfaceAtTheAddressIsDrawnShifted) {
    // Loaded before the draw, so that the draw finds a 64-row surface at its own colour address
    // and uses it instead of a 32-row one.
    auto tall = load_surface_from_memory(*r, f.memory, base, side, 2 * side, color_kind(ColorFormat::Rgba8), true,
                                         std::nullopt);
    ASSERT_TRUE(tall) << tall.error();
    const std::size_t mark = vulkan.events.size();
    auto d = draw(false);
    d.clip = {0, 8, 32, 16};
    ASSERT_TRUE(run(d));
    EXPECT_EQ(r->recording.pass->color, *tall);
    // Memory starts with a picture's bottom row. The 32-row framebuffer therefore fills the first
    // 32 memory rows of the 64-row surface, which are the lower half of the image: its top lies at
    // y = 64 - 32 = 32.
    EXPECT_EQ(events("record vkCmdSetViewport", mark),
              std::vector<std::string>{"record vkCmdSetViewport 0.000000 32.000000 32.000000 32.000000"});
    // The clip's top of 8 is moved by the same 32 rows to 40, and its height stays 16 - 8 = 8.
    EXPECT_EQ(events("record vkCmdSetScissor", mark), std::vector<std::string>{"record vkCmdSetScissor 0 40 32 8"});
    // Rows 16-24 of the framebuffer counted from its start in memory.
    EXPECT_EQ(r->surface_objects[*tall].drawn_rows, (RowRange{16, 24}));
}

// Guest memory that records the watches a draw asks for.
struct RecordedWatches final : gpu_test::WatchedMemory, orvane_gpu::MemoryWatches {
    using WatchedMemory::WatchedMemory;
    // Requests are kept in the order they arrive and are not merged, so a test sees both how many
    // were made and how wide each one was.
    void watch_writes(std::uint32_t start, std::uint32_t length) override { writes.emplace_back(start, length); }
    void watch_reads(std::uint32_t start, std::uint32_t length) override { reads.emplace_back(start, length); }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
};

// What a draw changes is watched, one widening range a surface: the colour
// for writes, the depth for writes and reads.
TEST_F(VulkanDriver, DrawnRowsAreWatched) {
    // Passed to draw_hardware() directly, because run() uses the fixture's plain memory.
    RecordedWatches memory(f.memory);
    constexpr std::uint32_t row = side * 4;
    auto lower = draw();
    lower.clip = {0, 8, 32, 16};  // rows 16-24 from the buffer's start
    ASSERT_TRUE(r->draw_hardware(f.gpu, memory, lower));
    using Range = std::pair<std::uint32_t, std::uint32_t>;
    // With 128-byte rows, 16-24 start 2048 bytes into the buffer and are 1024 bytes long. Colour
    // is asked for before depth, and the depth ranges have the same size because its pixels are
    // four bytes too.
    EXPECT_EQ(memory.writes, (std::vector<Range>{{base + 16 * row, 8 * row}, {base + 0x10000 + 16 * row, 8 * row}}));
    EXPECT_EQ(memory.reads, (std::vector<Range>{{base + 0x10000 + 16 * row, 8 * row}}));
    // Inside what is watched: nothing more.
    ASSERT_TRUE(r->draw_hardware(f.gpu, memory, lower));
    EXPECT_EQ(memory.writes.size(), 2u);
    auto upper = draw();
    upper.clip = {0, 0, 32, 8};  // rows 24-32
    ASSERT_TRUE(r->draw_hardware(f.gpu, memory, upper));
    // Two more requests, one for colour and one for depth.
    ASSERT_EQ(memory.writes.size(), 4u);
    // The request is for the joined range and not just the new rows: 16-24 and 24-32 give 16-32,
    // which is 2048 bytes from offset 2048.
    EXPECT_EQ(memory.writes[2], (Range{base + 16 * row, 16 * row}));
    EXPECT_EQ(memory.reads.back(), (Range{base + 0x10000 + 16 * row, 16 * row}));
}

TEST_F(VulkanDriver, FixedFunctionStateComesFromTheRegisters) {
    // Logic op 6 (no-op) without the feature writes no colour.
    r->logic_op_feature = false;
    registers[0x102] = 6;
    ASSERT_TRUE(run(draw(false)));
    // The colour surface is still made, the one surface here since the draw has no depth, but no
    // rows are marked. Marking them would claim that the GPU holds newer pixels than memory.
    EXPECT_TRUE(r->surface_objects.size() == 1 && !r->surface_objects[0].drawn_rows);
    r->logic_op_feature = true;
    // Code 3 is copy, which leaves colour writes as they are for the rest of the test.
    registers[0x102] = 3;

    // Depth test off with writes on: the test is on and always passes.
    registers[0x107] = 0xF00 | 0x1000;
    std::size_t mark = vulkan.events.size();
    ASSERT_TRUE(run(draw()));
    // Vulkan writes no depth while its depth test is disabled, so a draw that writes without
    // testing must turn the test on.
    EXPECT_EQ(events("record vkCmdSetDepthTestEnable", mark),
              std::vector<std::string>{"record vkCmdSetDepthTestEnable 1"});
    // 7 is VK_COMPARE_OP_ALWAYS, so the enabled test rejects no fragment.
    EXPECT_EQ(events("record vkCmdSetDepthCompareOp", mark),
              std::vector<std::string>{"record vkCmdSetDepthCompareOp 7"});
    const VulkanSurface& depth = r->surface_objects[r->recording.pass->depth];
    // Depth counts as drawn although the registers leave the test off, because the write bit is
    // set.
    EXPECT_EQ(depth.drawn_rows, (RowRange{0, side}));
    EXPECT_EQ(depth.read_watched_rows, (RowRange{0, side}));
    EXPECT_EQ(depth.write_watched_rows, (RowRange{0, side}));

    // The depth compare table.
    const VkCompareOp table[8] = {VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_EQUAL,
                                  VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,   VK_COMPARE_OP_LESS_OR_EQUAL,
                                  VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_GREATER_OR_EQUAL};
    // The console's codes are not in Vulkan's order: code 1 is always, while 1 in VkCompareOp is
    // less. A plain cast would pick the wrong comparison.
    for (std::uint32_t code = 0; code < 8; ++code) EXPECT_EQ(depth_compare(code), table[code]) << code;
    // Blending or copy means no logic operation.
    std::array<std::uint32_t, 768> words{};
    // With word 0x100 at zero, blending is off as far as the driver can tell from the registers
    // and the code is handed on. Setting 0x100 there gives 255, the value for no logic operation.
    words[0x102] = 11;
    EXPECT_EQ(draw_logic_op(words), 11u);
    words[0x100] = 0x100;
    EXPECT_EQ(draw_logic_op(words), 255u);
    words[0x100] = 0;
    // Copy writes the source unchanged, the same as no operation, so it also gives 255 and needs
    // no logic operation in the pipeline.
    words[0x102] = 3;
    EXPECT_EQ(draw_logic_op(words), 255u);
}

TEST_F(VulkanDriver, WhatTheFragmentStageCannotDrawYetIsRefused) {
    // Taken before the refused draws, so the single indexed draw counted at the end shows that
    // neither of them recorded one.
    const std::size_t mark = vulkan.events.size();
    registers[0x80] = 1;  // texture unit 0
    auto refused = run(draw());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "textures are not drawn on the GPU yet");
    registers[0x80] = 0;
    registers[0xE0] = 7;  // gas
    refused = run(draw());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "gas is not drawn on the GPU yet");
    // Both refusal causes are cleared by now, so the last draw is decided by its combiner source
    // alone.
    registers[0xE0] = 0;
    // Texture 0 as a combiner source reads (0, 0, 0, 1) while its unit is off.
    registers[0xC0] = 3;
    EXPECT_TRUE(run(draw()));
    EXPECT_EQ(recorded("vkCmdDrawIndexed", mark), 1u);
}

TEST_F(VulkanDriver, CpuShadedVerticesBecomeRecords) {
    // Returns two byte offsets into the current batch's buffer: first the vertex records, second
    // the indices.
    auto written = write_batch_floats(*r, screens, triangles, side, side, orvane_gpu::DepthMap{-1, 1, false});
    ASSERT_TRUE(written) << written.error();
    // Index data must start on a multiple of its own size, four bytes for 32-bit indices.
    EXPECT_EQ(written->second % 4, 0u);
    EXPECT_EQ(written->first % 16, 0u);
    float record[24];
    // A record is 24 floats, 96 bytes, so this reads the second vertex, the corner at (32, 0). Its
    // two coordinates differ, which would show a swap of x and y.
    std::memcpy(record, r->current.buffer.mapped + written->first + 96, sizeof(record));
    // Pixels become clip coordinates by 2 x position / size - 1: 2 x 32 / 32 - 1 = 1 for x, and 2
    // x 0 / 32 - 1 = -1 for y.
    EXPECT_FLOAT_EQ(record[0], 1.0f);   // x = 32 of 32
    EXPECT_FLOAT_EQ(record[1], -1.0f);  // y = 0
    EXPECT_FLOAT_EQ(record[3], 1.0f);
    EXPECT_FLOAT_EQ(record[4], 1.0f);
    EXPECT_FLOAT_EQ(record[14], 0.5f);  // 0.5 x -1 + 1
    std::uint32_t indices[3];
    std::memcpy(indices, r->current.buffer.mapped + written->second, sizeof(indices));
    EXPECT_EQ((std::array{indices[0], indices[1], indices[2]}), (std::array<std::uint32_t, 3>{0, 1, 2}));
}

TEST_F(VulkanDriver, IdenticalUniformWordsAreUploadedOncePerBatch) {
    ASSERT_TRUE(run(draw()));
    const std::uint64_t first = r->uploads.draw.offset;
    ASSERT_TRUE(run(draw()));
    // An unchanged offset means the second draw reused the words already in the batch instead of
    // writing them again.
    EXPECT_EQ(r->uploads.draw.offset, first);
    // Upload offsets belong to the batch whose buffer holds them, so after a submission the next
    // draw has to write its words into the new batch.
    ASSERT_TRUE(submit_batch(*r));
    registers[0xC3] = 0x11223344;
    ASSERT_TRUE(run(draw()));
    ASSERT_TRUE(r->uploads.draw.valid);
    std::uint32_t words[4];
    std::memcpy(words, r->current.buffer.mapped + r->uploads.draw.offset, sizeof(words));
    EXPECT_EQ(words[3], 0x11223344u);  // stage 0's constant colour
}

// A key for the pipeline tests. Both constants are non-zero so that it shows when fallback_key()
// clears them; constant_dynamic stays 0, which tells this key's own pipeline from the fallback.
PipelineKey a_key() {
    PipelineKey key;
    key.constants[0] = 0xF000F;
    key.constants[constant_alpha_test] = 0x11;
    return key;
}

TEST_F(VulkanDriver, KeysDifferingOnlyInWhatTheyDoNotBakeShareAPipeline) {
    PipelineKey a = a_key();
    PipelineKey b = a;
    // static_blend is 0 in both keys, so the blend word is set while drawing and must not split
    // pipelines.
    b.blend_word = 0x76540000;
    EXPECT_TRUE(same_pipeline(a, b));
    // Keys that compare equal must also hash equal, or a hash table would miss the pipeline and
    // make it twice.
    EXPECT_EQ(PipelineKeyHash{}(a), PipelineKeyHash{}(b));
    // Set in both keys, so the blend word is still the one difference; now it is baked and does
    // separate them.
    a.static_blend = b.static_blend = 1;
    EXPECT_FALSE(same_pipeline(a, b));
    b = a;
    // A made-up handle that is compared and not used. The shader module counts only for the
    // Translated stage, set in both keys two lines below.
    b.module = reinterpret_cast<VkShaderModule>(std::uintptr_t{9});
    EXPECT_TRUE(same_pipeline(a, b));
    a.stage = b.stage = VertexStage::Translated;
    EXPECT_FALSE(same_pipeline(a, b));

    // The fallback takes the generic vertex stage without a module and clears the baked constants.
    // With constant_dynamic set, its shader takes those settings at run time, so keys that differ
    // in these constants can share it.
    const PipelineKey fallback = fallback_key(a);
    EXPECT_EQ(fallback.stage, VertexStage::Generic);
    EXPECT_EQ(fallback.module, VK_NULL_HANDLE);
    EXPECT_EQ(fallback.constants[constant_dynamic], 1u);
    EXPECT_EQ(fallback.constants[0], 0u);
    EXPECT_EQ(fallback.constants[constant_alpha_test], 0u);
}

TEST_F(VulkanDriver, APipelineFromTheCacheIsTakenWithoutAJob) {
    testkit::LogCapture log;
    auto pipeline = pipeline_for_draw(*r, a_key(), false);
    ASSERT_TRUE(pipeline) << pipeline.error();
    EXPECT_EQ(r->pipelines.jobs, 0u);
    ASSERT_EQ(vulkan.graphics_pipelines.size(), 1u);
    // With this flag Vulkan returns VK_PIPELINE_COMPILE_REQUIRED instead of compiling. The fake
    // reports success here, which stands for a pipeline the cache already holds, so no job is
    // needed.
    EXPECT_EQ(vulkan.graphics_pipelines[0].flags, VkPipelineCreateFlags{VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT});
    EXPECT_TRUE(log.contains("took pipeline 1 from the cache in "));
    // The same key again is the last one.
    EXPECT_EQ(pipeline_for_draw(*r, a_key(), false), pipeline);
    EXPECT_EQ(vulkan.graphics_pipelines.size(), 1u);
}

// A pipeline the cache lacks is queued once; the job runs at once, and
// while its pipeline is missing the fallback draws.
TEST_F(VulkanDriver, APipelineTheCacheLacksIsQueuedOnce) {
    struct Case {
        const char* name;
        bool job_fails;
    };
    const Case cases[] = {{"the job compiles it", false}, {"the job fails", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rasterizer for each case, so the job count and the known keys of the first case
        // do not reach the second.
        r = build();
        vulkan.graphics_pipelines.clear();
        // The answers are used up in order: the first goes to the attempt from the cache, the
        // second to the job. Creations after those succeed, which lets the fallback be made when
        // the job has failed.
        if (c.job_fails)
            vulkan.answer_in_turn("vkCreateGraphicsPipelines", {VK_PIPELINE_COMPILE_REQUIRED, VK_ERROR_OUT_OF_DEVICE_MEMORY});
        else
            vulkan.answer_in_turn("vkCreateGraphicsPipelines", {VK_PIPELINE_COMPILE_REQUIRED});
        auto pipeline = pipeline_for_draw(*r, a_key(), false);
        ASSERT_TRUE(pipeline) << pipeline.error();
        EXPECT_EQ(r->pipelines.jobs, 1u);
        // The attempt from the cache, the job, and the fallback when the job failed.
        ASSERT_EQ(vulkan.graphics_pipelines.size(), c.job_fails ? 3u : 2u);
        EXPECT_EQ(vulkan.graphics_pipelines[0].flags,
                  VkPipelineCreateFlags{VK_PIPELINE_CREATE_FAIL_ON_PIPELINE_COMPILE_REQUIRED_BIT});
        // The job passes no flag, so it may compile; it builds the specialised pipeline, not the
        // dynamic one.
        EXPECT_EQ(vulkan.graphics_pipelines[1].flags, 0u);
        EXPECT_EQ(vulkan.graphics_pipelines[1].constants[constant_dynamic], 0u);
        if (c.job_fails) EXPECT_EQ(vulkan.graphics_pipelines[2].constants[constant_dynamic], 1u);
        // The key is attempted once only.
        PipelineKey other = a_key();
        // Another key has to come between, or the repeated a_key() would be answered as the last
        // key and its stored state would not be looked up.
        other.write_mask = 7;
        ASSERT_TRUE(pipeline_for_draw(*r, other, false));
        // Counted after the other key's pipeline is made, so that growth past this number could
        // come only from a second attempt at a_key().
        const std::size_t made = vulkan.graphics_pipelines.size();
        ASSERT_TRUE(pipeline_for_draw(*r, a_key(), false));
        // The other key came from the cache and queued nothing. The first key is not queued again
        // even where its job failed; otherwise a failing pipeline would be compiled anew at each
        // draw.
        EXPECT_EQ(r->pipelines.jobs, 1u);
        EXPECT_EQ(vulkan.graphics_pipelines.size(), made);
    }
}

TEST_F(VulkanDriver, GenericShadersDrawEverythingThroughTheFallback) {
    r->switches.generic_shaders = true;
    ASSERT_TRUE(run(draw()));
    registers[0xC0] = 0xE;  // another combiner
    ASSERT_TRUE(run(draw()));
    EXPECT_EQ(r->pipelines.jobs, 0u);
    // Without this check an empty list would let the loop below pass with nothing tested.
    ASSERT_FALSE(vulkan.graphics_pipelines.empty());
    for (const auto& made : vulkan.graphics_pipelines) {
        EXPECT_EQ(made.constants[constant_dynamic], 1u);
        // The fallback is created without the cache-only flag, since nothing else could draw in
        // its place if the cache lacked it.
        EXPECT_EQ(made.flags, 0u);
    }
}

TEST_F(VulkanDriver, PipelinesBakeTheBlendAndTheLogicOperation) {
    // Without these two features the blend and the logic operation cannot be set while drawing, so
    // the pipeline must carry them.
    r->dynamic_blend = false;
    r->dynamic_logic_op = false;
    struct Case {
        std::uint8_t logic_op;
        bool enable;
        VkLogicOp op;
    };
    // 255 stands for no logic operation. Its enable is off, so its op is not checked below.
    const Case cases[] = {{255, false, VK_LOGIC_OP_COPY}, {11, true, VK_LOGIC_OP_XOR}, {4, true, VK_LOGIC_OP_SET}};
    for (const Case& c : cases) {
        PipelineKey key = a_key();
        key.logic_op = c.logic_op;
        key.static_blend = 1;
        // The digits 6 and 7 come out as the colour factors source alpha and one minus source
        // alpha, and the digit F as the alpha factor one.
        key.blend_word = 0xFF760506;
        // Cleared for each case so that entry 0 is the pipeline just made.
        vulkan.graphics_pipelines.clear();
        ASSERT_TRUE(compile_pipeline_now(*r, key));
        ASSERT_EQ(vulkan.graphics_pipelines.size(), 1u);
        const auto& made = vulkan.graphics_pipelines[0];
        EXPECT_EQ(made.logic_op_enable, c.enable) << int{c.logic_op};
        if (c.enable) EXPECT_EQ(made.logic_op, c.op) << int{c.logic_op};
        EXPECT_TRUE(made.blend_enable);
        EXPECT_EQ(made.src_color, VK_BLEND_FACTOR_SRC_ALPHA);
        EXPECT_EQ(made.dst_color, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
        EXPECT_EQ(made.src_alpha, VK_BLEND_FACTOR_ONE);
        EXPECT_EQ(made.color_op, VK_BLEND_OP_ADD);
        EXPECT_TRUE(made.depth_clamp);
        EXPECT_EQ(made.vertex_attributes, 6u);
        // The number holds with both switches above off. Moving a state between baked and dynamic
        // changes it.
        EXPECT_EQ(made.dynamic_states, 13u);
    }
}

// Every console logic operation becomes its Vulkan one in the pipeline.
TEST_F(VulkanDriver, TheLogicOperationTable) {
    constexpr VkLogicOp table[16] = {
        VK_LOGIC_OP_CLEAR,         VK_LOGIC_OP_AND,          VK_LOGIC_OP_AND_REVERSE, VK_LOGIC_OP_COPY,
        VK_LOGIC_OP_SET,           VK_LOGIC_OP_COPY_INVERTED, VK_LOGIC_OP_NO_OP,      VK_LOGIC_OP_INVERT,
        VK_LOGIC_OP_NAND,          VK_LOGIC_OP_OR,           VK_LOGIC_OP_NOR,         VK_LOGIC_OP_XOR,
        VK_LOGIC_OP_EQUIVALENT,    VK_LOGIC_OP_AND_INVERTED, VK_LOGIC_OP_OR_REVERSE,  VK_LOGIC_OP_OR_INVERTED,
    };
    // Codes 3 and 6 are enabled here like the rest: compile_pipeline_now() bakes the code it is
    // given, and turning copy into 255 is left to draw_logic_op().
    for (std::uint8_t code = 0; code < 16; ++code) {
        PipelineKey key = a_key();
        key.logic_op = code;
        vulkan.graphics_pipelines.clear();
        ASSERT_TRUE(compile_pipeline_now(*r, key));
        ASSERT_EQ(vulkan.graphics_pipelines.size(), 1u);
        EXPECT_TRUE(vulkan.graphics_pipelines[0].logic_op_enable) << int{code};
        EXPECT_EQ(vulkan.graphics_pipelines[0].logic_op, table[code]) << int{code};
    }
}

// Random register files through the driver: each draw records or answers
// a text, and nothing else happens.
TEST_F(VulkanDriver, RandomRegisterFilesDrawOrAnswer) {
    // A fixed seed gives the same 200 rounds in each run, so a failing round can be repeated.
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        // About a quarter of the words are random and the others zero, so some draws get past the
        // refusals instead of failing on the first odd register.
        for (auto& word : registers) word = random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : 0;
        auto d = draw(random() % 2 == 0);
        d.depth_bytes = 2 + random() % 3;
        // Left and top run from -16 to 47, right and bottom from 0 to 63, so clips may be
        // negative, past the target, empty or reversed.
        d.clip = {static_cast<std::int32_t>(random() % 64) - 16, static_cast<std::int32_t>(random() % 64) - 16,
                  static_cast<std::int32_t>(random() % 64), static_cast<std::int32_t>(random() % 64)};
        if (random() % 4 == 0) triangles[0][1] = 1000;  // past the vertices
        const std::size_t draws = r->current.counts.draws;
        auto drawn = run(d);
        // A draw that succeeds may also add nothing, for example when its clip is empty.
        if (drawn) EXPECT_LE(r->current.counts.draws, draws + 1);
        else EXPECT_FALSE(drawn.error().empty());
        // Put back for the next round, which would otherwise still point past the three vertices.
        triangles[0][1] = 1;
    }
}


// A lighting configuration with two lights and a third beyond their count.
orvane_gpu::LightingConfig two_lights() {
    orvane_gpu::LightingConfig c;
    c.configuration = 4;
    c.slot_count = 2;
    c.bump_mode = orvane_gpu::BumpMode::NormalMap;
    c.bump_slot = 3;
    c.renormalize = true;
    c.shadow_mode = true;
    c.shadow_slot = 1;
    c.invert = true;
    c.shadow_primary = true;
    c.fresnel_secondary = true;
    c.clamp_highlights = true;
    c.needs_half_vector = true;
    c.needs_view_vector = true;
    c.d0 = {true, {3, 2.0f, true}};
    c.fr = {true, {1, 0.5f, false}};
    c.rg = {true, {0, 1.0f, true}};
    c.sp = {true, {4, 1.0f, true}};
    c.global_ambient = {0.25f, 0.5f, 0.75f};
    auto& first = c.lights[0];
    // The id differs from the light's place in the list, 0. The per-light tables go by this id, so
    // mixing the two up would show in the table mask.
    first.id = 5;
    first.directional = true;
    first.position = {1, 2, 3};
    first.position_unit = {0.25f, 0.5f, 0.75f};
    first.spot_direction = {0, 0, -1};
    first.diffuse = {0.5f, 0.25f, 0.125f};
    first.spotlight = true;
    first.distance_attenuation = 1;
    first.bias = 0.5f;
    first.scale = 0.25f;
    auto& second = c.lights[1];
    second.two_sided = true;
    second.geometric1 = true;
    second.shadow = true;
    second.bias = 3;  // attenuation off: no distance words
    // Non-zero although slot_count is 2, so writing lights past the count would leave a trace in
    // the block.
    c.lights[2].diffuse = {1, 1, 1};
    return c;
}

// Gives the bit patterns of four floats, so that float members of the block can be compared
// exactly with its integer words.
Words4 float_words(float a, float b, float c, float d) {
    return {std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b), std::bit_cast<std::uint32_t>(c),
            std::bit_cast<std::uint32_t>(d)};
}

template <typename T>
Words4 words_of(const T& v) {
    // Copies a four-word member as raw bits. The static_assert turns away types of another size,
    // which memcpy would read past or cut short.
    Words4 w;
    static_assert(sizeof(T) == sizeof(w));
    std::memcpy(w.data(), &v, sizeof(w));
    return w;
}

TEST(VulkanDrawBlock, LightingWordsFollowTheBlockLayout) {
    const orvane_gpu::LightingConfig c = two_lights();
    // Starts with one word to show that write_lighting_words() appends; the lighting words are
    // read from index 1.
    std::vector<std::uint32_t> words{7};
    write_lighting_words(c, words);
    ASSERT_EQ(words.size(), 1 + lighting_block_words);
    DrawBlock block;
    // The lighting words are one unbroken run that starts at light_config, so a single copy fills
    // that part of the block.
    std::memcpy(&block.light_config, words.data() + 1, lighting_block_words * 4);
    // The third word packs the bump settings: mode 1, slot 3 from bit 4 and renormalize in bit 8,
    // together 0x131.
    EXPECT_EQ(block.light_config, (Words4{4, 2, (3u << 4) | 0x100 | 1, 1 | (1u << 4) | 0x100 | 0x200 | 0x800}));
    EXPECT_EQ(block.light_flags, (Words4{0, 1, 1, 3}));
    // D0, D1, Fresnel, reflection red, green, blue, spotlight.
    EXPECT_EQ(block.lookups[0], (Words4{1, 3, 1, std::bit_cast<std::uint32_t>(2.0f)}));
    EXPECT_EQ(block.lookups[1], Words4{});
    EXPECT_EQ(block.lookups[2], (Words4{1, 1, 0, std::bit_cast<std::uint32_t>(0.5f)}));
    EXPECT_EQ(block.lookups[3], Words4{});
    EXPECT_EQ(block.lookups[4], (Words4{1, 0, 1, std::bit_cast<std::uint32_t>(1.0f)}));
    EXPECT_EQ(block.lookups[5], Words4{});
    EXPECT_EQ(block.lookups[6], (Words4{1, 4, 1, std::bit_cast<std::uint32_t>(1.0f)}));
    EXPECT_EQ(words_of(block.global_ambient), float_words(0.25f, 0.5f, 0.75f, 0));
    const Light& first = block.lights[0];
    EXPECT_EQ(first.flags, (Words4{light_bits::directional | light_bits::distance_attenuation | light_bits::spotlight,
                                   5, 0, 0}));
    EXPECT_EQ(words_of(first.position), float_words(1, 2, 3, 0));
    EXPECT_EQ(words_of(first.direction), float_words(0.25f, 0.5f, 0.75f, 0));
    EXPECT_EQ(words_of(first.spot), float_words(0, 0, -1, 0));
    EXPECT_EQ(words_of(first.diffuse), float_words(0.5f, 0.25f, 0.125f, 0));
    // Bias comes before scale, and both are written because this light's distance attenuation is
    // on.
    EXPECT_EQ(words_of(first.distance), float_words(0.5f, 0.25f, 0, 0));
    const Light& second = block.lights[1];
    EXPECT_EQ(second.flags, (Words4{light_bits::two_sided | light_bits::geometric1 | light_bits::shadowed, 0, 0, 0}));
    EXPECT_EQ(words_of(second.distance), Words4{});
    // Lights past the count are all zero.
    for (std::size_t i = 2; i < 8; ++i) {
        std::array<std::uint32_t, 36> light_words{};
        std::memcpy(light_words.data(), &block.lights[i], sizeof(Light));
        EXPECT_EQ(light_words, (std::array<std::uint32_t, 36>{})) << "light " << i;
    }
    // D0, Fresnel, reflection green, light 5's spotlight and attenuation.
    EXPECT_EQ(lighting_table_mask(c), 1u | (1u << 3) | (1u << 5) | (1u << 13) | (1u << 21));
    orvane_gpu::LightingConfig unlit_tables;
    EXPECT_EQ(lighting_table_mask(unlit_tables), 0u);
}

// Adds lighting, procedural texture and fog sources to the draw fixture, and reads back what a
// draw wrote to the batch's buffer. The offsets are good for the current batch, so a test reads
// them before it submits.
class VulkanUploads : public VulkanDriver {
protected:
    std::vector<std::uint32_t> uploaded_draw_words() const {
        std::vector<std::uint32_t> words(draw_words);
        std::memcpy(words.data(), r->current.buffer.mapped + r->uploads.draw.offset, draw_words * 4);
        return words;
    }
    orvane_gpu::HardwareDraw lit_draw() {
        auto d = draw();
        // The draw points at the fixture's own members, so a table changed between two draws is
        // seen by the second.
        d.lighting = &lighting;
        d.lighting_tables = &luts;
        d.proctex = true;
        d.proctex_tables = &proctex;
        d.fog = true;
        d.fog_table = &fog;
        return d;
    }
    // Entry `index` of the Tables upload at `offset`.
    orvane_gpu::LutEntry table_entry(std::uint64_t offset, std::uint32_t index) const {
        orvane_gpu::LutEntry e;
        // An entry is two floats, 8 bytes. The index is widened before the multiplication so that
        // the offset is worked out in 64 bits.
        std::memcpy(&e, r->current.buffer.mapped + offset + std::uint64_t{index} * 8, sizeof(e));
        return e;
    }
    orvane_gpu::LightingConfig lighting = two_lights();
    orvane_gpu::LightingLuts luts;
    orvane_gpu::ProctexLuts proctex;
    orvane_gpu::FogLut fog;
};

TEST_F(VulkanUploads, ADrawWithoutLightingHasNoLightingWords) {
    registers[0xFD] = 0x11223344;
    ASSERT_TRUE(run(draw()));
    std::vector<std::uint32_t> words = uploaded_draw_words();
    EXPECT_EQ(words[offsetof(DrawBlock, misc) / 4 + 1], 0x11223344u);
    EXPECT_EQ(words[offsetof(DrawBlock, flags) / 4 + 1], 0u);
    // Bytes 272 to 1584 are the lighting part: ten rows of 16 bytes for settings, lookups and
    // ambient, then eight lights of 144 bytes, 160 + 1152 = 1312. Zeroing them lets unlit draws
    // share equal words.
    for (std::size_t w = 272 / 4; w < 1584 / 4; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;
    ASSERT_TRUE(r->pipelines.last_key);
    EXPECT_EQ(r->pipelines.last_key->constants[constant_lighting], 0u);
    EXPECT_TRUE(r->table_uploads.sets.empty());

    ASSERT_TRUE(run(lit_draw()));
    words = uploaded_draw_words();
    EXPECT_EQ(words[offsetof(DrawBlock, flags) / 4 + 1], 1u);
    EXPECT_EQ(words[offsetof(DrawBlock, light_config) / 4], 4u);
    EXPECT_EQ(r->pipelines.last_key->constants[constant_lighting], 1u);
}

TEST_F(VulkanUploads, TablesAreUploadedOncePerBatchAndHashedOnlyAfterAChange) {
    luts.tables[0][5] = {0.25f, 0.5f};
    luts.tables[21][255] = {0.75f, -0.25f};  // light 5's attenuation
    proctex.color[7] = {1, 2, 3, 4};
    proctex.alpha_map[127] = {0.5f, 0};
    fog.entries[127] = {0.125f, 0.0625f};
    ASSERT_TRUE(run(lit_draw()));
    const std::uint32_t tables_in_use = 5;  // D0, Fresnel, reflection green, spotlight and attenuation of light 5
    EXPECT_EQ(r->table_uploads.uploads, 1u);
    // Just the five tables that the lighting uses are hashed, not the whole set.
    EXPECT_EQ(r->table_uploads.hashed, tables_in_use);
    ASSERT_EQ(r->table_uploads.sets.size(), 1u);
    // A set pairs what identifies its contents with the offset of its upload.
    const std::uint64_t offset = r->table_uploads.sets[0].second;
    EXPECT_EQ(offset % r->storage_alignment, 0u);
    EXPECT_EQ(table_entry(offset, 5), (orvane_gpu::LutEntry{0.25f, 0.5f}));
    // Lighting tables lie one after another with 256 entries each, so this is entry 21 x 256 + 255
    // = 5631.
    EXPECT_EQ(table_entry(offset, 21 * 256 + 255), (orvane_gpu::LutEntry{0.75f, -0.25f}));
    // The alpha map is the third of the 128-entry procedural texture maps, hence 2 x 128 before
    // its entry 127.
    EXPECT_EQ(table_entry(offset, table_slot::proctex_maps + 2 * 128 + 127), (orvane_gpu::LutEntry{0.5f, 0}));
    // A colour has four floats and fills two entries, so colour 7 lies in entries 14 and 15.
    EXPECT_EQ(table_entry(offset, table_slot::proctex_colors + 14), (orvane_gpu::LutEntry{1, 2}));
    EXPECT_EQ(table_entry(offset, table_slot::proctex_colors + 15), (orvane_gpu::LutEntry{3, 4}));
    EXPECT_EQ(table_entry(offset, table_slot::fog + 127), (orvane_gpu::LutEntry{0.125f, 0.0625f}));

    // The same sources in one batch: one upload, however the rest differs.
    registers[0xC3] = 0x01020304;
    ASSERT_TRUE(run(lit_draw()));
    EXPECT_EQ(r->table_uploads.uploads, 1u);
    EXPECT_EQ(r->table_uploads.hashed, tables_in_use);

    // After a submission they are uploaded again, without hashing again.
    ASSERT_TRUE(submit_batch(*r));
    EXPECT_TRUE(r->table_uploads.sets.empty());
    ASSERT_TRUE(run(lit_draw()));
    EXPECT_EQ(r->table_uploads.uploads, 2u);
    // The hashes outlive the batch while the generations stand still; just the uploaded copy is
    // lost with the submission.
    EXPECT_EQ(r->table_uploads.hashed, tables_in_use);

    // A table written between two draws of one batch: hashed again and the
    // new contents uploaded.
    luts.tables[0][5] = {0.5f, 0};
    // Changes are noticed by generation and not by comparing contents. Whoever writes a table must
    // raise both numbers, or the next draw would use the old upload.
    luts.generation += 1;
    luts.table_generations[0] = luts.generation;
    ASSERT_TRUE(run(lit_draw()));
    EXPECT_EQ(r->table_uploads.uploads, 3u);
    EXPECT_GT(r->table_uploads.hashed, tables_in_use);
    EXPECT_EQ(table_entry(r->table_uploads.sets.back().second, 5), (orvane_gpu::LutEntry{0.5f, 0}));
    // Back to the first contents: the batch holds them already.
    luts.tables[0][5] = {0.25f, 0.5f};
    luts.generation += 1;
    luts.table_generations[0] = luts.generation;
    // Read before the draw. It is the copy uploaded after the submission, with the same contents
    // that the table has now been given again.
    const std::uint64_t first_of_batch = r->table_uploads.sets.front().second;
    ASSERT_TRUE(run(lit_draw()));
    // The raised generation forces a new hash, but the hash matches a set of this batch, so the
    // draw goes back to that offset without uploading.
    EXPECT_EQ(r->table_uploads.uploads, 3u);
    EXPECT_EQ(r->table_uploads.last->second, first_of_batch);
}

TEST_F(VulkanUploads, TablesThatDoNotFitFailTheDraw) {
    // No draw has come before in this test, so the batch and its buffer must be opened by hand.
    ASSERT_TRUE(begin_batch(*r));
    // Leaves 1000 bytes free, far less than the 61440 the tables need, which is 7680 entries of 8
    // bytes. The size is the same although no procedural texture or fog tables are given.
    r->fill = r->current.buffer.size - 1000;
    auto tables = upload_lookup_tables(*r, &luts, nullptr, nullptr, 1);
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error(), "a draw needs 61440 more bytes than a batch has");
    // A failed upload must leave no set behind and not move the fill, or a later draw could use an
    // offset where nothing was written.
    EXPECT_TRUE(r->table_uploads.sets.empty());
    EXPECT_EQ(r->fill, r->current.buffer.size - 1000);
}

}  // namespace

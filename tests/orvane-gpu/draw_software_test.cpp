// Software draws through draw_triangles on a machine's memory: the target
// size and rows, the windows it reads and writes back, and the drawn-target
// log.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/software.h"
#include "testkit/counting_allocator.h"

namespace {

using orvane_gpu::ClipVertex;

// The fixed w of 1 makes x and y normalised device coordinates as given: -1 to 1 spans the
// viewport, and the divide by w changes nothing.
ClipVertex clip_vertex(float x, float y, std::array<float, 4> color = {1, 0, 0, 1}) {
    ClipVertex v;
    v.values = {x, y, -0.5f, 1.0f};
    for (unsigned c = 0; c < 4; ++c) v.values[orvane_gpu::clip::color + c] = color[c];
    return v;
}

// Covers the viewport whole.
const std::vector<ClipVertex> covering{clip_vertex(-1, -1), clip_vertex(3, -1), clip_vertex(-1, 3)};

// The colour buffer's 2 MiB span ends at 0x300000, exactly where the depth buffer begins, so the
// two windows never overlap.
constexpr std::uint32_t color_offset = 0x100000;
constexpr std::uint32_t depth_offset = 0x300000;
constexpr std::uint32_t buffer_span = 0x200000;

struct SoftwareDraw : ::testing::Test, gpu_test::GpuFixture {
    SoftwareDraw() {
        map_linear(color_offset, buffer_span);
        map_linear(depth_offset, buffer_span);
        // 0xEE marks bytes no draw has touched. The tests draw full-intensity colour, which stores
        // 255, so a leftover 0xEE proves that a pixel was not written.
        std::memset(host(fcram(color_offset)), 0xEE, buffer_span);
        std::memset(host(fcram(depth_offset)), 0xEE, buffer_span);
        // Buffer address registers hold the address divided by 8.
        regs(0x11D) = fcram(color_offset) / 8;
        regs(0x11C) = fcram(depth_offset) / 8;
        regs(0x107) = 0xF00;  // colour writes, no depth test
        regs(0x113) = 1;
        regs(0x102) = 3;  // Copy: no logic operation
        target(8, 8, true);
        viewport(8, 8);
    }
    std::uint32_t& regs(std::uint32_t id) { return gpu.pica_regs[id]; }
    // Packs the size the way the register wants it: width in the low bits, height less one from
    // bit 12, the upright flag in bit 24. A call with 8, 240, false gives 8 | (239 << 12) =
    // 0xEF008.
    void target(std::uint32_t width, std::uint32_t height, bool upright) {
        regs(0x11E) = width | ((height - 1) << 12) | (upright ? 1u << 24 : 0);
    }
    // The registers take half the size as a 24-bit float, so a width of 16 is stored as 8.0. This
    // leaves the target size alone, which lets a test make the two disagree.
    void viewport(float width, float height) {
        regs(0x041) = testkit::float24(width / 2);
        regs(0x043) = testkit::float24(height / 2);
    }
    // Each new context starts with a memory write count of 0. Reusing one across draws adds the
    // counts up.
    orvane_gpu::DrawContext context() { return {memory, 0, memory.linear_base(), nullptr}; }
    bool draw(orvane_gpu::DrawContext& c, const std::vector<ClipVertex>& vertices = covering) {
        return orvane_gpu::draw_triangles(gpu, c, orvane_gpu::ShadedInput{vertices});
    }
    // The Rgba8 pixel of buffer row `row` (memory order), column x.
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t row, std::uint32_t width) {
        // The width must be that of the buffer as drawn, since the tiled position depends on it.
        // After a 16-wide viewport that is 16, even though the target register still says 8.
        return host(fcram(color_offset)) + orvane_gpu::tiled_index(x, row, width) * 4;
    }
};

// The target register still says 8 x 8 here. The drawn buffer takes the larger viewport width, so
// the logged size is 16 x 8 x 4 = 512 bytes.
TEST_F(SoftwareDraw, WideViewportWidensTheTarget) {
    viewport(16, 8);
    auto c = context();
    EXPECT_TRUE(draw(c));
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(pixel(x, 3, 16)[3], 255) << x;
    EXPECT_EQ(host(fcram(color_offset))[16 * 8 * 4], 0xEE);  // past the 16 x 8 buffer
    ASSERT_EQ(gpu.texture_cache.drawn_targets.size(), 1u);
    EXPECT_EQ(gpu.texture_cache.drawn_targets[0].size, 16u * 8 * 4);
    EXPECT_EQ(c.memory_writes, 1u);
}

TEST_F(SoftwareDraw, WithoutTheUprightBitRowsRunFromTheBufferTop) {
    target(8, 240, false);
    viewport(8, 240);
    // NDC y from 0.9 to 1 is screen y [228, 240), flipped to draw rows
    // [0, 12): buffer rows 239 down to 228.
    std::vector<ClipVertex> strip{clip_vertex(-1, 0.9f), clip_vertex(3, 0.9f), clip_vertex(-1, 1.0f),
                                  clip_vertex(3, 0.9f), clip_vertex(3, 1.0f), clip_vertex(-1, 1.0f)};
    auto c = context();
    draw(c, strip);
    for (std::uint32_t row = 0; row < 240; ++row) {
        // The strip is 12 rows high, as (0.9 + 1) / 2 x 240 = 228. Draw row r lands in buffer row
        // 239 - r, so rows 0 and 11 land in 239 and 228.
        EXPECT_EQ(pixel(2, row, 8)[3], row >= 228 ? 255 : 0xEE) << "buffer row " << row;
    }
}

// The triangle's highest y is -1.5, below the viewport's edge at -1, so it covers no row. The draw
// still returns true because it was handled, and with no rows there is no window to write back.
TEST_F(SoftwareDraw, TrianglesOutsideTheRowsTouchNothing) {
    std::vector<ClipVertex> below{clip_vertex(-1, -3), clip_vertex(1, -3), clip_vertex(-1, -1.5f)};
    auto c = context();
    EXPECT_TRUE(draw(c, below));
    EXPECT_EQ(c.memory_writes, 0u);
    EXPECT_EQ(pixel(0, 0, 8)[0], 0xEE);
}

TEST_F(SoftwareDraw, DepthWindowOnlyWhenTheDepthBufferIsUsed) {
    // The fixture's 0x107 value leaves depth test and depth writes off, so a depth format and
    // 0x115 alone must not bring the depth buffer in.
    regs(0x116) = 2;  // 3-byte depth, test and writes off
    regs(0x115) = 1;
    auto c = context();
    draw(c);
    EXPECT_EQ(gpu.texture_cache.drawn_targets.size(), 1u);
    EXPECT_EQ(c.memory_writes, 1u);
    EXPECT_EQ(host(fcram(depth_offset))[0], 0xEE);
    // Depth writes on: the depth buffer is logged and written back too.
    regs(0x107) = 0xF00 | (1u << 12);
    // A new context restarts the write count, so the 2 below is one write for colour and one for
    // depth in this draw. The log lives in the GPU and carries over: colour keeps its entry and
    // depth becomes the second.
    auto d = context();
    draw(d);
    ASSERT_EQ(gpu.texture_cache.drawn_targets.size(), 2u);
    EXPECT_EQ(gpu.texture_cache.drawn_targets[1].size, 8u * 8 * 3);
    EXPECT_EQ(d.memory_writes, 2u);
    EXPECT_NE(host(fcram(depth_offset))[0], 0xEE);
}

TEST_F(SoftwareDraw, NoColourWritesTouchNoColour) {
    // Either switch alone is enough: an empty colour mask in 0x107, or 0 in 0x113. Both registers
    // are set on each pass so the first case does not leak into the second.
    for (auto [control, enable] : {std::pair{0x000u, 1u}, std::pair{0xF00u, 0u}}) {
        regs(0x107) = control;
        regs(0x113) = enable;
        auto c = context();
        draw(c);
        EXPECT_EQ(c.memory_writes, 0u);
        EXPECT_EQ(pixel(1, 1, 8)[3], 0xEE);
    }
}

TEST_F(SoftwareDraw, RepeatedTargetKeepsOneEntryWithTheLaterStamp) {
    // Both draws share this context, so its write count reaches 2 while the log still holds a
    // single entry for the target.
    auto c = context();
    draw(c);
    draw(c);
    ASSERT_EQ(gpu.texture_cache.drawn_targets.size(), 1u);
    EXPECT_EQ(gpu.texture_cache.drawn_targets[0].stamp, 2u);
    EXPECT_EQ(c.memory_writes, 2u);
}

TEST_F(SoftwareDraw, NoViewportDrawsNothingAndRawArraysAreDeclined) {
    // A zero half-width leaves no area to draw. That counts as handled, so the result is true and
    // no target is logged.
    regs(0x041) = 0;
    auto c = context();
    EXPECT_TRUE(draw(c));
    EXPECT_TRUE(gpu.texture_cache.drawn_targets.empty());
    // The viewport has to be back before the raw arrays are offered, otherwise the empty viewport
    // could decide the result. False tells the caller to supply shaded vertices instead.
    viewport(8, 8);
    orvane_gpu::GpuShadingArrays arrays;
    EXPECT_FALSE(orvane_gpu::draw_triangles(gpu, c, orvane_gpu::GpuShadingInput{gpu.vertex_unit, arrays}));
}

TEST_F(SoftwareDraw, HugeViewportClampsTheTarget) {
    regs(0x041) = 0x7EFFFF;  // near 2^64
    regs(0x043) = 0x7EFFFF;
    testkit::mark_allocations();
    auto c = context();
    EXPECT_TRUE(draw(c));
    // The limit is one clamped colour buffer: 2048 x 2048 x 4 bytes is exactly 16 MiB. Sizing from
    // the raw viewport would ask for far more.
    EXPECT_LE(testkit::allocations_since_mark().largest, std::size_t{16} << 20);
    ASSERT_EQ(gpu.texture_cache.drawn_targets.size(), 1u);
    EXPECT_EQ(gpu.texture_cache.drawn_targets[0].size, 2048u * 2048 * 4);
}

TEST_F(SoftwareDraw, PoolDrawsTheSameBytes) {
    target(64, 64, true);
    viewport(64, 64);
    // Two triangles share the diagonal from (-1, -1) to (1, 1) and blend different corner colours,
    // so a change in edge coverage or in interpolation shows up in the bytes.
    std::vector<ClipVertex> fan{clip_vertex(-1, -1, {1, 0, 0, 1}), clip_vertex(1, -1, {0, 1, 0, 1}),
                                clip_vertex(1, 1, {0, 0, 1, 1}), clip_vertex(-1, -1, {1, 0, 0, 1}),
                                clip_vertex(1, 1, {0, 0, 1, 1}), clip_vertex(-1, 1, {1, 1, 1, 1})};
    auto c = context();
    draw(c, fan);
    std::vector<std::uint8_t> alone(host(fcram(color_offset)), host(fcram(color_offset)) + 64 * 64 * 4);
    // Without this refill the first draw's pixels would still be there, and a pooled draw that
    // wrote nothing would pass.
    std::memset(host(fcram(color_offset)), 0xEE, 64 * 64 * 4);
    platform::WorkerPool pool(2);
    c.workers = &pool;
    draw(c, fan);
    EXPECT_EQ(std::memcmp(alone.data(), host(fcram(color_offset)), alone.size()), 0);
}

}  // namespace

// Draw dispatch: counting, immediate-mode records, the checks that a result
// shaded ahead still fits, and the raw-array description of a draw shaded on
// the host GPU.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include <fmt/ranges.h>

#include "attribute_registers.h"
#include "gpu_fixture.h"
#include "orvane_gpu/raster/draw.h"
#include "testkit/recording_rasterizer.h"

namespace {

using gpu_test::RegisterFile;
using orvane_gpu::Vec4;

// A GPU with the first 1 MiB of linear memory mapped and a context whose write count is 0. The
// draw helper returns the number of vertices run_draw reports as drawn.
struct DrawFixture : gpu_test::GpuFixture {
    orvane_gpu::DrawContext context{memory, 0, machine.kernel.linear_base};

    DrawFixture() { map_linear(0, 0x100000); }
    std::uint64_t draw(bool indexed) { return orvane_gpu::run_draw(gpu, context, hooks, indexed); }
};

// The accepted range is 1 to 65536 vertices, and the cases sit on both sides of each end. A
// rejected draw still raises the draw count and calls the hook, but adds no vertices.
TEST(RunDraw, CountsOutOfRangeDrawsButDrawsNothing) {
    struct Case {
        std::uint32_t count;
        std::uint64_t drawn;
    };
    for (const Case& c : {Case{0, 0}, Case{65537, 0}, Case{3, 3}, Case{65536, 65536}}) {
        DrawFixture f;
        gpu_test::set_format(f.gpu.pica_regs, 0, 3, 4);
        // With a stride of 16 bytes, the largest accepted draw reads 65536 x 16 = 0x100000 bytes,
        // exactly the span the fixture maps.
        gpu_test::set_buffer(f.gpu.pica_regs, 0, 0, {0}, 16);
        gpu_test::identity_inputs(f.gpu.pica_regs, 1);
        f.gpu.pica_regs[0x200] = gpu_test::GpuFixture::fcram(0) / 8;
        f.gpu.pica_regs[0x228] = c.count;
        EXPECT_EQ(f.draw(false), c.drawn) << c.count;
        EXPECT_EQ(f.gpu.stats.vertices, c.drawn) << c.count;
        EXPECT_EQ(f.gpu.stats.draws, 1u) << c.count;
        EXPECT_EQ(f.hooks.draws, 1u) << c.count;
        // The scratch storage is created by the first draw that gets past the count check, so it
        // must still be null after a rejected one.
        ASSERT_EQ(f.gpu.draw_scratch != nullptr, c.drawn != 0) << c.count;
        if (c.drawn) {
            EXPECT_EQ(f.gpu.draw_scratch->records.size(), c.drawn);
        }
    }
}

// On the shadow copy a draw can only prepare work for later, so it returns 0 and leaves the
// statistics at their defaults. Three vertices are too few to shade ahead, so the queue entry has
// no job.
TEST(RunDraw, ShadowCopyDrawsAndCountsNothing) {
    DrawFixture f;
    f.gpu.is_shadow = true;
    f.gpu.pica_regs[0x228] = 3;
    EXPECT_EQ(f.draw(false), 0u);
    EXPECT_EQ(f.gpu.stats, orvane_gpu::CommandStats{});
    ASSERT_EQ(f.gpu.shade_ahead_queue.size(), 1u) << "a small draw pushes a mark";
    EXPECT_EQ(f.gpu.shade_ahead_queue.front().job, nullptr);
}

TEST(ImmediateRecords, AttributesReachThePermutedRegisters) {
    std::vector<orvane_gpu::ImmediateVertex> queued(2);
    for (std::uint32_t v = 0; v < 2; ++v) {
        // Each attribute carries its vertex number and its own index, so the value found in a
        // register tells where it came from.
        for (std::uint32_t j = 0; j < 16; ++j) queued[v].attributes[j] = {float(v), float(j), 0, 1};
    }
    struct Case {
        const char* name;
        // Holds the index of the last attribute rather than a count: 0 keeps one attribute and 15
        // keeps all sixteen.
        std::uint32_t attributes_register;  // 0x242
        // Hex digit j, counted from the lowest, names the register that attribute j goes to; the
        // high word continues with attribute 8.
        std::uint32_t low, high;            // 0x2BB, 0x2BC
        std::array<int, 16> source;         // attribute landing in each register, -1 none
    };
    // In the second case 0x055 sends attributes 0 and 1 to register 5 and attribute 2 to register
    // 0; the later attribute overwrites the earlier. In the third, the lowest digit of the high
    // word is F, so attribute 8 goes to register 15, and the next digit, 6, puts attribute 9 over
    // attribute 6.
    const std::vector<Case> cases{
        {"0x242 = 0 keeps only attribute 0", 0, 0x76543210, 0xFEDCBA98,
         {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"attribute 1 wins register 5 over attribute 0", 2, 0x055, 0,
         {2, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"high word names attributes 8 to 15", 15, 0x76543210, 0x0123456F,
         {15, 14, 13, 12, 11, 10, 9, 7, -1, -1, -1, -1, -1, -1, -1, 8}},
    };
    for (const Case& c : cases) {
        RegisterFile regs{};
        regs[0x242] = c.attributes_register;
        regs[0x2BB] = c.low;
        regs[0x2BC] = c.high;
        auto records = orvane_gpu::immediate_records(regs, queued);
        ASSERT_EQ(records.size(), 2u);
        for (std::uint32_t v = 0; v < 2; ++v) {
            for (std::uint32_t k = 0; k < 16; ++k) {
                // A register that no attribute reaches is all zeros, including w.
                Vec4 expected = c.source[k] < 0 ? Vec4{} : queued[v].attributes[c.source[k]];
                EXPECT_EQ(records[v][k], expected) << c.name << " register " << k;
            }
        }
    }
}

// Both kinds of GPU end with an empty vertex list, so a later flush cannot see these vertices
// again. Unlike an ordinary draw on the shadow, a flush pushes no mark onto the shade-ahead queue.
TEST(FlushImmediateVertices, CountsOnTheRealGpuAndDropsOnTheShadow) {
    for (bool shadow : {false, true}) {
        DrawFixture f;
        f.gpu.is_shadow = shadow;
        f.gpu.immediate_vertices.resize(3);
        orvane_gpu::flush_immediate_vertices(f.gpu, f.context);
        EXPECT_TRUE(f.gpu.immediate_vertices.empty());
        EXPECT_EQ(f.gpu.stats.draws, shadow ? 0u : 1u);
        EXPECT_EQ(f.gpu.stats.vertices, shadow ? 0u : 3u);
        EXPECT_TRUE(f.gpu.shade_ahead_queue.empty());
    }
}

// The state a shade-ahead job compares with the draw.
struct AheadState {
    RegisterFile registers{};
    orvane_gpu::ShaderUnit vertex;
    orvane_gpu::ShaderUnit geometry;
    std::array<Vec4, 16> defaults{};
    std::uint64_t memory_writes = 2;

    AheadState() {
        registers[0x228] = 100;
        vertex.program[0] = 0x4C000000;
        // The NaN and the zero force a comparison by bits. By value a NaN differs from itself, so
        // even the unchanged case would fail, while 0.0 and -0.0 would wrongly count as equal.
        vertex.float_uniforms[3] = {1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 4.0f};
        vertex.int_uniforms = {1, 2, 3, 4};
        vertex.bool_uniforms = 0x8001;
        vertex.entry_point = 7;
        geometry.program[1] = 0x88000000;
        // Preparing comes after the program words are set, because the hash is taken from them. It
        // also fills the unit's caches, which the clone test relies on.
        orvane_gpu::shader::prepare_program(vertex);
    }

    // Takes a snapshot of the current state as a finished queue entry would hold it. The units are
    // cloned, so changing this state afterwards does not alter the entry.
    orvane_gpu::ShadeAheadEntry entry() const {
        auto job = std::make_shared<orvane_gpu::ShadeAheadSnapshot>();
        job->registers = registers;
        job->vertex = orvane_gpu::clone_unit(vertex);
        job->geometry = orvane_gpu::clone_unit(geometry);
        job->default_attributes = defaults;
        job->memory_writes = memory_writes;
        return {job};
    }
};

TEST(AheadMatches, AnyChangeTheVertexStageReadsBreaksTheMatch) {
    struct Case {
        const char* name;
        std::function<void(AheadState&)> change;
    };
    const std::vector<Case> cases{
        {"nothing", [](AheadState&) {}},
        {"one register word", [](AheadState& s) { s.registers[0x2FF] ^= 1; }},
        {"memory writes", [](AheadState& s) { s.memory_writes += 1; }},
        {"default attribute -0.0", [](AheadState& s) { s.defaults[4][1] = -0.0f; }},
        {"uniform NaN payload",
         [](AheadState& s) { s.vertex.float_uniforms[3][2] = std::bit_cast<float>(0x7FC00002u); }},
        {"entry point", [](AheadState& s) { s.vertex.entry_point += 1; }},
        {"bool uniforms", [](AheadState& s) { s.vertex.bool_uniforms ^= 2; }},
        {"integer uniforms", [](AheadState& s) { s.vertex.int_uniforms[2] += 1; }},
        {"prepared program hash",
         [](AheadState& s) {
             // The prepared program is shared, so it is copied before its hash is changed. The
             // program words stay the same, which shows that a prepared hash is what gets compared
             // when there is one.
             auto other = std::make_shared<orvane_gpu::shader::PreparedProgram>(*s.vertex.prepared);
             other->hash ^= 1;
             s.vertex.prepared = other;
         }},
        {"program hash computed without a prepared program",
         [](AheadState& s) {
             // With no prepared program the hash has to come from the words themselves, so the
             // changed word must be noticed.
             s.vertex.prepared = nullptr;
             s.vertex.program[5] = 1;
         }},
        {"geometry program", [](AheadState& s) { s.geometry.program[2] = 3; }},
    };
    DrawFixture f;
    for (const Case& c : cases) {
        // The entry comes from one state and the comparison uses a second, built the same way and
        // then changed in one place. A failed match can therefore only come from that change.
        AheadState before;
        orvane_gpu::ShadeAheadEntry entry = before.entry();
        AheadState now;
        c.change(now);
        // The write count reaches the check through the context, so the memory writes case takes
        // effect here and not in the other arguments.
        orvane_gpu::DrawContext context{f.memory, now.memory_writes, 0};
        bool expected = std::string_view(c.name) == "nothing";
        EXPECT_EQ(orvane_gpu::ahead_matches(entry, now.registers, now.vertex, now.geometry, now.defaults, context),
                  expected)
            << c.name;
    }
    AheadState state;
    orvane_gpu::DrawContext context{f.memory, state.memory_writes, 0};
    // An empty entry has a null job, like the mark pushed for a small draw, and must be refused
    // even though the state itself is unchanged.
    EXPECT_FALSE(orvane_gpu::ahead_matches({}, state.registers, state.vertex, state.geometry, state.defaults, context))
        << "a not-shaded-ahead mark never matches";
}

TEST(CloneUnit, SharesThePreparedProgramWithoutCaches) {
    AheadState state;
    // These two checks make sure the original has caches to lose; without them the empty caches of
    // the clone would prove nothing.
    ASSERT_FALSE(state.vertex.program_cache.empty());
    ASSERT_TRUE(state.vertex.hash_cache);
    orvane_gpu::ShaderUnit clone = orvane_gpu::clone_unit(state.vertex);
    EXPECT_EQ(clone.prepared, state.vertex.prepared);
    EXPECT_TRUE(clone.program_cache.empty());
    EXPECT_FALSE(clone.hash_cache);
    EXPECT_EQ(clone.program, state.vertex.program);
    // Caches are not part of the shader state, so a clone without them still compares equal.
    EXPECT_TRUE(orvane_gpu::same_shader_state(clone, state.vertex));
}

// Two buffers in FCRAM and an indexed draw of indices 4, 2, 6 over them, on a
// rasterizer that shades vertices on the host GPU.
struct GpuShadingFixture : DrawFixture {
    static constexpr std::uint32_t base = gpu_test::GpuFixture::fcram(0x10000);

    GpuShadingFixture() {
        auto rasterizer = std::make_unique<testkit::RecordingRasterizer>();
        // This makes run_draw describe the vertex arrays for the host before it falls back to
        // loading vertices itself.
        rasterizer->vertices_on_gpu = true;
        gpu.rasterizer = std::move(rasterizer);
        auto& regs = gpu.pica_regs;
        gpu_test::set_format(regs, 0, 3, 2);  // 8 bytes
        gpu_test::set_format(regs, 1, 1, 4);  // 4 bytes
        gpu_test::set_buffer(regs, 0, 0, {0}, 8);
        gpu_test::set_buffer(regs, 1, 0x1000, {1}, 4);
        // Bit 16 + j of this word marks attribute j as fixed, so attribute 2 takes its value from
        // the default attributes and needs no buffer.
        regs[0x202] |= 1u << (16 + 2);  // attribute 2 fixed
        regs[0x2B9] = 2;
        regs[0x2BB] = 0x213;  // attributes 0, 1, 2 to inputs 3, 1, 2
        regs[0x200] = base / 8;
        // The index list's offset from the base address. The top bit is clear, so each index is
        // one byte.
        regs[0x227] = 0x2000;
        regs[0x228] = 3;
        put(base + 0x2000, std::vector<std::uint8_t>{4, 2, 6});
        gpu.default_attributes[2] = {5, 6, 7, 8};
        // A viewport, so the software stage has a draw to decline.
        regs[0x041] = 0x3F0000;
        regs[0x043] = 0x3F0000;
    }
    // Call this only after a draw that passed the count check, since the scratch storage is null
    // until then.
    const orvane_gpu::GpuShadingArrays& arrays() const { return gpu.draw_scratch->gpu_arrays; }
};

TEST(GpuShading, IndexedDrawDescribesItsArrays) {
    GpuShadingFixture f;
    EXPECT_EQ(f.draw(true), 3u);
    const auto& arrays = f.arrays();
    // The arrays are given at linear addresses, not physical ones. Buffer 0 has stride 8, so it
    // starts at 2 x 8 = 16 and spans 8 x 4 + 8 = 40 bytes; buffer 1 has stride 4, so it starts at
    // 8 and spans 4 x 4 + 4 = 20.
    std::uint32_t linear = f.machine.kernel.linear_base + 0x10000;
    // Indices 2 to 6: s x (6 - 2) + z bytes from the element of index 2.
    EXPECT_EQ(arrays.arrays, (std::vector<orvane_gpu::VertexArray>{{linear + 16, 40}, {linear + 0x1000 + 8, 20}}));
    EXPECT_EQ(arrays.inputs[3], (orvane_gpu::ArrayInput{true, 0, 8, {3, 0, 3, 2}}));
    EXPECT_EQ(arrays.inputs[1], (orvane_gpu::ArrayInput{true, 1, 4, {1, 0, 1, 4}}));
    EXPECT_FALSE(arrays.inputs[2].from_array);
    // Inputs fed by an array get (0, 0, 0, 1), the fixed attribute's input gets its stored value,
    // and input 0, which no attribute reaches, stays all zero.
    EXPECT_EQ(arrays.defaults[3], (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(arrays.defaults[1], (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(arrays.defaults[2], (Vec4{5, 6, 7, 8}));
    EXPECT_EQ(arrays.defaults[0], (Vec4{0, 0, 0, 0}));
    // The software stage declines raw arrays, so the same call loaded the
    // vertices on the CPU.
    EXPECT_EQ(f.gpu.draw_scratch->records.size(), 3u);
    // Records are numbered in the order their indices first appear, not by index value: 4 becomes
    // 0, 2 becomes 1 and 6 becomes 2.
    EXPECT_EQ(f.gpu.draw_scratch->remapped, (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(GpuShading, TraceLineNamesTheDrawAndItsArrays) {
    GpuShadingFixture f;
    // The capture has to exist before the draw, or the line is logged without being recorded.
    testkit::LogCapture capture;
    f.draw(true);
    // The formats value joins two registers. The low byte 0xD7 holds attribute 1 as 1 + (4 - 1) x
    // 4 = 0xD and attribute 0 as 3 + (2 - 1) x 4 = 7; the 4 near the top is bit 50, the fixed flag
    // of attribute 2.
    EXPECT_TRUE(capture.contains("array draw: 3 vertices from 0x20010000, indexed true, formats 0x00040000000000D7, "
                                 "arrays [(0, 8, 8), (4096, 4, 4)]"))
        << fmt::format("{}", capture.messages("orvane_gpu::raster"));
}

TEST(GpuShading, ArraysTheHostCannotTakeGoThroughTheCpu) {
    struct Case {
        const char* name;
        std::function<void(GpuShadingFixture&)> change;
    };
    const std::vector<Case> cases{
        {"over 4 MiB",
         [](GpuShadingFixture& f) {
             // The indices reach from 0 to 0xFFFF, so with stride 255 this array would span 255 x
             // 65535 + 8 = 16711433 bytes, well over the limit of 4194304. The other buffer needs
             // just 4 x 65535 + 4 = 262144.
             gpu_test::set_buffer(f.gpu.pica_regs, 0, 0, {0}, 255);
             f.gpu.pica_regs[0x227] |= 0x80000000;  // 16-bit indices 0, 0xFFFF, 0
             f.put(GpuShadingFixture::base + 0x2000, std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF, 0, 0});
         }},
        {"outside VRAM and FCRAM", [](GpuShadingFixture& f) { f.gpu.pica_regs[0x200] = 0x08000000 / 8; }},
        {"geometry shader on", [](GpuShadingFixture& f) { f.gpu.pica_regs[0x229] = 2; }},
    };
    for (const Case& c : cases) {
        GpuShadingFixture f;
        c.change(f);
        EXPECT_EQ(f.draw(true), 3u) << c.name;
        // Empty arrays show that the host path was refused, and the records below show that the
        // vertices were loaded on the CPU. The draw still reports all 3 vertices.
        EXPECT_TRUE(f.arrays().arrays.empty()) << c.name;
        EXPECT_FALSE(f.gpu.draw_scratch->records.empty()) << c.name;
    }
}

}  // namespace

// The GPU's saved snapshot put back: refusals that change nothing, what a
// good restore forgets, and uploads and queues that go on from where the
// save left them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gpu_fixture.h"
#include "orvane_gpu/gpu_state.h"
#include "orvane_gpu/raster/shade_ahead.h"
#include "testkit/recording_rasterizer.h"

namespace {

using namespace orvane_gpu;
using gpu_test::GpuFixture;
using testkit::PicaListWriter;

// A write to the index register picks the uniform, and three words to the data register then fill
// its four 24-bit components.
constexpr std::uint32_t vertex_float_index = 0x2C0;
constexpr std::uint32_t vertex_float_data = 0x2C1;

// A GPU whose state came from its own registers: a vertex program, a float
// uniform, a fog table, a lighting table, procedural-texture tables, a
// default attribute and a screen's framebuffer registers.
struct FilledGpu : GpuFixture {
    FilledGpu() {
        PicaListWriter list;
        gpu_test::square_scene(list, fcram(0x100000), 0x07060504);
        // In each of these uploads the index register comes first and the data after it, because
        // the data goes wherever the index points at that moment. Swapping the two would fill
        // another entry.
        list.write(vertex_float_index, 7).write(vertex_float_data, {0x3F0000, 0x400000, 0x408000});
        list.write(0x0E6, 0).write(0x0E8, {0x00002000 | 0x1FFF, 0x00FFE000});
        list.write(0x1C5, 2u << 8).write(0x1C8, {0xFFF, 0x800000 | (2047u << 12)});
        list.write(0x0AF, 0).write(0x0B0, {0x00000FFF, 0x00800FFF});
        list.write(0x0AF, 5u << 8).write(0x0B0, {0x11223344, 0x55667788});
        list.write(0x232, 2).write(0x233, {0x410000, 0x408000, 0x3F000040});
        run(list);
        // Screen registers are not command-list registers, so they are written directly after the
        // list has run.
        write_gpu_register(gpu, 0x400468, 0x18000000);
        write_gpu_register(gpu, 0x400470, 0x42);
        write_gpu_register(gpu, 0x400478, 1);
    }
    // Register writes outside a list, so nothing flushes at a list's end.
    void write(std::uint32_t id, std::uint32_t value) {
        DrawContext context{memory, 0, memory.linear_base()};
        // The mask 0xF lets all four bytes of the value through, so the register takes the value
        // whole.
        write_pica_register(gpu, context, hooks, id, value, 0xF);
    }
};

struct Refusal {
    // The label names the case in failure output, spoil makes a good snapshot bad, and message is
    // the error the restore must give.
    std::string label;
    std::function<void(GpuSnapshot&)> spoil;
    const char* message;
};

TEST(GpuRestore, ARefusedSnapshotLeavesTheGpuAsItWas) {
    // The size cases are one element off the size that fits, so a check that is wrong by one shows
    // up. The cursor and index cases lie outside the range a running GPU can hold: three words
    // complete an attribute, for example, so a waiting count of 3 cannot occur.
    const std::vector<Refusal> cases = {
        {"767 register words", [](GpuSnapshot& s) { s.pica_regs.pop_back(); }, registers_do_not_fit},
        {"4097 mirror words", [](GpuSnapshot& s) { s.mmio_regs.push_back(0); }, registers_do_not_fit},
        {"15 default attributes", [](GpuSnapshot& s) { s.default_attributes.pop_back(); }, registers_do_not_fit},
        {"a queued vertex of 15 attributes",
         [](GpuSnapshot& s) {
             // The first vertex is well formed and only the second is short, so checking just the
             // first queued vertex is not enough.
             s.immediate_vertices = {std::vector<Vec4>(16), std::vector<Vec4>(15)};
         },
         registers_do_not_fit},
        {"95 float uniforms", [](GpuSnapshot& s) { s.vertex_unit.float_uniforms.pop_back(); }, shader_units_do_not_fit},
        {"a geometry program of 4095 words", [](GpuSnapshot& s) { s.geometry_unit.program.pop_back(); },
         shader_units_do_not_fit},
        {"127 fog entries", [](GpuSnapshot& s) { s.fog_lut.pop_back(); }, lookup_tables_do_not_fit},
        {"383 procedural-texture entries", [](GpuSnapshot& s) { s.proctex_luts.pop_back(); }, lookup_tables_do_not_fit},
        {"6143 lighting entries", [](GpuSnapshot& s) { s.lighting_luts.pop_back(); }, lookup_tables_do_not_fit},
        {"a fixed-attribute count of 3", [](GpuSnapshot& s) { s.fixed_attribute_word_count = 3; },
         registers_do_not_fit},
        {"attribute index 16", [](GpuSnapshot& s) { s.immediate_attribute_index = 16; }, registers_do_not_fit},
        {"program cursor 4097", [](GpuSnapshot& s) { s.vertex_unit.program_cursor = 4097; },
         shader_units_do_not_fit},
        {"descriptor cursor 129", [](GpuSnapshot& s) { s.geometry_unit.descriptor_cursor = 129; },
         shader_units_do_not_fit},
        {"float-uniform index 128", [](GpuSnapshot& s) { s.vertex_unit.float_uniform_index = 128; },
         shader_units_do_not_fit},
        // The checks of values no running GPU makes come after the size
        // checks: the size is what the state is refused for.
        {"a fixed-attribute count of 3 and 95 float uniforms",
         [](GpuSnapshot& s) {
             // Alone, a count of 3 is refused with registers_do_not_fit. Getting the shader
             // message here proves that the uniform size was checked first.
             s.fixed_attribute_word_count = 3;
             s.vertex_unit.float_uniforms.pop_back();
         },
         shader_units_do_not_fit},
        {"95 float uniforms and 127 fog entries",
         [](GpuSnapshot& s) {
             // With two wrong sizes the shader units are reported before the lookup tables.
             s.vertex_unit.float_uniforms.pop_back();
             s.fog_lut.pop_back();
         },
         shader_units_do_not_fit},
    };
    for (const Refusal& c : cases) {
        FilledGpu source;
        GpuSnapshot saved = snapshot_gpu(source.gpu);
        c.spoil(saved);

        FilledGpu target;
        // Source and target are built alike, so a restore that copied some fields before refusing
        // could go unnoticed. Changing the target's fog table makes such a partial copy visible in
        // the comparison with the earlier snapshot.
        target.write(0x0E6, 0);
        target.write(0x0E8, 0x1234);
        auto fake = std::make_unique<testkit::RecordingRasterizer>();
        testkit::RecordingRasterizer& calls = *fake;
        // The recording rasterizer goes in after the setup writes, so its list holds just what the
        // restore calls.
        target.gpu.rasterizer = std::move(fake);
        const GpuSnapshot before = snapshot_gpu(target.gpu);
        // The generation is checked apart from the snapshot, because two snapshots can be equal
        // while their generations differ.
        const std::uint64_t fog_generation = target.gpu.fog_lut.generation;

        auto restored = restore_gpu(target.gpu, saved);
        ASSERT_FALSE(restored) << c.label;
        EXPECT_EQ(restored.error(), c.message) << c.label;
        EXPECT_TRUE(snapshot_gpu(target.gpu) == before) << c.label;
        EXPECT_EQ(target.gpu.fog_lut.generation, fog_generation) << c.label;
        EXPECT_TRUE(calls.calls.empty()) << c.label;
    }
}

TEST(GpuRestore, ASnapshotPutBackTakesEveryFieldAndForgetsWhatWasDerived) {
    FilledGpu source;
    // These three writes start an immediate vertex and leave one word of an attribute waiting, so
    // that the restore has an unfinished upload to carry over.
    source.write(0x232, 0xF);
    source.write(0x242, 1);
    source.write(0x233, 0x410000);  // one fixed-attribute word
    // The jump is set by hand so that the snapshot also holds a state in the middle of a command
    // list.
    source.gpu.pending_jump = PendingJump{true, 0x20001000, 0x40};
    GpuSnapshot saved = snapshot_gpu(source.gpu);

    FilledGpu target;
    target.map_linear(0, 0x1000);
    // What the target derived from its own state.
    shader::prepare_program(target.gpu.vertex_unit);
    ASSERT_TRUE(target.gpu.vertex_unit.prepared);
    // The number of compiled programs is kept for the end of the test, where the restored program
    // must be found again without adding one.
    const std::size_t cached_programs = target.gpu.vertex_unit.program_cache.size();
    TextureKey key{TextureFormat::Rgba8, target.memory.linear_base(), 8, 8, 1};
    fetch_texture(target.gpu.texture_cache, target.memory, target.memory.linear_base(), key,
                  texture_byte_size(key.format, 8, 8, 1));
    ASSERT_FALSE(target.gpu.texture_cache.textures.empty());
    // Empty values are enough here: the test asks whether the restore clears these caches, not
    // what they held.
    target.gpu.combiners.words.emplace();
    target.gpu.lighting.words.emplace();
    target.gpu.output_layout.key.emplace();
    // The test keeps its own shared pointer to the slot, so its state can still be read after the
    // queue has dropped it.
    auto slot = std::make_shared<ShadeAheadSlot>();
    target.gpu.shade_ahead_queue.push_back({nullptr, slot});
    // This entry has no slot, so the restore must test for null before marking slots as taken.
    target.gpu.shade_ahead_queue.push_back({});
    target.gpu.interpolator = create_frame_interpolator();
    // A non-zero count tells a fresh or reset interpolator from one that was left alone.
    target.gpu.interpolator->counters.draws = 9;
    auto fake = std::make_unique<testkit::RecordingRasterizer>();
    testkit::RecordingRasterizer& calls = *fake;
    target.gpu.rasterizer = std::move(fake);
    const std::uint64_t lighting = target.gpu.lighting_luts.generation;
    const std::uint64_t proctex = target.gpu.proctex_luts.generation;
    const std::uint64_t fog = target.gpu.fog_lut.generation;

    ASSERT_TRUE(restore_gpu(target.gpu, saved));
    EXPECT_TRUE(snapshot_gpu(target.gpu) == saved);
    EXPECT_TRUE(target.gpu.pending_jump == (PendingJump{true, 0x20001000, 0x40}));
    EXPECT_EQ(target.gpu.immediate_word_count, 1u);

    // Tables restored with the values they had still count as new.
    EXPECT_EQ(target.gpu.lighting_luts.generation, lighting + 1);
    // The tables' own generations move along with the overall one. Source and target hold equal
    // lighting values, so comparing contents would have found nothing to renew.
    for (std::uint64_t g : target.gpu.lighting_luts.table_generations) EXPECT_EQ(g, lighting + 1);
    EXPECT_EQ(target.gpu.proctex_luts.generation, proctex + 1);
    EXPECT_EQ(target.gpu.fog_lut.generation, fog + 1);

    const TextureCache& textures = target.gpu.texture_cache;
    EXPECT_TRUE(textures.textures.empty());
    EXPECT_TRUE(textures.cubes.empty());
    // The texel totals must drop to zero together with the maps, or the cache would go on counting
    // textures it no longer holds.
    EXPECT_EQ(textures.texture_texels + textures.cube_texels, 0u);
    EXPECT_FALSE(target.gpu.combiners.words);
    EXPECT_FALSE(target.gpu.lighting.words);
    EXPECT_FALSE(target.gpu.output_layout.key);
    EXPECT_TRUE(target.gpu.shade_ahead_queue.empty());
    EXPECT_EQ(slot->state, ShadeAheadState::Taken);
    ASSERT_TRUE(target.gpu.interpolator);
    EXPECT_EQ(target.gpu.interpolator->counters.draws, 0u);
    // The order is part of the check: the open submission is reset before the surfaces forget
    // their contents.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"reset_open_submission", "forget_surface_contents"}));

    // The next draw hashes both programs again; compiled programs are still
    // found by their hash.
    for (shader::ShaderUnit* unit : {&target.gpu.vertex_unit, &target.gpu.geometry_unit}) {
        EXPECT_FALSE(unit->prepared);
        EXPECT_FALSE(unit->hash_cache);
    }
    shader::PrepareCounters counters;
    shader::prepare_program(target.gpu.vertex_unit, &counters);
    // The counters tell the two stages apart: blocks are hashed again, but no program is decoded,
    // because the hash leads to the one compiled earlier. Both GPUs were filled with the same
    // program, which makes that hit possible.
    EXPECT_GT(counters.blocks_hashed, 0u);
    EXPECT_TRUE(target.gpu.vertex_unit.prepared);
    EXPECT_EQ(counters.programs_decoded, 0u);
    EXPECT_EQ(target.gpu.vertex_unit.program_cache.size(), std::max<std::size_t>(cached_programs, 1));
}

// The three data words of a 24-bit float upload of (x, y, z, w).
std::array<std::uint32_t, 3> float24_words(const Vec4& v) {
    // Four 24-bit values are packed into 96 bits with w first. For (1, 2, 3, 4) the values are
    // 0x3F0000, 0x400000, 0x408000 and 0x410000, giving the words 0x41000040, 0x80004000 and
    // 0x003F0000. The 32-bit shifts drop the bits that belong in the neighbouring word.
    const std::uint32_t x = testkit::float24(v[0]), y = testkit::float24(v[1]), z = testkit::float24(v[2]),
                        w = testkit::float24(v[3]);
    return {(z >> 16) | (w << 8), (y >> 8) | (z << 16), x | (y << 24)};
}

TEST(GpuRestore, AHalfUploadedFloatUniformCompletesAtTheSavedIndex) {
    const std::array<std::uint32_t, 3> words = float24_words({1, 2, 3, 4});
    FilledGpu source;
    source.write(vertex_float_index, 12);
    source.write(vertex_float_data, words[0]);
    GpuSnapshot saved = snapshot_gpu(source.gpu);
    EXPECT_EQ(saved.vertex_unit.float_uniform_word_count, 1u);
    EXPECT_EQ(saved.vertex_unit.float_uniform_index, 12u);

    // The target is a plain GPU with none of the source's uploads, so the index and the first word
    // can come from the snapshot alone.
    GpuFixture target;
    ASSERT_TRUE(restore_gpu(target.gpu, saved));
    DrawContext context{target.memory, 0, target.memory.linear_base()};
    // The index register is not written again. The remaining two words have to join the saved one
    // and land in uniform 12.
    for (std::uint32_t word : {words[1], words[2]}) {
        write_pica_register(target.gpu, context, target.hooks, vertex_float_data, word, 0xF);
    }
    EXPECT_EQ(target.gpu.vertex_unit.float_uniforms[12], (Vec4{1, 2, 3, 4}));
    // A completed upload moves the index on by one and empties the word count, so a further three
    // words would fill uniform 13.
    EXPECT_EQ(target.gpu.vertex_unit.float_index, 13u);
    EXPECT_EQ(target.gpu.vertex_unit.float_word_count, 0u);
}

TEST(GpuRestore, QueuedImmediateVerticesDrawAsWithoutTheSave) {
    // Two attributes a vertex: two queued, the third with one attribute and
    // one word of the next.
    FilledGpu source;
    source.write(0x242, 1);
    source.write(0x232, 0xF);
    std::uint32_t value = 0x3F0000;
    // Five attributes of three words take the values 0x3F0000 to 0x3F000E. Four of them make the
    // two queued vertices and the fifth belongs to the third vertex. As no value repeats, a word
    // restored to the wrong place shows.
    for (int attribute = 0; attribute < 5; ++attribute) {
        for (std::uint32_t id : {0x233u, 0x234u, 0x235u}) source.write(id, value++);
    }
    source.write(0x233, value);
    ASSERT_EQ(source.gpu.immediate_vertices.size(), 2u);
    GpuSnapshot saved = snapshot_gpu(source.gpu);
    // The count is taken while the vertices still wait, so the draw after the restore has to add
    // exactly one.
    const std::uint64_t draws = source.gpu.stats.draws;

    FilledGpu target;
    ASSERT_TRUE(restore_gpu(target.gpu, saved));
    // The source goes on with the same writes as the target and serves as the run without a save.
    // Comparing the two snapshots at the end then covers all the state they hold.
    for (FilledGpu* gpu : {&source, &target}) {
        gpu->write(0x234, value + 1);
        gpu->write(0x235, value + 2);
        gpu->write(0x041, 0);  // another register draws the queue
    }
    EXPECT_EQ(target.gpu.stats.draws, draws + 1);
    EXPECT_TRUE(target.gpu.immediate_vertices.empty());
    EXPECT_TRUE(snapshot_gpu(target.gpu) == snapshot_gpu(source.gpu));
}

}  // namespace

// Shading dispatch through the real batched interpreter: the split over the
// worker pool, the geometry shader's input records and the mode warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "orvane_gpu/raster/shade_draw.h"
#include "platform/worker_pool.h"
#include "shader/support/encoder.h"
#include "testkit/testkit.h"

namespace {

using namespace shader_test;
using orvane_gpu::ClipVertex;
using orvane_gpu::InputRecord;
using orvane_gpu::ShadedDraw;
using orvane_gpu::ShaderUnit;
using orvane_gpu::shader::Opcode;

using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;

// Records the chunks each shader was handed, from any thread.
struct ChunkLog {
    // The hooks can run on several pool workers at once, and both lists share this one lock.
    std::mutex mutex;
    Chunks vertex;
    Chunks geometry;
    // The hooks capture this, so the log must stay where it is while a draw uses them. The mutex
    // member already makes the struct impossible to copy or move.
    orvane_gpu::DispatchHooks hooks{
        [this](std::size_t first, std::size_t count) {
            std::lock_guard lock(mutex);
            vertex.emplace_back(first, count);
        },
        [this](std::size_t first, std::size_t count) {
            std::lock_guard lock(mutex);
            geometry.emplace_back(first, count);
        }};
    // Workers reach the lock in no fixed order, so the list is sorted by first record before it is
    // compared. It sorts in place without taking the lock, so call it only after shade_draw has
    // returned.
    Chunks sorted_vertex() {
        std::sort(vertex.begin(), vertex.end());
        return vertex;
    }
    Chunks sorted_geometry() {
        std::sort(geometry.begin(), geometry.end());
        return geometry;
    }
};

// Cuts the records into consecutive chunks, the last one holding what is left: 1000 by 128 gives
// seven full chunks and then {896, 104}. Zero records give an empty list.
Chunks expected_chunks(std::size_t records, std::size_t chunk) {
    Chunks chunks;
    for (std::size_t first = 0; first < records; first += chunk) chunks.emplace_back(first, std::min(chunk, records - first));
    return chunks;
}

// o0 = c0 * v0, o1 = v1, o2 = v0 + v1, o3 = v2.
ShaderUnit arithmetic_vertex_unit() {
    Assembler a;
    // Mul and Add read both sources. Mov reads the first one, and the v(0) in its second place is
    // filler.
    a.add(encode(Arith{Opcode::Mul, o(0), c(0), v(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(1), v(1), v(0), 0, 0}));
    a.add(encode(Arith{Opcode::Add, o(2), v(0), v(1), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(3), v(2), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // 0.3, -1.7 and 0.001 have no exact binary form, so the products are rounded and a difference
    // in how they are computed can show up in the bits.
    unit.float_uniforms[0] = {0.3f, -1.7f, 1e-3f, 3.0f};
    return unit;
}

// Moves v0 to v(count - 1) to the same outputs.
ShaderUnit passing_unit(unsigned count) {
    Assembler a;
    for (unsigned i = 0; i < count; ++i) a.add(encode(Arith{Opcode::Mov, o(i), v(i), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    return unit_with(a);
}

// A geometry program emitting one triangle of its inputs: vertex k has
// o0 = v(2k) and o1 = v(2k + 1).
ShaderUnit emitting_inputs_unit() {
    Assembler a;
    for (unsigned k = 0; k < 3; ++k) {
        // SetEmit picks the slot that the next Emit fills, and its flag, set for k = 2, makes that
        // Emit complete the triangle. The outputs are written before each Emit, which takes them
        // as they stand at that moment.
        a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(k, k == 2)}));
        a.add(encode(Arith{Opcode::Mov, o(0), v(2 * k), v(0), 0, 0}));
        a.add(encode(Arith{Opcode::Mov, o(1), v(2 * k + 1), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::Emit}));
    }
    a.add(encode(Flow{Opcode::End}));
    return unit_with(a);
}

// The same count and seed give the same records within one build, and every component of each
// input register is filled, so no lane works on leftover zeros.
std::vector<InputRecord> seeded_records(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    std::vector<InputRecord> records(count);
    for (InputRecord& record : records) {
        for (auto& reg : record) {
            for (float& f : reg) f = value(random);
        }
    }
    return records;
}

// Record r's input j is (100r + j, j, 0.5, 1).
std::vector<InputRecord> numbered_records(std::size_t count) {
    std::vector<InputRecord> records(count);
    for (std::size_t r = 0; r < count; ++r) {
        // The x value alone names its source, as j stays below 100: 203 is input 3 of record 2.
        for (std::size_t j = 0; j < 16; ++j) records[r][j] = {float(100 * r + j), float(j), 0.5f, 1.0f};
    }
    return records;
}

// Compares bytes and not floats, so a NaN matches itself and -0 differs from 0. The sizes are
// compared first, which keeps memcmp from reading past the shorter vector.
bool same_bits(const std::vector<ClipVertex>& a, const std::vector<ClipVertex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ClipVertex)) == 0;
}

struct Registers {
    // All words start at zero, which leaves geometry off. Tests write the words they need by
    // register number before they call span().
    std::array<std::uint32_t, orvane_gpu::pica_register_count> words{};
    orvane_gpu::RegisterSpan span() const { return orvane_gpu::RegisterSpan(words); }
};

// Geometry on, slot 0 position and slot 1 colour, both units' outputs o0-o1.
Registers geometry_registers(std::uint32_t per_vertex, std::uint32_t per_invocation, std::uint32_t vertex_mask) {
    Registers r;
    r.words[0x229] = 2;
    r.words[0x2BD] = vertex_mask;
    // Both counts are stored less one, so 4 vectors per vertex is written as 3. Pass at least 1,
    // since 0 would wrap around to 0xFFFFFFFF.
    r.words[0x24A] = per_vertex - 1;
    r.words[0x289] = per_invocation - 1;
    // One hex digit per gathered vector, lowest digit first, names the input register it lands in.
    // These two words map vector n to register n for all sixteen.
    r.words[0x28B] = 0x76543210;
    r.words[0x28C] = 0xFEDCBA98;
    r.words[0x28D] = 0b11;
    r.words[0x4F] = 2;
    r.words[0x50] = 0x03020100;
    r.words[0x51] = 0x0B0A0908;
    return r;
}

// Exact equality is right here because the values checked only pass through Mov and no arithmetic
// can round them. The argument at is the index of the vector's first float in the vertex.
void expect_vector(const ClipVertex& vertex, std::size_t at, const orvane_gpu::Vec4& want) {
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(vertex.values[at + c], want[c]) << "value " << at + c;
}

TEST(ShadeDraw, PoolAndCallingThreadGiveTheSameBits) {
    ShaderUnit unit = arithmetic_vertex_unit();
    Registers registers;  // default map: position o0, colour o2, texture coordinate o3
    for (std::size_t count : {511u, 512u, 1000u}) {
        std::vector<InputRecord> records = seeded_records(count, static_cast<unsigned>(count));
        // With geometry off, the vertex unit simply fills the geometry unit's place in the call. A
        // null pool keeps the work on the calling thread, and this result is the reference for the
        // pooled runs below.
        ShadedDraw alone = orvane_gpu::shade_draw(registers.span(), unit, unit, records, std::nullopt, nullptr);
        ASSERT_EQ(alone.vertices.size(), count);
        EXPECT_FALSE(alone.indices);
        for (unsigned threads : {1u, 2u, 4u}) {
            platform::WorkerPool pool(threads);
            ChunkLog log;
            ShadedDraw pooled =
                orvane_gpu::shade_draw(registers.span(), unit, unit, records, std::nullopt, &pool, &log.hooks);
            EXPECT_TRUE(same_bits(alone.vertices, pooled.vertices)) << count << " records, " << threads << " threads";
            // The branch follows the library's own threshold, so the test stays right if that
            // constant moves.
            if (count < orvane_gpu::pooled_vertex_records) {
                EXPECT_EQ(log.sorted_vertex(), (Chunks{{0, count}})) << "calling thread, " << threads << " threads";
            } else {
                // One thread must still get several chunks: 512 records on one thread are cut by
                // 128 into four. The list is read without the lock because the draw has finished.
                EXPECT_GT(log.vertex.size(), 1u) << count << " records, " << threads << " threads";
            }
        }
    }
    // Spot check of the mapping: position = v0 * c0, colour = v0 + v1.
    std::vector<InputRecord> one = seeded_records(1, 7);
    // The loop above only compares the two ways of running with each other, so an error common to
    // both would pass. This check ties the result to plain float arithmetic. Position takes values
    // 0 to 3, so colour x is value 4.
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), unit, unit, one, std::nullopt, nullptr);
    EXPECT_EQ(draw.vertices[0].values[0], one[0][0][0] * 0.3f);
    EXPECT_EQ(draw.vertices[0].values[4], one[0][0][0] + one[0][1][0]);
}

TEST(ShadeDraw, ChunkSizesFollowRecordsAndThreads) {
    struct Case {
        std::size_t records;
        unsigned threads;
        std::size_t chunk;
    } cases[] = {
        {1000, 2, 128},  // 125 rounded up to 128
        {512, 1, 128},   {512, 4, 64},  // 32 is below the minimum
        {4096, 4, 256},  {2000, 8, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane_gpu::vertex_chunk_size(c.records, c.threads), c.chunk) << c.records << " on " << c.threads;
    }
    ShaderUnit unit = arithmetic_vertex_unit();
    Registers registers;
    platform::WorkerPool pool(2);
    ChunkLog log;
    std::vector<InputRecord> records = seeded_records(1000, 3);
    // The table checks the size function alone. This draw shows that the dispatch really cuts by
    // it: 1000 records on two threads must arrive in chunks of 128 with 104 in the last.
    orvane_gpu::shade_draw(registers.span(), unit, unit, records, std::nullopt, &pool, &log.hooks);
    EXPECT_EQ(log.sorted_vertex(), expected_chunks(1000, 128));
}

TEST(ShadeDraw, IndexListPassesThroughWithoutGeometry) {
    ShaderUnit unit = passing_unit(1);
    Registers registers;
    std::vector<InputRecord> records = numbered_records(3);
    // Record 2 is named twice, yet three vertices come back: without geometry each record is
    // shaded once and the list is handed on untouched.
    std::vector<std::uint64_t> indices{2, 0, 1, 2};
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), unit, unit, records, indices, nullptr);
    ASSERT_TRUE(draw.indices);
    EXPECT_EQ(*draw.indices, indices);
    EXPECT_EQ(draw.vertices.size(), 3u);
}

TEST(ShadeDraw, GeometryInputsTakePVectorsPerVertexUntilQ) {
    // P = 4, Q = 6: vertices A and B make one input A0-A3, B0, B1; B2 and B3
    // are dropped, so the next input starts at C0.
    ShaderUnit vertex = passing_unit(6);
    ShaderUnit geometry = emitting_inputs_unit();
    // The vertex mask 0x3F lets all six outputs through, so it is the count of 4 per vertex that
    // limits the first vertex. Four vertices make two invocations of one triangle each, hence six
    // output vertices.
    Registers registers = geometry_registers(4, 6, 0x3F);
    std::vector<InputRecord> records = numbered_records(4);
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), vertex, geometry, records, std::nullopt, nullptr);
    EXPECT_FALSE(draw.indices);
    ASSERT_EQ(draw.vertices.size(), 6u);
    auto input = [&](std::size_t record, std::size_t j) { return records[record][j]; };
    const std::array<std::pair<std::size_t, std::size_t>, 12> want{{
        {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1},  // first invocation: A0-A3, B0, B1
        {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}, {3, 1},  // second: C0-C3, D0, D1
    }};
    // Output vertex v takes its position from entry 2v and its colour from entry 2v + 1. Vertex 2
    // reads entries 4 and 5, which are B0 and B1, and vertex 3 starts the second invocation at C0.
    for (std::size_t v = 0; v < 6; ++v) {
        auto [pr, pj] = want[2 * v];
        auto [cr, cj] = want[2 * v + 1];
        expect_vector(draw.vertices[v], orvane_gpu::clip::position, input(pr, pj));
        expect_vector(draw.vertices[v], orvane_gpu::clip::color, input(cr, cj));
    }
}

TEST(ShadeDraw, GeometryPermutationPlacesTheGatheredVectors) {
    // Q = 2 into input registers 4 and 0: the program's v0 is the second
    // vector, v4 the first.
    ShaderUnit vertex = passing_unit(1);
    ShaderUnit geometry = emitting_inputs_unit();
    Registers registers = geometry_registers(1, 2, 0b1);
    // The lowest digit, 4, sends the first gathered vector to v4, and the next digit, 0, sends the
    // second to v0.
    registers.words[0x28B] = 0x04;
    std::vector<InputRecord> records = numbered_records(2);
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), vertex, geometry, records, std::nullopt, nullptr);
    ASSERT_EQ(draw.vertices.size(), 3u);
    // The program's vertices 0 and 2 read v0 and v4 for their positions, so they show records 1
    // and 0. Vertex 1 reads v2 and v3, which this map does not fill, and is left unchecked.
    expect_vector(draw.vertices[0], orvane_gpu::clip::position, records[1][0]);
    expect_vector(draw.vertices[2], orvane_gpu::clip::position, records[0][0]);
}

TEST(ShadeDraw, GeometryModeOtherThanZeroIsLoggedAndDrawsNothing) {
    testkit::LogCapture capture("warn");
    ShaderUnit vertex = passing_unit(2);
    ShaderUnit geometry = emitting_inputs_unit();
    // With one vector per vertex and per invocation, the six records would make six triangles in
    // mode 0, so an empty result can only come from the mode written next.
    Registers registers = geometry_registers(1, 1, 0b11);
    registers.words[0x252] = 1;
    std::vector<InputRecord> records = numbered_records(6);
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), vertex, geometry, records, std::nullopt, nullptr);
    EXPECT_TRUE(draw.vertices.empty());
    EXPECT_FALSE(draw.indices);
    // Comparing the whole list also proves that the warning comes once for the draw and not once
    // per vertex or invocation.
    EXPECT_EQ(capture.messages("orvane_gpu::raster"),
              (std::vector<std::string>{"geometry shader mode 1 is not implemented"}));
}

TEST(ShadeDraw, LargeGeometryBatchesRunInChunksOfSixteenAndKeepTheirOrder) {
    // P = Q = 1: one invocation per vertex, each emitting its vertex thrice.
    ShaderUnit vertex = passing_unit(1);
    Assembler a;
    for (unsigned k = 0; k < 3; ++k) {
        a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(k, k == 2)}));
        a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::Emit}));
    }
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit geometry = unit_with(a);
    Registers registers = geometry_registers(1, 1, 0b1);
    std::vector<InputRecord> records = numbered_records(200);
    for (unsigned threads : {1u, 4u}) {
        platform::WorkerPool pool(threads);
        ChunkLog log;
        ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), vertex, geometry, records, std::nullopt, &pool, &log.hooks);
        // Unlike the vertex chunks, these do not depend on the thread count: 200 invocations make
        // twelve chunks of 16 and a last {192, 8} on one thread and on four.
        EXPECT_EQ(log.sorted_geometry(), expected_chunks(200, 16)) << threads << " threads";
        ASSERT_EQ(draw.vertices.size(), 600u);
        for (std::size_t i = 0; i < 600; ++i) {
            // Each invocation yields three vertices, so vertex i belongs to record i / 3, and the
            // last one, 599, to record 199. Chunks that finished early must not be placed ahead of
            // earlier ones.
            ASSERT_EQ(draw.vertices[i].values[0], records[i / 3][0][0]) << "vertex " << i << ", " << threads << " threads";
        }
    }
    // Below 128 invocations the calling thread shades them in one go.
    platform::WorkerPool pool(4);
    ChunkLog log;
    std::span<const InputRecord> few(records.data(), 127);
    orvane_gpu::shade_draw(registers.span(), vertex, geometry, few, std::nullopt, &pool, &log.hooks);
    EXPECT_EQ(log.sorted_geometry(), (Chunks{{0, 127}}));
}

TEST(ShadeDraw, IndexedGeometryVisitsRecordsThroughTheIndexList) {
    ShaderUnit vertex = passing_unit(1);
    ShaderUnit geometry = emitting_inputs_unit();
    Registers registers = geometry_registers(1, 6, 0b1);
    // Six visited vertices make one invocation; its v0, v2 and v4 become
    // the three positions.
    std::vector<InputRecord> records = numbered_records(3);
    // Without the 9 the visit order is 2, 0, 1, 1, 0, 2, exactly the six vectors needed. Three
    // records alone would not fill an invocation, so the repeats have to be gathered again.
    std::vector<std::uint64_t> indices{2, 9, 0, 1, 1, 0, 2};  // 9 is past the records and skipped
    ShadedDraw draw = orvane_gpu::shade_draw(registers.span(), vertex, geometry, records, indices, nullptr);
    // The index list is used up while gathering, so the emitted vertices come back in drawing
    // order with no list.
    EXPECT_FALSE(draw.indices);
    ASSERT_EQ(draw.vertices.size(), 3u);
    expect_vector(draw.vertices[0], orvane_gpu::clip::position, records[2][0]);
    expect_vector(draw.vertices[0], orvane_gpu::clip::color, records[0][0]);
    expect_vector(draw.vertices[1], orvane_gpu::clip::position, records[1][0]);
    expect_vector(draw.vertices[1], orvane_gpu::clip::color, records[1][0]);
    expect_vector(draw.vertices[2], orvane_gpu::clip::position, records[0][0]);
    expect_vector(draw.vertices[2], orvane_gpu::clip::color, records[2][0]);
}

TEST(ShadeDraw, TraceLinesNameTheShaders) {
    testkit::LogCapture capture("orvane_gpu::raster=trace");
    ShaderUnit vertex = passing_unit(1);
    Registers plain;
    plain.words[0x2BD] = 0x3;
    std::vector<InputRecord> records = numbered_records(1);
    orvane_gpu::shade_draw(plain.span(), vertex, vertex, records, std::nullopt, nullptr);
    ASSERT_EQ(capture.messages("orvane_gpu::raster").size(), 1u);
    // rfind from position 0 returns 0 only if the line starts with this text. What follows the
    // first two inputs is left open.
    EXPECT_EQ(capture.messages("orvane_gpu::raster")[0].rfind("vertex shader: entry 0, 0 non-zero uniforms, output mask 0x3, "
                                                              "first vertex inputs [[0, 0, 0.5, 1], [1, 1, 0.5, 1]",
                                                              0),
              0u)
        << capture.messages("orvane_gpu::raster")[0];
    // Without this the vertex line above would be counted together with the geometry line.
    capture.clear();
    Registers geometry = geometry_registers(1, 3, 0b1);
    // Six records at three vectors each make two invocations, so the single line expected below
    // shows that the second is not traced. The vertex shader adds no line of its own in this draw.
    records = numbered_records(6);
    orvane_gpu::shade_draw(geometry.span(), vertex, emitting_inputs_unit(), records, std::nullopt, nullptr);
    // Only the first invocation, which already gave vertices, is traced.
    ASSERT_EQ(capture.messages("orvane_gpu::raster").size(), 1u);
    // The inputs are input 0 of records 0, 1 and 2. The first output is the first emitted vertex,
    // where o0 = v0 and o1 = v1, followed by two outputs the program never writes.
    EXPECT_EQ(capture.messages("orvane_gpu::raster")[0],
              "geometry shader: entry 0 com mode 0x0, 1 per vertex, 3 per invocation, input map 0x76543210, output mask "
              "0x3, 0 non-zero uniforms, bools 0x0, ints [0, 0, 0, 0], inputs [[0, 0, 0.5, 1], [100, 0, 0.5, 1], [200, 0, "
              "0.5, 1]], first output [[0, 0, 0.5, 1], [100, 0, 0.5, 1], [0, 0, 0, 0], [0, 0, 0, 0]], 1 triangles");
}

}  // namespace

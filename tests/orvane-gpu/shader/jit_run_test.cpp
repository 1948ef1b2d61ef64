// The compiled runners with hand-written code in place of generated code:
// groups of four, the lanes of a short group, give-ups redone by the batched
// interpreter, and the geometry lists.
#include <gtest/gtest.h>

#include "orvane_gpu/shader/compiled.h"
#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/shade.h"
#include "support/encoder.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

JitContext& context_of(std::uint64_t address) { return *reinterpret_cast<JitContext*>(address); }

// o0 = v0 + 100 on every lane; gives up when a lane's v0.x is negative.
std::uint32_t offset_code(std::uint64_t address) {
    JitContext& context = context_of(address);
    std::uint32_t status = 0;
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned l = 0; l < jit_lanes; ++l) context.outputs[0][c][l] = context.inputs[0][c][l] + 100.0f;
    for (unsigned l = 0; l < jit_lanes; ++l) status |= context.inputs[0][0][l] < 0.0f;
    return status;
}

// One triangle per lane holding the lane's v0 in o0 of its first vertex;
// gives up as offset_code does.
std::uint32_t triangle_code(std::uint64_t address) {
    JitContext& context = context_of(address);
    std::uint32_t status = 0;
    for (unsigned l = 0; l < jit_lanes; ++l) {
        Triangle triangle{};
        for (unsigned c = 0; c < 4; ++c) triangle[0][0][c] = context.inputs[0][c][l];
        context.emit->triangles[l].push_back(triangle);
        status |= context.inputs[0][0][l] < 0.0f;
    }
    return status;
}

// mov o0, v0; end: what the batched interpreter redoes a group with.
ShaderUnit copy_unit() {
    Assembler a;
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = v(0)}));
    a.add(encode(Flow{.kind = Opcode::End}));
    return unit_with(a);
}

std::vector<Registers> records(std::initializer_list<float> xs) {
    std::vector<Registers> out;
    for (float x : xs) {
        Registers record{};
        record[0] = {x, x + 0.5f, x + 0.25f, 1.0f};
        out.push_back(record);
    }
    return out;
}

// The copy program run by hand-written code, with the call's batch context.
struct Runner {
    ShaderUnit unit = copy_unit();
    CompiledProgram compiled;
    BatchContext batch;

    explicit Runner(jit::ShaderFunction code) {
        compiled.code = code;
        batch.unit = &unit;
        batch.program = unit.prepared.get();
    }
    std::vector<Registers> vertices(std::span<const Registers> in) {
        std::vector<Registers> out(in.size());
        run_compiled_vertices(compiled, unit, *unit.prepared, in, out, batch);
        return out;
    }
    std::vector<std::vector<Triangle>> geometry(std::span<const Registers> in) {
        std::vector<std::vector<Triangle>> lists;
        run_compiled_geometry(compiled, unit, *unit.prepared, in, lists, batch);
        return lists;
    }
};

TEST(ShaderJitRun, ShortGroupRepeatsItsLastRecord) {
    std::vector<Registers> in = records({0, 1, 2, 3, 4});
    JitContext context;
    context.inputs[1][0].fill(-7.0f);
    load_group_inputs(context, 0x0001, &in[4], 1);
    for (unsigned l = 0; l < jit_lanes; ++l) EXPECT_EQ(context.inputs[0][0][l], 4.0f) << l;
    EXPECT_EQ(context.inputs[1][0][0], -7.0f);  // outside the mask: untouched
    load_group_inputs(context, 0x0001, &in[0], 3);
    EXPECT_EQ((std::array{context.inputs[0][1][0], context.inputs[0][1][1], context.inputs[0][1][2], context.inputs[0][1][3]}),
              (std::array{0.5f, 1.5f, 2.5f, 2.5f}));
}

TEST(ShaderJitRun, FiveVerticesRunAsTwoGroups) {
    Runner run(offset_code);
    std::vector<Registers> in = records({0, 1, 2, 3, 4});
    std::vector<Registers> out = run.vertices(in);
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(out[k][0][0], static_cast<float>(k) + 100.0f) << k;
    EXPECT_EQ(out[4][1], (Vec4{}));  // outside the output mask
    EXPECT_EQ(run.compiled.groups.load(), 2u);
    EXPECT_EQ(run.compiled.diverged.load(), 0u);
    EXPECT_FALSE(run.batch.uniforms_built);
}

TEST(ShaderJitRun, GivenUpGroupIsRedoneByTheBatchedInterpreter) {
    Runner run(offset_code);
    std::vector<Registers> in = records({0, 1, 2, 3, 4, -5, 6, 7, 8, -9});
    std::vector<Registers> out = run.vertices(in);
    for (std::size_t k = 0; k < in.size(); ++k) {
        bool redone = k >= 4;  // the second and third groups gave up
        Vec4 offset{in[k][0][0] + 100, in[k][0][1] + 100, in[k][0][2] + 100, 101};
        EXPECT_EQ(out[k][0], redone ? in[k][0] : offset) << k;
    }
    EXPECT_EQ(run.compiled.groups.load(), 3u);
    EXPECT_EQ(run.compiled.diverged.load(), 2u);
    EXPECT_TRUE(run.batch.uniforms_built);
}

TEST(ShaderJitRun, GeometryGivesOneListPerInvocation) {
    Runner run(triangle_code);
    std::vector<Registers> in = records({0, 1, 2, 3, 4, 5});
    auto lists = run.geometry(in);
    ASSERT_EQ(lists.size(), 6u);
    for (std::size_t k = 0; k < lists.size(); ++k) {
        ASSERT_EQ(lists[k].size(), 1u) << k;
        EXPECT_EQ(lists[k][0][0][0], in[k][0]) << k;
    }
    EXPECT_EQ(run.compiled.groups.load(), 2u);
    EXPECT_FALSE(run.batch.uniforms_built);
}

TEST(ShaderJitRun, GivenUpGeometryGroupLosesItsCompiledTriangles) {
    Runner run(triangle_code);  // the copy program emits nothing on the interpreter
    std::vector<Registers> in = records({0, 1, 2, 3, 4, -5});
    auto lists = run.geometry(in);
    ASSERT_EQ(lists.size(), 6u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(lists[k].size(), 1u) << k;
    EXPECT_TRUE(lists[4].empty());
    EXPECT_TRUE(lists[5].empty());
    EXPECT_EQ(run.compiled.diverged.load(), 1u);
    EXPECT_TRUE(run.batch.uniforms_built);
}

}  // namespace

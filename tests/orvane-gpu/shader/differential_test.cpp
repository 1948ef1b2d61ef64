// Executors against the reference interpreter on seeded programs, and the
// interpreter on words nobody meant as a program.
#include <set>

#include <gtest/gtest.h>

#include "support/differential.h"
#include "orvane_gpu/shader/shade.h"
#include "support/encoder.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// The interpreter with the NaN trace on must give the plain run's results.
std::vector<Registers> traced_vertices(const ShaderUnit& unit, std::span<const Registers> inputs) {
    // The capture has to stay a named local: it then lives until the result has been built, so the
    // whole interpreter run falls inside it.
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    return reference_vertices(unit, inputs);
}
std::vector<std::vector<Triangle>> traced_geometry(const ShaderUnit& unit, std::span<const Registers> inputs) {
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    return reference_geometry(unit, inputs);
}

// Gives shade_vertices the same signature as the other vertex runners, so it fits the table below.
std::vector<Registers> batched_vertices(const ShaderUnit& unit, std::span<const Registers> inputs) {
    return shade_vertices(unit, inputs);
}
std::vector<std::vector<Triangle>> batched_geometry(const ShaderUnit& unit, std::span<const Registers> inputs) {
    return shade_geometry(unit, inputs);
}

// Each entry has a name, a vertex runner and a geometry runner. An executor added here is picked
// up by both differential tests.
const Executor executors[] = {
    {"interpreter with the NaN trace", traced_vertices, traced_geometry},
    {"batched interpreter", batched_vertices, batched_geometry},
};

TEST(ShaderDifferential, VertexPrograms) {
    for (const Executor& e : executors) {
        // Names the executor in failure messages, since the loop runs the same checks for each.
        SCOPED_TRACE(e.name);
        // The fixed seed makes a failure repeatable and gives each executor the same options.
        run_differential(e, DifferentialOptions{.seed = 1000, .count = 150, .inputs = 17, .vary_inputs = true});
    }
}

TEST(ShaderDifferential, GeometryPrograms) {
    for (const Executor& e : executors) {
        SCOPED_TRACE(e.name);
        run_differential(e, DifferentialOptions{.seed = 5000, .count = 100, .inputs = 11, .vary_inputs = true, .generator = {.geometry = true}});
    }
}

// Collects the opcodes of 200 seeded programs in one set, then asks for every kind. A single
// program need not contain them all.
TEST(ShaderGenerator, ReachesEveryKindItPromises) {
    std::set<Opcode> seen;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, GeneratorOptions{.geometry = true}, unit);
        for (std::uint32_t word : unit.program) seen.insert(opcode_kind(word));
    }
    for (unsigned k = 0; k < opcode_count; ++k) {
        auto kind = static_cast<Opcode>(k);
        EXPECT_TRUE(seen.contains(kind)) << opcode_name(kind);
    }
    // Excluded kinds stay out.
    Rng rng(3);
    // One unit and one generator state are reused for all 50 programs, unlike the fresh ones per
    // seed above.
    ShaderUnit unit = create_shader_unit();
    GeneratorOptions options{.excluded = {Opcode::Rcp, Opcode::Ex2}};
    for (int n = 0; n < 50; ++n) {
        generate_program(rng, options, unit);
        for (std::uint32_t word : unit.program) {
            EXPECT_NE(opcode_kind(word), Opcode::Rcp);
            EXPECT_NE(opcode_kind(word), Opcode::Ex2);
        }
    }
}

// There is no expected result for random words; the test asks only that each run returns and keeps
// to the triangle limit.
TEST(ShaderBadInput, RandomWordsEndWithinTheLimits) {
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_random_words(rng, unit);
        prepare_program(unit);
        // Shared by the three runs, with only the inputs replaced between them.
        InvocationState state;
        for (int i = 0; i < 3; ++i) {
            state.inputs = generate_inputs(rng);
            EmitContext emit;
            // Runs 0 and 2 pass an emit context and run 1 passes none, so both ways of calling are
            // covered.
            run_interpreter(unit, unit.prepared->instructions, state, i % 2 == 0 ? &emit : nullptr);
            EXPECT_LE(emit.triangles.size(), max_triangles_per_invocation);
        }
    }
}

TEST(ShaderBadInput, RestoredUnitWithOddCountersRunsClean) {
    Rng rng(9);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{}, unit);
    // Sets the entry point and cursors to extreme values before the register writes that use the
    // unit.
    unit.entry_point = 0xFFFFFFFF;
    unit.program_cursor = 0xFFFFFFFF;
    unit.descriptor_cursor = 200;
    unit.float_index = 0xFFFFFFFF;
    unit.float_word_count = 77;
    write_shader_register(unit, reg::program_data0, 1);
    write_shader_register(unit, reg::descriptor_data0, 1);
    write_float_uniform(unit, 5);
    EXPECT_EQ(unit.float_index, 0u);  // wrapped, nothing stored past c95
    prepare_program(unit);
    InvocationState state;
    state.inputs[0] = {1, 2, 3, 4};
    run_interpreter(unit, unit.prepared->instructions, state);
    // Input 0 is nonzero, so zero outputs show that none of it reached them.
    for (const Vec4& r : state.outputs) EXPECT_EQ(r, (Vec4{0, 0, 0, 0}));
}

}  // namespace

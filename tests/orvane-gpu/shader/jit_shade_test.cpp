// Shading through compiled code end to end: the process-wide service
// compiles with the code generator, shading picks the code up once it is
// installed, and the outputs equal the reference interpreter's.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/compiled.h"
#include "orvane_gpu/shader/jit/plan.h"
#include "orvane_gpu/shader/jit/service.h"
#include "orvane_gpu/shader/shade.h"
#include "support/differential.h"
#include "support/encoder.h"
#include "support/generator.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Reads the prepared program's hash, so the unit must have been prepared first.
CompileKey key_of(const ShaderUnit& unit) { return {unit.prepared->hash, unit.entry_point}; }

// Shades once to queue the compile and waits for it; the installed code.
std::shared_ptr<CompiledProgram> installed(const ShaderUnit& unit, std::span<const Registers> inputs) {
    // The outputs are dropped, since this call is there to make the lookup that queues the
    // compile. Null comes back when there is no entry or the program was refused.
    shade_vertices(unit, inputs);
    compile_service().wait_idle();
    auto state = compile_service().state_of(key_of(unit));
    return state ? state->program : nullptr;
}

// Compares whichever path shading takes with the reference interpreter. The size check returns
// from this helper alone, so the calling test goes on after it fails.
void expect_vertices(const ShaderUnit& unit, std::span<const Registers> inputs, std::uint64_t seed) {
    std::vector<Registers> got = shade_vertices(unit, inputs);
    std::vector<Registers> want = reference_vertices(unit, inputs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_TRUE(same_registers(got[k], want[k])) << "seed " << seed << " record " << k << "\n"
                                                     << describe_unit(unit);
}

ShaderUnit end_only_unit_for_switch() {
    ShaderUnit unit = create_shader_unit();
    unit.program[0] = 0x88000000;  // End
    prepare_program(unit);
    return unit;
}

// Tells from the plan whether compiled code can leave a group to the interpreter. A missing plan,
// a step counter or a lane branch without a region each make the answer false; true lets the
// caller demand zero give-ups.
bool never_gives_up(const ShaderUnit& unit) {
    auto plan = jit::plan_program(*unit.prepared, unit.entry_point);
    if (!plan || plan->step_counter) return false;
    for (const auto& s : plan->states)
        if (s.plan.kind == jit::PlanKind::LaneBranch && s.plan.region == jit::RegionKind::NoRegion) return false;
    return true;
}

TEST(ShaderJitShade, GeneratedVertexProgramsEqualTheInterpreter) {
    unsigned sure = 0;
    // Even seeds generate flow control and odd seeds do not, so both kinds are covered, eight
    // programs each.
    for (std::uint64_t seed = 50000; seed < 50016; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, GeneratorOptions{.flow = seed % 2 == 0}, unit);
        prepare_program(unit);
        std::vector<Registers> inputs;
        // Thirteen records make three full groups of four and a last group with a single record,
        // which exercises the short-group path too.
        for (unsigned k = 0; k < 13; ++k) inputs.push_back(generate_inputs(rng));
        auto compiled = installed(unit, inputs);
        // A refused program has no code to compare, so its seed is passed over.
        if (!compiled) continue;
        expect_vertices(unit, inputs, seed);
        if (never_gives_up(unit)) {
            ++sure;
            EXPECT_GT(compiled->groups.load(), 0u) << seed;
            EXPECT_EQ(compiled->diverged.load(), 0u) << seed;
        }
    }
    // Keeps the test from passing without having checked the counters on even one program, as it
    // would if every seed were refused or might give up.
    EXPECT_GT(sure, 0u);
}

TEST(ShaderJitShade, BusyProgramRunsOnTheFullTier) {
    Rng rng(60000);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{.flow = false}, unit);
    prepare_program(unit);
    std::vector<Registers> inputs;
    // Four records per group, so one call over all the inputs runs exactly full_compile_groups
    // groups, enough to reach the upgrade threshold.
    for (std::size_t k = 0; k < 4 * full_compile_groups; ++k) inputs.push_back(generate_inputs(rng));
    auto first = installed(unit, inputs);
    ASSERT_NE(first, nullptr);
    ASSERT_FALSE(first->full);
    expect_vertices(unit, inputs, 60000);  // runs 4096 groups on the first tier
    // Groups are counted as a call runs, so the threshold is seen by the next lookup. One group of
    // four records is enough to make it.
    shade_vertices(unit, std::span(inputs).first(4));  // asks for the full tier
    compile_service().wait_idle();
    auto full = compile_service().state_of(key_of(unit))->program;
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(full->full);
    expect_vertices(unit, std::span(inputs).first(64), 60000);
    // The full-tier program starts its own count: 64 records in groups of four give 16, which also
    // proves that this call ran on it.
    EXPECT_EQ(full->groups.load(), 16u);
}

TEST(ShaderJitShade, GeneratedGeometryProgramsEqualTheInterpreter) {
    for (std::uint64_t seed = 70000; seed < 70010; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, GeneratorOptions{.geometry = true}, unit);
        prepare_program(unit);
        std::vector<Registers> inputs;
        // Seven invocations make one full group and a short one of three.
        for (unsigned k = 0; k < 7; ++k) inputs.push_back(generate_inputs(rng));
        shade_geometry(unit, inputs);
        compile_service().wait_idle();
        auto state = compile_service().state_of(key_of(unit));
        ASSERT_TRUE(state) << seed;
        EXPECT_FALSE(state->compiling);
        auto got = shade_geometry(unit, inputs);
        EXPECT_TRUE(same_triangle_lists(got, reference_geometry(unit, inputs))) << "seed " << seed << "\n"
                                                                                 << describe_unit(unit);
        // A refused program is still compared above, through the interpreter; with code installed,
        // the second call must have run groups on it.
        if (state->program) EXPECT_GT(state->program->groups.load(), 0u) << seed;
    }
}

TEST(ShaderJitShade, RefusedProgramIsCompiledOnce) {
    Assembler a;
    a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));  // calls itself
    a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Has to be in place before the first shading call, because the refusal is logged during the
    // compile which that call queues.
    testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
    std::vector<Registers> inputs(3);
    // The first round records the refusal. The next three find that entry, so they add no compile
    // and no second log line, while the outputs still come from the interpreter.
    for (int i = 0; i < 4; ++i) {
        expect_vertices(unit, inputs, 0);
        compile_service().wait_idle();
    }
    auto lines = capture.messages("orvane_gpu::shader::jit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("it goes too many ways or too deep")) << lines[0];
    auto state = compile_service().state_of(key_of(unit));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->compiling);
    EXPECT_EQ(state->program, nullptr);
}

TEST(ShaderJitShade, NanTraceCompilesNothing) {
    // The capture switches the trace level on for as long as it lives, so it must cover both
    // shading calls.
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    Rng rng(80000);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{}, unit);
    prepare_program(unit);
    std::vector<Registers> inputs{generate_inputs(rng), generate_inputs(rng)};
    shade_vertices(unit, inputs);
    shade_geometry(unit, inputs);
    // No entry at all, as opposed to one without a program: the lookup that would create it was
    // not made for vertices or geometry.
    EXPECT_FALSE(compile_service().state_of(key_of(unit)));
}

// Run in CTest entries of their own, one per value of "ORVANE_SHADER_JIT".
TEST(ShaderJitSwitch, OnlyZeroTurnsTheJitOff) {
    const char* value = std::getenv("ORVANE_SHADER_JIT");
    // An unset variable, an empty one or any other text, such as "00", leaves the JIT on.
    bool off = value && std::string(value) == "0";
    EXPECT_EQ(shader_jit_enabled(), !off);
    ShaderUnit unit = end_only_unit_for_switch();
    std::vector<Registers> inputs(5);
    shade_vertices(unit, inputs);
    compile_service().wait_idle();
    // One queued program is enough to bring up the whole pool, while a switched-off service starts
    // no thread. The exact count relies on a process of its own.
    EXPECT_EQ(compile_service().counts().threads, off ? 0u : compile_pool_size());
    EXPECT_EQ(find_compiled_program(unit, unit.prepared) != nullptr, !off);
}

// A game changing its programs all the time: a new random program at every
// call, with compiles queued and running when the process ends. A quarter
// past the cache's capacity: the cache fills, is emptied once with compiles
// queued and running, and fills again; a second round would repeat the
// first at the cost of a thousand more compiles.
TEST(ShaderJitBadInput, EveryCallANewProgram) {
    // One generator feeds the whole loop, so the run is repeatable, but a failure at call i needs
    // all the calls before it to be reproduced.
    Rng rng(90000);
    for (unsigned i = 0; i < compiled_programs_capacity + compiled_programs_capacity / 4; ++i) {
        ShaderUnit unit = create_shader_unit();
        generate_random_words(rng, unit);
        generate_uniforms(rng, unit);
        prepare_program(unit);
        std::vector<Registers> inputs{generate_inputs(rng), generate_inputs(rng), generate_inputs(rng)};
        // There is no wait for the compile here, so shading has to give correct outputs while the
        // code for this program is still queued or running.
        std::vector<Registers> got = shade_vertices(unit, inputs);
        std::vector<Registers> want = reference_vertices(unit, inputs);
        for (std::size_t k = 0; k < got.size(); ++k) ASSERT_TRUE(same_registers(got[k], want[k])) << i;
        // Taken after every call, so the limits are also checked right around the moment when the
        // full cache is emptied.
        auto counts = compile_service().counts();
        ASSERT_LE(counts.threads, compile_pool_size());
        ASSERT_LE(counts.entries, compiled_programs_capacity);
        ASSERT_LE(counts.queued, counts.entries);
    }
}

}  // namespace

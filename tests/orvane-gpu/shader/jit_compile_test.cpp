// compile_program: its lines and reasons, both tiers, the module's lifetime
// and compiles on several threads at once.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane_gpu/shader/jit/compile.h"
#include "support/encoder.h"
#include "support/jit_driver.h"
#include "support/values.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Every test here that wants the smallest program uses this unit. The program word is set before
// prepare_program because compile_program reads the prepared form and not the unit. Some tests
// hold this program's hash as a literal, so another program here needs new literals there.
ShaderUnit end_only_unit() {
    ShaderUnit unit = create_shader_unit();
    unit.program[0] = 0x88000000;  // End; every other word is 0
    prepare_program(unit);
    return unit;
}

// substr cuts the count at the end of s, so an s shorter than p compares unequal and nothing is
// thrown.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test has to come first: the subtraction is unsigned, and with s shorter than p it would
// wrap to a huge position, for which substr throws.
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

TEST(ShaderJitCompile, EndProgramCompilesInBothTiersWithItsTraceLine) {
    ShaderUnit unit = end_only_unit();
    ASSERT_EQ(unit.prepared->hash, 0x0DB76FC5C2FE7F5Eull);
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        // The capture is made anew for each tier, so the count of one line below covers a single
        // compile.
        testkit::LogCapture capture("orvane_gpu::shader::jit=trace");
        auto compiled = compile_program(*unit.prepared, 0, full);
        ASSERT_TRUE(compiled);
        EXPECT_EQ(compiled->full, full);
        EXPECT_EQ(compiled->groups.load(), 0u);
        EXPECT_EQ(compiled->diverged.load(), 0u);
        EXPECT_FALSE(compiled->upgrading.load());
        EXPECT_FALSE(compiled->interpreted.load());
        auto lines = capture.messages("orvane_gpu::shader::jit");
        ASSERT_EQ(lines.size(), 1u);
        // The time taken differs from run to run, so only the text before and after it is
        // compared. The leading "s" of the ending is the unit that follows the number.
        EXPECT_TRUE(starts_with(lines[0], "the program 0DB76FC5C2FE7F5E at 0 took ")) << lines[0];
        EXPECT_TRUE(ends_with(lines[0], full ? "s true, 1 instructions" : "s false, 1 instructions")) << lines[0];
        Registers none{};
        JitLanes run = run_jit_lanes(compiled->code, unit, std::span(&none, 1), 5.0f);
        EXPECT_EQ(run.status, 0u);
        // The output registers of the mask are stored, all 0.0; the others
        // keep the marker.
        for (unsigned r = 0; r < 16; ++r)
            EXPECT_EQ(run.outputs[3][r][2], (unit.prepared->output_mask >> r) & 1 ? 0.0f : 5.0f) << r;
    }
}

// The same compile as above with the level one step lower: it still succeeds but leaves no line.
TEST(ShaderJitCompile, TraceLineOnlyWhenTraceIsOn) {
    ShaderUnit unit = end_only_unit();
    testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
    EXPECT_TRUE(compile_program(*unit.prepared, 0, false));
    EXPECT_TRUE(capture.messages("orvane_gpu::shader::jit").empty());
}

TEST(ShaderJitCompile, RoutineCallingItselfIsRefused) {
    Assembler a;
    // The routine is pc 1 and 2, and pc 1 is this same call again. Each entry therefore opens
    // another call before the first can return, and following the calls would never end.
    a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));
    a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
    EXPECT_FALSE(compile_program(*unit.prepared, 0, false));
    EXPECT_EQ(capture.messages("orvane_gpu::shader::jit"),
              std::vector<std::string>{fmt::format("the program {:016X} at 0 is not compiled, it goes too many ways or too deep",
                                                   unit.prepared->hash)});
}

TEST(ShaderJitCompile, FailedDefinitionGivesTheCodeGeneratorsText) {
    ShaderUnit unit = end_only_unit();
    jit::BuildHooks hooks;
    // The hook makes the definition step fail with a text of its own, which has to come back
    // unchanged as the end of the log line.
    hooks.fail_definition = [] { return std::optional<std::string>("the definition was refused"); };
    testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
    // Entry 7 instead of 0 shows that the line reports the entry passed in.
    EXPECT_FALSE(compile_program(*unit.prepared, 7, true, &hooks));
    EXPECT_EQ(capture.messages("orvane_gpu::shader::jit"),
              std::vector<std::string>{"the program 0DB76FC5C2FE7F5E at 7 is not compiled, the definition was refused"});
}

TEST(ShaderJitCompile, ReleasingTheProgramRemovesItsModule) {
    ShaderUnit unit = end_only_unit();
    for (bool full : {false, true}) {
        auto compiled = compile_program(*unit.prepared, 0, full);
        ASSERT_TRUE(compiled);
        // The name is copied because it is still needed after the last reference to the compiled
        // program is gone.
        std::string name = compiled->module->name();
        EXPECT_TRUE(jit::module_present(full, name));
        auto holder = compiled;  // a second reference keeps the code
        compiled.reset();
        EXPECT_TRUE(jit::module_present(full, name));
        // This drops the last reference. The module has to be gone right after it, with no later
        // cleanup step in between.
        holder.reset();
        EXPECT_FALSE(jit::module_present(full, name));
    }
}

TEST(ShaderJitCompile, EightThreadsCompileAtOnce) {
    constexpr unsigned threads = 8;
    std::vector<ShaderUnit> units;
    for (unsigned t = 0; t < threads; ++t) {
        Assembler a;
        // Each thread gets a different program, so a result that ends up with the wrong thread
        // shows. For t = 5 the program reads c5 and c6 and writes o0 and o3.
        a.add(encode(Arith{.kind = Opcode::Mul, .dest = o(0), .src1 = c(t), .src2 = v(0)}));
        a.add(encode(Arith{.kind = Opcode::Add, .dest = o(1 + t % 3), .src1 = c(t + 1), .src2 = v(1)}));
        units.push_back(unit_with(a));
        for (unsigned u = 0; u < 96; ++u) units.back().float_uniforms[u] = {float(u), -float(t), 0.5f, inf};
    }
    // The vector has its full size before any thread starts. Each thread assigns its own element
    // only and nothing reallocates, so no lock is needed.
    std::vector<std::shared_ptr<CompiledProgram>> compiled(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { compiled[t] = compile_program(*units[t].prepared, 0, false); });
    // The joins make the threads' writes to compiled visible here; reading an element before them
    // would be a data race.
    for (auto& th : pool) th.join();
    Registers inputs[4]{};
    // The inputs reach edge values: in w the Mul takes infinity times 0, and in y both operations
    // work on signed zeros.
    for (unsigned l = 0; l < 4; ++l) inputs[l][0] = inputs[l][1] = {float(l), -0.0f, 2.0f, 0.0f};
    for (unsigned t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(compiled[t]);
        expect_matches_interpreter(units[t], inputs, run_jit_lanes(compiled[t]->code, units[t], inputs));
    }
}

// The listing goes to standard error only while the variable is present.
void expect_listing(bool wanted) {
    // The capture is ended before the first ASSERT, so a failed compile cannot return from here
    // with standard error still redirected.
    ShaderUnit unit = end_only_unit();
    for (bool full : {false, true}) {
        testing::internal::CaptureStderr();
        auto compiled = compile_program(*unit.prepared, 0, full);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(compiled);
        if (!wanted) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_NE(err.find("shader:"), std::string::npos) << err;
        EXPECT_TRUE(ends_with(err, "\n\n")) << err;  // the listing's own end, then the line break
    }
}

TEST(ShaderJitCompile, NoListingWithoutTheDumpVariable) {
    // nullopt removes the variable for this scope, so the test gives the same result when the
    // surrounding environment has it set.
    testkit::ScopedEnv unset("ORVANE_SHADER_JIT_DUMP", std::nullopt);
    expect_listing(false);
}

// Run by its own CTest entries, with the variable set to "" and to "0".
TEST(ShaderJitDump, ListingWithTheDumpVariable) {
    // getenv returns a non-null pointer for an empty value too, so this tests presence alone, and
    // both "" and "0" pass.
    ASSERT_NE(std::getenv("ORVANE_SHADER_JIT_DUMP"), nullptr) << "run through its CTest entries";
    expect_listing(true);
}

}  // namespace

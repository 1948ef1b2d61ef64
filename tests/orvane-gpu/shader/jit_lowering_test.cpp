// The JIT's instruction lowering against the reference interpreter: a
// program per kind over awkward values in both tiers, the edge values of
// the arithmetic, the flags and address registers (read back from the
// function's variables), the predicate, and seeded straight programs.
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/arith.h"
#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/jit/lowering.h"
#include "support/encoder.h"
#include "support/generator.h"
#include "support/jit_driver.h"
#include "support/values.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

const float nan = from_bits(0x7FC00000);

// Awkward values everywhere: lane l, register r, component k of the inputs
// and component k of uniform u each take their own entry of the list.
std::array<Registers, 4> awkward_inputs() {
    // The steps 5, 4 and 3 differ so that a mixed-up lane, register or component tends to read
    // another value. Lane 1, v2.z takes entry 5 + 8 + 6 = 19, wrapped to the length of the list.
    std::array<Registers, 4> in{};
    for (unsigned l = 0; l < 4; ++l)
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned k = 0; k < 4; ++k) in[l][r][k] = awkward_values[(l * 5 + r * 4 + k * 3) % awkward_values.size()];
    return in;
}

void fill_awkward_uniforms(ShaderUnit& unit) {
    for (unsigned u = 0; u < 96; ++u)
        for (unsigned k = 0; k < 4; ++k) unit.float_uniforms[u][k] = awkward_values[(u * 3 + k * 7) % awkward_values.size()];
}

std::shared_ptr<CompiledProgram> compile(const ShaderUnit& unit, bool full) {
    // The unit must already be prepared, because the compiler is given the decoded program and not
    // the raw words. Verification is on for both tiers, and callers assert that the result is not
    // null.
    jit::BuildHooks hooks{.verify = true};
    return compile_program(*unit.prepared, unit.entry_point, full, &hooks);
}

// Compiles in both tiers and compares every lane with the interpreter.
void expect_both_tiers_match(const ShaderUnit& unit, std::span<const Registers> inputs) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full tier" : "first tier");
        auto compiled = compile(unit, full);
        // A failed assertion returns from this helper only, not from the calling test, and keeps
        // the next line from dereferencing null.
        ASSERT_TRUE(compiled);
        // The same 7.5 goes to the run and to the comparison. It is the marker that outputs
        // outside the mask must still hold afterwards; being nonzero, it also exposes a stray
        // write of zero.
        expect_matches_interpreter(unit, inputs, run_jit_lanes(compiled->code, unit, inputs, 7.5f), 7.5f);
    }
}

// Sixteen instructions of one kind into o0 to o15, with varied sources,
// swizzles, negations and relative reads (a0 set from v7 first).
Assembler kind_program(Opcode kind) {
    Assembler a;
    // Mask bit 3 stands for x and bit 2 for y, so 0xC loads both address registers. This has to
    // come first because the relative reads below depend on them.
    a.add(encode(Arith{.kind = Opcode::Mova, .src1 = v(7), .descriptor = a.descriptor(Descriptor{.mask = 0xC})}));
    for (unsigned i = 0; i < 16; ++i) {
        // The multipliers give each instruction a different mix of swizzles, wrapped to eight
        // bits: for i = 7 the first is 0x111 + 0x1B = 0x12C, kept as 0x2C. The negation periods 3,
        // 4 and 5 overlap now and then, so i = 10 negates sources 1 and 2 together and i = 13
        // sources 1 and 3.
        Descriptor d{.mask = 0xF,
                     .swizzle1 = (i * 0x27 + 0x1B) & 0xFF,
                     .negate1 = i % 3 == 1,
                     .swizzle2 = (i * 0x5D + 0x4E) & 0xFF,
                     .negate2 = i % 4 == 2,
                     .swizzle3 = (i * 0x33 + 0x1B) & 0xFF,
                     .negate3 = i % 5 == 3};
        std::uint32_t desc = a.descriptor(d);
        // Every third instruction reads a uniform: i = 0, 3, 6, 9, 12, 15 give c0, c39, c78, c21,
        // c60 and c3. Their relative fields are 0, 3, 2, 1, 0 and 3, so all four settings occur;
        // input reads leave the field at 0.
        bool uniform = i % 3 == 0;
        std::uint32_t wide = uniform ? c((i * 13) % 96) : v(i % 8);
        std::uint32_t relative = uniform ? i % 4 : 0;
        // The format decides which source position takes the uniform: the first in Normal, the
        // second in Inverted and Mad, the third in MadI. The remaining sources stay on input
        // registers.
        switch (word_format(kind)) {
            case WordFormat::Normal:
                a.add(encode(Arith{.kind = kind, .dest = o(i), .src1 = wide, .src2 = v((i * 3 + 1) % 8), .relative = relative, .descriptor = desc}));
                break;
            case WordFormat::Inverted:
                a.add(encode(Arith{.kind = kind, .dest = o(i), .src1 = v(i % 8), .src2 = wide, .relative = relative, .descriptor = desc}));
                break;
            case WordFormat::Mad:
                a.add(encode(MadFields{.kind = kind, .dest = o(i), .src1 = v(i % 8), .src2 = wide, .src3 = v((i + 5) % 8), .relative = relative, .descriptor = desc}));
                break;
            case WordFormat::MadI:
                a.add(encode(MadFields{.kind = kind, .dest = o(i), .src1 = v(i % 8), .src2 = v((i + 5) % 8), .src3 = wide, .relative = relative, .descriptor = desc}));
                break;
        }
    }
    a.add(encode(Flow{.kind = Opcode::End}));
    return a;
}

TEST(ShaderJitLowering, EveryKindMatchesTheInterpreter) {
    std::vector<Opcode> kinds;
    // The bound is inclusive; the kinds added on the next line are listed by name because they are
    // not part of this numeric run.
    for (unsigned k = 0; k <= 21; ++k) kinds.push_back(static_cast<Opcode>(k));
    kinds.insert(kinds.end(), {Opcode::Cmp, Opcode::MadI, Opcode::Mad, Opcode::Unknown});
    auto inputs = awkward_inputs();
    for (Opcode kind : kinds) {
        SCOPED_TRACE(opcode_name(kind));
        ShaderUnit unit = unit_with(kind_program(kind));
        fill_awkward_uniforms(unit);
        expect_both_tiers_match(unit, inputs);
    }
}

// A program run once per tier; `check` sees the outputs of both.
void for_both_tiers(const ShaderUnit& unit, std::span<const Registers> inputs,
                    const std::function<void(const JitLanes&)>& check) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full tier" : "first tier");
        auto compiled = compile(unit, full);
        ASSERT_TRUE(compiled);
        JitLanes run = run_jit_lanes(compiled->code, unit, inputs);
        // Agreement with the interpreter is tested first, then `check` applies fixed expectations,
        // which also catch a mistake that both sides share.
        expect_matches_interpreter(unit, inputs, run);
        check(run);
    }
}

TEST(ShaderJitLowering, EdgeValuesOfTheArithmetic) {
    Assembler a;
    a.add(encode(Arith{.kind = Opcode::Mul, .dest = o(0), .src1 = v(0), .src2 = v(1)}));
    a.add(encode(Arith{.kind = Opcode::Dp4, .dest = o(1), .src1 = v(2), .src2 = v(3)}));
    a.add(encode(Arith{.kind = Opcode::Rcp, .dest = o(2), .src1 = v(4), .src2 = v(4)}));
    a.add(encode(Arith{.kind = Opcode::Rsq, .dest = o(3), .src1 = v(5), .src2 = v(5)}));
    a.add(encode(Arith{.kind = Opcode::LitP, .dest = o(4), .src1 = v(6), .src2 = v(6)}));
    a.add(encode(Arith{.kind = Opcode::Max, .dest = o(5), .src1 = v(7), .src2 = v(8)}));
    a.add(encode(Arith{.kind = Opcode::Min, .dest = o(6), .src1 = v(9), .src2 = v(10)}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    Registers in{};
    // Zero times infinity gives +0 here, whatever the sign of the zero, where IEEE arithmetic
    // gives NaN. A NaN operand still wins over zero.
    in[0] = {0.0f, -0.0f, nan, 1.0f};
    in[1] = {inf, inf, 0.0f, 2.0f};
    // The same rule inside a dot product: 0 * inf adds nothing and 1 * 2 remains, so the result is
    // 2 and not NaN.
    in[2] = {0, 1, 0, 0};
    in[3] = {inf, 2, 0, 0};
    // Rcp and Rsq use x alone and copy the result to all components. The 1s in y, z and w would
    // show up if each component were computed separately.
    in[4] = {0.0f, 1, 1, 1};
    in[5] = {-1.0f, 1, 1, 1};
    in[6] = {-1, 200, 5, -3};
    // Max and Min yield the second source when their comparison fails: max(NaN, 2) is 2, max(1,
    // NaN) is NaN, and min(0.0, -0.0) is -0.0.
    in[7] = {nan, 1.0f, 0, 0};
    in[8] = {2.0f, nan, 0, 0};
    in[9] = {0.0f, 0, 0, 0};
    in[10] = {-0.0f, 0, 0, 0};
    // One set of inputs serves all four lanes, so the check below expects the same results in
    // each.
    Registers inputs[1] = {in};
    for_both_tiers(unit, inputs, [](const JitLanes& run) {
        for (unsigned l = 0; l < 4; ++l) {
            const Registers& out = run.outputs[l];
            EXPECT_EQ(bits_of(out[0][0]), 0u);  // 0 * inf
            EXPECT_EQ(bits_of(out[0][1]), 0u);  // -0 * inf
            EXPECT_TRUE(std::isnan(out[0][2]));  // NaN * 0
            for (unsigned k = 0; k < 4; ++k) {
                EXPECT_EQ(out[1][k], 2.0f);
                EXPECT_EQ(out[2][k], inf);
                EXPECT_TRUE(std::isnan(out[3][k]));
            }
            EXPECT_EQ(bits_of(out[4][0]), 0u);
            EXPECT_EQ(bits_of(out[4][1]), 0x42FFFE01u);
            EXPECT_EQ(bits_of(out[4][2]), 0u);
            EXPECT_EQ(bits_of(out[4][3]), 0u);
            EXPECT_EQ(out[5][0], 2.0f);
            EXPECT_TRUE(std::isnan(out[5][1]));
            EXPECT_EQ(bits_of(out[6][0]), 0x80000000u);
        }
    });
}

TEST(ShaderJitLowering, RelativeUniformReadsLeavingTheRangeReadZeros) {
    Assembler a;
    // Mask 0x8 writes a0.x only, which is the offset that relative = 1 adds to c90 in the next
    // instruction.
    a.add(encode(Arith{.kind = Opcode::Mova, .src1 = v(0), .descriptor = a.descriptor(Descriptor{.mask = 0x8})}));
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = c(90), .relative = 1}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // The last component is 1 in every uniform, so an index clamped to c0 or c95 could not pass
    // for the expected zeros.
    for (unsigned u = 0; u < 96; ++u) unit.float_uniforms[u] = {float(u), float(u) + 0.25f, -float(u), 1.0f};
    // Added to 90, the offsets give 96, 31, 90 and -1: one step past the last uniform, two valid
    // indices, and one step below the first.
    const float offsets[4] = {6, -59, 0, -91};
    Registers inputs[4]{};
    for (unsigned l = 0; l < 4; ++l) inputs[l][0] = {offsets[l], 0, 0, 0};
    for_both_tiers(unit, inputs, [&](const JitLanes& run) {
        const Vec4 want[4] = {{0, 0, 0, 0}, unit.float_uniforms[31], unit.float_uniforms[90], {0, 0, 0, 0}};
        for (unsigned l = 0; l < 4; ++l)
            for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(run.outputs[l][0][k], want[l][k]) << l << k;
    });
}

// Runs instructions 0 to `steps.size()` of a unit through the lowering
// alone, each with the predicate on (the given lanes) or off, then writes
// cmp.x, cmp.y, a0.x and a0.y into the scratch rows 0 to 3 and the outputs.
struct ProbeStep {
    // Index into the prepared instructions, so steps may run in any order and the unit needs no
    // End.
    std::uint32_t pc = 0;
    bool predicated = false;
};

std::uint32_t row_bits(const JitLanes& run, unsigned row, unsigned lane) { return bits_of(run.context.scratch[row][lane]); }

// The body is built by hand around the lowering, so flags and address registers can be read back
// although a normal run does not expose them in the outputs. Both the step list and the lane mask
// become part of the generated function, and another choice of either needs another build.
JitLanes run_probe(const ShaderUnit& unit, std::span<const Registers> inputs, std::vector<ProbeStep> steps,
                   std::array<bool, 4> lanes, bool full) {
    auto body = [&](jit::FunctionBuilder& b, jit::HelperRefs helpers) {
        jit::Lowering lower(b, helpers, unit.prepared->output_mask);
        b.seal(b.entry_block());
        // A lane that is on has all 32 bits set and one that is off has none, the same form the
        // compare flags use.
        jit::Value mask = b.i32x4(0);
        for (unsigned l = 0; l < 4; ++l)
            if (lanes[l]) mask = b.insert_lane(mask, b.i32(0xFFFFFFFF), l);
        for (const ProbeStep& s : steps) {
            if (s.predicated) lower.predicate = mask;
            lower.emit_alu(unit.prepared->instructions[s.pc]);
            // Cleared after each step so that a following unpredicated step writes all lanes
            // again.
            lower.predicate.reset();
        }
        const auto& regs = lower.registers();
        jit::Variable flags[4] = {regs.cmp_x, regs.cmp_y, regs.a0x, regs.a0y};
        // The integer bits are stored unconverted, one 16-byte row per variable at offsets 0, 16,
        // 32 and 48. A set flag reads as a NaN when taken as a float, which is why tests go
        // through row_bits.
        for (unsigned i = 0; i < 4; ++i)
            b.store_f32x4(lower.context(), offsetof(JitContext, scratch) + 16 * i, b.bits_float(b.use(flags[i])));
        // Output registers live in variables until this call; without it run.outputs would not
        // show what the steps wrote.
        lower.store_outputs();
        b.ret(b.i32(0));
        return true;
    };
    jit::BuildHooks hooks{.verify = true};
    auto built = jit::build_function(full, body, false, &hooks);
    // ASSERT macros need a void function, so a failed build is recorded here and an empty result
    // returned.
    EXPECT_TRUE(built) << built.error();
    if (!built) return {};
    return run_jit_lanes(built->code, unit, inputs);
}

TEST(ShaderJitLowering, CompareModesSetTheFlags) {
    // cmp.x compares v0.x with v1.x, cmp.y v0.y with v1.y; lane 3 holds NaNs.
    Registers inputs[4]{};
    // The lanes cover less, equal, greater and unordered. Swapping the pair for v0.y and v1.y
    // gives cmp.y the reversed case: lane 0 compares 1 with 2 in x and 2 with 1 in y.
    const float x[4][2] = {{1, 2}, {2, 2}, {3, 2}, {nan, 2}};
    for (unsigned l = 0; l < 4; ++l) {
        inputs[l][0] = {x[l][0], x[l][1], 0, 0};
        inputs[l][1] = {x[l][1], x[l][0], 0, 0};
    }
    for (unsigned mode = 0; mode < 8; ++mode) {
        SCOPED_TRACE(mode);
        Assembler a;
        // 7 - mode never equals mode, so the two flags always use different modes, and each mode
        // is tried on both flags over the loop.
        a.add(encode(Compare{.mode_x = mode, .mode_y = 7 - mode, .src1 = v(0), .src2 = v(1)}));
        ShaderUnit unit = unit_with(a);
        for (bool full : {false, true}) {
            JitLanes run = run_probe(unit, inputs, {{0}}, {}, full);
            for (unsigned l = 0; l < 4; ++l) {
                bool want_x = shader_compare(inputs[l][0][0], inputs[l][1][0], mode);
                bool want_y = shader_compare(inputs[l][0][1], inputs[l][1][1], 7 - mode);
                EXPECT_EQ(row_bits(run, 0, l), want_x ? 0xFFFFFFFFu : 0u) << l;
                EXPECT_EQ(row_bits(run, 1, l), want_y ? 0xFFFFFFFFu : 0u) << l;
            }
            // A fixed expectation that does not rest on shader_compare, which supplies the other
            // wanted values.
            if (mode == 1) {
                EXPECT_EQ(row_bits(run, 0, 3), 0xFFFFFFFFu);  // not equal holds with a NaN
            }
        }
    }
}

TEST(ShaderJitLowering, MovaAndLitPWriteTheirRegisters) {
    Assembler a;
    // LitP has to clear these flags later. Starting from zero, a LitP that left them alone would
    // go unnoticed in the lanes that expect zero.
    a.add(encode(Compare{.mode_x = 6, .mode_y = 6, .src1 = v(0), .src2 = v(0)}));  // both flags set first
    a.add(encode(Arith{.kind = Opcode::Mova, .src1 = v(0), .descriptor = a.descriptor(Descriptor{.mask = 0xC})}));
    a.add(encode(Arith{.kind = Opcode::LitP, .dest = o(0), .src1 = v(1), .src2 = v(1)}));
    ShaderUnit unit = unit_with(a);
    Registers inputs[4]{};
    // Conversion truncates toward zero, so -1.9 becomes -1 and 1.9 becomes 1. NaN gives 0, and
    // values outside the signed 32-bit range saturate; 2147483648.0 is the first one above it.
    const float mova[4][2] = {{nan, 3.0e9f}, {-1.9f, 1.9f}, {-3.0e9f, -0.0f}, {2147483648.0f, inf}};
    const std::uint32_t want[4][2] = {{0, 2147483647}, {0xFFFFFFFF, 1}, {0x80000000, 0}, {2147483647, 2147483647}};
    for (unsigned l = 0; l < 4; ++l) {
        inputs[l][0] = {mova[l][0], mova[l][1], 0, 0};
        // LitP takes cmp.x from x >= 0 and cmp.y from w >= 0, so -1 and -3 clear both flags.
        inputs[l][1] = {-1, 200, 5, -3};
    }
    // Replaces what the loop stored for lane 3, so it must follow the loop. Here x sets cmp.x, the
    // NaN in w clears cmp.y, and -200 reaches the lower clamp limit.
    inputs[3][1] = {0.0f, -200, 5, nan};
    for (bool full : {false, true}) {
        JitLanes run = run_probe(unit, inputs, {{0}, {1}, {2}}, {}, full);
        for (unsigned l = 0; l < 4; ++l) {
            EXPECT_EQ(row_bits(run, 2, l), want[l][0]) << l;
            EXPECT_EQ(row_bits(run, 3, l), want[l][1]) << l;
            bool x = l == 3;  // 0.0 >= 0; NaN clears cmp.y
            EXPECT_EQ(row_bits(run, 0, l), x ? 0xFFFFFFFFu : 0u) << l;
            EXPECT_EQ(row_bits(run, 1, l), 0u) << l;
        }
        EXPECT_NEAR(run.outputs[0][0][1], 127.9961f, 1e-4f);
        EXPECT_EQ(bits_of(run.outputs[3][0][1]), 0xC2FFFE01u);
    }
}

TEST(ShaderJitLowering, PredicateLimitsWritesToItsLanes) {
    Assembler a;
    // Only r0.x is written, which leaves r0.w to show the starting value of a temporary register.
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = r(0), .src1 = v(0), .descriptor = a.descriptor(Descriptor{.mask = 0x8})}));
    a.add(encode(Compare{.mode_x = 6, .mode_y = 6, .src1 = v(0), .src2 = v(0)}));
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = r(0)}));
    ShaderUnit unit = unit_with(a);
    Registers inputs[4]{};
    for (unsigned l = 0; l < 4; ++l) inputs[l][0] = {10.0f + float(l), 20, 30, 40};
    for (bool full : {false, true}) {
        // The final copy runs without the predicate so that o0 reveals r0 in the lanes that were
        // off as well.
        JitLanes run = run_probe(unit, inputs, {{0, true}, {1, true}, {2, false}}, {true, false, false, true}, full);
        for (unsigned l = 0; l < 4; ++l) {
            bool on = l == 0 || l == 3;
            // Temporaries start with x = 0 and w = 1, and the flags start clear. Lanes 0 and 3
            // therefore read 10 and 13, while lanes 1 and 2 keep those starting values.
            EXPECT_EQ(run.outputs[l][0][0], on ? 10.0f + float(l) : 0.0f) << l;
            EXPECT_EQ(run.outputs[l][0][3], 1.0f) << l;  // r0.w untouched
            EXPECT_EQ(row_bits(run, 0, l), on ? 0xFFFFFFFFu : 0u) << l;
            EXPECT_EQ(row_bits(run, 1, l), on ? 0xFFFFFFFFu : 0u) << l;
        }
    }
}

TEST(ShaderJitLowering, OutputsOutsideTheMaskKeepTheirMarker) {
    Assembler a;
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = r(3), .src1 = v(0)}));
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(5), .src1 = r(3)}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Writing the temporary r3 does not count toward the mask; only o5 does, giving 32. The test
    // would prove nothing about the marker if other bits were set.
    ASSERT_EQ(unit.prepared->output_mask, 1u << 5);
    Registers inputs[1]{};
    inputs[0][0] = {1, 2, 3, 4};
    expect_both_tiers_match(unit, inputs);  // every other output keeps the marker
}

// Any arithmetic word (every field random), Nop and Unknown, with random
// descriptors, up to End or past the end of program memory.
void generate_straight_program(Rng& rng, ShaderUnit& unit) {
    std::vector<std::uint32_t> straight_fields;
    for (std::uint32_t field = 0; field < 64; ++field) {
        // The opcode field is the top six bits of a word, so each of the 64 values is decoded in
        // place and those that could branch or end the program are dropped.
        Opcode kind = opcode_kind(field << 26);
        if (!is_flow(kind) || kind == Opcode::Nop) straight_fields.push_back(field);
    }
    unit.program.fill(0);
    for (auto& d : unit.descriptors) d = rng.u32();
    std::uint32_t length = 8 + rng.below(48);
    // Lengths run from 8 to 55. In the first case about half the program fits: length 20 starts at
    // 4086 and only ten words are stored.
    std::uint32_t start = rng.chance(4) ? program_words - length / 2 : rng.below(64);  // some run past 4095
    for (std::uint32_t i = 0; i < length && start + i < program_words; ++i) {
        std::uint32_t field = straight_fields[rng.below(static_cast<std::uint32_t>(straight_fields.size()))];
        unit.program[start + i] = field << 26 | (rng.u32() & 0x03FFFFFF);
    }
    // When the program reaches the end of memory there is no room for End, and execution runs off
    // the last word.
    if (start + length < program_words) unit.program[start + length] = encode(Flow{.kind = Opcode::End});
    unit.entry_point = start;
    // Compilation reads the prepared form, so it is rebuilt once the words and descriptors are
    // final; the earlier one describes other code.
    unit.prepared.reset();
    prepare_program(unit);
}

TEST(ShaderJitLowering, SeededStraightProgramsMatchTheInterpreter) {
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        SCOPED_TRACE(seed);
        // A failure traced as seed 3 is reproduced with Rng(9003). Uniforms, program and inputs
        // draw from this one generator in turn, so an added or reordered draw changes everything
        // after it.
        Rng rng(9000 + seed);
        ShaderUnit unit = create_shader_unit();
        generate_uniforms(rng, unit);
        generate_straight_program(rng, unit);
        Registers inputs[4];
        for (auto& in : inputs) in = generate_inputs(rng);
        expect_both_tiers_match(unit, inputs);
    }
}

}  // namespace

// The reference interpreter: each operation's edge cases, flow control, the
// limits, the NaN trace and the unknown-opcode line.
#include <functional>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/interpreter.h"
#include "support/encoder.h"
#include "support/values.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// Runs small assembled programs through the interpreter and inspects the registers, flags, block
// stack and emitted triangles they leave behind. Most tests go through run(), which prepares the
// program, lets a setup callback fill uniforms and inputs, executes it and returns the state
// together with the emit context. Tests of raw words or entry points build the unit themselves and
// must prepare it before running. Expected values cover single operations, every kind of flow
// control used here, the instruction and triangle limits, and the log output.
struct Outcome {
    InvocationState state;
    EmitContext emit;
};

// The setup runs after the program has been prepared, so it can set uniforms, bools and inputs but
// should not change program words, which are already decoded. Without geometry the interpreter
// gets a null emit context, and out.emit keeps its initial contents.
Outcome run(const Assembler& program, const std::function<void(ShaderUnit&, InvocationState&)>& setup = {},
            bool geometry = false) {
    ShaderUnit unit = unit_with(program);
    Outcome out;
    if (setup) setup(unit, out.state);
    run_interpreter(unit, unit.prepared->instructions, out.state, geometry ? &out.emit : nullptr);
    return out;
}

// Compares through same_result because a wanted NaN would never be equal to itself under ==.
void expect_same(const Vec4& got, const Vec4& want) {
    for (unsigned k = 0; k < 4; ++k)
        EXPECT_TRUE(same_result(got[k], want[k])) << "component " << k << ": got " << got[k] << " want " << want[k];
}

// A quiet NaN given by its bits, so the tests do not depend on how a library produces one.
const float nan = from_bits(0x7FC00000);

TEST(ShaderInterpreter, OperationEdgeCases) {
    struct Case {
        const char* name;
        Opcode kind;
        Vec4 a, b, c;
        Vec4 want;
    };
    // In a multiplication zero times infinity is 0, while NaN times zero stays NaN, so Dp4 gives 0
    // + 1 * 2 = 2 in all four components. Max and Min behave like "a > b ? a : b" and "a < b ? a :
    // b", which selects B for ties and NaN. Dp3 adds from the left: 1e30 - 1e30 + 1 is 1, whereas
    // adding the 1 to either large term first would lose it. Rcp, Rsq, Ex2 and Lg2 read x alone
    // and repeat the result.
    const Case cases[] = {
        {"Dp4 skips zero times inf", Opcode::Dp4, {0, 1, 0, 0}, {inf, 2, 0, 0}, {}, {2, 2, 2, 2}},
        {"Mul -0 by +inf is +0", Opcode::Mul, {-0.0f, 1, 1, 1}, {inf, 2, 3, 4}, {}, {0.0f, 2, 3, 4}},
        {"Mul NaN by 0 stays NaN", Opcode::Mul, {nan, 0, 0, 0}, {0, inf, 0, 0}, {}, {nan, 0, 0, 0}},
        {"Max takes B on NaN", Opcode::Max, {nan, 1.0f, 0.0f, -0.0f}, {2.0f, nan, -0.0f, 0.0f}, {}, {2.0f, nan, -0.0f, 0.0f}},
        {"Min takes B on ties", Opcode::Min, {0.0f, nan, 1, -1}, {-0.0f, 3, 2, -2}, {}, {-0.0f, 3, 1, -2}},
        {"Rcp +0", Opcode::Rcp, {0.0f, 5, 5, 5}, {}, {}, {inf, inf, inf, inf}},
        {"Rcp -0", Opcode::Rcp, {-0.0f, 5, 5, 5}, {}, {}, {-inf, -inf, -inf, -inf}},
        {"Rsq of a negative", Opcode::Rsq, {-1, 4, 4, 4}, {}, {}, {nan, nan, nan, nan}},
        {"Rsq 4", Opcode::Rsq, {4, 1, 1, 1}, {}, {}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"LitP clamps", Opcode::LitP, {-1, 200, 5, -3}, {}, {}, {0, 127.99610137939453125f, 0, 0}},
        {"LitP keeps NaN y", Opcode::LitP, {nan, nan, 5, 2}, {}, {}, {0, nan, 0, 2}},
        {"LitP low clamp", Opcode::LitP, {3, -300, 5, nan}, {}, {}, {3, -127.99610137939453125f, 0, 0}},
        {"Add", Opcode::Add, {1, inf, -0.0f, 1e30f}, {2, -inf, -0.0f, 1e30f}, {}, {3, nan, -0.0f, 2e30f}},
        {"Dp3 order of sums", Opcode::Dp3, {1e30f, -1e30f, 1, 9}, {1, 1, 1, 9}, {}, {1, 1, 1, 1}},
        {"Dph adds B.w", Opcode::Dph, {1, 2, 3, 100}, {1, 1, 1, 10}, {}, {16, 16, 16, 16}},
        {"Dst", Opcode::Dst, {9, 2, 3, 9}, {9, inf, 9, 4}, {}, {1, inf, 3, 4}},
        {"Dst zero times inf", Opcode::Dst, {9, 0, 3, 9}, {9, inf, 9, 4}, {}, {1, 0, 3, 4}},
        {"Sge with NaN", Opcode::Sge, {1, nan, 2, -0.0f}, {1, 0, 3, 0.0f}, {}, {1, 0, 0, 1}},
        {"Slt with NaN", Opcode::Slt, {1, nan, 2, -0.0f}, {1, 0, 3, 0.0f}, {}, {0, 0, 1, 0}},
        {"Flr", Opcode::Flr, {1.5f, -1.5f, -0.0f, 3.0e9f}, {}, {}, {1, -2, -0.0f, 3.0e9f}},
        {"Ex2", Opcode::Ex2, {3, 0, 0, 0}, {}, {}, {8, 8, 8, 8}},
        {"Lg2 of 0", Opcode::Lg2, {0, 0, 0, 0}, {}, {}, {-inf, -inf, -inf, -inf}},
        {"Mov", Opcode::Mov, {1, -0.0f, nan, inf}, {9, 9, 9, 9}, {}, {1, -0.0f, nan, inf}},
        {"Mad rounds twice", Opcode::Mad, {0, 3, 1 + 0x1p-23f, 1}, {inf, 4, 1 - 0x1p-23f, 1}, {5, 5, -1, -1},
         {5, 17, 0.0f, 0}},  // a fused multiply-add would give -2^-46
        {"MadI", Opcode::MadI, {-0.0f, 2, 2, 2}, {inf, 2, 2, 2}, {-0.0f, 1, 1, 1}, {0.0f, 5, 5, 5}},
        {"SgeI", Opcode::SgeI, {1, 0, 2, 3}, {1, 1, 1, 1}, {}, {1, 0, 1, 1}},
        {"SltI", Opcode::SltI, {1, 0, 2, 3}, {1, 1, 1, 1}, {}, {0, 1, 0, 0}},
        {"DphI", Opcode::DphI, {1, 1, 1, 1}, {1, 2, 3, 4}, {}, {10, 10, 10, 10}},
        {"DstI", Opcode::DstI, {9, 2, 3, 9}, {9, 5, 9, 4}, {}, {1, 10, 3, 4}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Assembler a;
        // The Mad forms take three sources and have an encoding of their own; the other operations
        // share the two-source form.
        if (tc.kind == Opcode::Mad || tc.kind == Opcode::MadI)
            a.add(encode(MadFields{tc.kind, r(0), v(0), v(1), v(2), 0, 0}));
        else
            a.add(encode(Arith{tc.kind, r(0), v(0), v(1), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        Outcome out = run(a, [&](ShaderUnit&, InvocationState& s) {
            s.inputs[0] = tc.a;
            s.inputs[1] = tc.b;
            s.inputs[2] = tc.c;
        });
        expect_same(out.state.temporaries[0], tc.want);
        // This picks the LitP case whose x and w are both negative. The flags report x >= 0 and w
        // >= 0, so both must be clear.
        if (tc.kind == Opcode::LitP && tc.a[0] == -1) {
            EXPECT_FALSE(out.state.condition_x);
            EXPECT_FALSE(out.state.condition_y);
        }
    }
}

TEST(ShaderInterpreter, SwizzleNegateMaskAndDestinationReadBeforeWrite) {
    Assembler a;
    // The mask writes x and z. The first source is read as w, w, x, y and negated, and the second
    // repeats its x.
    std::uint32_t d = a.descriptor(Descriptor{0b1010, swizzle(3, 3, 0, 1), true, swizzle(0, 0, 0, 0), false});
    // r1 is both source and destination, so all sources must be read before the first component is
    // written.
    a.add(encode(Arith{Opcode::Add, r(1), r(1), v(0), 0, d}));
    a.add(encode(Arith{Opcode::Mov, o(15), r(1), r(1), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    Outcome out = run(a, [](ShaderUnit&, InvocationState& s) { s.inputs[0] = {10, 20, 30, 40}; });
    // r1 starts (0, 0, 0, 1): -(w, w, x, y) = (-1, -1, -0, -0) plus (10, 10, 10, 10), mask x and z.
    expect_same(out.state.temporaries[1], {9, 0, 10, 1});
    expect_same(out.state.outputs[15], {9, 0, 10, 1});
    // A register that no instruction writes keeps its starting value of zero.
    expect_same(out.state.outputs[0], {0, 0, 0, 0});
}

TEST(ShaderInterpreter, MovaConversion) {
    struct Case {
        float x, y;
        std::int32_t want_x, want_y;
    };
    // Conversion cuts towards zero, so 1.9 gives 1 and -1.9 gives -1. NaN becomes 0, and values
    // outside the 32-bit range stop at its ends: 2147483648.0 is one too large and gives
    // 2147483647.
    const Case cases[] = {{1.9f, -1.9f, 1, -1}, {nan, 3.0e9f, 0, 2147483647}, {-3.0e9f, -inf, INT32_MIN, INT32_MIN},
                          {2147483648.0f, inf, 2147483647, 2147483647}, {-0.0f, 0.99f, 0, 0}};
    for (const Case& tc : cases) {
        Assembler a;
        std::uint32_t only_x = a.descriptor(Descriptor{0b1000});
        a.add(encode(Arith{Opcode::Mova, 0, v(0), v(0), 0, 0}));
        // The second Mova would put 77 and 88 in x and y. Its mask holds x alone, so y must still
        // show the first conversion.
        a.add(encode(Arith{Opcode::Mova, 0, v(1), v(0), 0, only_x}));
        a.add(encode(Flow{Opcode::End}));
        Outcome out = run(a, [&](ShaderUnit&, InvocationState& s) {
            s.inputs[0] = {tc.x, tc.y, 0, 0};
            s.inputs[1] = {77, 88, 0, 0};
        });
        EXPECT_EQ(out.state.address[0], 77);  // the second Mova writes x only
        EXPECT_EQ(out.state.address[1], tc.want_y) << tc.y;
    }
    // The conversion on its own, as the other executors share it.
    for (const Case& c : cases) {
        Assembler a;
        a.add(encode(Arith{Opcode::Mova, 0, v(0), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        ShaderUnit unit = unit_with(a);
        InvocationState s;
        s.inputs[0] = {c.x, c.y, 0, 0};
        run_interpreter(unit, unit.prepared->instructions, s);
        EXPECT_EQ(s.address[0], c.want_x) << c.x;
        EXPECT_EQ(s.address[1], c.want_y) << c.y;
        // Mova never touches the loop counter.
        EXPECT_EQ(s.address[2], 0);
    }
}

TEST(ShaderInterpreter, RelativeUniformReads) {
    struct Case {
        float a0x;
        Vec4 want;
    };
    // The index is 90 plus the address: -59 reads uniform 31 and 5 reads 95, the last one. 96 and
    // -1 lie outside and read zeros. The two extreme addresses check that the sum does not come
    // round to a valid index.
    const Case cases[] = {{6, {0, 0, 0, 0}}, {-59, {31, 31, 31, 31}}, {-91, {0, 0, 0, 0}}, {5, {95, 95, 95, 95}},
                          {-90, {0, 0, 0, 0}}, {2147483647.0f, {0, 0, 0, 0}}, {-2147483648.0f, {0, 0, 0, 0}}};
    for (const Case& tc : cases) {
        Assembler a;
        a.add(encode(Arith{Opcode::Mova, 0, v(0), v(0), 0, 0}));
        a.add(encode(Arith{Opcode::Mov, r(0), c(90), v(0), 1, 0}));
        a.add(encode(Arith{Opcode::Mov, r(1), r(0), v(0), 1, 0}));  // a selector on a temporary is ignored
        a.add(encode(Flow{Opcode::End}));
        Outcome out = run(a, [&](ShaderUnit& u, InvocationState& s) {
            // Each uniform holds its own index, so the value read tells which one was chosen.
            for (unsigned i = 0; i < 96; ++i) u.float_uniforms[i] = {float(i), float(i), float(i), float(i)};
            s.inputs[0] = {tc.a0x, 0, 0, 0};
        });
        SCOPED_TRACE(tc.a0x);
        expect_same(out.state.temporaries[0], tc.want);
        expect_same(out.state.temporaries[1], tc.want);
    }
}

TEST(ShaderInterpreter, CompareModesWithAndWithoutNaN) {
    // Per mode: the flags for (1 vs 2), (2 vs 2), (NaN vs 2).
    struct Case {
        std::uint32_t mode;
        bool less, equal, with_nan;
    };
    const Case cases[] = {{0, false, true, false}, {1, true, false, true}, {2, true, false, false}, {3, true, true, false},
                          {4, false, false, false}, {5, false, true, false}, {6, true, true, true}, {7, true, true, true}};
    for (const Case& tc : cases) {
        Assembler a;
        // Both flags use the same mode, so one run checks two operand pairs: x of the left side
        // against 2 and y against 2.
        a.add(encode(Compare{tc.mode, tc.mode, v(0), v(1), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        auto flags = [&](Vec4 lhs) {
            Outcome out = run(a, [&](ShaderUnit&, InvocationState& s) {
                s.inputs[0] = lhs;
                s.inputs[1] = {2, 2, 0, 0};
            });
            return std::pair{out.state.condition_x, out.state.condition_y};
        };
        SCOPED_TRACE(tc.mode);
        EXPECT_EQ(flags({1, 2, 0, 0}), (std::pair{tc.less, tc.equal}));
        // Here x compares NaN with 2 while y compares 1 with 2, which shows that a NaN in one
        // component does not affect the other flag.
        EXPECT_EQ(flags({nan, 1, 0, 0}), (std::pair{tc.with_nan, tc.less}));
    }
}

TEST(ShaderInterpreter, LoopRunsCountPlusOneTimesSteppingTheCounter) {
    Assembler a;
    a.add(encode(Flow{Opcode::Loop, 2, 0, 1}));               // i1, body 1..2
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 3, 0}));  // r0 += c[aL]
    a.add(encode(Arith{Opcode::Add, r(1), c(95), r(1), 0, 0}));  // counts passes
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    Outcome out = run(a, [](ShaderUnit& u, InvocationState&) {
        // The count, start and step sit in the low three bytes, and the step byte 0xFF is read as
        // signed, -1. The counter therefore goes 10, 9, 8.
        u.int_uniforms[1] = 2 | 10 << 8 | 0xFF << 16;  // x 2, y 10, z -1
        u.float_uniforms[10] = {1, 0, 0, 0};
        u.float_uniforms[9] = {10, 0, 0, 0};
        u.float_uniforms[8] = {100, 0, 0, 0};
        // Uniform 7 would add 1000 if the loop made a fourth pass.
        u.float_uniforms[7] = {1000, 0, 0, 0};
        u.float_uniforms[95] = {1, 0, 0, 0};
    });
    // 1 + 10 + 100 from uniforms 10, 9 and 8, the three passes that a count of 2 gives.
    EXPECT_EQ(out.state.outputs[0][0], 111.0f);
    EXPECT_EQ(out.state.temporaries[1][0], 3.0f);
    // The counter is stepped after the last pass as well, so it ends one step beyond the last
    // value used.
    EXPECT_EQ(out.state.address[2], 7);
    EXPECT_TRUE(out.state.block_stack.empty());
}

TEST(ShaderInterpreter, FlowControlCases) {
    // The marker copies uniform 0, whose x is set to 5 below, into the numbered output. Outputs
    // start at zero, so a 5 shows that this instruction was executed.
    auto mov_marker = [](std::uint32_t out_reg) { return encode(Arith{Opcode::Mov, o(out_reg), c(0), v(0), 0, 0}); };
    struct Case {
        const char* name;
        std::function<void(Assembler&)> build;
        std::uint16_t bools;
        std::uint16_t want_written;  // output registers holding the marker
    };
    const Case cases[] = {
        {"IfU false with num 0 continues at dest",
         [&](Assembler& a) {
             // The false branch enters the block at dest with length 0 and goes on from 3, so
             // markers 1 and 2 are passed over.
             a.add(encode(Flow{Opcode::IfU, 3, 0, 0}));
             a.add(mov_marker(1));
             a.add(mov_marker(2));
             a.add(mov_marker(3));
             a.add(encode(Flow{Opcode::End}));
         },
         0, 0b1000},
        {"IfU true with dest at next skips to dest + num",
         [&](Assembler& a) {
             // The then part lies between the next instruction and dest. Both are 1 here, so it is
             // empty and execution resumes at 1 + 2 = 3.
             a.add(encode(Flow{Opcode::IfU, 1, 2, 0}));
             a.add(mov_marker(1));
             a.add(mov_marker(2));
             a.add(mov_marker(3));
             a.add(encode(Flow{Opcode::End}));
         },
         1, 0b1000},
        {"IfU true with dest before pc skips to dest + num",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::JmpU, 2, 0, 0}));  // bool 0 set: jump to 2
             a.add(mov_marker(1));
             // dest lies behind this instruction, so the then part is again empty and the next
             // address is 1 + 4 = 5.
             a.add(encode(Flow{Opcode::IfU, 1, 4, 0}));  // dest 1 <= pc: after 5
             a.add(mov_marker(3));
             a.add(mov_marker(4));
             a.add(mov_marker(5));
             a.add(encode(Flow{Opcode::End}));
         },
         1, 0b100000},
        {"IfC with else block",
         [&](Assembler& a) {
             a.add(encode(Compare{0, 0, v(0), v(0), 0, 0}));  // both flags true
             // The then part is 2 to 3 and the else part 4 to 5. After the then part the else part
             // is skipped and execution resumes at 6, which gives markers 1, 2 and 5.
             a.add(encode(Flow{Opcode::IfC, 4, 2, condition_select(1, true, true)}));
             a.add(mov_marker(1));
             a.add(mov_marker(2));
             a.add(mov_marker(3));  // else
             a.add(mov_marker(4));  // else
             a.add(mov_marker(5));
             a.add(encode(Flow{Opcode::End}));
         },
         0, 0b100110},
        {"IfC false runs the else block",
         [&](Assembler& a) {
             // The condition looks at x alone, and both flags start false, so the else part at 3
             // runs and falls through into 4.
             a.add(encode(Flow{Opcode::IfC, 3, 1, condition_select(2, true, false)}));
             a.add(mov_marker(1));
             a.add(mov_marker(2));
             a.add(mov_marker(3));  // else
             a.add(mov_marker(4));
             a.add(encode(Flow{Opcode::End}));
         },
         0, 0b11000},
        {"Call returns after num instructions",
         [&](Assembler& a) {
             // Instructions 4 and 5 run, then the call returns to 1. The marker at 6 lies beyond
             // the two instructions and stays unset.
             a.add(encode(Flow{Opcode::Call, 4, 2, 0}));
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::End}));
             a.add(mov_marker(3));
             a.add(mov_marker(4));
             a.add(mov_marker(5));
             a.add(mov_marker(6));
         },
         0, 0b110010},
        {"Call with num 0 returns at once",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::Call, 3, 0, 0}));
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::End}));
             a.add(mov_marker(3));
         },
         0, 0b10},
        {"CallU false and CallC false do nothing",
         [&](Assembler& a) {
             // Bool 3 is clear in 0b0111 and both flags start false, so neither call is made and
             // the instruction at 4 behind the End is not reached.
             a.add(encode(Flow{Opcode::CallU, 4, 1, 3}));
             a.add(encode(Flow{Opcode::CallC, 4, 1, condition_select(0, true, true)}));
             a.add(mov_marker(2));
             a.add(encode(Flow{Opcode::End}));
             a.add(mov_marker(4));
         },
         0b0111, 0b100},
        {"CallU true calls",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::CallU, 3, 1, 3}));
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::End}));
             a.add(mov_marker(3));
         },
         0b1000, 0b1010},
        {"Break with no loop empties the stack and goes on",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::Call, 3, 3, 0}));
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::End}));
             // The break removes the call's block and finds no loop. The routine has then lost its
             // return address, so it runs on through 6 to the End and never comes back to 1.
             a.add(encode(Flow{Opcode::Break}));
             a.add(mov_marker(4));
             a.add(mov_marker(5));
             a.add(mov_marker(6));
             a.add(encode(Flow{Opcode::End}));
         },
         0, 0b1110000},
        {"Break inside a call inside a loop leaves both",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::Loop, 2, 0, 0}));
             // The call is the first instruction of a loop body that covers 1 to 2. The break at 5
             // pops the call and then the loop, and goes on behind the loop at 3, so marker 2 is
             // never written.
             a.add(encode(Flow{Opcode::Call, 5, 1, 0}));
             a.add(mov_marker(2));
             a.add(mov_marker(3));
             a.add(encode(Flow{Opcode::End}));
             a.add(encode(Flow{Opcode::Break}));
         },
         0, 0b1000},
        {"BreakC holding leaves the loop",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::Loop, 2, 0, 0}));
             // The mode looks at y alone and wants it false, which holds from the start, so the
             // loop is left in its first pass.
             a.add(encode(Flow{Opcode::BreakC, 0, 0, condition_select(3, false, false)}));
             a.add(mov_marker(2));
             a.add(mov_marker(3));
             a.add(encode(Flow{Opcode::End}));
         },
         0, 0b1000},
        {"JmpU with bit 0 set jumps when the bool is clear",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::JmpU, 2, 1, 2}));  // bool 2 clear
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::JmpU, 4, 1, 0}));  // bool 0 set: no jump
             a.add(mov_marker(3));
             a.add(mov_marker(4));
             a.add(encode(Flow{Opcode::End}));
         },
         0b1, 0b11000},
        {"JmpC backward",
         [&](Assembler& a) {
             a.add(encode(Flow{Opcode::JmpU, 3, 0, 0}));  // bool 0 clear: no jump
             a.add(mov_marker(1));
             a.add(encode(Flow{Opcode::End}));
             a.add(encode(Compare{0, 1, v(0), v(0), 0, 0}));  // x true, y false
             a.add(encode(Flow{Opcode::JmpC, 1, 0, condition_select(2, true, false)}));
             a.add(mov_marker(5));
         },
         0, 0b10},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Assembler a;
        tc.build(a);
        Outcome out = run(a, [&](ShaderUnit& u, InvocationState&) {
            u.bool_uniforms = tc.bools;
            u.float_uniforms[0] = {5, 6, 7, 8};
        });
        std::uint16_t written = 0;
        for (unsigned i = 0; i < 16; ++i)
            if (out.state.outputs[i][0] == 5.0f) written |= static_cast<std::uint16_t>(1u << i);
        // On a mismatch the message lists the program, since the written bits alone do not show
        // the path taken.
        EXPECT_EQ(written, tc.want_written) << listing(unit_with(a), 0, static_cast<std::uint32_t>(a.words.size()));
    }
}

TEST(ShaderInterpreter, EmitSlotsAndTriangles) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(3, false)}));
    a.add(encode(Flow{Opcode::Emit}));  // slot 2, flag clear: no triangle
    a.add(encode(Arith{Opcode::Add, o(0), c(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(0, true)}));
    a.add(encode(Flow{Opcode::Emit}));
    a.add(encode(Flow{Opcode::End}));
    // The same setup serves both runs, so a difference between them comes from the emit context
    // alone.
    auto setup = [](ShaderUnit& u, InvocationState& s) {
        s.inputs[0] = {1, 2, 3, 4};
        u.float_uniforms[0] = {10, 10, 10, 10};
    };
    Outcome geometry = run(a, setup, true);
    EXPECT_EQ(geometry.emit.vertex_slot, 0u);
    EXPECT_TRUE(geometry.emit.primitive);
    // The first emit took a copy of the outputs: slot 2 still holds 1 to 4 although output 0 was
    // changed afterwards.
    expect_same(geometry.emit.slots[2][0], {1, 2, 3, 4});
    ASSERT_EQ(geometry.emit.triangles.size(), 1u);
    // The indices are triangle, vertex and register. The second emit fills slot 0 and forms a
    // triangle from all three slots; slot 1 was never filled and contributes zeros.
    expect_same(geometry.emit.triangles[0][0][0], {11, 12, 13, 14});
    expect_same(geometry.emit.triangles[0][1][0], {0, 0, 0, 0});
    expect_same(geometry.emit.triangles[0][2][0], {1, 2, 3, 4});
    EXPECT_FALSE(geometry.emit.dropped);
    // The same program as a vertex invocation: emits do nothing.
    Outcome vertex = run(a, setup, false);
    expect_same(vertex.state.outputs[0], {11, 12, 13, 14});
}

TEST(ShaderInterpreter, RunawayEmitsKeepAtMost256Triangles) {
    Assembler a;
    a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(1, true)}));
    a.add(encode(Arith{Opcode::Add, r(1), c(0), r(1), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(1), r(1), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::Emit}));
    // Jumps back to 1, behind the SetEmit, so the slot and the triangle flag set once stay in
    // force for every later emit.
    a.add(encode(Flow{Opcode::JmpU, 1, 1, 0}));  // bool 0 clear: always
    // The run ends at 65536 instructions: one SetEmit, 16383 full passes of four, then an Add, a
    // Mov and an Emit. The last emit thus follows the last write of output 1, and the two can be
    // compared for equality.
    Outcome out = run(a, [](ShaderUnit& u, InvocationState&) { u.float_uniforms[0] = {1, 1, 1, 1}; }, true);
    EXPECT_EQ(out.emit.triangles.size(), max_triangles_per_invocation);
    EXPECT_TRUE(out.emit.dropped);
    // Later emits still fill their slot.
    EXPECT_EQ(out.emit.slots[1][1][0], out.state.outputs[1][0]);
    // Output 1 counts the passes, so 256 in the last stored triangle shows that the first 256 are
    // kept and later ones are discarded.
    EXPECT_EQ(out.emit.triangles.back()[1][1][0], 256.0f);
}

TEST(ShaderInterpreter, Limits) {
    // No End: the run stops past 4095.
    ShaderUnit unit = create_shader_unit();
    // Every word is the same Add, so r0.x counts executed instructions. The unit is filled by
    // hand, which is why the descriptor is set and the program prepared here.
    unit.program.fill(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    unit.descriptors[0] = encode(Descriptor{});
    unit.float_uniforms[0] = {1, 0, 0, 0};
    prepare_program(unit);
    InvocationState s;
    run_interpreter(unit, unit.prepared->instructions, s);
    EXPECT_EQ(s.temporaries[0][0], 4096.0f);
    unit.entry_point = 4000;
    run_interpreter(unit, unit.prepared->instructions, s);
    // The state is reused from the run before. Getting 4096 - 4000 = 96 rather than a larger sum
    // shows that the interpreter resets the temporaries on each run.
    EXPECT_EQ(s.temporaries[0][0], 96.0f);
    // A restored entry point above 4095 ends every invocation at once.
    unit.entry_point = 5000;
    run_interpreter(unit, unit.prepared->instructions, s);
    // The reset happens even though no instruction is executed, so the 96 of the previous run is
    // gone.
    EXPECT_EQ(s.temporaries[0][0], 0.0f);

    Assembler a;
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(0xB4000001);  // JmpU 0 when bool 0 is clear
    ASSERT_EQ(a.words[2], encode(Flow{Opcode::JmpU, 0, 1, 0}));
    Outcome loop = run(a, [](ShaderUnit& u, InvocationState&) { u.float_uniforms[0] = {1, 0, 0, 0}; });
    // 65536 is 3 * 21845 + 1. The limit therefore falls after one more Add and before its Mov,
    // which leaves the output one behind the temporary.
    EXPECT_EQ(loop.state.outputs[0][0], 21845.0f);
    EXPECT_EQ(loop.state.temporaries[0][0], 21846.0f);

    // Calls that never return grow the stack only until the limit.
    Assembler calls;
    // The call targets itself, so every executed instruction pushes a block and pc never reaches
    // the block's end. The stack depth equals the instruction limit.
    calls.add(encode(Flow{Opcode::Call, 0, 5, 0}));
    Outcome deep = run(calls);
    EXPECT_EQ(deep.state.block_stack.size(), 65536u);
}

TEST(ShaderInterpreter, FirstNaNIsTracedOnce) {
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    ShaderUnit unit = create_shader_unit();
    unit.program[0] = 0x02000080;  // Add r0, v0, v1
    // This Add also computes infinity minus infinity. The single line expected below shows that
    // only the first NaN of a run is reported.
    unit.program[1] = encode(Arith{Opcode::Add, r(1), v(0), v(1), 0, 0});
    unit.program[2] = encode(Flow{Opcode::End});
    unit.descriptors[0] = 0x0006C36F;
    prepare_program(unit);
    InvocationState s;
    s.inputs[0] = {inf, 0, 0, 0};
    s.inputs[1] = {-inf, 0, 0, 0};
    run_interpreter(unit, unit.prepared->instructions, s);
    auto lines = capture.messages("orvane_gpu::shader::nan");
    ASSERT_EQ(lines.size(), 1u);
    // The line is written after the first Add has stored its result and before the second runs: r0
    // already holds the NaN while r1 still has its starting value.
    EXPECT_TRUE(lines[0].starts_with(
        "first NaN at pc 0: 0x02000080 Add, operands [(0, [inf, 0.0, 0.0, 0.0]), (1, [-inf, 0.0, 0.0, 0.0])], address "
        "registers [0, 0, 0], temporaries [[NaN, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]"))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("[0.0, 0.0, 0.0, 1.0]]")) << lines[0];
}

TEST(ShaderInterpreter, TraceReportsNothingForTheMultiplicationRuleAndChangesNoOutput) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mul, o(0), c(0), c(1) - 32 + 16, 0, 0}));
    // Infinity times the zero in v1 is 0 by the multiplication rule, so there is no NaN to report.
    a.add(encode(Arith{Opcode::Mul, o(1), c(0), v(1), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    auto setup = [](ShaderUnit& u, InvocationState& s) {
        u.float_uniforms[0] = {inf, 0, 0, 0};
        s.inputs[1] = {0, 0, 0, 0};
    };
    Outcome plain = run(a, setup);
    // The capture starts after the plain run, so tracing is switched on by this filter for the
    // second run alone.
    testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
    Outcome traced = run(a, setup);
    EXPECT_TRUE(capture.messages("orvane_gpu::shader::nan").empty());
    // Comparing the bytes also tells +0 from -0, which == would treat as equal.
    EXPECT_EQ(0, std::memcmp(plain.state.outputs.data(), traced.state.outputs.data(), sizeof(Registers)));
    EXPECT_EQ(traced.state.outputs[1][0], 0.0f);
}

TEST(ShaderInterpreter, UnknownOpcodeLogsEachExecutionAtDebug) {
    Assembler a;
    a.add(encode(Flow{Opcode::Loop, 2, 0, 0}));
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    // The top six bits give opcode 20 and all other bits are set, so the instruction must be
    // ignored whatever its fields contain.
    a.add(0x14u << 26 | 0x3FFFFFF);
    a.add(encode(Flow{Opcode::End}));
    testkit::LogCapture capture("orvane_gpu::shader=debug");
    Outcome out = run(a, [](ShaderUnit& u, InvocationState&) {
        // A count of 2 gives three passes, hence the three log lines expected below.
        u.int_uniforms[0] = 2;
        u.float_uniforms[0] = {1, 1, 1, 1};
    });
    auto lines = capture.messages("orvane_gpu::shader");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line, "unimplemented shader opcode Unknown(20)");
    // w ends at 4 because temporaries start as (0, 0, 0, 1) and three passes add 1 to each
    // component. The unknown word between the Adds changed nothing.
    expect_same(out.state.temporaries[0], {3, 3, 3, 4});
    for (const Vec4& reg : out.state.outputs) expect_same(reg, {0, 0, 0, 0});
}

}  // namespace

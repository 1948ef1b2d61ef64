// Planning and flow of compiled shader programs: the plan table, per-lane
// branches with and without masked regions, loops, calls, giving up, and the
// generator's programs against the reference interpreter.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/jit/plan.h"
#include "support/differential.h"
#include "support/encoder.h"
#include "support/generator.h"
#include "support/jit_driver.h"
#include "support/values.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;
using jit::PlanKind;
using jit::RegionKind;

// Compiles from the unit's own entry point with the verify hook on. The result is null when the
// program is refused, so callers test it before they use the code.
std::shared_ptr<CompiledProgram> compile(const ShaderUnit& unit, bool full) {
    jit::BuildHooks hooks{.verify = true};
    return compile_program(*unit.prepared, unit.entry_point, full, &hooks);
}

// Uses the same prepared program and entry point as compile, which lets jit_differential demand
// that both accept or refuse the same units. An empty result means that the planner refused.
std::optional<jit::ProgramPlan> plan_of(const ShaderUnit& unit) {
    return jit::plan_program(*unit.prepared, unit.entry_point);
}

// The plan of the first per-lane branch.
const jit::Plan* lane_branch(const jit::ProgramPlan& plan) {
    // The returned pointer leads into plan.states, so it is good only while the caller keeps that
    // plan alive and unchanged.
    for (const auto& s : plan.states)
        if (s.plan.kind == PlanKind::LaneBranch) return &s.plan;
    return nullptr;
}

// Arithmetic filler: `count` Adds into r1.
void arithmetic(Assembler& a, unsigned count) {
    for (unsigned i = 0; i < count; ++i) a.add(encode(Arith{.kind = Opcode::Add, .dest = r(1), .src1 = r(1), .src2 = v(1)}));
}

// Compares v0.x with v2.x. lanes_where supplies 1.0 or 3.0 against 2.0, which decides lane by lane
// how a branch on on_x goes.
std::uint32_t cmp_lt_x() { return encode(Compare{.mode_x = 2, .mode_y = 2, .src1 = v(0), .src2 = v(2)}); }
// Condition: cmp.x (operation x, reference true).
constexpr std::uint32_t on_x = condition_select(2, true, false);

// cmp_lt_x at 0, then the words `build` writes as if from 0 (their flow
// targets moved past the Cmp), then End.
Assembler after_compare(const std::function<void(Assembler&)>& build) {
    // The body is built separately so that the cases can count their targets from 0. The Cmp then
    // takes pc 0 and moves every body word up by one.
    Assembler body;
    build(body);
    Assembler a;
    a.add(cmp_lt_x());
    for (std::uint32_t w : body.words) {
        Opcode k = opcode_kind(w);
        // Adding 1 << 10 raises the target field by one: an IfC written with dest 4 ends up with
        // dest 5. End, Nop and Break have no target, so their words stay as they are. The num
        // field is a count and needs no shift.
        if (is_flow(k) && k != Opcode::End && k != Opcode::Nop && k != Opcode::Break) w += 1u << 10;
        a.add(w);
    }
    a.add(encode(Flow{.kind = Opcode::End}));
    return a;
}

TEST(ShaderJitPlan, RefusalsAtTheLimits) {
    {  // a routine that calls itself grows a frame per call
        // Pc 1 lies inside the routine it calls, so no finite set of states covers the program and
        // the planner has to refuse it.
        Assembler a;
        a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));
        a.add(encode(Flow{.kind = Opcode::Call, .dest = 1, .num = 2}));
        EXPECT_FALSE(plan_of(unit_with(a)));
    }
    for (unsigned loops : {16u, 17u}) {  // nested LOOPs
        Assembler a;
        // Each Loop closes on a Nop of its own. With 16 loops the outermost at pc 0 ends at 31 and
        // the innermost at pc 15 ends at 16; the Nops fill 16 to 31 and End is at 32. The
        // seventeenth level is the one refused.
        for (unsigned i = 0; i < loops; ++i) a.add(encode(Flow{.kind = Opcode::Loop, .dest = 2 * loops - 1 - i}));
        for (unsigned i = 0; i < loops; ++i) a.add(encode(Flow{.kind = Opcode::Nop}));
        a.add(encode(Flow{.kind = Opcode::End}));
        EXPECT_EQ(plan_of(unit_with(a)).has_value(), loops == 16) << loops;
    }
}

// A routine called from 70 places is planned once per call site, so the
// plan grows by 70 states per routine instruction and by one per padding
// Nop in the main code: enough to land on the limit exactly.
std::optional<std::size_t> calls_plan_size(unsigned routine, unsigned padding) {
    constexpr unsigned sites = 70;
    Assembler a;
    // The routine begins after the Calls, the padding and the End, at pc 71 when there is no
    // padding. The End keeps the main code from running into it.
    std::uint32_t start = sites + padding + 1;
    for (unsigned i = 0; i < sites; ++i) a.add(encode(Flow{.kind = Opcode::Call, .dest = start, .num = routine}));
    for (unsigned i = 0; i < padding; ++i) a.add(encode(Flow{.kind = Opcode::Nop}));
    a.add(encode(Flow{.kind = Opcode::End}));
    arithmetic(a, routine);
    auto plan = plan_of(unit_with(a));
    if (!plan) return std::nullopt;
    return plan->states.size();
}

TEST(ShaderJitPlan, StateLimit) {
    auto base = calls_plan_size(100, 0);
    auto longer = calls_plan_size(101, 0);
    ASSERT_TRUE(base && longer);
    // The growth per routine instruction is measured from two plans, so the calculation below
    // holds even if the planner's count per call site changes.
    std::size_t per_instruction = *longer - *base;
    // The longest routine that still fits, rounded down. What is left over is less than one more
    // routine instruction would cost, and padding Nops at one state each fill it.
    auto routine = static_cast<unsigned>(100 + (jit::max_plan_states - *base) / per_instruction);
    auto near = calls_plan_size(routine, 0);
    ASSERT_TRUE(near);
    // near is at or below the limit, since a refused plan would have stopped the test above, so
    // this subtraction cannot wrap.
    auto padding = static_cast<unsigned>(jit::max_plan_states - *near);
    // A plan of exactly max_plan_states is accepted, and a single further Nop makes it refused.
    EXPECT_EQ(calls_plan_size(routine, padding), std::optional<std::size_t>(jit::max_plan_states));
    EXPECT_EQ(calls_plan_size(routine, padding + 1), std::nullopt);
}

TEST(ShaderJitPlan, RegionChoices) {
    struct Case {
        const char* name;
        std::function<void(Assembler&)> build;
        RegionKind region;
        // Counted as the case writes its words, without the Cmp in front; the check below adds the
        // one.
        std::uint32_t join_pc;  // when a region
    };
    const Case cases[] = {
        {"IfC over arithmetic",
         [](Assembler& a) {
             // The first part is pc 1 to 3 and the second pc 4 and 5, so the lanes meet again at
             // dest + num = 6.
             a.add(encode(Flow{.kind = Opcode::IfC, .dest = 4, .num = 2, .select = on_x}));
             arithmetic(a, 5);
         },
         RegionKind::IfRegion, 6},
        {"IfC with a Loop inside",
         [](Assembler& a) {
             // The Loop sits in the part that only some lanes would run, and that alone rules a
             // region out; the IfC is the same as in the case before.
             a.add(encode(Flow{.kind = Opcode::IfC, .dest = 4, .num = 2, .select = on_x}));
             a.add(encode(Flow{.kind = Opcode::Loop, .dest = 2}));
             arithmetic(a, 4);
         },
         RegionKind::NoRegion, 0},
        {"CallC into arithmetic",
         [](Assembler& a) {
             // The routine is pc 3 and 4. The lanes that call and those that do not meet at pc 1,
             // the return address, which lies before the routine.
             a.add(encode(Flow{.kind = Opcode::CallC, .dest = 3, .num = 2, .select = on_x}));
             a.add(encode(Flow{.kind = Opcode::End}));
             arithmetic(a, 3);
         },
         RegionKind::IfRegion, 1},
        {"forward JmpC",
         [](Assembler& a) {
             // The region is what the jump skips, pc 1 to 3, and the lanes meet at the target.
             a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 4, .select = on_x}));
             arithmetic(a, 4);
         },
         RegionKind::JumpRegion, 4},
        {"backward JmpC",
         [](Assembler& a) {
             // The jump at pc 1 goes back to pc 0, so there is no stretch of code ahead that one
             // group of lanes could sit out.
             arithmetic(a, 1);
             a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 0, .select = on_x}));
         },
         RegionKind::NoRegion, 0},
        {"BreakC",
         [](Assembler& a) { a.add(encode(Flow{.kind = Opcode::BreakC, .select = on_x})); },
         RegionKind::NoRegion, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto plan = plan_of(unit_with(after_compare(tc.build)));
        ASSERT_TRUE(plan);
        const jit::Plan* p = lane_branch(*plan);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->region, tc.region);
        if (tc.region != RegionKind::NoRegion) {
            // join is an index into plan->states and not a pc, so the pc is read from that state.
            // Without a region join is not looked at.
            EXPECT_EQ(plan->states[p->join].state.pc, tc.join_pc + 1);
        }
    }
}

// An IfC whose first part holds `depth` nested IfUs.
Assembler nested_ifs(unsigned depth) {
    Assembler a;
    a.add(cmp_lt_x());
    // With depth 8 the IfUs are pc 2 to 9 and all end at the Add at 10, which closes the first
    // part. The Add at 11 is the IfC's second part, and End is at 12.
    std::uint32_t end = 2 + depth + 1;  // the IfC's dst: after the nest and one Add
    a.add(encode(Flow{.kind = Opcode::IfC, .dest = end, .num = 1, .select = on_x}));
    for (unsigned i = 0; i < depth; ++i) a.add(encode(Flow{.kind = Opcode::IfU, .dest = end - 1, .num = 0, .select = i}));
    arithmetic(a, 2);
    a.add(encode(Flow{.kind = Opcode::End}));
    return a;
}

TEST(ShaderJitPlan, RegionDepthAndCost) {
    // Eight nested levels still get a region and nine do not. Too much depth only takes the region
    // away; the program is planned in both cases.
    for (unsigned depth : {8u, 9u}) {
        auto plan = plan_of(unit_with(nested_ifs(depth)));
        ASSERT_TRUE(plan);
        EXPECT_EQ(lane_branch(*plan)->region, depth == 8 ? RegionKind::IfRegion : RegionKind::NoRegion) << depth;
    }
    // Ten forward JmpCs, 400 apart, all to the End at 4001: their regions
    // cost 3999, 3599, ...; the sixth takes the sum past 16,384, and from
    // there on the branches have no region, while the cost keeps growing.
    Assembler a;
    a.add(cmp_lt_x());
    for (unsigned j = 0; j < 10; ++j) {
        // Jump j sits at pc 1 + 400j and skips everything up to pc 4000, so its region costs 3999
        // - 400j.
        a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 4001, .select = on_x}));
        arithmetic(a, 399);
    }
    a.add(encode(Flow{.kind = Opcode::End}));
    ASSERT_EQ(a.here(), 4002u);
    auto plan = plan_of(unit_with(a));
    ASSERT_TRUE(plan);
    for (unsigned j = 0; j < 10; ++j) {
        const jit::Plan* branch = nullptr;
        // lane_branch would give only the first branch, so each jump is looked up by its pc.
        for (const auto& s : plan->states)
            if (s.plan.kind == PlanKind::LaneBranch && s.plan.pc == 1 + 400 * j) branch = &s.plan;
        ASSERT_NE(branch, nullptr) << j;
        // The first five regions add up to 15,995, which is within the limit. The sixth adds 1,999
        // and makes 17,994, so j = 5 is the first without a region.
        EXPECT_EQ(branch->region, j < 5 ? RegionKind::JumpRegion : RegionKind::NoRegion) << j;
    }
    // The total also counts the regions that were turned down: 39,990 - 18,000 = 21,990.
    EXPECT_EQ(plan->region_cost, 10u * 3999u - 400u * 45u);
}

TEST(ShaderJitPlan, StepCounterRule) {
    Assembler straight;
    straight.add(cmp_lt_x());
    straight.add(encode(Flow{.kind = Opcode::JmpC, .dest = 3, .select = on_x}));
    arithmetic(straight, 1);
    straight.add(encode(Flow{.kind = Opcode::End}));
    // The only jump goes forward, so the number of steps is bounded by the program itself and no
    // counter is needed.
    EXPECT_FALSE(plan_of(unit_with(straight))->step_counter);
    Assembler unreachable = straight;
    // End at pc 3 keeps this Loop at pc 4 from ever running, yet the counter is expected. The rule
    // goes by the words present and not by what can be reached.
    unreachable.add(encode(Flow{.kind = Opcode::Loop, .dest = 5}));  // after End
    EXPECT_TRUE(plan_of(unit_with(unreachable))->step_counter);
}

// Inputs whose v0.x < v2.x holds in the lanes given.
std::array<Registers, 4> lanes_where(std::array<bool, 4> holds) {
    std::array<Registers, 4> in{};
    for (unsigned l = 0; l < 4; ++l) {
        in[l][0] = {holds[l] ? 1.0f : 3.0f, 0, 0, 0};
        // v1.x is 0.5, 1.0, 1.5 and 2.0 across the lanes, so a value taken from the wrong lane
        // changes the result.
        in[l][1] = {0.5f * float(l + 1), 1, 2, 3};
        in[l][2] = {2.0f, 0, 0, 0};
    }
    return in;
}

// Status 0 means that the group ran to its end, and only then are its outputs compared. After
// giving up they are partial, so the status is all that is checked.
void expect_status(const ShaderUnit& unit, std::span<const Registers> inputs, std::uint32_t status) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        auto compiled = compile(unit, full);
        ASSERT_TRUE(compiled);
        JitLanes run = run_jit_lanes(compiled->code, unit, inputs);
        EXPECT_EQ(run.status, status);
        if (status == 0) expect_matches_interpreter(unit, inputs, run);
    }
}

TEST(ShaderJitFlow, LanesRunOnTogether) {
    // Three ways to answer the condition: lanes 0 and 2 against 1 and 3, all lanes alike with
    // true, and all alike with false. A region has to give the right result when one side has no
    // lanes at all.
    const std::array<bool, 4> mixed{true, false, true, false}, all{true, true, true, true}, none{};
    struct Case {
        const char* name;
        std::function<void(Assembler&)> build;
    };
    const Case cases[] = {
        {"IfC with arithmetic parts",
         [](Assembler& a) {
             // Both parts write r1 and the Add at the join reads it, so each lane must keep the
             // value of its own part. In the mixed run lane 0 gets 0.5 * 0.5 + 0.5 = 0.75 in r1.x
             // and 1.25 in o0.x; lane 1 gets 2 + 2 = 4 and then 5.
             a.add(encode(Flow{.kind = Opcode::IfC, .dest = 3, .num = 2, .select = on_x}));
             a.add(encode(Arith{.kind = Opcode::Mul, .dest = r(1), .src1 = v(1), .src2 = v(1)}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = r(1), .src1 = r(1), .src2 = v(1)}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = r(1), .src1 = v(2)}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = r(1), .src1 = r(1), .src2 = v(2)}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = r(1), .src2 = v(1)}));
         }},
        {"CallC of arithmetic",
         [](Assembler& a) {
             // Only the calling lanes get v2 in r1. The others must still have their old r1 when
             // the Add after the call reads it.
             a.add(encode(Flow{.kind = Opcode::CallC, .dest = 4, .num = 1, .select = on_x}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = r(1), .src2 = v(1)}));
             a.add(encode(Flow{.kind = Opcode::End}));
             a.add(encode(Flow{.kind = Opcode::Nop}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = r(1), .src1 = v(2)}));
         }},
        {"forward JmpC",
         [](Assembler& a) {
             // Target 4 is the End, so the lanes that jump skip the write of o0 as well. The mask
             // has to protect output registers and not just temporaries.
             a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 4, .select = on_x}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = r(1), .src1 = v(2)}));
             a.add(encode(Arith{.kind = Opcode::Mul, .dest = r(1), .src1 = r(1), .src2 = v(1)}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = r(1), .src2 = v(1)}));
         }},
        {"a routine called from two places",
         [](Assembler& a) {
             // The routine at pc 5 has to return to a different place each time. o0 takes r1 after
             // one Add and o1 after two, so a wrong return shows in the outputs.
             a.add(encode(Flow{.kind = Opcode::Call, .dest = 5, .num = 1}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = r(1)}));
             a.add(encode(Flow{.kind = Opcode::Call, .dest = 5, .num = 1}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(1), .src1 = r(1)}));
             a.add(encode(Flow{.kind = Opcode::End}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = r(1), .src1 = r(1), .src2 = v(1)}));
         }},
        {"Break with no loop open",
         [](Assembler& a) {
             // The routine is the Break and the write of o1, so o1 shows whether the Break cuts
             // the routine short. Which of the two is right is left to the interpreter.
             a.add(encode(Flow{.kind = Opcode::Call, .dest = 3, .num = 2}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = v(1)}));
             a.add(encode(Flow{.kind = Opcode::End}));
             a.add(encode(Flow{.kind = Opcode::Break}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(1), .src1 = v(1)}));
         }},
        {"a loop stepping aL",
         [](Assembler& a) {
             // select 1 picks int_uniforms[1], which is set below for all the cases.
             a.add(encode(Flow{.kind = Opcode::Loop, .dest = 3, .select = 1}));
             a.add(encode(Arith{.kind = Opcode::Add, .dest = r(1), .src1 = r(1), .src2 = v(1)}));
             // aL takes the values 5, 3, 1 and -1, so the last pass indexes below c0. That edge
             // case is what stays in o0 and o1, and it must match the interpreter.
             a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = c(0), .src2 = r(1), .relative = 3}));
             a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(1), .src1 = c(0), .relative = 3}));
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderUnit unit = unit_with(after_compare(tc.build));
        // x holds the uniform's own index, so a wrong index shows in the output.
        for (unsigned u = 0; u < 96; ++u) unit.float_uniforms[u] = {float(u), 0.5f, -1.0f, 2.0f};
        // The low byte is the number of passes less one, and 0xFE is -2 as a signed byte.
        unit.int_uniforms[1] = 3 | 5u << 8 | 0xFEu << 16;  // four passes, aL from 5 by -2
        for (const auto& lanes : {mixed, all, none}) {
            auto in = lanes_where(lanes);
            expect_status(unit, in, 0);
        }
    }
}

TEST(ShaderJitFlow, EndAtTheEntryAndRunningPastTheEnd) {
    Assembler a;
    a.add(encode(Flow{.kind = Opcode::End}));
    // A write placed after End: the interpreter never gets to it, and the compiled code must leave
    // o3 alone as well.
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(3), .src1 = v(1)}));
    ShaderUnit unit = unit_with(a);
    auto in = lanes_where({});
    expect_status(unit, in, 0);
    // There is no End left. Execution starts at 4000, runs through Nops to the write in the last
    // word, 4095, and then leaves the program; this counts as a normal finish with status 0.
    unit.program.fill(encode(Flow{.kind = Opcode::Nop}));
    unit.program[4095] = encode(Arith{.kind = Opcode::Mov, .dest = o(2), .src1 = v(1)});
    unit.entry_point = 4000;
    // The prepared form still describes the earlier words, so it is dropped and built again before
    // the next compile.
    unit.prepared.reset();
    prepare_program(unit);
    expect_status(unit, in, 0);
}

TEST(ShaderJitFlow, GivingUp) {
    const std::array<bool, 4> mixed{false, true, true, true};
    {  // backward JmpC whose lanes disagree
        Assembler a;
        a.add(cmp_lt_x());
        a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = v(1), .src2 = v(1)}));
        // Both outcomes of this jump lead to pc 3, so the lanes stay together whatever they
        // answer. They part at the next jump, where lane 0 goes on to End and the others go back
        // to pc 1.
        a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 3, .select = condition_select(2, false, false)}));
        a.add(encode(Flow{.kind = Opcode::JmpC, .dest = 1, .select = on_x}));
        a.add(encode(Flow{.kind = Opcode::End}));
        expect_status(unit_with(a), lanes_where(mixed), 1);
    }
    {  // IfC with a Loop inside
        Assembler a;
        a.add(cmp_lt_x());
        a.add(encode(Flow{.kind = Opcode::IfC, .dest = 4, .num = 1, .select = on_x}));
        a.add(encode(Flow{.kind = Opcode::Loop, .dest = 2}));
        a.add(encode(Arith{.kind = Opcode::Add, .dest = o(0), .src1 = v(1), .src2 = v(1)}));
        a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(1), .src1 = v(1)}));
        a.add(encode(Flow{.kind = Opcode::End}));
        expect_status(unit_with(a), lanes_where(mixed), 1);
        // The same program finishes when the lanes agree. A branch without a region makes a group
        // give up only when its lanes actually part.
        expect_status(unit_with(a), lanes_where({true, true, true, true}), 0);
    }
}

// A loop by a backward JmpU that never ends: every pass adds 1 to r0 and
// emits it from o0 into slot 0, so the slot shows how many passes ran. One
// step for SetEmit and four a pass: the entry of pc 1 after pass p has
// 65,535 - 4p left, first below 16,384 after pass 12,288 (49,153 counted
// steps).
TEST(ShaderJitFlow, StepCounterGivesUpAtTheCheckedEntry) {
    Assembler a;
    // SetEmit is at pc 0, outside the loop that goes back to pc 1, so it costs its step once. With
    // false no triangle is completed, which is why the lists stay empty below.
    a.add(encode(Flow{.kind = Opcode::SetEmit, .select = set_emit_select(0, false)}));
    a.add(encode(Arith{.kind = Opcode::Add, .dest = r(0), .src1 = r(0), .src2 = v(1)}));
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = r(0)}));
    a.add(encode(Flow{.kind = Opcode::Emit}));
    a.add(encode(Flow{.kind = Opcode::JmpU, .dest = 1, .select = 0}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Bit 0 makes the JmpU with select 0 jump on every pass; without it the program would run
    // straight into End.
    unit.bool_uniforms = 1;
    Registers in{};
    in[1] = {1, 1, 1, 1};
    for (bool full : {false, true}) {
        auto compiled = compile(unit, full);
        ASSERT_TRUE(compiled);
        JitGeometryLanes run = run_jit_geometry_lanes(compiled->code, unit, std::span(&in, 1));
        EXPECT_EQ(run.status, 1u);
        for (unsigned l = 0; l < 4; ++l) {
            EXPECT_TRUE(run.triangles[l].empty());
            // After pass 12,287 there are 65,535 - 49,148 = 16,387 steps left, which is still
            // enough. One pass later it is 16,383, and the check at pc 1 stops before the next
            // Add. Whole numbers of this size are exact in a float.
            EXPECT_EQ(run.emit->buffer[l][0][0][0], 12288.0f) << l;
        }
    }
}

TEST(ShaderJitFlow, EmitThenPartingWaysGivesUpAfterTheEmit) {
    Assembler a;
    a.add(cmp_lt_x());
    a.add(encode(Flow{.kind = Opcode::SetEmit, .select = set_emit_select(0, true)}));
    a.add(encode(Arith{.kind = Opcode::Mov, .dest = o(0), .src1 = v(1)}));
    a.add(encode(Flow{.kind = Opcode::Emit}));
    // Lane 0 answers the condition differently from the others, and a BreakC has no region, so the
    // group gives up here, after the Emit has run.
    a.add(encode(Flow{.kind = Opcode::BreakC, .select = on_x}));
    a.add(encode(Flow{.kind = Opcode::End}));
    ShaderUnit unit = unit_with(a);
    auto in = lanes_where({true, false, false, false});
    for (bool full : {false, true}) {
        auto compiled = compile(unit, full);
        ASSERT_TRUE(compiled);
        JitGeometryLanes run = run_jit_geometry_lanes(compiled->code, unit, in);
        EXPECT_EQ(run.status, 1u);
        // The triangles emitted before giving up are still there. A status of 1 therefore does not
        // mean that nothing was emitted, and a caller must not count them as a finished result.
        for (unsigned l = 0; l < 4; ++l) EXPECT_EQ(run.triangles[l].size(), 1u);
    }
}

TEST(ShaderJitFlow, SameProgramSameIntermediateForm) {
    Rng rng(77);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{.geometry = true}, unit);
    prepare_program(unit);
    std::string first, second;
    jit::BuildHooks hooks{.verify = true, .ir_text = &first};
    ASSERT_TRUE(compile_program(*unit.prepared, unit.entry_point, false, &hooks));
    // The hook now writes to the second string, so the first text is kept for the comparison.
    hooks.ir_text = &second;
    ASSERT_TRUE(compile_program(*unit.prepared, unit.entry_point, false, &hooks));
    // Without this check two empty texts would count as equal and the test would show nothing.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

// Generated programs at both tiers, in groups of four: every group gives up
// or equals the interpreter; programs that cannot need to give up never do.
struct Share {
    // Counted per tier: 8 inputs make 2 groups, run at both tiers, so a compiled program adds 4.
    // sure_programs goes up once per program instead.
    std::uint64_t groups = 0;
    std::uint64_t finished = 0;
    std::uint64_t sure_programs = 0;  // that never need to give up
};

// Loop, Break, BreakC and backward jumps become Nop: what is left can run
// without ever giving up when its per-lane branches have regions.
void strip_loops(ShaderUnit& unit) {
    for (std::uint32_t pc = 0; pc < program_words; ++pc) {
        std::uint32_t word = unit.program[pc];
        Opcode k = opcode_kind(word);
        // A jump to its own pc counts as backward too, since it would repeat for ever.
        bool backward = (k == Opcode::JmpC || k == Opcode::JmpU) && flow::dest(word) <= pc;
        // An If goes on at dest + num once it is through, so it can lead backward as well. At pc 7
        // with dest 5 and num 2 it comes back to 7.
        bool back_if = (k == Opcode::IfC || k == Opcode::IfU) && flow::dest(word) + flow::num(word) <= pc;
        if (k == Opcode::Loop || k == Opcode::Break || k == Opcode::BreakC || backward || back_if)
            unit.program[pc] = encode(Flow{.kind = Opcode::Nop});
    }
}

void jit_differential(bool geometry, std::uint64_t seed, unsigned count, Share& share, bool loops = true) {
    for (unsigned i = 0; i < count; ++i) {
        // Each program has its own generator, so the seed printed with a failure is enough to
        // build that one program and its inputs again.
        Rng rng(seed + i);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, GeneratorOptions{.geometry = geometry}, unit);
        // This has to come before prepare_program, or the plan and the compiled code would still
        // contain the loops.
        if (!loops) strip_loops(unit);
        prepare_program(unit);
        std::vector<Registers> inputs;
        for (unsigned k = 0; k < 8; ++k) inputs.push_back(generate_inputs(rng));
        auto plan = plan_of(unit);
        // Two things let a group give up: the step counter running low, and lanes that part at a
        // branch without a region. A refused program is counted here as well, so that it never
        // passes for a sure one.
        bool may_give_up = !plan || plan->step_counter;
        if (plan)
            for (const auto& s : plan->states)
                if (s.plan.kind == PlanKind::LaneBranch && s.plan.region == RegionKind::NoRegion) may_give_up = true;
        if (!may_give_up) ++share.sure_programs;
        for (bool full : {false, true}) {
            auto compiled = compile(unit, full);
            // Compiling has to refuse exactly what the planner refuses. A planned program that
            // fails later counts as an error.
            EXPECT_EQ(bool(compiled), bool(plan)) << "seed " << seed + i;
            if (!compiled) continue;
            for (std::size_t g = 0; g < inputs.size(); g += 4) {
                std::span<const Registers> group(inputs.data() + g, 4);
                ++share.groups;
                std::uint32_t status;
                bool same = true;
                if (geometry) {
                    JitGeometryLanes run = run_jit_geometry_lanes(compiled->code, unit, group);
                    status = run.status;
                    if (status == 0) {
                        auto want = reference_geometry(unit, group);
                        std::vector<std::vector<Triangle>> got(run.triangles.begin(), run.triangles.end());
                        same = same_triangle_lists(got, want);
                    }
                } else {
                    JitLanes run = run_jit_lanes(compiled->code, unit, group);
                    status = run.status;
                    if (status == 0) {
                        auto want = reference_vertices(unit, group);
                        for (unsigned l = 0; l < 4; ++l) {
                            // The compiled code stores only the registers in output_mask, and the
                            // others keep the 0 they had before the run. The interpreter's values
                            // for those are set to 0 so that they do not count as differences.
                            Registers masked = want[l];
                            for (unsigned o = 0; o < 16; ++o)
                                if (!((unit.prepared->output_mask >> o) & 1)) masked[o] = {0, 0, 0, 0};
                            if (!same_registers(run.outputs[l], masked)) same = false;
                        }
                    }
                }
                if (status == 0) ++share.finished;
                EXPECT_TRUE(same) << "seed " << seed + i << " full " << full << "\n" << describe_unit(unit);
                // Giving up is accepted only where the plan allows for it. Otherwise code that
                // always gave up would pass, since it never has outputs to compare.
                EXPECT_TRUE(status == 0 || may_give_up) << "seed " << seed + i << " gave up";
                // One report is enough, as the description of a unit is long.
                if (!same) return;
            }
        }
    }
}

TEST(ShaderJitFlow, GeneratedProgramsMatchTheInterpreter) {
    Share vertices, geometry, no_loops;
    jit_differential(false, 20000, 24, vertices);
    jit_differential(true, 30000, 16, geometry);
    // Without loops many plans have no reason to give up, which is what the strict check on the
    // status needs.
    jit_differential(false, 40000, 12, no_loops, false);
    // The casts are there because %llu needs unsigned long long, and uint64_t is a different type
    // on some platforms.
    auto line = [](const char* name, const Share& s) {
        std::printf("compiled groups finished, %s: %llu of %llu (%llu programs that never give up)\n", name,
                    static_cast<unsigned long long>(s.finished), static_cast<unsigned long long>(s.groups),
                    static_cast<unsigned long long>(s.sure_programs));
    };
    line("vertices", vertices);
    line("geometry", geometry);
    line("vertices without loops", no_loops);
    // Giving up counts as success inside jit_differential, so these three checks make sure that
    // some groups were really compared and that some programs were held to finishing.
    EXPECT_GT(vertices.finished, 0u);
    EXPECT_GT(geometry.finished, 0u);
    EXPECT_GT(no_loops.sure_programs, 0u);
}

// Words nobody meant as a program: refused or compiled; compiled ones agree
// or give up. Large plans are planned but not compiled, to keep this quick.
TEST(ShaderJitFlow, RandomWordsAreRefusedOrAgree) {
    unsigned compiled_programs = 0;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        Rng rng(41000 + seed);
        ShaderUnit unit = create_shader_unit();
        generate_random_words(rng, unit);
        prepare_program(unit);
        auto plan = plan_of(unit);
        // A refusal is a valid outcome for random words, so the seed is just passed over.
        if (!plan || plan->states.size() > 400) continue;
        std::vector<Registers> inputs;
        for (unsigned k = 0; k < 4; ++k) inputs.push_back(generate_inputs(rng));
        // Odd seeds use the full tier and even ones the other, so both are covered at the cost of
        // one compile per seed.
        auto compiled = compile(unit, seed % 2 == 1);
        ASSERT_TRUE(compiled) << seed;
        ++compiled_programs;
        JitLanes run = run_jit_lanes(compiled->code, unit, inputs);
        if (run.status == 0) expect_matches_interpreter(unit, inputs, run);
    }
    // Guards against every seed being passed over, in which case the loop would have tested
    // nothing.
    EXPECT_GT(compiled_programs, 0u);
}

}  // namespace

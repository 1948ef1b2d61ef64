// The batched interpreter and the shading entry points: forks, batch edges,
// groups, the executor choice and concurrent shading.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/batch.h"
#include "orvane_gpu/shader/shade.h"
#include "support/differential.h"
#include "support/encoder.h"
#include "support/values.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// A quiet NaN given by its bits, so the tests start from a known pattern.
const float nan = from_bits(0x7FC00000);

// Records whose v0.x is the lane number (and v0.y its negation).
std::vector<Registers> lane_records(std::size_t n) {
    std::vector<Registers> records(n);
    // Lane and record number agree for the first eight records. Both are small whole numbers and
    // exact as floats, so tests can compare them with ==.
    for (std::size_t i = 0; i < n; ++i) records[i][0] = {float(i), -float(i), 0, 1};
    return records;
}

// Runs one batch through shade_batch directly, because shade_vertices returns only the outputs and
// not the paths the lanes took. It keeps its own unit, so changes made to the caller's unit after
// construction do not reach it.
struct Batch {
    ShaderUnit unit;
    BatchUniforms uniforms;
    std::vector<BlockEntry> stack;
    std::vector<PathResult> results;
    std::vector<Registers> outputs;

    explicit Batch(ShaderUnit u) : unit(std::move(u)) {}
    void shade(std::span<const Registers> inputs) {
        // The uniforms are rebuilt from the unit on each call, before shading reads them.
        build_batch_uniforms(unit, uniforms);
        outputs.assign(inputs.size(), Registers{});
        // The prepared program is dereferenced here, so the unit must have been prepared before
        // shade is called.
        shade_batch(unit, uniforms, *unit.prepared, inputs, outputs, stack, results);
    }
};

// Each lane must end in exactly one path. Lanes 0, 2 and 5 form the mask 0x25 and the others 0xDA:
// they share no bit and together give 0xFF. It expects all eight lanes, so use it with full
// batches.
void expect_partition(const std::vector<PathResult>& results) {
    std::uint32_t seen = 0;
    for (const PathResult& r : results) {
        EXPECT_NE(r.mask, 0);
        EXPECT_EQ(seen & r.mask, 0u) << "paths overlap";
        seen |= r.mask;
    }
    EXPECT_EQ(seen, 0xFFu);
}

// Holds shade_vertices against the reference interpreter on all sixteen outputs. The comparison
// goes through same_result because a NaN is never equal to itself under ==. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void expect_equal_to_interpreter(const ShaderUnit& unit, std::span<const Registers> inputs) {
    auto want = reference_vertices(unit, inputs);
    auto got = shade_vertices(unit, inputs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned k = 0; k < 4; ++k)
                ASSERT_TRUE(same_result(got[i][r][k], want[i][r][k])) << "record " << i << " o" << r << "." << k;
}

TEST(ShaderBatch, IfCForksByLaneAndNeverRejoins) {
    struct Case {
        const char* name;
        std::vector<float> equal_to;  // lanes whose v0.x makes the condition hold
        std::size_t paths;
    };
    // A fork is needed only where lanes disagree. When all of them take the branch, or none does,
    // a single path must remain.
    const Case cases[] = {{"lanes 0, 2 and 5", {0, 2, 5}, 2}, {"all lanes", {0, 1, 2, 3, 4, 5, 6, 7}, 1}, {"no lane", {}, 1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Assembler a;
        // cond x <- (c0.x < v0.x) is false everywhere; lanes take it when v0.y (lane marker) is set
        a.add(encode(Compare{0, 0, v(1), v(2), 0, 0}));  // x: v1.x == v2.x
        // The then block is instructions 2 and 3, the else block is the one instruction at 4, and
        // both sides go on at 5.
        a.add(encode(Flow{Opcode::IfC, 4, 1, condition_select(2, true, false)}));
        a.add(encode(Arith{Opcode::Mov, o(0), c(1), v(0), 0, 0}));
        a.add(encode(Arith{Opcode::Add, r(0), c(3), r(0), 0, 0}));
        a.add(encode(Arith{Opcode::Mov, o(0), c(2), v(0), 0, 0}));  // else
        a.add(encode(Arith{Opcode::Add, r(0), c(3), r(0), 0, 0}));  // after: once per path
        a.add(encode(Arith{Opcode::Mov, o(1), r(0), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        ShaderUnit unit = unit_with(a);
        unit.float_uniforms[1] = {10, 10, 10, 10};
        unit.float_uniforms[2] = {20, 20, 20, 20};
        unit.float_uniforms[3] = {1, 1, 1, 1};
        auto records = lane_records(8);
        for (std::size_t l = 0; l < 8; ++l) {
            bool holds = std::find(tc.equal_to.begin(), tc.equal_to.end(), float(l)) != tc.equal_to.end();
            records[l][1] = {5, 0, 0, 0};
            records[l][2] = {holds ? 5.0f : 6.0f, 0, 0, 0};
        }
        Batch batch(unit);
        batch.shade(records);
        EXPECT_EQ(batch.results.size(), tc.paths);
        expect_partition(batch.results);
        for (std::size_t l = 0; l < 8; ++l) {
            bool holds = std::find(tc.equal_to.begin(), tc.equal_to.end(), float(l)) != tc.equal_to.end();
            EXPECT_EQ(batch.outputs[l][0][0], holds ? 10.0f : 20.0f) << l;
            // r0.x starts at 0. A lane that takes the branch adds 1 inside it and 1 after it,
            // which makes 2, and the others add only the 1 after it. A path that ran the common
            // tail twice would show a higher count.
            EXPECT_EQ(batch.outputs[l][1][0], holds ? 2.0f : 1.0f) << l;
        }
        expect_equal_to_interpreter(unit, records);
    }
}

TEST(ShaderBatch, BreakCForEachLaneInTurnEndsInEightPaths) {
    Assembler a;
    a.add(encode(Flow{Opcode::Loop, 4, 0, 0}));                     // i0: 8 passes, aL from 0 by 1
    a.add(encode(Compare{0, 0, c(0), v(0), 3, 0}));                 // x: c[aL].x == v0.x
    // Each pass has one lane whose number equals aL, and that lane leaves. Seven passes split a
    // lane off, and in the eighth only lane 7 is left, so it breaks without a fork: eight paths in
    // all.
    a.add(encode(Flow{Opcode::BreakC, 0, 0, condition_select(2, true, false)}));
    // Placed after the break, so a lane does not count the pass it leaves in. Lane 3 adds in
    // passes 0, 1 and 2 and ends with 3.
    a.add(encode(Arith{Opcode::Add, r(0), c(95), r(0), 0, 0}));     // counts passes
    a.add(encode(Flow{Opcode::Nop}));
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // The low byte is the pass count less one, the next byte the start of aL and the third its
    // step.
    unit.int_uniforms[0] = 7 | 0 << 8 | 1 << 16;
    for (unsigned i = 0; i < 8; ++i) unit.float_uniforms[i] = {float(i), 0, 0, 0};
    // The step of 1 sits in c95 because c0 to c7 hold the numbers that the lanes are compared
    // with.
    unit.float_uniforms[95] = {1, 1, 1, 1};
    Batch batch(unit);
    auto records = lane_records(8);
    batch.shade(records);
    EXPECT_EQ(batch.results.size(), 8u);
    expect_partition(batch.results);
    for (std::size_t l = 0; l < 8; ++l) EXPECT_EQ(batch.outputs[l][0][0], float(l)) << l;
    expect_equal_to_interpreter(unit, records);
}

// The program has no End, so only the instruction budget stops it. A count that began again at a
// fork would let some lanes run on past the interpreter's result.
TEST(ShaderBatch, LateForksKeepTheBudgetCountedFromTheBatchStart) {
    Assembler a;
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));  // r0 += 1
    a.add(encode(Compare{0, 0, r(0), v(0), 0, 0}));             // x: r0.x == v0.x
    // The block holds the single Mov at 3 and has no else part, so a lane runs one more
    // instruction in the pass where its count matches.
    a.add(encode(Flow{Opcode::IfC, 4, 0, condition_select(2, true, false)}));
    a.add(encode(Arith{Opcode::Mov, o(1), r(0), v(0), 0, 0}));   // where this lane's path split off
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::JmpU, 0, 0, 0}) | 1);              // always back to 0
    ShaderUnit unit = unit_with(a);
    unit.float_uniforms[0] = {1, 0, 0, 0};
    auto records = lane_records(8);
    // Lane 0 splits off at pass 1000, lane 1 at 2000 and so on. The counts are whole numbers that
    // a float holds exactly, so the equality is met in exactly one pass.
    for (std::size_t l = 0; l < 8; ++l) records[l][0][0] = 1000.0f * float(l + 1);
    Batch batch(unit);
    batch.shade(records);
    expect_partition(batch.results);
    expect_equal_to_interpreter(unit, records);
    // Five instructions a pass and one more where the lane's path split off:
    // 65536 instructions end right after the 13107th pass.
    EXPECT_EQ(batch.outputs[7][0][0], 13107.0f);
    // Lane 7 is alone from pass 7000 on, when lane 6 leaves, but still runs the block at pass 8000
    // and records it.
    EXPECT_EQ(batch.outputs[7][1][0], 8000.0f);
}

TEST(ShaderBatch, ShortBatchRepeatsTheLastRecordAndWritesOnlyItsRecords) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    auto records = lane_records(3);
    BatchState state = load_batch(*unit.prepared, records);
    // Three records fill the lanes as 0, 1, 2, 2, 2, 2, 2, 2. Inputs are stored by register and
    // component, with the eight lanes side by side.
    for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(state.inputs[0][0].lane[l], float(std::min(l, 2u)));
    EXPECT_EQ(state.inputs[1][0].lane[0], 0.0f);  // outside the input mask
    // Temporaries start with w = 1, which is why sums built up in a fresh register come out one
    // higher in w.
    for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(state.temporaries[4][3].lane[l], 1.0f);
    BatchUniforms uniforms;
    build_batch_uniforms(unit, uniforms);
    std::vector<Registers> outputs(8);
    // A marker that no record can produce, so a write from one of the repeated lanes would be
    // seen.
    for (Registers& r : outputs) r[0] = {-7, -7, -7, -7};
    std::vector<BlockEntry> stack;
    std::vector<PathResult> results;
    // Only the first three outputs are handed over, while the vector behind them is longer and can
    // be checked past the end of the span.
    shade_batch(unit, uniforms, *unit.prepared, records, std::span(outputs).first(3), stack, results);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(outputs[i][0][0], float(i));
    for (unsigned i = 3; i < 8; ++i) EXPECT_EQ(outputs[i][0][0], -7.0f);
}

TEST(ShaderBatch, LanewiseEdges) {
    // build assembles the program, setup then changes the uniforms and the eight input records,
    // and check looks at the outputs. The setups leave the program words alone, so the unit stays
    // prepared.
    struct Case {
        const char* name;
        std::function<void(Assembler&)> build;
        std::function<void(ShaderUnit&, std::vector<Registers>&)> setup;
        std::function<void(const std::vector<Registers>&)> check;
    };
    const Case cases[] = {
        {"Loop with x 255 runs 256 times with one aL",
         [](Assembler& a) {
             a.add(encode(Flow{Opcode::Loop, 1, 0, 2}));
             a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
             a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
             a.add(encode(Arith{Opcode::Mov, o(1), c(0), v(0), 3, 0}));  // c[aL]: aL = 3 + 256 * 2 is out of range
             a.add(encode(Arith{Opcode::Mov, o(2), c(0), v(0), 0, 0}));
             a.add(encode(Flow{Opcode::End}));
         },
         [](ShaderUnit& u, std::vector<Registers>&) {
             // Low byte 255 means 256 passes, more than a byte can count. aL starts at 3 and grows
             // by 2, so it leaves the loop as 515, far beyond c95.
             u.int_uniforms[2] = 255 | 3 << 8 | 2 << 16;
             u.float_uniforms[0] = {1, 1, 1, 1};
         },
         [](const std::vector<Registers>& out) {
             for (const Registers& r : out) {
                 EXPECT_EQ(r[0][0], 256.0f);
                 EXPECT_EQ(r[1][0], 0.0f);
                 // The plain read of c0 still gives 1, so the zero in o1 comes from the index and
                 // not from the uniform.
                 EXPECT_EQ(r[2][0], 1.0f);
             }
         }},
        {"a0.x-relative reads out of range in some lanes",
         [](Assembler& a) {
             a.add(encode(Arith{Opcode::Mova, 0, v(0), v(0), 0, 0}));
             a.add(encode(Arith{Opcode::Mov, o(0), c(0), v(0), 1, 0}));
             a.add(encode(Flow{Opcode::End}));
         },
         [](ShaderUnit& u, std::vector<Registers>& in) {
             // The added 0.5 keeps c0 apart from the 0 that an index out of range reads.
             for (unsigned i = 0; i < 96; ++i) u.float_uniforms[i] = {float(i) + 0.5f, 0, 0, 0};
             // -1 and 96 lie just outside the uniforms, 0 and 95 are the first and last.
             // -2147483648 is the lowest 32-bit integer and 2147483648 is one past the highest,
             // and neither may wrap to a valid index.
             const float a0[8] = {-1, 96, 0, 95, -2147483648.0f, 2147483648.0f, 40, nan};
             for (unsigned l = 0; l < 8; ++l) in[l][0] = {a0[l], 0, 0, 0};
         },
         [](const std::vector<Registers>& out) {
             // The NaN lane expects 0.5 and not 0: NaN becomes index 0 and reads c0.
             const float want[8] = {0, 0, 0.5f, 95.5f, 0, 0, 40.5f, 0.5f};
             for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(out[l][0][0], want[l]) << l;
         }},
        {"Mul of zero and inf in some lanes",
         [](Assembler& a) {
             a.add(encode(Arith{Opcode::Mul, o(0), v(0), v(1), 0, 0}));
             a.add(encode(Flow{Opcode::End}));
         },
         [](ShaderUnit&, std::vector<Registers>& in) {
             const float x[8] = {0, -0.0f, inf, 2, nan, 3, 0, -inf};
             const float y[8] = {inf, inf, 0, 3, 0, -inf, 5, -0.0f};
             for (unsigned l = 0; l < 8; ++l) {
                 in[l][0] = {x[l], 0, 0, 0};
                 in[l][1] = {y[l], 0, 0, 0};
             }
         },
         [](const std::vector<Registers>& out) {
             // Zero times infinity gives 0 here, where IEEE arithmetic gives NaN: lanes 0, 1, 2
             // and 7. The rule must not hide a real NaN, so NaN times 0 in lane 4 stays NaN.
             const float want[8] = {0, 0, 0, 6, nan, -inf, 0, 0};
             for (unsigned l = 0; l < 8; ++l) {
                 EXPECT_TRUE(same_result(out[l][0][0], want[l])) << l << ": " << out[l][0][0];
                 if (l != 4) {
                     // -0 == 0 holds, so the sign needs its own check. Lane 1 multiplies -0 by
                     // infinity and must still give a positive zero.
                     EXPECT_FALSE(std::signbit(out[l][0][0]) && out[l][0][0] == 0) << l;
                 }
             }
         }},
        {"Emit in vertex shading does nothing",
         [](Assembler& a) {
             // Slot 3 with the triangle flag set would matter in a geometry program. In vertex
             // shading both instructions are passed over and the Mov after them still runs.
             a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(3, true)}));
             a.add(encode(Flow{Opcode::Emit}));
             a.add(encode(Arith{Opcode::Mov, o(0), v(0), v(0), 0, 0}));
             a.add(encode(Flow{Opcode::End}));
         },
         [](ShaderUnit&, std::vector<Registers>&) {},
         [](const std::vector<Registers>& out) {
             for (unsigned l = 0; l < 8; ++l) EXPECT_EQ(out[l][0][0], float(l));
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Assembler a;
        tc.build(a);
        ShaderUnit unit = unit_with(a);
        auto records = lane_records(8);
        tc.setup(unit, records);
        // The check pins the results by hand, and the comparison after it makes sure that the
        // reference interpreter agrees on the same edges.
        auto out = shade_vertices(unit, records);
        tc.check(out);
        expect_equal_to_interpreter(unit, records);
    }
}

TEST(ShaderBatch, UnknownOpcodeLogsOnTheBatchTarget) {
    Assembler a;
    a.add(encode(Flow{Opcode::Loop, 2, 0, 0}));
    a.add(encode(Arith{Opcode::Add, r(0), c(0), r(0), 0, 0}));
    // Opcode 20 in the top six bits, with all the other bits set, so the instruction must be
    // passed over whatever its operand bits are.
    a.add(0x14u << 26 | 0x3FFFFFF);
    a.add(encode(Arith{Opcode::Mov, o(0), r(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    // Low byte 2 gives three passes over instructions 1 and 2.
    unit.int_uniforms[0] = 2;
    unit.float_uniforms[0] = {1, 1, 1, 1};
    testkit::LogCapture capture("orvane_gpu::shader=debug");
    auto out = shade_vertices(unit, lane_records(5));
    auto lines = capture.messages("orvane_gpu::shader::batch");
    // Three lines for three passes: the whole batch logs once per pass, where five records logging
    // separately would give fifteen.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line, "unimplemented shader opcode Unknown(20)");
    // The capture takes in the whole shader target, so an equal total shows that nothing else
    // logged.
    EXPECT_EQ(capture.messages().size(), 3u);
    // r0 starts as (0, 0, 0, 1) and gains 1 three times, so the unknown instruction neither ended
    // the loop nor the program.
    for (const Registers& r : out) EXPECT_EQ(r[0], (Vec4{3, 3, 3, 4}));
}

TEST(ShaderGeometry, EmitProtocolAndOneListPerRecord) {
    Assembler a;
    // Record 1 (v0.x == 1) emits nothing.
    a.add(encode(Compare{1, 1, v(0), v(1), 0, 0}));  // x: v0.x != v1.x (v1 = 1)
    // The target is a fixed number, so adding or removing an instruction moves End away from it.
    // The check that the program is 14 long guards this.
    a.add(encode(Flow{Opcode::JmpC, 13, 0, condition_select(2, false, false)}));  // to End when equal
    for (unsigned slot = 0; slot < 3; ++slot) {
        // The third vertex is sent to slot 3 instead of 2, and the expected triangles show it
        // taking the third place all the same.
        a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(slot == 2 ? 3 : slot, slot == 2)}));
        a.add(encode(Arith{Opcode::Add, o(0), c(slot), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::Emit}));
    }
    a.add(encode(Arith{Opcode::Add, o(0), c(3), v(0), 0, 0}));
    // No SetEmit comes before this one, so the last setting still holds: the new vertex replaces
    // the third, and a second triangle is made from the same first two.
    a.add(encode(Flow{Opcode::Emit}));
    a.add(encode(Flow{Opcode::End}));
    ASSERT_EQ(a.here(), 14u);
    ShaderUnit unit = unit_with(a);
    for (unsigned i = 0; i < 4; ++i) unit.float_uniforms[i] = {10.0f * float(i + 1), 0, 0, 0};
    auto records = lane_records(3);
    for (Registers& r : records) r[1] = {1, 1, 1, 1};
    auto lists = shade_geometry(unit, records);
    // A record that emits nothing still gets its empty list, so list i belongs to record i.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[1].empty());
    for (std::size_t rec : {0u, 2u}) {
        ASSERT_EQ(lists[rec].size(), 2u);
        float base = float(rec);
        // The indices are record, triangle, vertex, output and component. Record 2 gives 12, 22,
        // 32 and then 12, 22, 42.
        EXPECT_EQ(lists[rec][0][0][0][0], 10 + base);
        EXPECT_EQ(lists[rec][0][1][0][0], 20 + base);
        EXPECT_EQ(lists[rec][0][2][0][0], 30 + base);
        EXPECT_EQ(lists[rec][1][0][0][0], 10 + base);
        EXPECT_EQ(lists[rec][1][1][0][0], 20 + base);
        EXPECT_EQ(lists[rec][1][2][0][0], 40 + base);
    }
    EXPECT_TRUE(same_triangle_lists(lists, reference_geometry(unit, records)));
}

TEST(ShaderGeometry, RunawayEmitsGive256TrianglesPerRecordAndOneWarning) {
    Assembler a;
    // Stands before the loop, which jumps back to instruction 1. The setting outlasts each Emit,
    // so every pass completes another triangle.
    a.add(encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(2, true)}));
    a.add(encode(Arith{Opcode::Add, r(1), c(0), r(1), 0, 0}));
    a.add(encode(Arith{Opcode::Mov, o(2), r(1), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::Emit}));
    a.add(encode(Flow{Opcode::JmpU, 1, 1, 0}));
    ShaderUnit unit = unit_with(a);
    unit.float_uniforms[0] = {1, 1, 1, 1};
    // Ten records take two batches, so the single warning expected below is one per call and not
    // one per batch or record.
    auto records = lane_records(10);
    testkit::LogCapture capture("orvane_gpu::shader=warn");
    auto lists = shade_geometry(unit, records);
    ASSERT_EQ(lists.size(), 10u);
    for (const auto& list : lists) EXPECT_EQ(list.size(), max_triangles_per_invocation);
    EXPECT_EQ(capture.messages("orvane_gpu::shader"),
              std::vector<std::string>{"a geometry program emitted more than 256 triangles in one invocation, the rest are dropped"});
    // Each pass writes a different o2, so this also shows that the first 256 triangles are the
    // ones kept.
    EXPECT_TRUE(same_triangle_lists(lists, reference_geometry(unit, records)));
}

TEST(ShaderDispatch, GroupsOfEight) {
    Assembler a;
    a.add(encode(Arith{Opcode::Mov, o(3), v(0), v(0), 0, 0}));
    a.add(encode(Flow{Opcode::End}));
    ShaderUnit unit = unit_with(a);
    struct Case {
        std::size_t count;
        std::vector<std::size_t> groups;
    };
    // A full group is eight records and the rest form a shorter one: 9 gives 8 and 1. With no
    // records the hook must not run at all.
    for (const Case& tc : {Case{9, {8, 1}}, Case{0, {}}, Case{16, {8, 8}}, Case{3, {3}}}) {
        std::vector<std::size_t> groups;
        ShadeHooks hooks{.group = [&](std::size_t n) { groups.push_back(n); }};
        auto out = shade_vertices(unit, lane_records(tc.count), &hooks);
        EXPECT_EQ(out.size(), tc.count);
        EXPECT_EQ(groups, tc.groups);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i][3][0], float(i));
            // The program writes o3 alone, and outputs left unwritten read as zero in all four
            // components.
            EXPECT_EQ(out[i][0], (Vec4{0, 0, 0, 0}));
        }
        // Vertex and geometry shading use the same hook, so the list is emptied before the second
        // call is measured.
        groups.clear();
        EXPECT_EQ(shade_geometry(unit, lane_records(tc.count), &hooks).size(), tc.count);
        EXPECT_EQ(groups, tc.groups);
    }
}

TEST(ShaderDispatch, ExecutorChoice) {
    Rng rng(77);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{}, unit);
    prepare_program(unit);
    std::vector<Registers> records;
    for (int i = 0; i < 12; ++i) records.push_back(generate_inputs(rng));
    int asks = 0;
    // Counts how often a call asks for a compiled program. Twelve records make two groups but only
    // one ask, so the choice is made per call.
    ShadeHooks hooks{.compiled_ask = [&] { ++asks; }};
    auto plain = shade_vertices(unit, records, &hooks);
    EXPECT_EQ(asks, 1);
    {
        // With this trace on, neither entry point may ask, and the results must still match the
        // earlier run. The block ends the capture before the next calls are counted.
        testkit::LogCapture capture("orvane_gpu::shader::nan=trace");
        auto traced = shade_vertices(unit, records, &hooks);
        shade_geometry(unit, records, &hooks);
        EXPECT_EQ(asks, 1) << "asked with the NaN trace on";
        ASSERT_EQ(traced.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            for (unsigned r = 0; r < 16; ++r)
                for (unsigned k = 0; k < 4; ++k) EXPECT_TRUE(same_result(traced[i][r][k], plain[i][r][k]));
    }
    // A program changed after prepare_program: a private program, no ask,
    // and the unit's slot and cache stay as they were.
    auto cache_before = unit.program_cache;
    // Moves the write position to the entry point, so the two words that follow replace the first
    // instructions the program runs.
    write_shader_register(unit, reg::program_cursor, unit.entry_point);
    write_shader_register(unit, reg::program_data0, encode(Arith{Opcode::Mov, o(9), c(5), v(0), 0, 0}));
    write_shader_register(unit, reg::program_data0, encode(Flow{Opcode::End}));
    // Writing program words drops the prepared program, and the calls below have to manage without
    // it.
    ASSERT_FALSE(unit.prepared);
    // The new Mov uses descriptor 0, which the generated program may have filled with something
    // else. A default one makes it a plain copy of all four components.
    unit.descriptors[0] = encode(Descriptor{});
    auto fresh = shade_vertices(unit, records, &hooks);
    shade_geometry(unit, records, &hooks);
    EXPECT_EQ(asks, 1);
    EXPECT_FALSE(unit.prepared);
    EXPECT_EQ(unit.program_cache, cache_before);
    // o9 equals c5 only if the new words ran, so a stale copy of the old program would fail here.
    for (const Registers& r : fresh) EXPECT_EQ(r[9], unit.float_uniforms[5]);
}

TEST(ShaderDispatch, FourThreadsShadingOneUnitAgree) {
    Rng rng(31);
    ShaderUnit unit = create_shader_unit();
    generate_program(rng, GeneratorOptions{.statements = 40}, unit);
    prepare_program(unit);
    std::vector<Registers> records;
    for (int i = 0; i < 200; ++i) records.push_back(generate_inputs(rng));
    auto want = shade_vertices(unit, records);
    std::vector<std::vector<Registers>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) got[t] = shade_vertices(unit, records);
        });
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
        ASSERT_EQ(g.size(), want.size());
        // Compared as bytes, so NaNs must agree bit for bit as well. Only the last of the five
        // rounds is kept for this.
        EXPECT_EQ(0, std::memcmp(g.data(), want.data(), want.size() * sizeof(Registers)));
    }
}

// The program memory is filled with random words instead of a generated program, and both entry
// points must still finish and agree with the reference.
TEST(ShaderBadInput, RandomWordsThroughBothEntryPointsEqualTheInterpreter) {
    for (std::uint64_t seed = 100; seed < 160; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_random_words(rng, unit);
        prepare_program(unit);
        std::vector<Registers> records;
        for (std::uint32_t i = 0, n = 1 + rng.below(10); i < n; ++i) records.push_back(generate_inputs(rng));
        // Names the seed in a failure, which is enough to rebuild the unit and its records.
        SCOPED_TRACE(seed);
        expect_equal_to_interpreter(unit, records);
        EXPECT_TRUE(same_triangle_lists(shade_geometry(unit, records), reference_geometry(unit, records)));
    }
}

}  // namespace

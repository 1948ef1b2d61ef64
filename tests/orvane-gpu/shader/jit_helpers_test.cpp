// The host helpers of compiled shader code.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/jit/context.h"
#include "support/values.h"

namespace {

using namespace orvane_gpu::shader;
using namespace shader_test;

// The helpers take the context as a plain 64-bit integer rather than a pointer, so the JitContext
// must still be alive when one runs.
std::uint64_t address(JitContext& c) { return reinterpret_cast<std::uintptr_t>(&c); }

const float nan = from_bits(0x7FC00000);

TEST(ShaderJitHelpers, LitRows) {
    JitContext c;
    // Rows are components and columns are lanes: lane 0 is NaN throughout, and the other lanes mix
    // signs, out-of-range values and negative zero.
    c.scratch[0] = {nan, -1, 0.5f, -0.0f};
    c.scratch[1] = {nan, 200, -200, -0.0f};
    c.scratch[2] = {nan, 3, -0.0f, -5};
    c.scratch[3] = {nan, -7, 8, -0.0f};
    JitRow row3 = c.scratch[3];
    orvane_lit(address(c));
    // Rows 0 and 2 are raised to at least zero, with NaN and -0.0 both turning into +0.0. Only a
    // comparison of bits shows this, since -0.0 equals 0.0 as a float.
    const std::uint32_t row0[4] = {0x00000000, 0x00000000, bits_of(0.5f), 0x00000000};
    const std::uint32_t row2[4] = {0x00000000, bits_of(3.0f), 0x00000000, 0x00000000};
    for (unsigned l = 0; l < 4; ++l) {
        EXPECT_EQ(bits_of(c.scratch[0][l]), row0[l]) << l;
        EXPECT_EQ(bits_of(c.scratch[2][l]), row2[l]) << l;
    }
    // Row 1 is clamped instead: NaN and -0.0 survive, while 200 and -200 land on the limits, about
    // 127.9961 and its negative.
    EXPECT_TRUE(std::isnan(c.scratch[1][0]));
    EXPECT_EQ(bits_of(c.scratch[1][1]), 0x42FFFE01u);
    EXPECT_EQ(bits_of(c.scratch[1][2]), 0xC2FFFE01u);
    EXPECT_EQ(bits_of(c.scratch[1][3]), 0x80000000u);
    // Row 3 holds a NaN, which is unequal to itself as a float, so the untouched row is compared
    // as bytes.
    EXPECT_EQ(std::memcmp(&c.scratch[3], &row3, sizeof row3), 0);
}

TEST(ShaderJitHelpers, FloorExp2AndLog2) {
    struct Case {
        const char* name;
        void (*helper)(std::uint64_t) noexcept;
        float (*reference)(float);
        unsigned rows;  // rows it changes
    };
    const Case cases[] = {
        {"floor", orvane_floor, [](float v) { return floorf(v); }, 4},
        {"exp2", orvane_exp2, [](float v) { return exp2f(v); }, 1},
        {"log2", orvane_log2, [](float v) { return log2f(v); }, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        JitContext c;
        // The values run from 1.25 to 6.8 with no whole number among them, so log2 is defined and
        // floor changes each one.
        for (unsigned r = 0; r < 4; ++r)
            for (unsigned l = 0; l < 4; ++l) c.scratch[r][l] = 0.37f * float(r * 4 + l) + 1.25f;
        auto before = c.scratch;
        tc.helper(address(c));
        for (unsigned r = 0; r < 4; ++r)
            for (unsigned l = 0; l < 4; ++l) {
                float want = r < tc.rows ? tc.reference(before[r][l]) : before[r][l];
                EXPECT_EQ(bits_of(c.scratch[r][l]), bits_of(want)) << r << " " << l;
                if (r < tc.rows) {
                    // Guards the choice of inputs: a value its function maps to itself would let a
                    // helper that does nothing pass.
                    EXPECT_NE(bits_of(c.scratch[r][l]), bits_of(before[r][l]));
                }
            }
    }
}

TEST(ShaderJitHelpers, EmitsWithoutAnEmitRecordDoNothing) {
    JitContext c;
    c.outputs[0][0] = {1, 2, 3, 4};
    JitContext copy = c;
    orvane_set_emit(address(c), 1, 1);
    orvane_emit(address(c));
    EXPECT_EQ(std::memcmp(&c, &copy, sizeof c), 0);
}

TEST(ShaderJitHelpers, EmitFillsSlotsAndAppendsTriangles) {
    JitContext c;
    JitEmitContext emit;
    emit.output_mask = 0b101;  // o0 and o2
    c.emit = &emit;
    auto set_outputs = [&](float base) {
        // Each value encodes its place: base 1000, register 2, component 1 and lane 3 give 1213.
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned k = 0; k < 4; ++k)
                for (unsigned l = 0; l < 4; ++l) c.outputs[r][k][l] = base + float(r * 100 + k * 10 + l);
    };
    set_outputs(1000);
    // With flag 0 the emit only stores the outputs in slot 0. Flag 1 below also appends slots 0 to
    // 2 as a triangle.
    orvane_set_emit(address(c), 0, 0);
    orvane_emit(address(c));
    for (unsigned l = 0; l < 4; ++l) EXPECT_TRUE(emit.triangles[l].empty());
    set_outputs(2000);
    orvane_set_emit(address(c), 2, 1);
    orvane_emit(address(c));
    set_outputs(3000);
    orvane_emit(address(c));  // the flag stays: a second triangle with the new slot 2
    for (unsigned l = 0; l < 4; ++l) {
        ASSERT_EQ(emit.triangles[l].size(), 2u) << l;
        const Triangle& first = emit.triangles[l][0];
        const Triangle& second = emit.triangles[l][1];
        EXPECT_EQ(first[0][2][1], 1000.0f + 210 + float(l));
        EXPECT_EQ(first[1][0], (Vec4{0, 0, 0, 0}));  // slot 1 never written
        EXPECT_EQ(first[2][0][3], 2000.0f + 30 + float(l));
        EXPECT_EQ(second[2][0][3], 3000.0f + 30 + float(l));
        // A slot keeps its vertex after a triangle is appended, so the second triangle reuses slot
        // 0 from the first emit.
        EXPECT_EQ(second[0][0][0], 1000.0f + float(l));
        EXPECT_EQ(first[0][1], (Vec4{0, 0, 0, 0})) << "o1 is outside the output mask";
        EXPECT_EQ(emit.slot[l], 2u);
        EXPECT_EQ(emit.primitive[l], 1u);
    }
    EXPECT_EQ(emit.dropped, 0);
}

TEST(ShaderJitHelpers, EmitKeepsTheTriangleCapPerLane) {
    JitContext c;
    JitEmitContext emit;
    emit.output_mask = 1;
    c.emit = &emit;
    orvane_set_emit(address(c), 3, 1);  // 3 means 2
    for (std::size_t i = 0; i < max_triangles_per_invocation + 5; ++i) orvane_emit(address(c));
    for (unsigned l = 0; l < 4; ++l) EXPECT_EQ(emit.triangles[l].size(), max_triangles_per_invocation);
    // Each lane loses five triangles, yet the value is 0xF and not 20: it is a mask with one bit
    // per lane.
    EXPECT_EQ(emit.dropped, 0xF);
    EXPECT_EQ(emit.slot[0], 2u);
}

}  // namespace

// Frame interpolation: the uniforms a program's outputs read, the draw key
// and output masks, matching a draw with the previous frame's, the
// in-between uniforms with their jump and cooldown rules, and the frame
// step that recycles the histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "attribute_registers.h"
#include "orvane_gpu/interpolation.h"
#include "orvane_gpu/shader/jit/service.h"
#include "shader/support/encoder.h"
#include "shader/support/random.h"
#include "shader/support/values.h"
#include "testkit/counting_allocator.h"

namespace {

using gpu_test::RegisterFile;
using orvane_gpu::DrawHistory;
using orvane_gpu::InterpolationCounters;
using orvane_gpu::UniformMask;
using orvane_gpu::UniformSet;
using orvane_gpu::shader::Opcode;
using orvane_gpu::shader::ShaderUnit;
using namespace shader_test;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

UniformMask uniforms(std::initializer_list<std::size_t> list) {
    UniformMask mask;
    for (std::size_t u : list) mask.set(u);
    return mask;
}

UniformMask uniforms_from(std::size_t first) {
    UniformMask mask;
    for (std::size_t u = first; u < orvane_gpu::shader::float_uniform_count; ++u) mask.set(u);
    return mask;
}

// A relative value of 0 leaves the source register as written. The cases pass 1 to make a uniform
// source relative to a0.
std::uint32_t mov(std::uint32_t dest, std::uint32_t source, std::uint32_t relative = 0) {
    return encode(Arith{Opcode::Mov, dest, source, 0, relative, 0});
}
// What count means depends on the opcode: for Call it is the length of the routine at target, for
// IfU the length of the else arm that starts at target. Jumps, Loop, Nop and End leave it at 0
// here.
std::uint32_t flow(Opcode kind, std::uint32_t target = 0, std::uint32_t count = 0) {
    return encode(Flow{kind, target, count, 0});
}

// The unit lives only for this call, so the result has to be a set of masks of its own and not a
// view of the decoded instructions.
orvane_gpu::FeedingUniforms feeding(const Assembler& program, std::uint16_t output_mask, std::uint32_t entry = 0) {
    ShaderUnit unit = unit_with(program);
    return orvane_gpu::uniforms_feeding_outputs(unit.prepared->instructions, entry, output_mask);
}

TEST(UniformsFeedingOutputs, ReachableCodeAndLiveRegistersDecide) {
    struct Case {
        const char* name;
        std::function<void(Assembler&)> program;
        UniformMask direct;
        UniformMask relative;
    };
    // Each case lists the uniforms that may reach o0. Writes are collected, not cancelled: where
    // two reachable instructions both write o0, the sources of both are expected, even though the
    // later one overwrites the earlier when the program runs.
    const std::vector<Case> cases{
        {"a uniform reaching o0 through a temporary; o1 is not asked for",
         [](Assembler& a) {
             a.add(mov(r(3), c(5)));
             a.add(mov(o(0), r(3)));
             a.add(mov(o(1), c(7)));
             a.add(flow(Opcode::End));
         },
         uniforms({5}), {}},
        {"an a0-relative read of c10 takes 10 to 95",
         [](Assembler& a) {
             a.add(mov(o(0), c(10), 1));
             a.add(flow(Opcode::End));
         },
         {}, uniforms_from(10)},
        {"code after End adds nothing",
         [](Assembler& a) {
             a.add(mov(o(0), c(1)));
             a.add(flow(Opcode::End));
             a.add(mov(o(0), c(2)));
         },
         uniforms({1}), {}},
        {"targets of Call, both arms of IfU and JmpC are walked",
         [](Assembler& a) {
             // The routine covers 10 and 11, after which the walk returns to 1. The then arm meets
             // End at 3, so c10 can only be found through this call, not by running on from the
             // arm.
             a.add(flow(Opcode::Call, 10, 2));  // 0
             a.add(flow(Opcode::IfU, 20, 2));   // 1: then 2..19, else 20..21, on at 22
             a.add(mov(o(0), c(2)));            // 2
             a.add(flow(Opcode::End));          // 3
             while (a.here() < 10) a.add(flow(Opcode::Nop));
             a.add(mov(o(0), c(10)));  // 10
             a.add(flow(Opcode::Nop));
             while (a.here() < 20) a.add(flow(Opcode::End));
             a.add(mov(o(0), c(20)));         // 20
             a.add(flow(Opcode::Nop));        // 21
             // Both outcomes of the jump count: falling through meets End at 23, taking it lands
             // on 30. The c40 moves at 24 to 29 lie between the two, so a walk that ran past the
             // End would show up as an extra uniform 40.
             a.add(flow(Opcode::JmpC, 30));   // 22
             a.add(flow(Opcode::End));        // 23
             while (a.here() < 30) a.add(mov(o(0), c(40)));
             a.add(mov(o(0), c(30)));  // 30
             a.add(flow(Opcode::End));
         },
         uniforms({2, 10, 20, 30}), {}},
        {"a Loop whose target lies before it stops the walk",
         [](Assembler& a) {
             // The else arm is the only way to reach the Loop at 5, whose target 1 lies behind it.
             // The walk gives up there, so c6 is not found, and c3 from the else arm is all that
             // remains.
             a.add(flow(Opcode::IfU, 3, 2));  // 0: then 1..2, else 3..4, on at 5
             a.add(flow(Opcode::End));        // 1: so 2 stays out of reach
             a.add(mov(o(0), c(2)));          // 2
             a.add(mov(o(0), c(3)));          // 3
             a.add(flow(Opcode::Nop));        // 4
             a.add(flow(Opcode::Loop, 1));    // 5
             a.add(mov(o(0), c(6)));          // 6
             a.add(flow(Opcode::End));
         },
         uniforms({3}), {}},
        {"a Loop walks its body and goes on after its target",
         [](Assembler& a) {
             // The body runs from 1 up to and including the target 2, and the walk resumes at 3.
             // Both c1 and c3 are therefore expected.
             a.add(flow(Opcode::Loop, 2));
             a.add(mov(o(0), c(1)));
             a.add(flow(Opcode::Nop));
             a.add(mov(o(0), c(3)));
             a.add(flow(Opcode::End));
         },
         uniforms({1, 3}), {}},
        {"Mova and Cmp never make their sources live",
         [](Assembler& a) {
             // The destination field holds o0 here, yet the instruction must not pass for a write
             // to o0, or c4 would join the result.
             a.add(encode(Arith{Opcode::Mova, o(0), c(4), 0, 0, 0}));
             a.add(encode(Compare{0, 0, c(5), r(0)}));
             a.add(mov(o(0), c(7)));
             a.add(flow(Opcode::End));
         },
         uniforms({7}), {}},
        {"a chain written before it is read reaches the fixed point",
         [](Assembler& a) {
             // A single pass in program order learns that r0 is live only at the third move, when
             // the writers of r0 and r1 are already behind it. The search must repeat until no new
             // register turns live: o0 leads to r0, r0 to r1, and r1 to c9.
             a.add(mov(r(1), c(9)));
             a.add(mov(r(0), r(1)));
             a.add(mov(o(0), r(0)));
             a.add(flow(Opcode::End));
         },
         uniforms({9}), {}},
        {"Mad reads all three sources",
         [](Assembler& a) {
             a.add(mov(r(4), c(8)));
             // r2 has no writer and adds nothing. c3 is read directly, and c8 arrives through r4,
             // the third source.
             a.add(encode(MadFields{Opcode::Mad, o(0), r(2), c(3), r(4)}));
             a.add(flow(Opcode::End));
         },
         uniforms({3, 8}), {}},
    };
    for (const Case& c : cases) {
        Assembler a;
        c.program(a);
        // Mask 0x1 asks for o0 alone, which is why the c7 move to o1 in the first case stays out
        // of the result.
        orvane_gpu::FeedingUniforms sets = feeding(a, 0x1);
        EXPECT_EQ(sets.direct, c.direct) << c.name;
        EXPECT_EQ(sets.relative, c.relative) << c.name;
    }
}

TEST(UniformsFeedingOutputs, EntryPointAndRecordCountBoundTheWalk) {
    Assembler a;
    a.add(mov(o(0), c(1)));
    a.add(mov(o(0), c(2)));
    a.add(flow(Opcode::End));
    // Starting at 1 skips the c1 move. An entry point of 5000 lies beyond the instruction records,
    // and the answer is then an empty set, not a read out of bounds.
    EXPECT_EQ(feeding(a, 0x1, 1).direct, uniforms({2}));
    EXPECT_EQ(feeding(a, 0x1, 5000).direct, UniformMask{});

    // Records cut short: the walk ends with them, wherever flow points.
    ShaderUnit unit = unit_with(a);
    // The span points into the unit's prepared instructions, so the unit must stay alive while it
    // is used. With one record, only the c1 move can be seen, and there is no End to stop on.
    std::span<const orvane_gpu::shader::DecodedInstruction> first(unit.prepared->instructions.data(), 1);
    EXPECT_EQ(orvane_gpu::uniforms_feeding_outputs(first, 0, 0x1).direct, uniforms({1}));
}

// Random words, flow targets near the end and pointing at themselves, and
// jumps under many different range ends: every walk finishes.
TEST(UniformsFeedingOutputs, AnyProgramWordsFinish) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        Rng rng(seed);
        ShaderUnit unit = orvane_gpu::shader::create_shader_unit();
        for (std::uint32_t i = 0; i < unit.program.size(); ++i) {
            std::uint32_t word = rng.u32();
            // Bits 10 to 21 hold the flow target. Writing the word's own index there makes any
            // flow instruction among the random words point at itself.
            if (rng.chance(4)) word = (word & ~(0xFFFu << 10)) | (i << 10);           // a self-loop
            // Target 0xFFF with a low byte of 0xFF describes a range from 4095 to 4350, well
            // beyond what a 12-bit address can reach.
            if (rng.chance(8)) word = (word & ~(0xFFFu << 10)) | (0xFFFu << 10) | 0xFF;  // past the end
            unit.program[i] = word;
        }
        for (auto& d : unit.descriptors) d = rng.u32();
        // The bound is above 4096, so some seeds can also start past the last address a 12-bit
        // target can name.
        unit.entry_point = rng.below(4200);
        // The walk reads the decoded instructions, so preparing has to come after the program
        // words and descriptors are filled in.
        orvane_gpu::shader::prepare_program(unit);
        auto sets = orvane_gpu::uniforms_feeding_outputs(unit.prepared->instructions, unit.entry_point,
                                                         static_cast<std::uint16_t>(rng.u32()));
        // A relative read takes every uniform from its base on.
        for (std::size_t u = 0; u + 1 < sets.relative.size(); ++u) {
            if (sets.relative.test(u)) EXPECT_TRUE(sets.relative.test(u + 1)) << seed << " " << u;
        }
    }
    // Calls into a run of jumps with 255 different ends.
    Assembler a;
    // The calls fill 0 to 254 and the End sits at 255, so the shared block starts exactly at 256.
    // Call k ends its range at 257 + k, which gives the ends 257 to 511 over the same code.
    for (std::uint32_t k = 0; k < 255; ++k) a.add(flow(Opcode::Call, 256, k + 1));
    a.add(flow(Opcode::End));
    for (std::uint32_t i = 256; i < 4096; ++i) {
        // Even addresses jump to somewhere in 256 to 510, for example 256 to 263, since 256 * 7 %
        // 255 is 7. The same address can thus be reached again and again under different range
        // ends, and the walk must still settle.
        a.add(i % 2 == 0 ? flow(Opcode::JmpC, 256 + (i * 7) % 255) : mov(o(0), c(i % 96)));
    }
    auto sets = feeding(a, 0x1);
    EXPECT_TRUE(sets.direct.any());
}

TEST(OutputRegisterMasks, PositionQuaternionAndViewAgainstTextureCoordinates) {
    // Seven slots: position, quaternion, colour, texture coordinate 0 (u, v,
    // w), texture coordinate 1, view, texture coordinate 2.
    RegisterFile regs{};
    // Register 0x4F gives the number of output slots, and those from 0x50 on hold one slot each,
    // with a semantic in each byte.
    regs[0x4F] = 7;
    regs[0x50] = 0x03020100;
    regs[0x51] = 0x07060504;
    regs[0x52] = 0x0B0A0908;
    regs[0x53] = 0x1F100D0C;
    regs[0x54] = 0x1F1F0F0E;
    regs[0x55] = 0x1F141312;
    regs[0x56] = 0x1F1F1716;
    struct Case {
        std::uint32_t output_mask;
        orvane_gpu::OutputRegisterMasks expected;
    };
    // With 0x7F slot n goes to output n: position, quaternion and view give bits 0, 1 and 5, which
    // is 0x23, and the three texture coordinates give bits 3, 4 and 6, which is 0x58. Colour
    // belongs to neither mask. An output mask of 0 is expected to give the same numbering. With
    // 0xF5 the slots take the set bits in turn, so the quaternion moves to output 2 and view to
    // output 7, giving 0x85.
    for (const Case& c : {Case{0x7F, {0x23, 0x58}}, Case{0, {0x23, 0x58}},
                          // Slots on the set bits 0, 2, 4, 5, 6, 7; slot 6 has none.
                          Case{0xF5, {0x85, 0x60}}}) {
        regs[0x2BD] = c.output_mask;
        EXPECT_EQ(orvane_gpu::output_register_masks(regs), c.expected) << c.output_mask;
    }
}

// Units built from different first words differ in program code alone, which lets the key tests
// change one thing at a time.
ShaderUnit key_unit(std::uint32_t first_word) {
    Assembler a;
    a.add(first_word);
    a.add(flow(Opcode::End));
    return unit_with(a);
}

TEST(DrawKey, EveryNamedStateChangesItAndNothingElse) {
    RegisterFile base{};
    // The odd multiplier gives each register a different value, so the key is tested on varied
    // contents and not on a file of zeros.
    for (std::uint32_t r = 0; r < base.size(); ++r) base[r] = r * 0x01000193u;
    ShaderUnit vertex = key_unit(mov(o(0), v(0)));
    ShaderUnit geometry = key_unit(mov(o(1), v(1)));
    const std::uint64_t plain = orvane_gpu::draw_key(base, vertex, nullptr);

    std::vector<std::uint32_t> named;
    for (std::uint32_t r = 0x200; r <= 0x228; ++r) named.push_back(r);
    for (std::uint32_t r : {0x22Au, 0x25Eu, 0x229u, 0x11Du, 0x11Cu, 0x085u}) named.push_back(r);
    for (std::uint32_t r : named) {
        RegisterFile changed = base;
        // Flipping one bit always changes the register, whatever value the fill gave it.
        changed[r] ^= 0x10;
        EXPECT_NE(orvane_gpu::draw_key(changed, vertex, nullptr), plain) << std::hex << r;
    }
    // Register 0x100 stands for state outside the key. If it counted, a draw would lose its
    // history whenever such state changed between frames.
    RegisterFile other = base;
    other[0x100] ^= 0x10;
    EXPECT_EQ(orvane_gpu::draw_key(other, vertex, nullptr), plain);

    EXPECT_NE(orvane_gpu::draw_key(base, key_unit(mov(o(0), v(1))), nullptr), plain);
    // Same code, different start: the entry point has to count by itself, because the program
    // words of both units are equal.
    ShaderUnit moved = key_unit(mov(o(0), v(0)));
    moved.entry_point = 1;
    EXPECT_NE(orvane_gpu::draw_key(base, moved, nullptr), plain);

    const std::uint64_t with_geometry = orvane_gpu::draw_key(base, vertex, &geometry);
    EXPECT_NE(with_geometry, plain);
    ShaderUnit other_geometry = key_unit(mov(o(2), v(1)));
    EXPECT_NE(orvane_gpu::draw_key(base, vertex, &other_geometry), with_geometry);
    geometry.entry_point = 3;
    EXPECT_NE(orvane_gpu::draw_key(base, vertex, &geometry), with_geometry);
}

TEST(DrawKey, APreparedAndAComputedHashGiveOneKey) {
    RegisterFile regs{};
    regs[0x228] = 3;
    ShaderUnit unit = orvane_gpu::shader::create_shader_unit();
    unit.program[0] = mov(o(0), v(0));
    unit.program[1] = flow(Opcode::End);
    unit.descriptors[0] = encode(Descriptor{});
    // This key is taken before prepare_program runs, so the hash comes from the raw program. If
    // the two ways of hashing disagreed, a draw would stop matching its own history once its
    // shader was prepared.
    std::uint64_t computed = orvane_gpu::draw_key(regs, unit, nullptr);
    orvane_gpu::shader::prepare_program(unit);
    ASSERT_TRUE(unit.prepared);
    EXPECT_EQ(orvane_gpu::draw_key(regs, unit, nullptr), computed);
}

// Occurrences whose c0.x holds the given values; compared is c0 alone.
DrawHistory history_of(const std::vector<float>& values) {
    DrawHistory history;
    for (float value : values) {
        UniformSet set{};
        set[0][0] = value;
        history.uniform_sets.push_back(set);
        history.deltas.emplace_back();
        history.cooldowns.push_back(0);
    }
    history.taken.assign(values.size(), 0);
    return history;
}

TEST(ClosestOccurrence, WindowTakenMarksAndNan) {
    std::vector<float> fifty(50);
    for (std::size_t k = 0; k < fifty.size(); ++k) fifty[k] = 100.0f + static_cast<float>(k);
    // Exact matches just outside the window of occurrence 40, the nearest
    // inside at either end.
    std::vector<float> low = fifty;
    // Occurrence 23 matches exactly but lies one before the window, so 24 at distance 1 must win.
    // All the untouched values are at least 100 away and cannot interfere.
    low[23] = 0.0f;
    low[24] = 1.0f;
    std::vector<float> high = fifty;
    // The same check at the upper end: 10 is an exact match outside the window, and 49 is the last
    // occurrence there is.
    high[10] = 0.0f;
    high[49] = 1.0f;
    // Occurrence 0 is 31 places away from the one asked for. It can win only because a history of
    // 32 is searched whole, without a window.
    std::vector<float> thirty_two(32, 5.0f);
    thirty_two[0] = 0.0f;
    struct Case {
        const char* name;
        std::vector<float> previous;
        std::vector<std::size_t> taken;
        std::size_t n;
        float current;
        std::optional<std::size_t> expected;
    };
    // A NaN distance makes every comparison false. A plain smaller-than test would therefore never
    // replace a NaN held as the best so far, and the case with 1e30 needs it replaced. When all
    // distances are NaN, the starting candidate stays: the draw's own occurrence if it exists and
    // is free, otherwise the first free one.
    const std::vector<Case> cases{
        {"occurrence 40 of 50 compares from 24", low, {}, 40, 0.0f, 24},
        {"occurrence 40 of 50 compares up to 49", high, {}, 40, 0.0f, 49},
        {"up to 32 occurrences are all compared", thirty_two, {}, 31, 0.0f, 0},
        {"its own at distance 0 wins at once", {3, 3, 3}, {}, 2, 3.0f, 2},
        {"strictly smaller only: a tie keeps its own", {1, 3, 5}, {}, 1, 4.0f, 1},
        {"taken occurrences are skipped", {1, 2, 9}, {0, 1}, 0, 1.0f, 2},
        {"its own taken: the first free one, then strictly smaller", {7, 7, 7, 6}, {0, 1}, 0, 0.0f, 3},
        {"past the previous frame's count", {4, 4}, {}, 5, 0.0f, 0},
        {"every occurrence taken", {1, 2}, {0, 1}, 3, 1.0f, std::nullopt},
        {"a NaN previous value loses to any finite distance", {nan, 1e30f}, {}, 0, 0.0f, 1},
        {"NaN current values keep its own", {1, 2, 3}, {}, 1, nan, 1},
        {"NaN current values keep the first candidate", {1, 2, 3}, {}, 5, nan, 0},
    };
    for (const Case& c : cases) {
        DrawHistory history = history_of(c.previous);
        for (std::size_t k : c.taken) history.taken[k] = 1;
        UniformSet current{};
        current[0][0] = c.current;
        // The function only picks an index. Marking the choice as taken is left to the caller, so
        // the cases set the marks themselves.
        EXPECT_EQ(orvane_gpu::closest_occurrence(history, c.n, current, uniforms({0})), c.expected) << c.name;
    }
}

// A program whose c0 moves the position (motion), whose c1 is a texture
// coordinate (never compared), and whose c80 and up, read relative to a0,
// reach both the quaternion and the texture coordinate (shared).
struct InterpolationFixture {
    orvane_gpu::FrameInterpolator interpolator;
    RegisterFile regs{};
    ShaderUnit vertex;
    ShaderUnit geometry;

    InterpolationFixture() {
        Assembler a;
        a.add(mov(o(0), c(0)));
        a.add(mov(o(1), c(1)));
        a.add(mov(r(0), c(80), 1));
        a.add(mov(o(2), r(0)));
        a.add(mov(o(1), r(0)));
        a.add(flow(Opcode::End));
        vertex = unit_with(a);
        geometry = unit_with(a);
        regs[0x4F] = 3;
        regs[0x50] = 0x03020100;  // position
        regs[0x51] = 0x1F1F0D0C;  // texture coordinate 0
        regs[0x52] = 0x07060504;  // quaternion
        // The three set bits send the slots to o0, o1 and o2 in order, matching the outputs the
        // program writes.
        regs[0x2BD] = 0b111;
        regs[0x228] = 3;
    }
    // One draw; an answered buffer is handed back as the draw path does.
    std::optional<UniformSet> draw(bool in_between = true, bool with_geometry = false) {
        auto out = orvane_gpu::interpolate_draw_uniforms(interpolator, regs, vertex,
                                                         with_geometry ? &geometry : nullptr, in_between);
        if (!out) return std::nullopt;
        UniformSet copy = *out;
        interpolator.spare = std::move(out);
        return copy;
    }
    // This takes the first history in the map, so it is meaningful only after a draw, and while
    // the test uses a single draw key.
    DrawHistory& current_history() { return interpolator.current.begin()->second; }
};

TEST(InterpolateDrawUniforms, TheMasksSplitMotionFromShared) {
    InterpolationFixture f;
    f.draw();
    ASSERT_EQ(f.interpolator.mask_cache.size(), 1u);
    const orvane_gpu::UniformMasks& masks = f.interpolator.mask_cache.begin()->second;
    EXPECT_EQ(masks.motion_set, uniforms({0}));
    EXPECT_EQ(masks.shared_set, uniforms_from(80));
    // A second identical draw must find its masks in the cache and not add another entry.
    f.draw();
    EXPECT_EQ(f.interpolator.mask_cache.size(), 1u);

    // Without a prepared program every uniform moves.
    InterpolationFixture bare;
    bare.vertex.program[7] = mov(o(3), c(3));
    // Without decoded instructions there is nothing to walk, so the fallback treats all uniforms
    // as motion and none as shared.
    bare.vertex.prepared.reset();
    bare.draw();
    ASSERT_EQ(bare.interpolator.mask_cache.size(), 1u);
    EXPECT_TRUE(bare.interpolator.mask_cache.begin()->second.motion_set.all());
    EXPECT_TRUE(bare.interpolator.mask_cache.begin()->second.shared_set.none());
}

// A guest that keeps moving its entry point cannot grow the masks without
// end: at the limit they are dropped and worked out again, alike.
TEST(InterpolateDrawUniforms, TheMaskCacheStaysBounded) {
    InterpolationFixture f;
    f.draw();
    // This must be a copy, because the entry it comes from is destroyed when the cache is dropped.
    const orvane_gpu::UniformMasks first = f.interpolator.mask_cache.begin()->second;
    const std::uint32_t entry = f.vertex.entry_point;
    // Together with the first draw this makes one more distinct entry point than the limit allows,
    // so the cache has to be dropped at least once on the way.
    for (std::uint32_t k = 1; k <= orvane_gpu::mask_cache_limit; ++k) {
        f.vertex.entry_point = entry + k;
        f.draw();
        ASSERT_LE(f.interpolator.mask_cache.size(), orvane_gpu::mask_cache_limit);
    }
    EXPECT_LT(f.interpolator.mask_cache.size(), orvane_gpu::mask_cache_limit) << "the full cache was dropped";
    f.vertex.entry_point = entry;
    f.draw();
    auto again = std::find_if(f.interpolator.mask_cache.begin(), f.interpolator.mask_cache.end(),
                              [&](const auto& cached) { return cached.first.entry_point == entry; });
    ASSERT_NE(again, f.interpolator.mask_cache.end());
    EXPECT_EQ(again->second.motion_set, first.motion_set);
    EXPECT_EQ(again->second.shared_set, first.shared_set);
}

TEST(InterpolateDrawUniforms, FramesOfOneDraw) {
    // Per frame the draw's c0.x, c80.x and c5.x (c5 is read by nothing).
    struct Frame {
        float motion;
        float shared = 0.0f;
        float unread = 0.0f;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::optional<std::array<float, 3>> expected;  // c0.x, c80.x, c5.x of the last frame's answer
        // In order: draws, matched draws, draws that got in-between uniforms, jumps, and breaks
        // that fell inside a cooldown.
        InterpolationCounters counters;                // of the last frame
        // A break sets it to 4, and each later match without a break takes one off. A further
        // break sets it back to 4.
        std::uint8_t cooldown = 0;                     // of the last frame's occurrence
        bool in_between = true;
    };
    // The error is how far this frame's step differs from the previous one, and a large error
    // breaks the motion. From 100 to 110 after a step of 0 it is 10, below 27.5, a quarter of 110,
    // so the answer is the midpoint 105. Only c0 can break a draw: when c80 jumps to 10.3 it keeps
    // its current value, with no jump counted and no cooldown. For the 1/64 cases, 0.25 to 0.5 is
    // a step of 16/64 and is held, while 0.3 is 19.2/64 and is halved to 0.15.
    const std::vector<Case> cases{
        {"the first frame only records", {{1}}, std::nullopt, {1, 0, 0, 0, 0}},
        {"with the flag off frames only record", {{1}, {2}, {3}}, std::nullopt, {1, 0, 0, 0, 0}, 0, false},
        {"distance 0 matches and gives none", {{1}, {1}}, std::nullopt, {1, 1, 0, 0, 0}},
        {"1.0 to 1.2 after a delta of 0.1", {{0.9f}, {1.0f}, {1.2f}}, std::array{1.1f, 0.0f, 0.0f}, {1, 1, 1, 0, 0}},
        {"100 to 110 after 0: error 10 is not above 27.5", {{100}, {100}, {110}}, std::array{105.0f, 0.0f, 0.0f},
         {1, 1, 1, 0, 0}},
        {"0 to 10 after 0 breaks", {{0}, {0}, {10}}, std::nullopt, {1, 1, 0, 1, 0}, 4},
        {"a break inside the cooldown breaks again", {{0}, {0}, {10}, {0}}, std::nullopt, {1, 1, 0, 0, 1}, 4},
        {"the cooldown counts down with each match", {{0}, {0}, {10}, {10}, {10}}, std::nullopt, {1, 1, 0, 0, 0}, 2},
        {"a break on the cooldown's last frame", {{0}, {0}, {10}, {10}, {10}, {10}, {0}}, std::nullopt,
         {1, 1, 0, 0, 1}, 4},
        {"a break once the cooldown ran out", {{0}, {0}, {10}, {10}, {10}, {10}, {10}, {0}}, std::nullopt,
         {1, 1, 0, 1, 0}, 4},
        {"a shared step of 1/64s holds its value beside motion", {{1, 0.25f}, {1, 0.25f}, {1.4f, 0.5f}},
         std::array{1.2f, 0.5f, 0.0f}, {1, 1, 1, 0, 0}},
        {"a shared step of 1/64s alone gives none", {{1, 0.25f}, {1, 0.25f}, {1, 0.5f}}, std::nullopt,
         {1, 1, 0, 0, 0}},
        {"a shared step off the 1/64s is interpolated", {{1, 0}, {1, 0}, {1, 0.3f}}, std::array{1.0f, 0.15f, 0.0f},
         {1, 1, 1, 0, 0}},
        {"a shared jump keeps the current value", {{1, 0}, {1, 0}, {1.4f, 10.3f}}, std::array{1.2f, 10.3f, 0.0f},
         {1, 1, 1, 0, 0}},
        {"an unread uniform is neither compared nor interpolated", {{1, 0, 0}, {1, 0, 3}, {1.4f, 0, 7}},
         std::array{1.2f, 0.0f, 7.0f}, {1, 1, 1, 0, 0}},
        {"a NaN error is a jump", {{1}, {1}, {nan}}, std::nullopt, {1, 1, 0, 1, 0}, 4},
        {"a NaN previous value is a jump", {{nan}, {1}}, std::nullopt, {1, 1, 0, 1, 0}, 4},
    };
    for (const Case& c : cases) {
        InterpolationFixture f;
        std::optional<UniformSet> answer;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            // Frames are stepped between draws and not after the last one, because the step resets
            // the counters checked below.
            if (i != 0) orvane_gpu::begin_interpolation_frame(f.interpolator);
            f.vertex.float_uniforms[0][0] = c.frames[i].motion;
            f.vertex.float_uniforms[80][0] = c.frames[i].shared;
            f.vertex.float_uniforms[5][0] = c.frames[i].unread;
            // c1 feeds only the texture coordinate, so it is neither motion nor shared. It must
            // come through in the answer exactly as the draw set it.
            f.vertex.float_uniforms[1] = {9, 9, 9, 9};
            answer = f.draw(c.in_between);
        }
        EXPECT_EQ(f.interpolator.counters, c.counters) << c.name;
        EXPECT_EQ(f.current_history().cooldowns.back(), c.cooldown) << c.name;
        ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.name;
        if (!answer) continue;
        EXPECT_FLOAT_EQ((*answer)[0][0], (*c.expected)[0]) << c.name;
        EXPECT_FLOAT_EQ((*answer)[80][0], (*c.expected)[1]) << c.name;
        EXPECT_FLOAT_EQ((*answer)[5][0], (*c.expected)[2]) << c.name;
        EXPECT_EQ((*answer)[1], (orvane_gpu::shader::Vec4{9, 9, 9, 9})) << c.name;
        EXPECT_EQ((*answer)[0][1], 0.0f) << c.name;  // unchanged components stay
    }
}

TEST(InterpolateDrawUniforms, TheMatchRecordsDeltaTakenAndTheSpareIsReused) {
    InterpolationFixture f;
    f.vertex.float_uniforms[0] = {1, 2, 3, 4};
    f.draw();
    orvane_gpu::begin_interpolation_frame(f.interpolator);
    f.vertex.float_uniforms[0] = {1.25f, 2, 3, 3.5f};
    // Called directly and not through the fixture, because the test needs the buffer itself to
    // follow its address.
    auto first = orvane_gpu::interpolate_draw_uniforms(f.interpolator, f.regs, f.vertex, nullptr, true);
    ASSERT_TRUE(first);
    const DrawHistory& previous = f.interpolator.previous.begin()->second;
    EXPECT_EQ(previous.taken, std::vector<std::uint8_t>{1});
    // The recorded delta is current minus previous for each component: 1.25 - 1 is 0.25 and 3.5 -
    // 4 is -0.5. The next frame measures its error against it.
    EXPECT_EQ(f.current_history().deltas[0][0], (orvane_gpu::shader::Vec4{0.25f, 0, 0, -0.5f}));
    UniformSet* buffer = first.get();
    f.interpolator.spare = std::move(first);

    // A second occurrence finds the only one taken: nothing to match.
    EXPECT_FALSE(f.draw());
    EXPECT_EQ(f.interpolator.counters, (InterpolationCounters{2, 1, 1, 0, 0}));
    EXPECT_EQ(f.interpolator.spare.get(), buffer);
    orvane_gpu::begin_interpolation_frame(f.interpolator);
    // The step repeats the recorded delta exactly, so the error is 0 and an answer is certain. It
    // has to come in the buffer handed back earlier.
    f.vertex.float_uniforms[0] = {1.5f, 2, 3, 3};
    auto again = orvane_gpu::interpolate_draw_uniforms(f.interpolator, f.regs, f.vertex, nullptr, true);
    EXPECT_EQ(again.get(), buffer);
}

TEST(InterpolateDrawUniforms, WithGeometryADrawIsMatchedByCountOnly) {
    InterpolationFixture f;
    f.draw(true, true);
    f.draw(true, true);
    orvane_gpu::begin_interpolation_frame(f.interpolator);
    // The previous frame had two occurrences, so the first two draws count as matched and the
    // third has no counterpart. c0 moves each time, yet no answer is given and no masks are worked
    // out.
    for (int i = 0; i < 3; ++i) {
        f.vertex.float_uniforms[0][0] = 0.25f * static_cast<float>(i + 1);
        EXPECT_FALSE(f.draw(true, true)) << i;
    }
    EXPECT_EQ(f.interpolator.counters, (InterpolationCounters{3, 2, 0, 0, 0}));
    EXPECT_TRUE(f.interpolator.mask_cache.empty());
}

TEST(BeginInterpolationFrame, CountersGoBackAndHistoriesAreRecycled) {
    InterpolationFixture f;
    f.regs[0x11D] = 1;
    f.draw();
    f.draw();
    orvane_gpu::begin_interpolation_frame(f.interpolator);  // key 1 is previous
    f.regs[0x11D] = 2;
    f.draw();
    // The step returns the counters of the frame it closes. Key 2 had no history in the frame
    // before, so its draw is counted but not matched.
    EXPECT_EQ(orvane_gpu::begin_interpolation_frame(f.interpolator), (InterpolationCounters{1, 0, 0, 0, 0}));
    EXPECT_EQ(f.interpolator.counters, InterpolationCounters{});
    // Key 2's frame is previous with fresh taken marks; key 1's history came
    // back empty, its storage kept.
    ASSERT_EQ(f.interpolator.previous.size(), 1u);
    EXPECT_EQ(f.interpolator.previous.begin()->second.taken, std::vector<std::uint8_t>{0});
    ASSERT_EQ(f.interpolator.current.size(), 1u);
    const DrawHistory& recycled = f.interpolator.current.begin()->second;
    EXPECT_TRUE(recycled.uniform_sets.empty() && recycled.deltas.empty() && recycled.cooldowns.empty());
    EXPECT_GE(recycled.uniform_sets.capacity(), 2u);
    // A key not drawn in its frame is dropped at the next recycling.
    orvane_gpu::begin_interpolation_frame(f.interpolator);
    orvane_gpu::begin_interpolation_frame(f.interpolator);
    EXPECT_TRUE(f.interpolator.current.empty());
}

TEST(InterpolateDrawUniforms, SteadyFramesAllocateNothing) {
    InterpolationFixture f;
    // Three keys, one drawn twice; c0 moves evenly, so each frame interpolates.
    auto frame = [&](int number) {
        // Target 2 appears twice to cover a key with two occurrences. Both carry equal values, so
        // matching relies on ties keeping a draw's own occurrence.
        for (std::uint32_t target : {1u, 2u, 2u, 3u}) {
            f.regs[0x11D] = target;
            f.vertex.float_uniforms[0][0] = 0.1f * static_cast<float>(number) + static_cast<float>(target);
            f.vertex.float_uniforms[80][0] = 0.25f;
            auto out = orvane_gpu::interpolate_draw_uniforms(f.interpolator, f.regs, f.vertex, nullptr, true);
            if (out) f.interpolator.spare = std::move(out);
        }
        return orvane_gpu::begin_interpolation_frame(f.interpolator);
    };
    // Two warm-up frames are needed because histories alternate between current and previous, and
    // each side must gain its storage once. Frame 1 is also the first that can interpolate, so it
    // creates the buffer that is reused from then on.
    frame(0);
    frame(1);
    // Shader compiles that earlier tests queued allocate on their own threads.
    orvane_gpu::shader::compile_service().wait_idle();
    testkit::mark_allocations();
    InterpolationCounters last;
    for (int number = 2; number < 100; ++number) last = frame(number);
    EXPECT_EQ(testkit::allocations_since_mark().allocations, 0u);
    EXPECT_EQ(last, (InterpolationCounters{4, 4, 4, 0, 0}));
}

TEST(InterpolateDrawUniforms, AwkwardValuesGiveAnswersNotFaults) {
    for (float earlier : awkward_values) {
        for (float now : awkward_values) {
            InterpolationFixture f;
            for (float value : {earlier, earlier, now}) {
                // Stepping before each draw, the first included, also runs the step on an empty
                // interpolator. The counters checked afterwards belong to the last frame alone.
                orvane_gpu::begin_interpolation_frame(f.interpolator);
                f.vertex.float_uniforms[0] = {value, -value, value, 1};
                // c85 lies in the shared range, so these values go through the 1/64 rule.
                // Multiplying by 64 can overflow to infinity when the value is near the float
                // limit.
                f.vertex.float_uniforms[85] = {value, value * 64, 0.5f, value};
                f.draw();
            }
            EXPECT_EQ(f.interpolator.counters.draws, 1u);
            // The previous frame offers a single occurrence, so the draw must match it even when
            // the distance is NaN or infinite. Whether an answer follows is left open.
            EXPECT_EQ(f.interpolator.counters.matched, 1u) << earlier << " " << now;
        }
    }
}

}  // namespace

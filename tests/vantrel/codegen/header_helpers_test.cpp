// The header's arithmetic helpers: register shifts, saturation, the media
// lanes, the VFP conversions, flushing, comparisons and short vectors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "probe_unit.h"

namespace vantrel_tests {
namespace {

// Special values for the conversion, comparison and flush tests, where plain C++ casts or
// comparisons would not give the guest's result by themselves.
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_d = std::numeric_limits<double>::infinity();

// The fixture adds nothing to ProbeTest. Many helpers are pure functions of their arguments; those
// that keep flags work on ctx.q and ctx.ge, and the VFP ones on host.fpscr and host.vfp, so tests
// set these before a call and read them after it.
class HeaderHelpers : public ProbeTest {};

// amount is the whole register, of which only the low byte counts: 0x100 acts as a shift by 0 and
// leaves the carry alone, while 255 shifts everything out.
struct ShiftCase {
    std::uint32_t kind;  // 0 lsl, 1 lsr, 2 asr, 3 ror
    std::uint32_t value, amount;
    std::uint32_t result;
    int carry;  // -1: left alone
};

// 0x80000001 has bit 0 and bit 31 set, so a carry taken from either end is seen.
const ShiftCase shift_cases[] = {
    {0, 0x80000001, 0, 0x80000001, -1},   {0, 0x80000001, 1, 0x00000002, 1},
    {0, 0x80000001, 31, 0x80000000, 0},   {0, 0x80000001, 32, 0, 1},
    {0, 0x80000001, 33, 0, 0},            {0, 0x80000001, 255, 0, 0},
    {0, 0x80000001, 0x100, 0x80000001, -1}, {0, 0x00000002, 32, 0, 0},
    {0, 0x00000001, 32, 0, 1},            {0, 0x80000000, 32, 0, 0},
    {1, 0x80000000, 32, 0, 1},            {1, 0x00000001, 32, 0, 0},
    {1, 0x80000001, 0, 0x80000001, -1},   {1, 0x80000001, 1, 0x40000000, 1},
    {1, 0x80000001, 31, 1, 0},            {1, 0x80000001, 32, 0, 1},
    {1, 0x80000001, 33, 0, 0},            {1, 0x80000001, 0x100, 0x80000001, -1},
    {1, 0x40000000, 32, 0, 0},            {2, 0x80000001, 1, 0xC0000000, 1},
    {2, 0x80000001, 31, 0xFFFFFFFF, 0},   {2, 0x80000001, 32, 0xFFFFFFFF, 1},
    {2, 0x80000001, 33, 0xFFFFFFFF, 1},   {2, 0x7FFFFFFF, 32, 0, 0},
    {2, 0x7FFFFFFF, 255, 0, 0},           {2, 0x80000001, 0x100, 0x80000001, -1},
    {3, 0x80000001, 1, 0xC0000000, 1},    {3, 0x80000001, 31, 0x00000003, 0},
    {3, 0x80000001, 32, 0x80000001, 1},   {3, 0x80000001, 33, 0xC0000000, 1},
    {3, 0x00000002, 64, 0x00000002, 0},   {3, 0x80000001, 0x100, 0x80000001, -1},
};

TEST_P(HeaderHelpers, RegisterShiftsGiveValueAndCarry) {
    using Shift = std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*);
    auto* shift = unit->fn<Shift>("t_shift");
    for (const auto& c : shift_cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " of 0x" << std::hex << c.value << " by 0x" << c.amount);
        // 7 is not a value a shift can store, so a carry that was left alone differs from one that
        // was written as 0 or 1.
        std::uint8_t carry = 7;
        EXPECT_EQ(shift(c.kind, c.value, c.amount, &carry), c.result);
        EXPECT_EQ(carry, c.carry < 0 ? 7 : c.carry);
    }
}

// Shifting a 32-bit value by 32 is undefined in C++, so a rotate written as two plain shifts fails
// at 0. The amount counts modulo 32: 40 gives the same result as 8.
TEST_P(HeaderHelpers, RotateByZeroOrThirtyTwoIsTheValue) {
    auto* ror = unit->fn<std::uint32_t(std::uint32_t, std::uint32_t)>("t_ror32");
    EXPECT_EQ(ror(0x12345678, 0), 0x12345678u);
    EXPECT_EQ(ror(0x12345678, 32), 0x12345678u);
    EXPECT_EQ(ror(0x12345678, 8), 0x78123456u);
    EXPECT_EQ(ror(0x12345678, 40), 0x78123456u);
}

// The helpers take 64-bit input so that they can see an overflow which 32 bits would already have
// lost. The last two arguments of the media forms are the width in bits and whether the range is
// unsigned.
TEST_P(HeaderHelpers, SaturationClampsAndSetsQ) {
    auto* saturate = unit->fn<std::uint32_t(Context*, std::int64_t)>("t_saturate");
    auto* accumulate = unit->fn<std::uint32_t(Context*, std::int64_t)>("t_accumulate");
    auto* media = unit->fn<std::uint32_t(Context*, std::int64_t, std::uint32_t, int)>("t_media_saturate");
    auto* media16 = unit->fn<std::uint32_t(Context*, std::uint32_t, std::uint32_t, int)>("t_media_saturate16");
    struct Case {
        const char* name;
        std::uint32_t result, expected;
        std::uint8_t q;
    };
    auto run = [&](const char* name, auto&& call, std::uint32_t expected, std::uint8_t q) {
        SCOPED_TRACE(name);
        // q is cleared before each call because the helpers only ever set it; otherwise one
        // clamped case would make the next ones look clamped too.
        ctx.q = 0;
        EXPECT_EQ(call(), expected);
        EXPECT_EQ(ctx.q, q);
    };
    run("saturate above", [&] { return saturate(&ctx, 0x80000000ll); }, 0x7FFFFFFF, 1);
    run("saturate below", [&] { return saturate(&ctx, -0x80000001ll); }, 0x80000000, 1);
    run("saturate inside", [&] { return saturate(&ctx, -5); }, 0xFFFFFFFB, 0);
    // The accumulate form reports the overflow but does not clamp: 0x100000005 is cut to its low
    // word, 5, and q is set.
    run("accumulate overflows", [&] { return accumulate(&ctx, 0x100000005ll); }, 5, 1);
    run("accumulate fits", [&] { return accumulate(&ctx, -1); }, 0xFFFFFFFF, 0);
    run("ssat 8 high", [&] { return media(&ctx, 300, 8, 0); }, 127, 1);
    run("ssat 8 low", [&] { return media(&ctx, -300, 8, 0); }, 0xFFFFFF80, 1);
    run("ssat 32 never clamps an int32", [&] { return media(&ctx, INT32_MIN, 32, 0); }, 0x80000000, 0);
    run("usat 8", [&] { return media(&ctx, 300, 8, 1); }, 255, 1);
    run("usat negative", [&] { return media(&ctx, -1, 8, 1); }, 0, 1);
    // A width of 0 leaves 0 as the one value in range, so even 1 is clamped.
    run("usat 0 bits", [&] { return media(&ctx, 1, 0, 1); }, 0, 1);
    run("usat 31 bits", [&] { return media(&ctx, 0x7FFFFFFF, 31, 1); }, 0x7FFFFFFF, 0);
    // Each half is clamped on its own: 0x7FFF becomes 127 (0x007F) and 0x8000, which is -32768,
    // becomes -128 (0xFF80).
    run("ssat16 both halves", [&] { return media16(&ctx, 0x7FFF8000, 8, 0); }, 0x007FFF80, 1);
    run("ssat16 inside", [&] { return media16(&ctx, 0x0005FFFB, 8, 0); }, 0x0005FFFB, 0);
    // One clamped lane is enough to set q: the low half is -5 and becomes 0, while the 5 in the
    // high half fits in four bits.
    run("usat16 low negative", [&] { return media16(&ctx, 0x0005FFFB, 4, 1); }, 0x00050000, 1);
    // q is never cleared by a helper
    ctx.q = 1;
    saturate(&ctx, 1);
    EXPECT_EQ(ctx.q, 1);
}

// The second argument picks the half, 0 for the low and 1 for the high. The result is signed
// 64-bit, so 0x8000 must arrive as -32768 and not as 32768.
TEST_P(HeaderHelpers, HalfSignExtendsEitherHalfword) {
    auto* half = unit->fn<std::int64_t(std::uint32_t, std::uint32_t)>("t_half");
    EXPECT_EQ(half(0x8000FFFF, 0), -1);
    EXPECT_EQ(half(0x8000FFFF, 1), -32768);
    EXPECT_EQ(half(0x7FFF0001, 1), 32767);
}

// op1 picks the kind of arithmetic: 1 to 3 are signed and 5 to 7 unsigned, each in the order
// wrapping, saturating, halving. op2 picks the operation and the lane width. The wrapping kinds
// write ge; the others leave it alone.
struct ParallelCase {
    const char* name;
    std::uint32_t op1, op2, a, b;
    std::uint32_t result;
    int ge;  // -1: left alone
};

// ge comes from the exact lane result, before it is cut to size. In sadd16, 0x7FFF + 1 is stored
// as 0x8000 but counts as positive, so its bits are set. For sasx the high lane is 5 + 4 = 9 and
// the low lane 3 - 1 = 2. A 16-bit lane owns two ge bits and an 8-bit lane one, which is why
// ssub16 with a negative high lane gives 0x3.
const ParallelCase parallel_cases[] = {
    {"sadd16", 1, 0, 0x7FFF0001, 0x00010001, 0x80000002, 0xF},
    {"qadd16", 2, 0, 0x7FFF0001, 0x00010001, 0x7FFF0002, -1},
    {"shadd16", 3, 0, 0x7FFF0001, 0x00010001, 0x40000001, -1},
    {"sasx crosses the halves", 1, 1, 0x00050003, 0x00010004, 0x00090002, 0xF},
    {"ssax crosses the halves", 1, 2, 0x00050003, 0x00010004, 0x00010004, 0xF},
    {"ssub16 high lane negative", 1, 3, 0x00010005, 0x00020003, 0xFFFF0002, 0x3},
    {"uadd8 carry out of the top lane", 5, 4, 0xFF010203, 0x01010101, 0x00020304, 0x8},
    {"usub8 borrow in the top lane", 5, 7, 0x01020304, 0x02020202, 0xFF000102, 0x7},
    {"uqsub8 clamps at 0", 6, 7, 0x01020304, 0x02020202, 0x00000102, -1},
    {"uqadd16 clamps at the mask", 6, 0, 0xFFFF0001, 0x00020001, 0xFFFF0002, -1},
    {"uhsub16 halves the borrow", 7, 3, 0x00010005, 0x00020003, 0xFFFF0001, -1},
    {"qsub8 clamps at -128", 2, 7, 0x00000080, 0x00000001, 0x00000080, -1},
};

TEST_P(HeaderHelpers, ParallelAddsAndSubtractsByTheirFields) {
    auto* parallel = unit->fn<std::uint32_t(Context*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
        "t_media_parallel");
    for (const auto& c : parallel_cases) {
        SCOPED_TRACE(c.name);
        // 0x5 differs from every mask the table expects, so both a missing write and an unwanted
        // one are noticed.
        ctx.ge = 0x5;
        EXPECT_EQ(parallel(&ctx, c.op1, c.op2, c.a, c.b), c.result);
        EXPECT_EQ(ctx.ge, c.ge < 0 ? 0x5 : c.ge);
    }
}

TEST_P(HeaderHelpers, SelectSadAndBitReversal) {
    auto* select = unit->fn<std::uint32_t(Context*, std::uint32_t, std::uint32_t)>("t_media_select");
    ctx.ge = 0x5;
    // Bit n of ge picks byte n from the first operand when set and from the second when clear. 0x5
    // has bits 0 and 2 set, so 44 and 22 come from the first and CC and AA from the second.
    EXPECT_EQ(select(&ctx, 0x11223344, 0xAABBCCDD), 0xAA22CC44u);
    // The halves wrap apart: 1 + 0xFFFF gives 0 in the low half, and its carry must not reach the
    // high half, where 0xFFFF + 2 gives 1.
    EXPECT_EQ(unit->fn<std::uint32_t(std::uint32_t, std::uint32_t)>("t_add_halves")(0xFFFF0001, 0x0002FFFF),
              0x00010000u);
    // The byte differences are 255, 255, 0 and 5, taken without sign; their sum is 515, or 0x203.
    EXPECT_EQ(unit->fn<std::uint32_t(std::uint32_t, std::uint32_t)>("t_usad8")(0x00FF1005, 0xFF001000), 0x203u);
    auto* rbit = unit->fn<std::uint32_t(std::uint32_t)>("t_reverse_bits");
    EXPECT_EQ(rbit(0x00000001), 0x80000000u);
    EXPECT_EQ(rbit(0x12345678), 0x1E6A2C48u);
}

// Casting a NaN or an out-of-range double to an integer is undefined in C++, so the helpers must
// settle these cases before they cast: NaN gives 0 and anything too large or too small gives the
// nearest limit.
TEST_P(HeaderHelpers, ConversionsSaturateTowardZero) {
    auto* to_s32 = unit->fn<std::uint32_t(double)>("t_to_s32");
    auto* to_u32 = unit->fn<std::uint32_t(double)>("t_to_u32");
    struct Case {
        double value;
        std::uint32_t s32, u32;
    };
    // Several values sit just past a limit but truncate back into range: -2147483648.9 becomes
    // INT32_MIN and 4294967295.5 becomes 0xFFFFFFFF. Negative input gives 0 in the unsigned form,
    // even -2.5, which is -2 in the signed one.
    const Case cases[] = {
        {3e9, 0x7FFFFFFF, 3000000000u}, {nan_d, 0, 0},           {-2.5, 0xFFFFFFFE, 0},
        {-1.0, 0xFFFFFFFF, 0},          {-3e9, 0x80000000, 0},   {inf_d, 0x7FFFFFFF, 0xFFFFFFFF},
        {-inf_d, 0x80000000, 0},        {2147483647.9, 0x7FFFFFFF, 2147483647u},
        {-2147483648.9, 0x80000000, 0}, {4294967295.5, 0x7FFFFFFF, 0xFFFFFFFF},
        {1e300, 0x7FFFFFFF, 0xFFFFFFFF}, {-0.0, 0, 0},           {0.9999, 0, 0},
        {5e-324, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(to_s32(c.value), c.s32);
        EXPECT_EQ(to_u32(c.value), c.u32);
    }
}

TEST_P(HeaderHelpers, ComparisonsSetOnlyTheTopNibble) {
    auto* compared = unit->fn<std::uint32_t(std::uint32_t, double, double)>("t_compared");
    struct Case {
        double a, b;
        std::uint32_t nzcv;
    };
    // The nibble is 8 for less, 6 for equal, 2 for greater and 3 for unordered. A NaN on either
    // side is unordered, and the two zeros compare equal.
    const Case cases[] = {{nan_d, 1.0, 0x3}, {1.0, nan_d, 0x3}, {1.0, 1.0, 0x6}, {-0.0, 0.0, 0x6},
                          {1.0, 2.0, 0x8},   {2.0, 1.0, 0x2},   {-inf_d, inf_d, 0x8}, {inf_d, inf_d, 0x6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        // The old status word starts with all four flags set, so a helper that only ORs in new
        // flags would fail; the 28 bits below must survive.
        EXPECT_EQ(compared(0xF7654321, c.a, c.b), (c.nzcv << 28) | 0x07654321u);
    }
    host.fpscr = 0x01000000;
    // This form takes the old status from the context and stores the new one there, besides
    // returning it. The bit set beforehand must still be there next to the unordered flags.
    EXPECT_EQ(unit->fn<std::uint32_t(Context*, double, double)>("t_compare")(&ctx, nan_d, 0.0), 0x31000000u);
    EXPECT_EQ(host.fpscr, 0x31000000u);
}

TEST_P(HeaderHelpers, FlushToZeroKeepsOnlyTheSignOfResults) {
    auto* to_s = unit->fn<std::uint32_t(std::uint32_t, float)>("t_to_s_in");
    auto* to_d = unit->fn<std::uint64_t(std::uint32_t, double)>("t_to_d_in");
    constexpr std::uint32_t fz = 1u << 24;
    // An exponent field of zero with a nonzero fraction makes these subnormal, the one class of
    // value that flushing replaces. Under FZ the negative ones must become negative zero.
    const float tiny_s = std::bit_cast<float>(0x00000123u);
    const double tiny_d = std::bit_cast<double>(0x0000000000000123ull);
    EXPECT_EQ(to_s(fz, tiny_s), 0u);
    EXPECT_EQ(to_s(fz, -tiny_s), 0x80000000u);
    EXPECT_EQ(to_s(0, tiny_s), 0x00000123u);
    EXPECT_EQ(to_s(fz, 1.5f), std::bit_cast<std::uint32_t>(1.5f));
    EXPECT_EQ(to_s(fz, std::bit_cast<float>(0x00800000u)), 0x00800000u);  // the smallest normal stays
    EXPECT_EQ(to_d(fz, tiny_d), 0u);
    EXPECT_EQ(to_d(fz, -tiny_d), 0x8000000000000000ull);
    EXPECT_EQ(to_d(0, tiny_d), 0x123ull);
    EXPECT_EQ(to_d(fz, nan_d), std::bit_cast<std::uint64_t>(nan_d));

    // VFP_SET_D flushes with the Context's fpscr and splits low word first.
    auto* set_d = unit->fn<void(Context*, std::uint32_t, double)>("t_set_d");
    host.fpscr = fz;
    // Double register 3 occupies words 6 and 7. The flushed value is negative zero, so its sign
    // bit appears in the upper word, 7.
    set_d(&ctx, 3, -tiny_d);
    EXPECT_EQ(host.vfp[6], 0u);
    EXPECT_EQ(host.vfp[7], 0x80000000u);
    set_d(&ctx, 3, 1.0);
    EXPECT_EQ(host.vfp[6], 0u);
    EXPECT_EQ(host.vfp[7], 0x3FF00000u);
}

TEST_P(HeaderHelpers, ArithmeticRoundsProductAndSumApart) {
    auto* apply_s = unit->fn<std::uint32_t(std::uint32_t, float, float, float)>("t_apply_s");
    auto* apply_d = unit->fn<std::uint64_t(std::uint32_t, double, double, double)>("t_apply_d");
    // (1 + e)(1 - e) = 1 - e^2 rounds to 1, so acc + a*b with acc -1 is 0
    // unfused; a fused multiply-add would give -e^2.
    const float es = std::ldexp(1.0f, -13);
    const double ed = std::ldexp(1.0, -30);
    EXPECT_EQ(apply_s(0, 1 + es, 1 - es, -1.0f), 0u);
    EXPECT_EQ(apply_d(0, 1 + ed, 1 - ed, -1.0), 0u);
    struct Case {
        std::uint32_t op;
        double expected;  // of a 3, b -4, acc 2
    };
    // Operations 0 to 3 combine acc and the product with both signs: 2 - 12, 2 + 12, -2 - 12 and
    // -2 + 12. Then come product, negated product, sum, difference and quotient. In the double
    // form 9 to 11 copy, take the absolute value of and negate b alone.
    const Case cases[] = {{0, -10}, {1, 14}, {2, -14}, {3, 10}, {4, -12}, {5, 12}, {6, -1},
                          {7, 7},   {8, -0.75}, {9, -4}, {10, 4}, {11, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(std::bit_cast<double>(apply_d(c.op, 3, -4, 2)), c.expected);
        // Singles and doubles share their numbering only up to 8; from 9 on, the single form means
        // the square root.
        if (c.op <= 8) {
            EXPECT_EQ(std::bit_cast<float>(apply_s(c.op, 3, -4, 2)), static_cast<float>(c.expected));
        }
    }
    EXPECT_EQ(std::bit_cast<double>(apply_d(12, 0, 16, 0)), 4.0);
    EXPECT_EQ(std::bit_cast<float>(apply_s(9, 0, 16, 0)), 4.0f);  // singles: every other number is the root
}

TEST_P(HeaderHelpers, ShortVectorsStepInsideTheirBank) {
    auto* vector = unit->fn<void(Context*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
        "t_vector");
    auto* step = unit->fn<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>("t_step");
    // The second argument is the bank size, and the last two multiply into the distance. A step
    // past the end comes back to the start of the same bank: 15 + 1 gives 8 in a bank of eight,
    // and 7 + 1 gives 4 in a bank of four.
    EXPECT_EQ(step(15, 8, 1, 1), 8u);
    EXPECT_EQ(step(14, 8, 1, 2), 8u);
    EXPECT_EQ(step(7, 4, 1, 1), 4u);
    EXPECT_EQ(step(1, 8, 3, 2), 7u);

    auto set = [&](std::uint32_t r, float v) { host.vfp[r] = std::bit_cast<std::uint32_t>(v); };
    auto get = [&](std::uint32_t r) { return std::bit_cast<float>(host.vfp[r]); };
    // Each register holds its own number, so a result tells which registers were read. The fill is
    // repeated before later cases because each call overwrites some of them.
    for (std::uint32_t r = 0; r < 32; ++r) set(r, static_cast<float>(r));

    // len 0: one step, exactly the scalar operation
    host.fpscr = 0;
    vector(&ctx, 6, 0, 8, 9, 10);
    EXPECT_EQ(get(8), 19.0f);
    // s9 keeps its 9, which shows that a length of 0 does not run a second step.
    EXPECT_EQ(get(9), 9.0f);

    // LEN = 1 (two steps), stride 1, m in the first bank stays scalar: s8 = s1 + s2, s9 = s2 + s2
    for (std::uint32_t r = 0; r < 32; ++r) set(r, static_cast<float>(r));
    host.fpscr = 1u << 16;
    vector(&ctx, 6, 0, 8, 1, 2);
    EXPECT_EQ(get(8), 3.0f);
    EXPECT_EQ(get(9), 4.0f);

    // wrapping: d = s15 steps to s8, stride 2 (bits 20-21 both set)
    for (std::uint32_t r = 0; r < 32; ++r) set(r, static_cast<float>(r));
    host.fpscr = (1u << 16) | (3u << 20);
    // Operation 4 is a plain product, so the expected values name their sources directly, and all
    // three operands wrap, each in its own bank.
    vector(&ctx, 4, 0, 15, 23, 31);
    EXPECT_EQ(get(15), 23.0f * 31.0f);
    EXPECT_EQ(get(9), 17.0f * 25.0f);  // s15 + 2 wraps to s9, s23 + 2 to s17, s31 + 2 to s25

    // doubles: a negation moves bits, so a subnormal pair is not flushed under FZ
    host.vfp[10] = 0x00000001;
    host.vfp[11] = 0x00000000;  // d5: the smallest subnormal
    host.fpscr = 1u << 24;
    // d4 becomes the negated d5: the low word is still 1 and just the sign bit in word 9 changes.
    vector(&ctx, 11, 1, 4, 0, 5);
    EXPECT_EQ(host.vfp[8], 0x00000001u);
    EXPECT_EQ(host.vfp[9], 0x80000000u);
    // This reads the d4 that the negation has just written, so it depends on the call before it;
    // taking the absolute value must clear the sign and again keep the subnormal.
    vector(&ctx, 10, 1, 6, 0, 4);
    EXPECT_EQ(host.vfp[12], 0x00000001u);
    EXPECT_EQ(host.vfp[13], 0x00000000u);
    // ... while arithmetic results are flushed
    vector(&ctx, 6, 1, 7, 5, 5);
    EXPECT_EQ(host.vfp[14], 0u);
    EXPECT_EQ(host.vfp[15], 0u);
}

VANTREL_PROBE_COMPILERS(HeaderHelpers);

}  // namespace
}  // namespace vantrel_tests

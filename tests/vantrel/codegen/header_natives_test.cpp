// The division natives: their costs, when they run on the host, and what
// they leave in registers and on the guest stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "probe_unit.h"

namespace vantrel_tests {
namespace {

using Fn = std::uint32_t(Context*);
using Cost = std::uint32_t(Context*, std::uint32_t);

// The second argument of t_native_cost. The case tables carry these numbers too, so that one loop
// can price signed and unsigned routines alike.
constexpr std::uint32_t uidivmod = 0, idivmod = 1, uldivmod = 2, ldivmod = 3;
constexpr std::uint32_t title_result = 0xABCD0001;  // what the probe's stand-in routine returns
constexpr std::uint32_t routine = 0x00100400;
// The guest stack pointer before a call. The 64-bit routines push downwards from here, so the
// words to check lie at negative offsets from it.
constexpr std::uint32_t stack_top = 0x00200800;

class HeaderNatives : public ProbeTest {
protected:
    // The base fixture can leave unit null, so the switch is set after its SetUp and behind a
    // check. The natives start switched on; a test that wants them off clears the switch itself.
    void SetUp() override {
        ProbeTest::SetUp();
        if (unit) unit->natives() = 1;
    }
    // The low word of a pair goes in the lower register: a dividend of 1 << 40 gives r0 = 0 and r1
    // = 0x100.
    void set_pairs(std::uint64_t n, std::uint64_t d) {
        ctx.r[0] = static_cast<std::uint32_t>(n);
        ctx.r[1] = static_cast<std::uint32_t>(n >> 32);
        ctx.r[2] = static_cast<std::uint32_t>(d);
        ctx.r[3] = static_cast<std::uint32_t>(d >> 32);
    }
    // The price depends on the operands in ctx, so the registers must be loaded first, and the
    // price asked before a native overwrites them with its results.
    std::uint32_t cost(std::uint32_t which) { return unit->fn<Cost>("t_native_cost")(&ctx, which); }
};

TEST_P(HeaderNatives, ThirtyTwoBitCostsByQuotientBits) {
    struct Case {
        std::uint32_t which, n, d, cost;
    };
    // Operands are 32-bit patterns that the signed routine reads as two's complement: 0xFFFFFFFF /
    // 0x7FFFFFFF is -1 over the largest positive value. The magnitude of 0x80000000 is 2^31, one
    // bit longer than 0x7FFFFFFF, and the price by 1 goes from 125 to 195.
    const Case cases[] = {
        {idivmod, 7, 7, 26},           {idivmod, 0, 5, 29},          {idivmod, static_cast<std::uint32_t>(-7), 2, 62},
        {idivmod, 7, static_cast<std::uint32_t>(-2), 62},            {idivmod, 0xFFFFFFFF, 0x7FFFFFFF, 62},
        {idivmod, 0x7FFFFFFF, 1, 125}, {idivmod, 0x80000000, 1, 195}, {idivmod, 100, 3, 47},
        {uidivmod, 0, 1, 19},          {uidivmod, 7, 1, 28},         {uidivmod, 0xFFFFFFFF, 1, 124},
        {uidivmod, 0x10000, 1, 85},    {uidivmod, 5, 0, 19},  // no quotient for a divisor of 0: no fault
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.which << ": " << c.n << " / " << c.d);
        ctx.r[0] = c.n;
        ctx.r[1] = c.d;
        EXPECT_EQ(cost(c.which), c.cost);
    }
}

TEST_P(HeaderNatives, SixtyFourBitCostsByLengthDifference) {
    auto* cost_of = unit->fn<std::uint32_t(std::uint64_t, std::uint64_t)>("t_uldivmod_cost_of");
    struct Case {
        std::uint64_t n, d;
        std::uint32_t cost;
    };
    // In 1 / 2 and 0 / 5 the dividend has fewer significant bits than the divisor: 62. In 5 / 5, 0
    // / 0 and ~0 / ~0 the lengths are equal: 75. A longer quotient is not always dearer, as 0x10 /
    // 1 costs 115 and ~0 / 1 costs 98.
    const Case cases[] = {
        {1, 2, 62},  {0x10, 1, 115}, {1ull << 40, 3, 98}, {1ull << 60, (1ull << 33) + 1, 109},
        {0, 5, 62},  {5, 5, 75},     {0, 0, 75},  // 64 leading zeros on both sides
        {~0ull, 1, 98}, {~0ull, ~0ull, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " / " << c.d);
        EXPECT_EQ(cost_of(c.n, c.d), c.cost);
    }
    // the context forms: ldivmod is 20 more on the magnitudes, whatever the signs
    set_pairs(1ull << 40, 3);
    EXPECT_EQ(cost(uldivmod), 98u);
    set_pairs(static_cast<std::uint64_t>(-(1ll << 40)), 3);
    // The magnitudes 2^40 and 3 are priced 98 in the table, and 98 + 20 = 118. The next pair, 0x10
    // and -1, is priced as 0x10 / 1, so 115 + 20 = 135.
    EXPECT_EQ(cost(ldivmod), 118u);
    set_pairs(0x10, static_cast<std::uint64_t>(-1ll));
    EXPECT_EQ(cost(ldivmod), 135u);
}

struct FallbackCase {
    const char* name;
    const char* native;
    std::uint64_t n, d;  // r0:r1 and r2:r3, or r0 and r1 for the 32-bit routines
    std::uint8_t natives;
    std::int32_t budget;
};

TEST_P(HeaderNatives, TitleRoutineRunsWhereTheHostMayNot) {
    // The rows share one expected outcome, so there is no field for it. The overflow rows divide
    // the most negative value by -1, whose quotient, 2^31 or 2^63, does not fit the signed result.
    const FallbackCase cases[] = {
        {"uidivmod by 0", "t_native_uidivmod", 5, 0, 1, 1000},
        {"idivmod by 0", "t_native_idivmod", 5, 0, 1, 1000},
        {"idivmod overflow", "t_native_idivmod", 0x80000000, 0xFFFFFFFF, 1, 1000},
        {"uldivmod by 0", "t_native_uldivmod", 5, 0, 1, 1000},
        {"ldivmod by 0", "t_native_ldivmod", 5, 0, 1, 1000},
        {"ldivmod overflow", "t_native_ldivmod", 0x8000000000000000ull, ~0ull, 1, 1000},
        {"natives off", "t_native_uidivmod", 7, 2, 0, 1000},
        {"budget below the cost", "t_native_uidivmod", 7, 2, 1, 18},  // costs 19
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset_context();
        unit->natives() = c.natives;
        // "ldiv" occurs in the names of uldivmod and ldivmod but not in those of uidivmod and
        // idivmod, so it tells whether the operands are register pairs.
        bool wide = std::string_view(c.native).find("ldiv") != std::string_view::npos;
        if (wide) set_pairs(c.n, c.d);
        else {
            ctx.r[0] = static_cast<std::uint32_t>(c.n);
            ctx.r[1] = static_cast<std::uint32_t>(c.d);
        }
        ctx.r[13] = stack_top;
        ctx.budget = c.budget;
        // Taken once the registers and the budget are set, so that the comparison below covers the
        // whole register array, r13 to r15 included.
        auto before = ctx;
        auto calls = unit->fn<std::uint32_t()>("t_original_calls")();
        EXPECT_EQ(unit->fn<Fn>(c.native)(&ctx), title_result);
        EXPECT_EQ(unit->fn<std::uint32_t()>("t_original_calls")(), calls + 1);
        EXPECT_EQ(std::memcmp(ctx.r, before.r, sizeof ctx.r), 0);
        EXPECT_EQ(ctx.budget, c.budget);
        // The OR is zero only if both words are. ldivmod's lowest stored word is at sp - 24, and
        // both 64-bit routines store lr at sp - 4, so a push made before falling back would show
        // here.
        EXPECT_EQ(host.peek(stack_top - 24, 4) | host.peek(stack_top - 4, 4), 0u);
    }
}

TEST_P(HeaderNatives, ThirtyTwoBitDivisionsChargeTheirCostAndReturnToLr) {
    struct Case {
        const char* native;
        std::uint32_t which, n, d, quotient, remainder;
    };
    // Signed quotients are cut towards zero and the remainder takes the dividend's sign: -7 / 2
    // gives -3 and -1, while 7 / -2 gives -3 and 1. 0x80000000 / 1 fits its result, so it does run
    // on the host.
    const Case cases[] = {
        {"t_native_uidivmod", uidivmod, 100, 7, 14, 2},
        {"t_native_uidivmod", uidivmod, 0xFFFFFFFF, 0x10, 0x0FFFFFFF, 0xF},
        {"t_native_idivmod", idivmod, static_cast<std::uint32_t>(-7), 2, static_cast<std::uint32_t>(-3),
         static_cast<std::uint32_t>(-1)},
        {"t_native_idivmod", idivmod, 7, static_cast<std::uint32_t>(-2), static_cast<std::uint32_t>(-3), 1},
        {"t_native_idivmod", idivmod, 0x80000000, 1, 0x80000000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.native << " " << c.n << " / " << c.d);
        host.reset_context();
        ctx.r[0] = c.n;
        ctx.r[1] = c.d;
        std::uint32_t price = cost(c.which);
        ctx.budget = static_cast<std::int32_t>(price);  // exactly enough
        ctx.r[14] = 0x00100125;                          // a Thumb caller
        // The native returns lr as it stands, bit 0 included. That bit goes to ctx.thumb, and r15
        // gets the address without it, 0x00100124.
        EXPECT_EQ(unit->fn<Fn>(c.native)(&ctx), 0x00100125u);
        EXPECT_EQ(ctx.budget, 0);
        EXPECT_EQ(ctx.r[0], c.quotient);
        EXPECT_EQ(ctx.r[1], c.remainder);
        EXPECT_EQ(ctx.thumb, 1);
        EXPECT_EQ(ctx.r[15], 0x00100124u);
    }
}

TEST_P(HeaderNatives, SixtyFourBitDivisionsWriteWhatTheRoutinesPush) {
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "stack on a direct page" : "stack through the host");
        host.reset_context();
        host.set_direct(stack_top - 32, direct, direct);
        // Distinct patterns, so that a word found on the stack tells which register was stored
        // there.
        ctx.r[4] = 0x44444444;
        ctx.r[5] = 0x55555555;
        ctx.r[6] = 0x66666666;
        ctx.r[13] = stack_top;
        ctx.r[14] = 0x00100200;

        // uldivmod: push {r4, r5, r6, lr} below sp
        set_pairs(0x123456789ABCDEF0ull, 0x10000ull);
        std::uint32_t price = cost(uldivmod);
        ctx.budget = 1000;
        EXPECT_EQ(unit->fn<Fn>("t_native_uldivmod")(&ctx), 0x00100200u);
        EXPECT_EQ(ctx.budget, 1000 - static_cast<std::int32_t>(price));
        EXPECT_EQ(ctx.r[0] | static_cast<std::uint64_t>(ctx.r[1]) << 32, 0x123456789ABCull);
        EXPECT_EQ(ctx.r[2] | static_cast<std::uint64_t>(ctx.r[3]) << 32, 0xDEF0ull);
        EXPECT_EQ(host.peek(stack_top - 16), 0x44444444u);
        EXPECT_EQ(host.peek(stack_top - 12), 0x55555555u);
        EXPECT_EQ(host.peek(stack_top - 8), 0x66666666u);
        EXPECT_EQ(host.peek(stack_top - 4), 0x00100200u);

        // ldivmod: r4 at sp - 8, lr at sp - 4, then the unsigned routine's
        // push with the signs in r4 and the return into the signed routine
        std::fill(host.window().begin(), host.window().end(), 0);
        set_pairs(static_cast<std::uint64_t>(-100ll), 7);
        // Worked out before the call, which overwrites r1 and r3. Bit 31 is the dividend's sign
        // and bit 30 the quotient's. For -100 / 7, r1 is 0xFFFFFFFF and r3 is 0, so the word is
        // 0xFFFFFFFF.
        std::uint32_t signs = static_cast<std::uint32_t>(static_cast<std::int32_t>(ctx.r[1]) >> 1) ^ (ctx.r[3] >> 1);
        ctx.budget = 1000;
        price = cost(ldivmod);
        EXPECT_EQ(unit->fn<Fn>("t_native_ldivmod")(&ctx), 0x00100200u);
        EXPECT_EQ(ctx.budget, 1000 - static_cast<std::int32_t>(price));
        EXPECT_EQ(static_cast<std::int64_t>(ctx.r[0] | static_cast<std::uint64_t>(ctx.r[1]) << 32), -14);
        EXPECT_EQ(static_cast<std::int64_t>(ctx.r[2] | static_cast<std::uint64_t>(ctx.r[3]) << 32), -2);
        EXPECT_EQ(host.peek(stack_top - 8), 0x44444444u);
        EXPECT_EQ(host.peek(stack_top - 4), 0x00100200u);
        // The inner push starts at sp - 8, below the two words of the signed routine, and so fills
        // sp - 24 to sp - 12.
        EXPECT_EQ(host.peek(stack_top - 24), signs);
        EXPECT_EQ(host.peek(stack_top - 20), 0x55555555u);
        EXPECT_EQ(host.peek(stack_top - 16), 0x66666666u);
        EXPECT_EQ(host.peek(stack_top - 12), routine + 0x2C);
        EXPECT_EQ(host.peek(stack_top - 28), 0u);  // nothing further down
        EXPECT_EQ(ctx.r[4], 0x44444444u);          // registers the routine restores
        EXPECT_EQ(ctx.r[13], stack_top);
        // On a direct page no store may go through the host; otherwise at least one must.
        EXPECT_EQ(host.counts.writes() != 0, !direct);
    }
}

VANTREL_PROBE_COMPILERS(HeaderNatives);

}  // namespace
}  // namespace vantrel_tests

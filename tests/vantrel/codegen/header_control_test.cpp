// The header's control-flow, budget and supervisor-call macros, run on the C
// test host.
#include <gtest/gtest.h>

#include <limits>

#include "probe_unit.h"

namespace vantrel_tests {
namespace {

using vantrel::abi::EXIT_BUDGET;
using vantrel::abi::EXIT_NONE;
using vantrel::abi::EXIT_SVC;
using vantrel::abi::EXIT_UNWIND;
using vantrel::abi::RECOMP_STOPPED;
using Fn = std::uint32_t(Context*);

// The fixture adds nothing to ProbeTest. Each test looks up a wrapper by name with unit->fn, sets
// registers and limits in ctx, calls the wrapper, then reads back ctx and what host recorded. A
// stop shows twice: the call returns RECOMP_STOPPED and ctx.exit says why. Several wrappers store
// 0x5A in a register after the macro under test, so a zero there proves that the code behind the
// macro was not reached.
class HeaderControl : public ProbeTest {};

// value is the whole return address with its state bit, while r15 is what must be left after
// alignment. ARM clears two bits (0x00100006 gives 0x00100004) and Thumb clears one (0x00100007
// gives 0x00100006).
struct ReturnCase {
    const char* macro;
    std::uint8_t thumb_before;
    std::uint32_t value;
    std::uint8_t thumb_after;
    std::uint32_t r15;
};

// The state after the return comes from bit 0 of the target, whatever the state was before, so the
// rows cover switches in both directions as well as returns that stay in the same state.
TEST_P(HeaderControl, ReturnsSwitchStateByBitZero) {
    const ReturnCase cases[] = {
        {"t_return_to_a", 0, 0x00100001, 1, 0x00100000}, {"t_return_to_a", 0, 0x00100006, 0, 0x00100004},
        {"t_return_to_a", 0, 0x00100003, 1, 0x00100002}, {"t_return_to_t", 1, 0x00100006, 0, 0x00100004},
        {"t_return_to_t", 1, 0x00100007, 1, 0x00100006}, {"t_return_to", 0, 0x00100003, 1, 0x00100002},
        {"t_return_to", 1, 0x00100006, 0, 0x00100004},   {"t_return_to", 1, 0x00100005, 1, 0x00100004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.macro << " 0x" << std::hex << c.value);
        host.reset_context();
        ctx.thumb = c.thumb_before;
        ctx.r[0] = c.value;
        // The return value keeps the low bits that r15 loses: for 0x00100006 the function returns
        // 0x00100006 although r15 ends at 0x00100004.
        EXPECT_EQ(unit->fn<Fn>(c.macro)(&ctx), c.value);
        EXPECT_EQ(ctx.thumb, c.thumb_after);
        EXPECT_EQ(ctx.r[15], c.r15);
    }
}

TEST_P(HeaderControl, StackBelowTheLimitUnwindsBeforeAnything) {
    auto* fn = unit->fn<Fn>("t_stack_check");
    ctx.r[15] = 0x00100040;
    // No stack address can be above the largest uintptr_t, so this limit makes the check fail on
    // any host without having to exhaust a real stack.
    ctx.stack_limit = std::numeric_limits<std::uintptr_t>::max();
    EXPECT_EQ(fn(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.exit, EXIT_UNWIND);
    // r15 must still name the function's own start, because an unwind before the first instruction
    // has to leave the guest state as it was on entry.
    EXPECT_EQ(ctx.r[15], 0x00100040u);
    EXPECT_EQ(ctx.r[0], 0u);

    host.reset_context();
    ctx.r[15] = 0x00100040;
    ctx.thumb = 1;
    EXPECT_EQ(fn(&ctx), 0x00100041u);  // RETURN: r15 with the Thumb bit
    EXPECT_EQ(ctx.r[0], 0x5Au);
}

// A call finds its target from r15 and the Thumb bit. Without code for that key it must unwind
// instead of calling through a null function.
TEST_P(HeaderControl, CallWithNoCodeUnwinds) {
    auto* call = unit->fn<Fn>("t_recomp_call");
    ctx.r[15] = 0x00100100;
    ctx.thumb = 1;
    EXPECT_EQ(call(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.exit, EXIT_UNWIND);
    ASSERT_EQ(host.lookups.size(), 1u);
    // The lookup key is r15 with the state in bit 0, here 0x00100100 | 1, so ARM and Thumb code at
    // one address are told apart.
    EXPECT_EQ(host.lookups[0], 0x00100101u);

    host.reset_context();
    host.add_code(0x00100100, unit->fn<Fn>("t_return_to_a"));
    ctx.r[15] = 0x00100100;
    ctx.r[0] = 0x00100200;
    // The callee is t_return_to_a, which returns to whatever r0 holds, so getting 0x00100200 back
    // shows that the registered function really ran.
    EXPECT_EQ(call(&ctx), 0x00100200u);
    EXPECT_EQ(ctx.exit, EXIT_NONE);
}

TEST_P(HeaderControl, HandCallGoesOnAfterTheCalleeAndStopsWithIt) {
    auto* fn = unit->fn<Fn>("t_hand_call");
    host.add_code(0x00100100, unit->fn<Fn>("t_return_to_a"));
    ctx.r[15] = 0x00100100;
    // r0 has two uses here: the callee takes it as its return address, and the caller overwrites
    // it with 0x5A once the callee is back. The pair of checks below therefore covers both halves
    // of the call.
    ctx.r[0] = 0x00100004;
    EXPECT_EQ(fn(&ctx), 0x00100004u);
    EXPECT_EQ(ctx.r[0], 0x5Au);

    host.reset_context();
    ctx.r[15] = 0x00100300;  // nothing there
    EXPECT_EQ(fn(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.r[0], 0u);
}

TEST_P(HeaderControl, GeneratedShapeCallsJumpsAndRunsOutOfBudget) {
    auto* frame = unit->fn<Fn>("t_frame");
    struct Case {
        // budget_after pins the cost of the blocks: the first takes 1 and the second 2, so 100
        // becomes 97 when both run and 99 when only the first does. With a budget of 2 the second
        // block finds 1 left, stops at its own start 0x00100004 and leaves that 1 in place.
        const char* name;
        std::int32_t budget;
        std::uint32_t r3;  // where the callee returns instead of lr, 0 for lr
        std::uint32_t result;
        std::uint32_t exit;
        std::uint32_t r0, r15;
        std::uint8_t thumb;
        std::int32_t budget_after;
    };
    const Case cases[] = {
        // call, return to the link, add, bx r1 (0x00100041: Thumb code nobody has)
        {"through", 100, 0, RECOMP_STOPPED, EXIT_UNWIND, 1, 0x00100040, 1, 97},
        // the budget holds the first block but not the second
        {"budget", 2, 0, RECOMP_STOPPED, EXIT_BUDGET, 0, 0x00100004, 0, 1},
        {"no budget", 0, 0, RECOMP_STOPPED, EXIT_BUDGET, 0, 0x00100000, 0, 0},
        // the callee returns past the call, where this function has no block:
        // dispatch asks the host, which has nothing
        {"elsewhere", 100, 0x00100008, RECOMP_STOPPED, EXIT_UNWIND, 0, 0x00100008, 0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset_context();
        // The lookup check compares the whole list, so entries from the previous case must be
        // gone.
        host.lookups.clear();
        ctx.r[15] = 0x00100000;
        ctx.r[1] = 0x00100041;
        ctx.r[3] = c.r3;
        ctx.budget = c.budget;
        EXPECT_EQ(frame(&ctx), c.result);
        EXPECT_EQ(ctx.exit, c.exit);
        EXPECT_EQ(ctx.r[0], c.r0);
        EXPECT_EQ(ctx.r[15], c.r15);
        EXPECT_EQ(ctx.thumb, c.thumb);
        EXPECT_EQ(ctx.budget, c.budget_after);
        // r2 counts the callee's runs. With no budget the first block is refused before it reaches
        // the call, so the count stays 0.
        EXPECT_EQ(ctx.r[2], c.budget > 0 ? 1u : 0u);  // the callee ran once
        if (c.exit == EXIT_UNWIND) {
            // Exactly one lookup is expected, for the final target: 0x00100041 in the first case
            // and 0x00100008 in the last. The return to the link inside the function must not ask
            // the host.
            EXPECT_EQ(host.lookups, std::vector<std::uint32_t>{c.r15 | c.thumb});
        }
    }
    // A callee that stops makes the caller stop at once.
    host.reset_context();
    ctx.r[15] = 0x00100000;
    ctx.r[3] = 0x00100300;
    ctx.exit = EXIT_SVC;  // as a callee that stopped for the host leaves it
    EXPECT_EQ(frame(&ctx), RECOMP_STOPPED);
    // The add that follows the call would have made r0 1, as in the first case above.
    EXPECT_EQ(ctx.r[0], 0u);
}

// The wrapper's block costs 5. With 4 left it must stop and still show 4, so that a later run sees
// the true remainder; with exactly 5 it runs and ends at 0.
TEST_P(HeaderControl, BudgetStopsWithTheCountPutBack) {
    auto* fn = unit->fn<Fn>("t_budget");
    ctx.budget = 4;
    EXPECT_EQ(fn(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.exit, EXIT_BUDGET);
    EXPECT_EQ(ctx.r[15], 0x00100020u);
    EXPECT_EQ(ctx.budget, 4);
    host.reset_context();
    ctx.budget = 5;
    fn(&ctx);
    EXPECT_EQ(ctx.budget, 0);
    EXPECT_EQ(ctx.r[0], 0x5Au);
}

TEST_P(HeaderControl, StaleFunctionUnwinds) {
    auto* fn = unit->fn<Fn>("t_stale");
    // r0 is the wrapper's switch: nonzero makes the function count as stale, zero lets it run on
    // to the 0x5A store in r1.
    ctx.r[0] = 1;
    ctx.r[15] = 0x00100000;
    EXPECT_EQ(fn(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.exit, EXIT_UNWIND);
    EXPECT_EQ(ctx.r[1], 0u);
    EXPECT_EQ(ctx.r[15], 0x00100000u);
    ctx.r[0] = 0;
    // The context is not reset between the two calls, so the exit left by the first one has to be
    // cleared by hand.
    ctx.exit = 0;
    fn(&ctx);
    EXPECT_EQ(ctx.r[1], 0x5Au);
}

TEST_P(HeaderControl, SvcAndInterpretReachTheHostAndStopWhenItSaysSo) {
    auto* svc = unit->fn<Fn>("t_svc");
    auto* interpret = unit->fn<Fn>("t_interpret");
    ctx.r[0] = 7;
    EXPECT_EQ(svc(&ctx), 0x00100014u);
    ASSERT_EQ(host.svcs.size(), 1u);
    EXPECT_EQ(host.svcs[0].number, 0x32u);
    // r15 is moved on before the host is called, so the host sees the address where the code
    // continues, the same one the wrapper returns.
    EXPECT_EQ(host.svcs[0].pc, 0x00100014u);
    EXPECT_EQ(host.svcs[0].r[0], 7u);
    EXPECT_EQ(ctx.r[3], 0x5Au);

    interpret(&ctx);
    ASSERT_EQ(host.interprets.size(), 1u);
    // Unlike the supervisor call, an interpreted instruction is passed with its own address,
    // 0x00100010.
    EXPECT_EQ(host.interprets[0].address, 0x00100010u);
    EXPECT_EQ(host.interprets[0].opcode, 0xE1200070u);

    // The callbacks stop the code just by setting ctx.exit. The macros must look at it after the
    // host returns, or the wrappers would go on to their normal end.
    host.on_svc = [](Context& c, std::uint32_t) { c.exit = EXIT_SVC; };
    host.on_interpret = [](Context& c, std::uint32_t, std::uint32_t) { c.exit = EXIT_UNWIND; };
    ctx.r[3] = 0;
    EXPECT_EQ(svc(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(interpret(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.r[3], 0u);
}

// The code answers the call itself when tick_at equals the continuation address with its Thumb bit
// and the budget is above tick_floor. Otherwise the host gets the call. Both ways the code after
// it goes on, which r15 and r3 show.
TEST_P(HeaderControl, TickIsAnsweredOnlyWhereTheHostAllows) {
    auto* tick = unit->fn<Fn>("t_svc_tick");
    auto* tick_thumb = unit->fn<Fn>("t_svc_tick_thumb");
    struct Case {
        const char* name;
        Fn* fn;
        std::uint32_t tick_at;
        std::int32_t budget, floor;
        bool answered;
    };
    const Case cases[] = {
        {"listed", tick, 0x00100014, 1000, 0, true},
        {"another address", tick, 0x00100018, 1000, 0, false},
        {"thumb listed", tick_thumb, 0x00100015, 1000, 0, true},
        {"thumb without its bit", tick_thumb, 0x00100014, 1000, 0, false},
        {"budget at the floor", tick, 0x00100014, 500, 500, false},
        {"never set", tick, 0, 1000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset_context();
        host.svcs.clear();
        ctx.tick_at = c.tick_at;
        ctx.budget = c.budget;
        ctx.tick_floor = c.floor;
        ctx.tick_end = 0x0000000500000000ull;
        c.fn(&ctx);
        EXPECT_EQ(ctx.r[15], 0x00100014u);
        EXPECT_EQ(ctx.r[3], 0x5Au);
        if (c.answered) {
            // The time is tick_end less the budget still to run. For 1000 that is 0x4FFFFFC18, so
            // r0 gets 0xFFFFFC18 and r1 gets 4; the borrow into the high word would expose 32-bit
            // arithmetic.
            std::uint64_t tick_value = 0x0000000500000000ull - static_cast<std::uint64_t>(c.budget);
            EXPECT_TRUE(host.svcs.empty());
            EXPECT_EQ(ctx.r[0], static_cast<std::uint32_t>(tick_value));
            EXPECT_EQ(ctx.r[1], static_cast<std::uint32_t>(tick_value >> 32));
            // An answered call costs 150, so 1000 becomes 850. A call that goes to the host is not
            // charged by the macro, as the other branch checks.
            EXPECT_EQ(ctx.budget, c.budget - 150);
            EXPECT_EQ(ctx.tick_last, tick_value);
            EXPECT_EQ(ctx.ticks, 1u);
            EXPECT_EQ(ctx.done, 1u);
            EXPECT_EQ(ctx.trail[0], c.tick_at);
        } else {
            ASSERT_EQ(host.svcs.size(), 1u);
            EXPECT_EQ(host.svcs[0].number, 0x28u);
            EXPECT_EQ(host.svcs[0].pc, 0x00100014u);
            EXPECT_EQ(ctx.budget, c.budget);
            EXPECT_EQ(ctx.done, 0u);
        }
    }
    // A host that stops the call stops the code.
    host.reset_context();
    host.on_svc = [](Context& c, std::uint32_t) { c.exit = EXIT_SVC; };
    ctx.r[3] = 0;
    EXPECT_EQ(tick(&ctx), RECOMP_STOPPED);
    EXPECT_EQ(ctx.r[3], 0u);
}

TEST_P(HeaderControl, TrailKeepsTheLatestSixtyFourAnswers) {
    auto* tick = unit->fn<Fn>("t_svc_tick_at");
    // The context is deliberately not reset inside the loop, so done goes on counting and picks
    // the next trail slot. r2 gives each call its own address, which tells the slots apart.
    for (std::uint32_t i = 0; i < 65; ++i) {
        ctx.r[2] = 0x00100000 + 4 * i;
        ctx.tick_at = ctx.r[2];
        tick(&ctx);
    }
    EXPECT_TRUE(host.svcs.empty());
    EXPECT_EQ(ctx.done, 65u);
    EXPECT_EQ(ctx.ticks, 65u);
    EXPECT_EQ(ctx.trail[0], 0x00100000u + 4 * 64);  // the 65th went round to the first
    EXPECT_EQ(ctx.trail[1], 0x00100004u);
    EXPECT_EQ(ctx.trail[63], 0x00100000u + 4 * 63);
}

// A wait is answered in the code only if the mutex is lent, exactly one handle is asked for, that
// handle is the held one, and its word can be read through the page table. Each row after the
// first breaks one of these conditions.
TEST_P(HeaderControl, LentMutexIsTakenAndReleasedInTheCode) {
    auto* wait = unit->fn<Fn>("t_svc_wait");
    auto* release = unit->fn<Fn>("t_svc_release");
    constexpr std::uint32_t handles = 0x00200100;
    struct Case {
        const char* name;
        std::int32_t floor;
        std::uint32_t count;       // r2 of the wait
        std::uint32_t handle;      // the word at r1
        bool direct;               // the handle's page is in the table
        bool answered;
    };
    const Case cases[] = {
        {"lent", 0, 1, 0x1234, true, true},
        {"nothing lent", std::numeric_limits<std::int32_t>::max(), 1, 0x1234, true, false},
        {"two handles", 0, 2, 0x1234, true, false},
        {"another handle", 0, 1, 0x4321, true, false},
        {"page through the host", 0, 1, 0x1234, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset_context();
        host.svcs.clear();
        host.set_direct(handles, c.direct, c.direct);
        host.poke(handles, c.handle);
        ctx.wait_at = 0x00100014;
        ctx.release_at = 0x00100014;
        ctx.held = 0x1234;
        ctx.held_floor = c.floor;
        ctx.r[1] = handles;
        ctx.r[2] = c.count;
        wait(&ctx);
        EXPECT_EQ(host.svcs.size(), c.answered ? 0u : 1u);
        if (!host.svcs.empty()) {
            EXPECT_EQ(host.svcs[0].number, 0x25u);
        }
        // holding links the two calls: an answered wait sets it, and the release below can be
        // answered only while it is set.
        EXPECT_EQ(ctx.holding, c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(ctx.r[0], 0u);
            EXPECT_EQ(ctx.r[1], 0u);
            EXPECT_EQ(ctx.trail[0], 0x00100014u);
        }
        host.svcs.clear();
        // An answered wait has put 0 in r0, so the handle must be loaded again for the release.
        ctx.r[0] = 0x1234;
        release(&ctx);
        EXPECT_EQ(host.svcs.size(), c.answered ? 0u : 1u);
        if (!host.svcs.empty()) {
            EXPECT_EQ(host.svcs[0].number, 0x14u);
        }
        EXPECT_EQ(ctx.holding, 0u);
        // Wait and release each count once in done, which gives 2 when the code answered both and
        // 0 when the host did.
        EXPECT_EQ(ctx.done, c.answered ? 2u : 0u);
    }
    // Released when the code holds nothing: the host's.
    host.reset_context();
    host.svcs.clear();
    ctx.release_at = 0x00100014;
    ctx.held = 0x1234;
    ctx.held_floor = 0;
    ctx.r[0] = 0x1234;
    // Address, handle and floor all match here, so the missing holding flag alone sends the
    // release to the host.
    release(&ctx);
    EXPECT_EQ(host.svcs.size(), 1u);
}

VANTREL_PROBE_COMPILERS(HeaderControl);

}  // namespace
}  // namespace vantrel_tests

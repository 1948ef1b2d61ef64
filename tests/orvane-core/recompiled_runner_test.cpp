// The native runner over the runner fixture library: how runs end, what they
// charge, the GetSystemTick answers native code makes itself, and the run
// loop and boot with a real runner.
#include <gtest/gtest.h>

#include <stdexcept>

#include "build_paths.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/recompiled/in_place.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "recompiled_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace native_test;
using core::NativeExitKind;

// An entry with a key and no code is a remembered miss and has to be taken at its word: blocks
// does have code, so r0 would move from 7 if the run looked it up again. Both cases leave r15 at
// the start address and charge nothing.
TEST(LibraryRunner, ARunWithoutBudgetOrCodeRunsNothing) {
    struct Case {
        const char* name;
        std::uint64_t budget;
        bool cached_miss;  // the cache holds the key with no code
    };
    for (const Case& c : {Case{"budget 0", 0, false}, Case{"a cached miss", 100, true}}) {
        SCOPED_TRACE(c.name);
        NativeMachine m;
        if (c.cached_miss) m.runner->cache()->entries[rec::CodeCache::index_of(blocks)] = {blocks, nullptr};
        m.machine.cpu.regs[0] = 7;
        core::NativeExit exit = m.run(blocks, c.budget);
        EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
        EXPECT_EQ(exit.ticks, 0u);
        EXPECT_EQ(m.machine.ticks, 0u);
        EXPECT_EQ(m.machine.cpu.regs[0], 7u) << "no block ran";
        EXPECT_EQ(m.machine.cpu.regs[15], blocks);
    }
}

TEST(LibraryRunner, TheEmptyMarkerKeyReadsAsNoCode) {
    NativeMachine m;
    // This is the key an empty cache entry carries, so comparing keys alone would match an empty
    // entry; the answer still has to be that there is no code.
    EXPECT_FALSE(m.runner->code_at(0xFFFFFFFF));
    EXPECT_TRUE(m.runner->code_at(blocks));
    EXPECT_FALSE(m.runner->code_at(blocks | 1)) << "the Thumb bit is part of the key";
}

// Each block costs 5 ticks, adds 1 to r0 and spans 20 bytes. A budget of 12 pays for two: 12 - 5 -
// 5 leaves 2, so the third stops before it does any work, with r15 at blocks + 40 and 10 ticks
// charged.
TEST(LibraryRunner, BlocksThatCannotPayStopWithR15AtTheUnpaidBlock) {
    NativeMachine m;
    m.machine.ticks = 1000;
    core::NativeExit exit = m.run(blocks, 12);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(exit.ticks, 10u);
    EXPECT_EQ(m.machine.ticks, 1010u);
    EXPECT_EQ(m.machine.cpu.regs[15], blocks + 40);
    EXPECT_EQ(m.machine.cpu.regs[0], 2u);
}

// The host is still called once, but it turns the number down and the run unwinds: the run loop
// gets the number in a and r15 after the call. The call itself adds nothing to the 2 ticks of
// native work.
TEST(LibraryRunner, ACallOutsideTheInPlaceListGoesToTheRunLoop) {
    NativeMachine m;
    m.machine.cpu.regs[7] = 0x01;
    const std::uint32_t before = m.svc_calls();
    core::NativeExit exit = m.run(svc_r7, 100);
    EXPECT_EQ(exit.kind, NativeExitKind::ServeCall);
    EXPECT_EQ(exit.a, 1u);
    EXPECT_EQ(exit.ticks, 2u);
    EXPECT_EQ(m.machine.cpu.regs[15], svc_r7_after);
    EXPECT_EQ(m.svc_calls() - before, 1u);
    EXPECT_EQ(m.runner->answered, 0u);
}

TEST(LibraryRunner, TheBudgetRunningOutRightAfterAnInPlaceAnswerIsIdle) {
    NativeMachine m;
    m.machine.cpu.regs[4] = 1;
    // The first block costs 2, the answer 150: nothing is left for the next block.
    core::NativeExit exit = m.run(tick_poll, 200, std::nullopt, std::nullopt, 152);
    EXPECT_EQ(exit.kind, NativeExitKind::Idle);
    EXPECT_EQ(m.machine.cpu.regs[15], tick_after);
    EXPECT_EQ(m.machine.ticks, 152u);
    EXPECT_EQ(m.runner->answered, 1u);
    // An answer given by the host leaves the site behind, which lets native code answer the next
    // read there by itself; the TickAnswers tests set it by hand.
    EXPECT_EQ(m.runner->tick_site, tick_after);
}

TEST(LibraryRunner, OnlyTheTextZeroTurnsTheLibrarysNativesOff) {
    struct Case {
        std::optional<std::string> value;
        std::uint8_t natives;
    };
    const std::string line = "the library's natives are off, the title's own code runs for them";
    for (const Case& c : {Case{"0", 0}, Case{"00", 1}, Case{"false", 1}, Case{std::nullopt, 1}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        testkit::ScopedEnv env("ORVANE_NATIVES", c.value);
        testkit::LogCapture log("info");
        for (int runner = 0; runner < 2; ++runner) {
            auto library = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_RUNNER);
            ASSERT_TRUE(library) << library.error();
            auto made = rec::natives_switch(std::move(*library));
            ASSERT_TRUE(made);
            std::uint8_t* natives = (*made)->library()->natives;
            ASSERT_NE(natives, nullptr);
            EXPECT_EQ(*natives, c.natives);
            *natives = 1;  // the next load may find the library still open
        }
        const auto messages = log.messages("orvane_core::recompiled");
        EXPECT_EQ(std::ranges::count(messages, line), c.natives == 0 ? 2 : 0) << "one line per runner";
    }
}

// Setting tick_site spares the first trip to the host. Each pass does 2 ticks of work, reads the
// clock and does 2 more, so the answers come at 2, 156 and 310.
TEST(TickAnswers, AnswersNativeCodeMakesGoIntoTimeAndHistory) {
    NativeMachine m;
    m.runner->tick_site = tick_after;
    m.machine.cpu.regs[4] = 3;
    const std::uint32_t before = m.svc_calls();
    core::NativeExit exit = m.run(tick_poll, 100'000);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.svc_calls() - before, 0u) << "all three answered natively";
    EXPECT_EQ(m.newest_copies(tick_after), 3u);
    // Three passes of 4 ticks of work and 150 for each answer.
    EXPECT_EQ(m.machine.ticks, 3u * 154u);
    // 3 x 4: the exit counts the work of the blocks, while the 450 ticks for the answers went onto
    // the machine's clock alone.
    EXPECT_EQ(exit.ticks, 12u);
    // The last answer was made at 2 + 154 + 154, before its cost.
    EXPECT_EQ(m.machine.cpu.regs[0], 310u);
    EXPECT_EQ(m.machine.cpu.regs[1], 0u);
    EXPECT_EQ(m.runner->answered, 3u);
    EXPECT_GE(m.machine.spin_next_probe, 310u + 2048u);
}

// An answer has to be over before the stop tick. The third starts at 310 and ends at 460, below
// 500; the fourth would end at 464 + 150 = 614, so native code leaves it to the host, which is the
// single call counted.
TEST(TickAnswers, NativeAnswersStopWhereTheAnswerWouldReachTheStopTick) {
    struct Case {
        std::optional<std::uint64_t> stop;
        std::uint32_t host_calls;
    };
    // Answers at 2, 156 and 310 end below 500; the one at 464 would not.
    for (const Case& c : {Case{std::nullopt, 0}, Case{500, 1}}) {
        SCOPED_TRACE(c.stop ? "stop at 500" : "no stop");
        NativeMachine m;
        m.runner->tick_site = tick_after;
        m.machine.cpu.regs[4] = 4;
        const std::uint32_t before = m.svc_calls();
        m.run(tick_poll, 100'000, c.stop);
        EXPECT_EQ(m.svc_calls() - before, c.host_calls);
    }
}

// The read comes at tick 2 and its 150 ticks end at 152, past the deadline of 102. The quick
// answer is turned down, so the site isn't set and nothing is counted as answered; r0 still gets
// 2, the time of the read.
TEST(TickAnswers, AnAnswerThatWouldReachTheFrameDeadlineIsDeclinedAndEndsTheRun) {
    NativeMachine m;
    m.machine.frame_deadline = 102;
    m.machine.cpu.regs[4] = 1;
    core::NativeExit exit = m.run(tick_poll, 1000, std::nullopt, std::nullopt, 102);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.machine.cpu.regs[15], tick_after);
    // The dispatcher served it, with its cost, and the run ended there.
    EXPECT_EQ(m.machine.ticks, 152u);
    EXPECT_EQ(m.machine.cpu.regs[0], 2u);
    EXPECT_EQ(m.runner->answered, 0u);
    EXPECT_EQ(m.runner->tick_site, 0u);
}

// The site is set, so native code could answer if nothing kept it from doing so. The samples and
// trace lines come from dispatched calls, and an answer given natively would be absent from them.
TEST(TickAnswers, AProfileOrTracingKeepsEveryAnswerOutOfNativeCode) {
    struct Case {
        const char* name;
        bool profile;
        const char* filter;
    };
    for (const Case& c : {Case{"profile", true, "info"}, Case{"trace", false, "orvane_core=trace"}}) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log(c.filter);
        NativeMachine m;
        if (c.profile) m.machine.profile.emplace();
        m.runner->tick_site = tick_after;
        m.machine.cpu.regs[4] = 2;
        const std::uint32_t before = m.svc_calls();
        m.run(tick_poll, 100'000);
        EXPECT_EQ(m.svc_calls() - before, 2u) << "neither answered natively";
        // Both were dispatched: no fast-path answer ran.
        if (c.profile) {
            EXPECT_EQ(m.machine.profile_samples, 2u);
        } else {
            EXPECT_FALSE(log.messages("orvane_core::kernel::svc").empty());
        }
    }
}

// The history is a ring of 64 entries. 100 answers go round it more than once, so each entry ends
// up as the site and the position is (5 + 100) % 64 = 41. The last answer was at 5000, and its 150
// ticks set the clock to 5150.
TEST(TickAnswers, AccountingManyAnswersFillsTheWholeHistory) {
    NativeMachine m;
    m.machine.pc_history_position = 5;
    rec::account_tick_answers(m.machine, tick_after, 100, 5000);
    EXPECT_EQ(m.machine.pc_history_position, 41u);
    for (std::uint32_t entry : m.machine.pc_history) EXPECT_EQ(entry, tick_after);
    EXPECT_EQ(m.machine.ticks, 5150u);
    EXPECT_EQ(m.machine.spin_next_probe, 5000u + 2048u);
}

// The trail is a ring too: answers 64 to 69 overwrite slots 0 to 5, which leaves the oldest
// survivor in slot 6. Copying from slot 0 would put the newest six first; in the right order the
// history starts with 0x1006 and ends with 0x1045. Position 60 moves on by 70 to 130 % 64 = 2.
TEST(TickAnswers, AccountingATrailKeepsTheOrderTheAnswersWereMadeIn) {
    NativeMachine m;
    std::array<std::uint32_t, 64> trail{};
    // 70 answers: entries 6 to 69 survive, written round from slot 6 on.
    for (std::uint32_t e = 0; e < 70; ++e) trail[e % 64] = 0x1000 + e;
    m.machine.pc_history_position = 60;
    rec::account_trail(m.machine, trail.data(), 70, 900, 1234);
    EXPECT_EQ(m.machine.pc_history_position, (60u + 70u) % 64u);
    const auto history = core::history_in_order(m.machine);
    ASSERT_EQ(history.size(), 64u);
    for (std::uint32_t k = 0; k < 64; ++k) EXPECT_EQ(history[k], 0x1000 + 6 + k);
    EXPECT_EQ(m.machine.ticks, 1234u);
}

TEST(RunLoopWithRunner, RunsNativeCodeAtTheCurrentThreadsPc) {
    NativeMachine m;
    m.machine.cpu.regs[15] = blocks;
    EXPECT_EQ(m.pass(), core::FrameOutcome::Completed);
    EXPECT_GT(m.machine.native_ticks, 0u);
    EXPECT_EQ(m.machine.cpu.regs[0], m.machine.native_ticks / 5);
    EXPECT_EQ(m.machine.interpreted_count, 0u);
}

// If the loop just tried native code again, it would stop at the same block for good. One
// interpreted instruction gets it moving: 1 tick, and r15 goes 4 bytes on.
TEST(RunLoopWithRunner, ANativeStopWithoutProgressInterpretsOneInstruction) {
    NativeMachine m;
    m.machine.cpu.regs[15] = blocks;
    m.machine.frame_deadline = 3;  // a budget of 3 pays for no block
    m.pass();
    EXPECT_EQ(m.machine.native_ticks, 0u);
    EXPECT_EQ(m.machine.interpreted_count, 1u);
    EXPECT_EQ(m.machine.ticks, 1u);
    EXPECT_EQ(m.machine.cpu.regs[15], blocks + 4);
}

TEST(LentMutex, HandedBackWithNoHoldingItHasNoOwnerAndAnotherThreadTakesIt) {
    NativeMachine m;
    const std::uint32_t mutex = kernel::insert_object(m.machine.kernel, kernel::Mutex{});
    const std::uint32_t handle = m.handle_of(mutex);
    mem::interp_write32(m.machine.memory, run_test::globals, handle);
    m.machine.cpu.regs[4] = 2;
    m.machine.cpu.regs[6] = run_test::globals;
    m.run(mutex_loop, 100'000);
    auto lock = [&] { return std::get<kernel::Mutex>(*kernel::object_at(m.machine.kernel, mutex)); };
    EXPECT_FALSE(lock().owner);
    EXPECT_EQ(lock().count, 0u);

    // The first thread sleeps; the second waits on the mutex and gets it at once.
    const std::uint32_t second = m.add_thread(blocks, "second");
    // Asleep with no wake-up time, the first thread can't be picked, so schedule has to put the
    // second one into the cpu.
    m.machine.kernel.threads[m.thread].state = kernel::ThreadState::Sleeping;
    m.machine.kernel.threads[m.thread].wake_tick = core::never;
    m.machine.kernel.reschedule = true;
    kernel::schedule(m.machine);
    ASSERT_EQ(m.machine.kernel.current, second);
    // The registers are the second thread's now. They describe a wait-any on the one handle at
    // globals; had the loan left the first thread as owner, this wait would block instead of
    // taking the mutex.
    auto& r = m.machine.cpu.regs;
    r[0] = 0xFFFFFFFF;
    r[4] = 0x7FFFFFFF;  // no time-out
    r[1] = run_test::globals;
    r[2] = 1;
    r[3] = 0;
    kernel::dispatch_svc(m.machine, 0x25);
    EXPECT_EQ(m.machine.cpu.regs[0], 0u);
    EXPECT_EQ(lock().owner, second);
}

TEST(CallbackFailure, AHostFailureInsideNativeCodeEndsTheProgramAfterItsLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::log::replace(std::make_unique<platform::log::Logger>(platform::log::LoggerOptions{}));
            NativeMachine m;
            m.machine.interpreter.arm = [](void*, orvane_cpu::CpuState&, mem::Memory&,
                                           std::uint32_t) -> orvane_cpu::StepExit {
                // Thrown with native frames on the stack, which an exception must not pass
                // through: the failure has to be caught in the callback, logged, and end the
                // process.
                throw std::runtime_error("the step broke");
            };
            m.run(interpreted, 100);
        },
        "interpret failed inside native code: the step broke");
}

TEST(StackLimit, CodeThatRecursesWithoutEndStopsAtItsStackCheckOnASmallStack) {
    NativeMachine m;
    core::NativeExit exit;
    // 512 KiB, so that endless recursion soon reaches the stack check. The check unwinds to
    // recurse and the run starts over, until the 20'000 ticks are spent. The lambda uses m and
    // exit by reference, so the join has to come before they are read.
    auto thread = platform::NamedThread::spawn("small stack", 512u << 10, [&] { exit = m.run(recurse, 20'000); });
    ASSERT_TRUE(thread) << thread.error().message;
    thread->join();
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(exit.ticks, 20'000u) << "it unwound and started again until the budget ran out";
    EXPECT_EQ(m.machine.cpu.regs[15], recurse);
}

}  // namespace

// The kernel queries behind native code's supervisor-call fast paths, as
// truth tables.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel_fixture.h"
#include "orvane_core/kernel/native_queries.h"

namespace {

using namespace orvane_core::kernel;
using kernel_test::add_event;
using kernel_test::add_mutex;
using kernel_test::add_thread;
using kernel_test::add_timer;
using kernel_test::block_on;

// A kernel whose thread 0 runs steadily: current, Running, its slice begun at
// tick 1,000.
Kernel steady_kernel() {
    Kernel k = new_kernel();
    add_thread(k, 0x30);
    // The running state is set by hand rather than by a scheduling pass, which lets the slice
    // begin at a chosen tick and leaves no outcome or fresh slice pending.
    k.current = 0;
    k.threads[0].state = ThreadState::Running;
    k.threads[0].fresh_slice = false;
    k.threads[0].slice_start = 1000;
    k.reschedule = false;
    return k;
}

// Both ticks count from the slice start of 1,000. The limit is inclusive: exactly time_slice ticks
// of running still pass, one more does not.
constexpr std::uint64_t in_slice = 1000 + time_slice;       // the last tick inside
constexpr std::uint64_t past_slice = 1000 + time_slice + 1;

using Change = std::function<void(Kernel&)>;

// The change is applied to a new steady kernel, and the question is then asked at tick t.
struct SteadyCase {
    const char* name;
    Change change;
    std::uint64_t t;
    bool may_run_on;
};

// Each refused row departs from the steady kernel in one respect, so a wrong answer points at one
// condition. The timer rows fix the boundary: at tick 2,000 a deadline of 2,000 is due and 2,001
// is not. A tick of 10 lies before the slice start, where an unsigned 10 - 1000 would wrap to a
// huge elapsed time, so it has to count as zero. A runnable thread of priority 0x3F is less
// important than 0x30 and still stops the run, unlike in the contention test below.
TEST(MayRunOn, HoldsOnlyForASteadyLoneThreadInsideItsSlice) {
    const SteadyCase cases[] = {
        {"steady and alone", [](Kernel&) {}, in_slice, true},
        {"a clock before the slice start counts as no time", [](Kernel&) {}, 10, true},
        {"slice over", [](Kernel&) {}, past_slice, false},
        {"another thread runnable", [](Kernel& k) { add_thread(k, 0x3F); }, 2000, false},
        {"another thread blocked", [](Kernel& k) { k.threads[add_thread(k)].state = ThreadState::Sleeping; }, 2000,
         true},
        {"a timer due", [](Kernel& k) { add_timer(k, 2000); }, 2000, false},
        {"a timer not yet due", [](Kernel& k) { add_timer(k, 2001); }, 2000, true},
        {"fresh slice pending", [](Kernel& k) { k.threads[0].fresh_slice = true; }, 2000, false},
        {"a result to write", [](Kernel& k) { k.threads[0].outcome = WaitOutcome{}; }, 2000, false},
        {"in a wait call", [](Kernel& k) { k.threads[0].wait_kind = WaitKind::WaitSynchronization1; }, 2000, false},
        {"pulse clean-up pending", [](Kernel& k) { k.pulsed.push_back(0); }, 2000, false},
        {"current thread not Running", [](Kernel& k) { k.threads[0].state = ThreadState::Ready; }, 2000, false},
        {"no current thread", [](Kernel& k) { k.current.reset(); }, 2000, false},
    };
    for (const SteadyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new kernel for each row keeps one change from leaking into the next.
        Kernel k = steady_kernel();
        c.change(k);
        EXPECT_EQ(may_run_on(k, c.t), c.may_run_on);
    }
}

// A lower number is more important: 0x2F contends with the running 0x30, another 0x30 does not.
// Priority counts only for a thread that can run, so a sleeping 0x10 is no contender. A waiter
// contends whatever its priority, but only if its wait list holds this mutex.
TEST(Contended, MeansAWaiterOrAMoreImportantRunnableThread) {
    struct Case {
        const char* name;
        Change change;
        bool contended;
    };
    const Case cases[] = {
        {"nobody else", [](Kernel&) {}, false},
        {"a waiter", [](Kernel& k) { block_on(k, add_thread(k), {1}); }, true},
        {"a waiter on another object", [](Kernel& k) { block_on(k, add_thread(k), {add_event(k)}); }, false},
        {"a more important ready thread", [](Kernel& k) { add_thread(k, 0x2F); }, true},
        {"an equally important ready thread", [](Kernel& k) { add_thread(k, 0x30); }, false},
        {"a more important sleeping thread",
         [](Kernel& k) { k.threads[add_thread(k, 0x10)].state = ThreadState::Sleeping; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k = steady_kernel();
        // The order matters: the event takes slot 0 so that the mutex is id 1, the number the
        // waiter row writes out. The event added by the next row therefore gets id 2.
        add_event(k);                     // id 0
        std::uint32_t mutex = add_mutex(k);  // id 1
        c.change(k);
        EXPECT_EQ(contended(k, mutex), c.contended);
    }
}

// Owner and count describe the mutex before the change runs; the current thread is 0, so owner 0
// means it holds the mutex itself.
struct VerdictCase {
    const char* name;
    std::optional<std::uint32_t> owner;
    std::uint32_t count;
    Change change;
    std::uint64_t t;
    ReleaseKind verdict;
};

// A count of 2 drops to 1 and frees nothing, so the slice does not matter and the answer is
// StaysHeld even at past_slice. With a count of 1 the release would free the mutex, and then both
// conditions are needed: nobody contends, and the thread may run on at that tick.
TEST(ReleaseVerdict, SaysWhetherTheReleaseMayBeAnsweredHere) {
    const VerdictCase cases[] = {
        {"taken twice: it only counts down", 0, 2, [](Kernel&) {}, 2000, ReleaseKind::StaysHeld},
        {"taken twice, even outside the slice", 0, 2, [](Kernel&) {}, past_slice, ReleaseKind::StaysHeld},
        {"uncontended with a steady thread", 0, 1, [](Kernel&) {}, 2000, ReleaseKind::Released},
        {"contended by a waiter", 0, 1, [](Kernel& k) { block_on(k, add_thread(k), {0}); }, 2000,
         ReleaseKind::ThroughCall},
        {"contended by a more important thread", 0, 1, [](Kernel& k) { add_thread(k, 0x10); }, 2000,
         ReleaseKind::ThroughCall},
        {"a timer due", 0, 1, [](Kernel& k) { add_timer(k, 1500); }, 2000, ReleaseKind::ThroughCall},
        {"outside the slice", 0, 1, [](Kernel&) {}, past_slice, ReleaseKind::ThroughCall},
        {"the thread is not steady", 0, 1, [](Kernel& k) { k.threads[0].fresh_slice = true; }, 2000,
         ReleaseKind::ThroughCall},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k = steady_kernel();
        // This is the first object in the kernel, so its id is 0, as the waiter row assumes.
        std::uint32_t mutex = add_mutex(k, c.owner, c.count);
        std::uint32_t handle = new_handle(k, mutex, "Mutex");
        c.change(k);
        // The object id comes back with the verdict even when the release has to go through the
        // call.
        EXPECT_EQ(release_verdict(k, handle, c.t), (ReleaseVerdict{mutex, c.verdict}));
    }
}

// A handle to an event still resolves, so its id is reported beside ThroughCall. An unknown handle
// and the pseudo-handle report no id.
TEST(ReleaseVerdict, HandlesThatNameNoMutexGoThroughTheCall) {
    Kernel k = steady_kernel();
    std::uint32_t event = add_event(k);
    std::uint32_t handle = new_handle(k, event, "Event");
    // Counted before the queries, because resolving the current-thread pseudo-handle in the
    // ordinary way creates an object, and a query must leave the kernel as it found it.
    std::size_t objects = k.objects.slots.size();
    EXPECT_EQ(release_verdict(k, handle, 2000), (ReleaseVerdict{event, ReleaseKind::ThroughCall}));
    EXPECT_EQ(release_verdict(k, 0x12345, 2000), (ReleaseVerdict{std::nullopt, ReleaseKind::ThroughCall}));
    EXPECT_EQ(release_verdict(k, current_thread_handle, 2000),
              (ReleaseVerdict{std::nullopt, ReleaseKind::ThroughCall}));
    EXPECT_EQ(k.objects.slots.size(), objects);  // no Thread object made for the pseudo-handle
}

// The loan runs to the earlier of the slice end and the first armed deadline. With a timer at
// 5,000, asking at 2,000 lends until 5,000, while asking at 5,000 would leave an empty loan and so
// lends nothing.
TEST(LendMutex, LendsUntilTheSliceEndsOrATimerComesFirst) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> owner;
        Change change;
        std::uint64_t t;
        std::optional<std::uint64_t> until;  // none: nothing lent
    };
    // The slice end is written out as a number here instead of being built from time_slice, so
    // these rows also pin its length.
    const Case cases[] = {
        {"free mutex", std::nullopt, [](Kernel&) {}, 2000, 1000 + 17'924'545},
        {"own mutex", 0, [](Kernel&) {}, 2000, 1000 + 17'924'545},
        {"an earlier armed timer", std::nullopt, [](Kernel& k) { add_timer(k, 5000); }, 2000, 5000},
        {"a disarmed timer does not count", std::nullopt, [](Kernel& k) { add_timer(k, std::nullopt); }, 2000,
         1000 + 17'924'545},
        {"the loan would already be over", std::nullopt, [](Kernel& k) { add_timer(k, 5000); }, 5000,
         std::nullopt},
        {"someone else's mutex", 1, [](Kernel& k) { add_thread(k); }, 2000, std::nullopt},
        {"idle kernel", std::nullopt, [](Kernel& k) { k.idle = true; }, 2000, std::nullopt},
        {"contended", std::nullopt, [](Kernel& k) { add_thread(k, 0x01); }, 2000, std::nullopt},
        {"not steady", std::nullopt, [](Kernel& k) { k.pulsed.push_back(0); }, 2000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k = steady_kernel();
        // An owned mutex needs a count of at least 1 and a free one 0, to keep the two fields in
        // agreement.
        std::uint32_t mutex = add_mutex(k, c.owner, c.owner ? 1 : 0);
        std::uint32_t handle = new_handle(k, mutex, "Mutex");
        c.change(k);
        std::optional<MutexLoan> loan = lend_mutex(k, handle, c.t);
        if (!c.until) {
            EXPECT_FALSE(loan);
            continue;
        }
        ASSERT_TRUE(loan);
        // The middle value is 1 for a mutex the thread already holds and 0 for a free one.
        EXPECT_EQ(*loan, (MutexLoan{mutex, c.owner ? 1u : 0u, *c.until}));
    }
    // A pseudo-handle names no mutex, so nothing is lent even on a steady kernel.
    Kernel k = steady_kernel();
    EXPECT_FALSE(lend_mutex(k, current_process_handle, 2000));
}

// Thread 1 exists to own one mutex and to wait on another. The awaited mutex has no owner, yet it
// is refused, because taking it here would pass over the waiter. Holding a mutex twice is no
// obstacle for its owner.
TEST(MutexFreeForCurrent, NeedsAFreeOrOwnMutexWithoutWaiters) {
    Kernel k = steady_kernel();
    add_thread(k);
    std::uint32_t free_mutex = add_mutex(k);
    std::uint32_t own = add_mutex(k, 0, 2);
    std::uint32_t theirs = add_mutex(k, 1, 1);
    std::uint32_t awaited = add_mutex(k);
    std::uint32_t event = add_event(k);
    block_on(k, 1, {awaited});
    auto h = [&k](std::uint32_t id) { return new_handle(k, id, "x"); };
    // The answer is the object id, not the handle. It is 0 here, a valid id, so callers must test
    // the optional and not the number.
    EXPECT_EQ(mutex_free_for_current(k, h(free_mutex)), free_mutex);
    EXPECT_EQ(mutex_free_for_current(k, h(own)), own);
    EXPECT_FALSE(mutex_free_for_current(k, h(theirs)));
    EXPECT_FALSE(mutex_free_for_current(k, h(awaited)));
    EXPECT_FALSE(mutex_free_for_current(k, h(event)));
    EXPECT_FALSE(mutex_free_for_current(k, current_thread_handle));
    // Made while the query still succeeds, so the refusal below can only come from the missing
    // current thread.
    std::uint32_t handle = h(free_mutex);
    k.current.reset();
    EXPECT_FALSE(mutex_free_for_current(k, handle));
}

// Thread 1 stays Ready throughout and the waits are still answered, so this query is looser than
// may_run_on: an immediate wait does not depend on being the only runnable thread.
TEST(TryWaitNow, AnswersOnlyAWaitThatEndsAtOnce) {
    Kernel k = steady_kernel();
    add_thread(k);
    std::uint32_t unsignalled = add_event(k);
    std::uint32_t signalled = add_event(k, ResetType::OneShot, true);
    std::uint32_t free_mutex = add_mutex(k);
    std::uint32_t theirs = add_mutex(k, 1, 1);
    auto h = [&k](std::uint32_t id) { return new_handle(k, id, "x"); };
    std::uint32_t hu = h(unsignalled), hs = h(signalled), hf = h(free_mutex), ht = h(theirs);

    // Builds the expected answer: object ids in the order of the handles, with the index of the
    // one that ended the wait.
    auto objects = [](std::initializer_list<std::uint32_t> ids, std::uint64_t index) {
        ImmediateWait w;
        for (std::uint32_t id : ids) w.objects[w.count++] = id;
        w.index = index;
        return std::optional<ImmediateWait>{w};
    };
    struct Case {
        const char* name;
        std::vector<std::uint32_t> handles;
        bool wait_all;
        std::optional<ImmediateWait> answer;
    };
    // For wait-any the index is the first signalled position: the unsignalled event is passed over
    // and the free mutex at 1 wins over the event at 2. A complete wait-all reports 0. An empty
    // list satisfies wait-all, having nothing left to wait for, but can't satisfy wait-any. Eight
    // handles is the limit, repeats included. An unusable handle spoils the whole list, even
    // behind a signalled one at position 0.
    const std::vector<Case> cases{
        {"any: the first signalled", {hu, hf, hs}, false, objects({unsignalled, free_mutex, signalled}, 1)},
        {"any: nothing signalled", {hu, ht}, false, std::nullopt},
        {"all signalled", {hs, hf}, true, objects({signalled, free_mutex}, 0)},
        {"all: one missing", {hs, hf, hu}, true, std::nullopt},
        {"no handles, wait-any", {}, false, std::nullopt},
        {"no handles, wait-all", {}, true, objects({}, 0)},
        {"nine handles", std::vector<std::uint32_t>(9, hs), false, std::nullopt},
        {"eight handles", std::vector<std::uint32_t>(8, hs), false,
         objects({signalled, signalled, signalled, signalled, signalled, signalled, signalled, signalled}, 0)},
        {"a pseudo-handle", {hs, current_thread_handle}, false, std::nullopt},
        {"an unknown handle", {hs, 0xDEAD}, false, std::nullopt},
    };
    std::size_t slots = k.objects.slots.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(try_wait_now(k, c.handles, c.wait_all, 2000), c.answer);
    }
    // Nothing was taken or made by asking.
    EXPECT_TRUE(std::get<Event>(*object_at(k, signalled)).signalled);
    // A real wait would have reset the one-shot event and given the mutex an owner; the query only
    // reports that it could.
    EXPECT_FALSE(std::get<Mutex>(*object_at(k, free_mutex)).owner);
    EXPECT_EQ(k.objects.slots.size(), slots);

    std::vector<std::uint32_t> one{hs};
    // Added only after the slot count was compared, since the timer takes a slot itself.
    add_timer(k, 2000);
    EXPECT_FALSE(try_wait_now(k, one, false, 2000));  // a timer is due
    EXPECT_TRUE(try_wait_now(k, one, false, 1999));
    k.current.reset();
    EXPECT_FALSE(try_wait_now(k, one, false, 1999));
}

}  // namespace

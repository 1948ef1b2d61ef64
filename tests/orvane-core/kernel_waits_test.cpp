// Waits on objects, the signalled rule, timers and pulse objects.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "kernel_fixture.h"
#include "orvane_core/kernel/scheduler.h"

namespace {

using namespace orvane_core::kernel;
using kernel_test::add_event;
using kernel_test::add_mutex;
using kernel_test::add_thread;
using kernel_test::add_timer;
using kernel_test::block_on;
using kernel_test::refs;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// `next` is the deadline expected after the call; an empty one means that the timer is disarmed.
struct TimerCase {
    const char* name;
    std::uint64_t deadline;
    std::uint64_t interval;
    std::uint64_t now;
    bool fires;
    std::optional<std::uint64_t> next;
};

// The new deadline stays on the grid of the old one and lies strictly after now. For 1000 with
// interval 100, now 1350 gives 1400 and now 1400 gives 1500, so missed periods are folded into one
// firing instead of being replayed. An interval of 0 disarms the timer, and a sum past the 64-bit
// range stops at the maximum instead of wrapping to a deadline in the past.
TEST(FireDueTimers, SignalsAndRearmsOnTheFirstMultipleAfterNow) {
    const TimerCase cases[] = {
        {"late periodic timer fires once", 1000, 100, 1350, true, 1400},
        {"exactly on a later period", 1000, 100, 1400, true, 1500},
        {"on its deadline", 1000, 100, 1000, true, 1100},
        {"one tick early", 1000, 100, 999, false, 1000},
        {"one-shot disarms", 1000, 0, 5000, true, std::nullopt},
        {"re-arming saturates", u64_max - 10, u64_max / 2, u64_max, true, u64_max},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel k = new_kernel();
        std::uint32_t id = add_timer(k, c.deadline, c.interval);
        fire_due_timers(k, c.now);
        const Timer& timer = std::get<Timer>(*object_at(k, id));
        EXPECT_EQ(timer.signalled, c.fires);
        EXPECT_EQ(timer.deadline, c.next);
        // A call in which nothing fires must not ask for a scheduling pass.
        EXPECT_EQ(k.reschedule, c.fires);
    }
}

TEST(FireDueTimers, SkipsEntriesThatAreNoArmedTimerAndFiresADuplicateOnce) {
    Kernel k = new_kernel();
    std::uint32_t event = add_event(k);
    std::uint32_t disarmed = add_timer(k, std::nullopt, 100);
    std::uint32_t timer = add_timer(k, 1000, 100, ResetType::Pulse);
    // The list mixes an event, a number with no object behind it, a timer without a deadline and
    // one timer twice. The first visit moves the deadline from 1000 to 1100, so the second finds
    // it not yet due and `pulsed` gets a single entry.
    k.timers = {event, 77, disarmed, timer, timer};
    add_thread(k);
    // A pulse timer stays signalled only while somebody waits on it, so without this waiter it
    // would not be in `pulsed` at all.
    block_on(k, 0, {timer});
    fire_due_timers(k, 1000);
    EXPECT_FALSE(std::get<Event>(*object_at(k, event)).signalled);
    EXPECT_FALSE(std::get<Timer>(*object_at(k, disarmed)).signalled);
    EXPECT_EQ(std::get<Timer>(*object_at(k, timer)).deadline, 1100u);
    EXPECT_EQ(k.pulsed, (std::vector<std::uint32_t>{timer}));
}

// Left signalled, the timer would satisfy a wait that starts later, which a pulse must not do. The
// firing still asks for a scheduling pass, unlike a pulse event that nobody waits on.
TEST(FireDueTimers, APulseTimerNobodyWaitsOnIsClearedAtOnce) {
    Kernel k = new_kernel();
    std::uint32_t timer = add_timer(k, 1000, 0, ResetType::Pulse);
    fire_due_timers(k, 1000);
    EXPECT_FALSE(std::get<Timer>(*object_at(k, timer)).signalled);
    EXPECT_TRUE(k.pulsed.empty());
    EXPECT_TRUE(k.reschedule);
}

TEST(SignalEvent, APulseEventWakesItsWaiterAndIsClearAfterThePass) {
    // Nobody waits: nothing happens at all.
    Kernel k = new_kernel();
    std::uint32_t event = add_event(k, ResetType::Pulse);
    // The handle keeps the event alive after the waiter is woken and its wait gives back its
    // reference; the lookups after the pass depend on that.
    new_handle(k, event, "Event");
    signal_event(k, event);
    EXPECT_FALSE(std::get<Event>(*object_at(k, event)).signalled);
    EXPECT_TRUE(k.pulsed.empty());
    EXPECT_FALSE(k.reschedule);

    // One waiter: woken at the next pass, the event clear after it.
    add_thread(k);
    add_thread(k);
    block_on(k, 0, {event});
    signal_event(k, event);
    EXPECT_TRUE(std::get<Event>(*object_at(k, event)).signalled);
    EXPECT_TRUE(k.reschedule);
    orvane_cpu::CpuState cpu;
    // The pass first wakes the waiter, with position 0 as its result, and only then clears the
    // objects listed in `pulsed`. Clearing them first would lose the wake-up.
    switch_threads(k, cpu, 0);
    EXPECT_EQ(k.threads[0].state, ThreadState::Running);
    EXPECT_EQ(k.threads[0].outcome, (WaitOutcome{WaitOutcome::Kind::Satisfied, 0}));
    EXPECT_FALSE(std::get<Event>(*object_at(k, event)).signalled);
    EXPECT_TRUE(k.pulsed.empty());
}

// A wrong kind of object and a number past the table are both ignored: neither changes a signal
// nor asks for a scheduling pass.
TEST(SignalEvent, TouchesOnlyEvents) {
    Kernel k = new_kernel();
    std::uint32_t timer = add_timer(k, std::nullopt);
    signal_event(k, timer);
    signal_event(k, 99);
    EXPECT_FALSE(std::get<Timer>(*object_at(k, timer)).signalled);
    EXPECT_FALSE(k.reschedule);
}

// The last argument of `object_signalled` is the waiting thread, which matters for mutexes: one
// owned by thread 0 is open to thread 0, so it can lock again, but closed to others. A semaphore
// needs a count above zero, and a thread object counts as signalled once its thread has exited or
// its index lies past the table.
TEST(ObjectSignalled, FollowsTheRuleOfEachKind) {
    Kernel k = new_kernel();
    add_thread(k);
    add_thread(k);
    exit_thread(k, 1);
    struct Case {
        const char* name;
        KernelObject object;
        bool signalled;
    };
    const Case cases[] = {
        {"running thread", ThreadObject{0}, false},
        {"exited thread", ThreadObject{1}, true},
        {"thread past the table", ThreadObject{9}, true},
        {"signalled event", Event{"e", true, ResetType::OneShot}, true},
        {"unsignalled event", Event{"e", false, ResetType::Sticky}, false},
        {"free mutex", Mutex{"m", std::nullopt, 0}, true},
        {"mutex of the waiter", Mutex{"m", 0, 3}, true},
        {"mutex of another", Mutex{"m", 1, 1}, false},
        {"semaphore 1", Semaphore{"s", 1, 1}, true},
        {"semaphore 0", Semaphore{"s", 0, 1}, false},
        {"negative semaphore", Semaphore{"s", -1, 1}, false},
        {"signalled timer", Timer{"t", std::nullopt, 0, true, ResetType::OneShot}, true},
        {"unsignalled timer", Timer{"t", 5, 0, false, ResetType::OneShot}, false},
        {"shared memory", SharedMemory{}, true},
        {"process", Process{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t id = insert_object(k, c.object);
        EXPECT_EQ(object_signalled(k, id, 0), c.signalled);
        // Released in each round, so no case leaves an object behind for the next one.
        release_object(k, id);
    }
    // A missing object counts as signalled, so a wait on it ends instead of blocking for good.
    EXPECT_TRUE(object_signalled(k, 1000, 0));  // past the table
}

// Consuming clears one-shot events and timers, leaves sticky ones set, and takes a mutex once more
// for the given thread, here from count 1 to 2. The pulse timer stays signalled, so that other
// waiters in the same pass can still see it. The number 500 names no object and is skipped.
TEST(ConsumeWaitObject, TakesWhatASatisfiedWaitTakes) {
    Kernel k = new_kernel();
    std::uint32_t one_shot = add_event(k, ResetType::OneShot, true);
    std::uint32_t sticky = add_event(k, ResetType::Sticky, true);
    std::uint32_t mutex = add_mutex(k, 2, 1);
    // Starting from the lowest value forces the decrement past the range of a signed 32-bit
    // integer.
    std::uint32_t semaphore = insert_object(k, Semaphore{"s", std::numeric_limits<std::int32_t>::min(), 1});
    std::uint32_t timer = insert_object(k, Timer{"t", std::nullopt, 0, true, ResetType::OneShot});
    std::uint32_t pulse_timer = insert_object(k, Timer{"t", std::nullopt, 0, true, ResetType::Pulse});
    for (std::uint32_t id : {one_shot, sticky, mutex, semaphore, timer, pulse_timer, 500u}) consume_wait_object(k, id, 2);
    EXPECT_FALSE(std::get<Event>(*object_at(k, one_shot)).signalled);
    EXPECT_TRUE(std::get<Event>(*object_at(k, sticky)).signalled);
    EXPECT_EQ(std::get<Mutex>(*object_at(k, mutex)).owner, 2u);
    EXPECT_EQ(std::get<Mutex>(*object_at(k, mutex)).count, 2u);
    // The count wraps instead of overflowing.
    EXPECT_EQ(std::get<Semaphore>(*object_at(k, semaphore)).count, std::numeric_limits<std::int32_t>::max());
    EXPECT_FALSE(std::get<Timer>(*object_at(k, timer)).signalled);
    EXPECT_TRUE(std::get<Timer>(*object_at(k, pulse_timer)).signalled);
}

// The wait takes one reference per object, so none can vanish while the thread is blocked. With
// its handle `a` reaches 2, while `b` has 1 and is freed as soon as the wait ends.
TEST(BeginWait, HoldsEveryObjectUntilTheWaitEnds) {
    Kernel k = new_kernel();
    add_thread(k);
    k.current = 0;
    std::uint32_t a = add_event(k);
    std::uint32_t b = add_event(k);
    new_handle(k, a, "a");
    // The time-out is added to the current tick, 100, and would overflow. Wrapping would give wake
    // tick 99, already in the past, and the wait would time out at once.
    begin_wait(k, {a, b}, true, u64_max, 100);
    const Thread& t = k.threads[0];
    EXPECT_EQ(t.state, ThreadState::WaitingObjects);
    EXPECT_TRUE(t.wait_all);
    EXPECT_EQ(t.wake_tick, u64_max);  // saturated
    EXPECT_EQ(refs(k, a), 2u);
    EXPECT_EQ(refs(k, b), 1u);
    EXPECT_TRUE(k.reschedule);
    end_wait(k, 0);
    EXPECT_EQ(refs(k, a), 1u);
    EXPECT_EQ(object_at(k, b), nullptr);  // only the wait held it
    EXPECT_TRUE(t.wait_list.empty());
    EXPECT_FALSE(t.wake_tick);
    EXPECT_FALSE(t.wait_all);
}

// The check comes before any reference is taken; otherwise the event would keep one that no wait
// ever gives back.
TEST(BeginWait, WithoutACurrentThreadDoesNothing) {
    Kernel k = new_kernel();
    add_thread(k);
    std::uint32_t a = add_event(k);
    k.reschedule = false;
    begin_wait(k, {a}, false, 5, 0);
    EXPECT_EQ(refs(k, a), 0u);
    EXPECT_EQ(k.threads[0].state, ThreadState::Ready);
    EXPECT_FALSE(k.reschedule);
}

// Cause: the wait took no reference of an object that was already gone, but
// ending it released one, which belonged to whatever reused the slot.
TEST(BeginWait, ADeadObjectInTheListDoesNotFreeTheObjectThatReusesItsSlot) {
    Kernel k = new_kernel();
    add_thread(k);
    k.current = 0;
    std::uint32_t gone = add_event(k);
    release_object(k, gone);
    begin_wait(k, {gone}, false, std::nullopt, 0);
    std::uint32_t reused = add_event(k);
    // The test only means something if the new event lands in the freed slot, so it stops here if
    // it does not.
    ASSERT_EQ(reused, gone);
    std::uint32_t handle = new_handle(k, reused, "Event");
    end_wait(k, 0);
    EXPECT_NE(object_at(k, reused), nullptr);
    EXPECT_EQ(resolve_handle(k, handle), reused);
    EXPECT_EQ(refs(k, reused), 1u);
}

// Cause: a second wait replaced the first one's list without giving back
// the references it held, so its objects could never be freed.
TEST(BeginWait, ASecondWaitGivesBackTheFirstOnesReferences) {
    Kernel k = new_kernel();
    add_thread(k);
    k.current = 0;
    std::uint32_t first = add_event(k);
    std::uint32_t second = add_event(k);
    new_handle(k, first, "first");
    begin_wait(k, {first}, false, std::nullopt, 0);
    begin_wait(k, {second, first}, false, std::nullopt, 0);
    // One reference from the handle and one from the second wait. Had the first wait kept its own,
    // this would be 3.
    EXPECT_EQ(refs(k, first), 2u);
    EXPECT_EQ(refs(k, second), 1u);
}

// One pass at tick 100 covers the kinds of blocked thread. A wake tick equal to now already counts
// as reached, so the sleeper and both timed waits end here.
TEST(SwitchThreads, WakesWaitsInIndexOrderByTheirKind) {
    Kernel k = new_kernel();
    for (int i = 0; i < 5; ++i) add_thread(k);
    std::uint32_t event = add_event(k);
    std::uint32_t signalled = add_event(k, ResetType::Sticky, true);
    // 0: wait-any on [event, signalled] -> position 1.
    block_on(k, 0, {event, signalled});
    // 1: sleeping until 100.
    k.threads[1].state = ThreadState::Sleeping;
    k.threads[1].wake_tick = 100;
    // 2: address wait with a time-out at 100.
    k.threads[2].state = ThreadState::WaitingAddress;
    k.threads[2].arbiter_address = 0x08000000;
    k.threads[2].wake_tick = 100;
    // 3: address wait without a time-out.
    k.threads[3].state = ThreadState::WaitingAddress;
    k.threads[3].arbiter_address = 0x08000004;
    // 4: wait-any on no objects with a time-out.
    block_on(k, 4, {}, false, 100, 0);

    orvane_cpu::CpuState cpu;
    switch_threads(k, cpu, 100);
    // The result carries the position in the wait list, not the object number: the event at 0 is
    // clear, so the match is at 1.
    EXPECT_EQ(k.threads[0].outcome, (WaitOutcome{WaitOutcome::Kind::Satisfied, 1}));
    EXPECT_EQ(k.threads[1].state, ThreadState::Ready);
    EXPECT_FALSE(k.threads[1].outcome);  // a sleep has no result
    EXPECT_EQ(k.threads[2].state, ThreadState::Ready);
    EXPECT_EQ(k.threads[2].outcome, (WaitOutcome{WaitOutcome::Kind::TimedOut, 0}));
    // The address has to go together with the wait, or the thread would still look queued on it.
    EXPECT_FALSE(k.threads[2].arbiter_address);
    EXPECT_EQ(k.threads[3].state, ThreadState::WaitingAddress);
    // A wait-any on an empty list is never satisfied by itself, so its time-out alone ends it.
    EXPECT_EQ(k.threads[4].outcome, (WaitOutcome{WaitOutcome::Kind::TimedOut, 0}));
    EXPECT_EQ(k.current, 0u);
}

// The result is the earliest tick at which a blocked thread could wake. Timers nobody waits on are
// left out, as their firing would make no thread runnable.
TEST(NextWakeTick, CountsTimeOutsAndTheTimersBlockedThreadsWaitOn) {
    Kernel k = new_kernel();
    EXPECT_FALSE(next_wake_tick(k));
    add_thread(k);
    add_thread(k);
    std::uint32_t early = add_timer(k, 50);  // nobody waits on it
    std::uint32_t awaited = add_timer(k, 700);
    EXPECT_FALSE(next_wake_tick(k));  // nothing blocked
    block_on(k, 0, {awaited});
    EXPECT_EQ(next_wake_tick(k), 700u);
    block_on(k, 1, {add_event(k)}, false, 300, 100);
    // Time-out 300 starting at tick 100 gives 400, which comes before the awaited timer at 700.
    EXPECT_EQ(next_wake_tick(k), 400u);
    std::get<Timer>(*object_at(k, awaited)).deadline.reset();
    k.threads[1].wake_tick.reset();
    EXPECT_FALSE(next_wake_tick(k));
    // Unlike `next_wake_tick`, this looks at armed timers whether or not a thread waits on them,
    // so the one at 50 counts, and it is due on its own tick.
    EXPECT_TRUE(timer_due(k, 50));
    EXPECT_FALSE(timer_due(k, 49));
    (void)early;
}

}  // namespace

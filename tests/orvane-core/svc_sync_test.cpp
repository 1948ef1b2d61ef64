// The thread and synchronisation calls.
#include <gtest/gtest.h>

#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/kernel/waits.h"
#include "svc_fixture.h"

namespace {

using namespace svc_test;
using platform::log::Level;
using k::ThreadState;

// Together the two words form the 64-bit value -1. A wait begun with it gets no wake tick, so only
// a signal can end it.
constexpr std::uint32_t no_timeout_low = 0xFFFFFFFF;  // -1 as the low word
constexpr std::uint32_t no_timeout_high = 0xFFFFFFFF;
// Set apart from data_start itself, which the address arbitration tests use for the word they
// compare and change.
constexpr std::uint32_t handles_at = data_start + 0x100;

// Reads the new handle from r1, as r0 carries the result code. The signalled flag is written
// straight into the object, not through call 0x18, so this sets a starting state and wakes nobody.
std::uint32_t make_event(SvcMachine& m, std::uint32_t reset, bool signalled = false) {
    m.call(0x17, {0, reset});
    std::uint32_t handle = m.r(1);
    if (signalled) m.as<k::Event>(handle).signalled = true;
    return handle;
}

// A mutex created locked belongs to the current thread with a count of 1, so the machine needs a
// current thread when `locked` is true.
std::uint32_t make_mutex(SvcMachine& m, bool locked) {
    m.call(0x13, {0, locked ? 1u : 0u});
    return m.r(1);
}

// Stores the handles as consecutive 4-byte words. Their order matters: the position in this list
// is the index that WaitSynchronizationN reports in r1 and in its warning.
void put_handles(SvcMachine& m, std::initializer_list<std::uint32_t> handles) {
    std::uint32_t at = handles_at;
    for (std::uint32_t handle : handles) {
        m.set_word(at, handle);
        at += 4;
    }
}

// Makes `thread` the current one, as a switch would.
void run_as(SvcMachine& m, std::uint32_t thread) {
    // Only a Running thread is put back to Ready. One that has just begun to wait keeps its
    // waiting state, which lets a test park several threads in turn. The CPU registers are not
    // switched, so the next call must pass all its arguments.
    if (m.current().state == ThreadState::Running) m.current().state = ThreadState::Ready;
    m.kernel().current = thread;
    m.thread(thread).state = ThreadState::Running;
}

// One row of the table. The lambdas capture nothing, which is what lets them convert to a plain
// function pointer, so a row can work only on the machine it is given.
struct EdgeCase {
    const char* name;
    void (*run)(SvcMachine& m);
};

const EdgeCase edge_cases[] = {
    {"SleepThread(0) with another Ready thread sleeps 20,000 ticks",
     [](SvcMachine& m) {
         // A second Ready thread is what makes a zero sleep give way. Without it the call takes
         // the path of the next case, where the caller stays Running.
         m.add_thread();
         m.machine.ticks = 1000;
         m.call(0x0A, {0, 0});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.current().state, ThreadState::Sleeping);
         // The sleep counts from the tick of the call: 1000 + 20,000 = 21,000.
         EXPECT_EQ(m.current().wake_tick, 21'000u);
         EXPECT_TRUE(m.kernel().reschedule);
     }},
    {"SleepThread(0) alone goes on with a fresh slice",
     [](SvcMachine& m) {
         m.machine.ticks = 5000;
         m.call(0x0A, {0, 0});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.current().state, ThreadState::Running);
         // The slice starts again at the current tick, as if the thread had just been switched in,
         // and no reschedule is asked for because nobody else could run.
         EXPECT_EQ(m.current().slice_start, 5000u);
         EXPECT_FALSE(m.kernel().reschedule);
     }},
    {"SleepThread(0) alone with a wake-up due steps aside until now",
     [](SvcMachine& m) {
         std::uint32_t other = m.add_thread();
         m.thread(other).state = ThreadState::Sleeping;
         // The wake-up at 400 already lies behind the current tick of 500, so the other thread
         // could run although its state still says Sleeping.
         m.thread(other).wake_tick = 400;
         m.machine.ticks = 500;
         m.call(0x0A, {0, 0});
         EXPECT_EQ(m.current().state, ThreadState::Sleeping);
         // The caller is due again at 500 itself, not 20,000 ticks later as with a Ready thread.
         EXPECT_EQ(m.current().wake_tick, 500u);
     }},
    {"SleepThread of one second sleeps 268,111,856 ticks",
     [](SvcMachine& m) {
         m.machine.ticks = 10;
         // The time-out is passed in nanoseconds, low word first and high word second.
         m.call(0x0A, {1'000'000'000, 0});
         EXPECT_EQ(m.current().wake_tick, 10u + 268'111'856u);
     }},
    {"SleepThread near the end of time saturates",
     [](SvcMachine& m) {
         m.machine.ticks = core::never - 5;
         // A high word of 1 means 2^32 ns, about 4.3 seconds, while only 5 ticks are left before
         // `never`. A plain addition would wrap to a small tick and wake the thread at once.
         m.call(0x0A, {0, 1});
         EXPECT_EQ(m.current().wake_tick, core::never);
     }},
    {"WaitSynchronization1 on a signalled one-shot event clears it",
     [](SvcMachine& m) {
         std::uint32_t event = make_event(m, 0, true);
         // The handle goes in r0 and the time-out in r2 and r3, low word first.
         m.call(0x24, {event, 0, no_timeout_low, no_timeout_high});
         EXPECT_EQ(m.r(0), 0u);
         // Taking a one-shot event consumes the signal, so a second wait on it would block.
         EXPECT_FALSE(m.as<k::Event>(event).signalled);
         EXPECT_EQ(m.current().state, ThreadState::Running);
     }},
    {"WaitSynchronization1 on a signalled sticky event leaves it signalled",
     [](SvcMachine& m) {
         std::uint32_t event = make_event(m, 1, true);
         m.call(0x24, {event, 0, no_timeout_low, no_timeout_high});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_TRUE(m.as<k::Event>(event).signalled);
     }},
    {"WaitSynchronization1 with time-out 0 on an unsignalled event times out without waiting",
     [](SvcMachine& m) {
         std::uint32_t event = make_event(m, 0);
         m.call(0x24, {event, 0, 0, 0});
         // This is the result code for a time-out. With a time-out of 0 it comes back from the
         // call itself, and the thread never enters a waiting state.
         EXPECT_EQ(m.r(0), 0x09401BFEu);
         EXPECT_EQ(m.current().state, ThreadState::Running);
     }},
    {"WaitSynchronizationN wait-any takes the free mutex at index 1",
     [](SvcMachine& m) {
         std::uint32_t event = make_event(m, 0);
         std::uint32_t mutex = make_mutex(m, false);
         put_handles(m, {event, mutex});
         // The time-out is split here: its low word is the first argument and its high word the
         // last. Between them come the array address, the handle count and the wait-all flag.
         m.call(0x25, {no_timeout_low, handles_at, 2, 0, no_timeout_high});
         EXPECT_EQ(m.r(0), 0u);
         // The event at index 0 is not signalled, so the wait passes over it and r1 names the
         // mutex. Taking the mutex also makes the current thread its owner.
         EXPECT_EQ(m.r(1), 1u);
         EXPECT_EQ(m.as<k::Mutex>(mutex).owner, m.kernel().current);
         EXPECT_EQ(m.as<k::Mutex>(mutex).count, 1u);
     }},
    {"WaitSynchronizationN with an unknown third handle consumes nothing",
     [](SvcMachine& m) {
         testkit::LogCapture log;
         std::uint32_t event = make_event(m, 0, true);
         std::uint32_t mutex = make_mutex(m, false);
         // The first two objects could both be taken, and a wait-any would be satisfied by index 0
         // alone. The bad handle must still fail the call, so every handle is resolved before any
         // object is changed.
         put_handles(m, {event, mutex, 0xBAD0});
         m.call(0x25, {0, handles_at, 3, 0, 0});
         EXPECT_EQ(m.r(0), 0xD8E007F7u);
         EXPECT_EQ(svc_messages(log, Level::Warn),
                   std::vector<std::string>{"svcWaitSynchronizationN: invalid handle 0xBAD0 at index 2"});
         EXPECT_TRUE(m.as<k::Event>(event).signalled);
         EXPECT_EQ(m.as<k::Mutex>(mutex).owner, std::nullopt);
         EXPECT_EQ(m.current().state, ThreadState::Running);
     }},
    {"WaitSynchronizationN wait-all of no handles is satisfied at once",
     [](SvcMachine& m) {
         m.machine.cpu.regs[1] = 0x77;
         // With a count of 0 the array address is irrelevant, so an unmapped one does no harm.
         // "All of none" holds trivially, and the thread goes on in spite of the endless time-out.
         m.call(0x25, {no_timeout_low, 0x30000000, 0, 1, no_timeout_high});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.r(1), 0u);
         EXPECT_EQ(m.current().state, ThreadState::Running);
     }},
    {"ReleaseSemaphore of 4 on 3 of 5 answers 3 and stops at 5",
     [](SvcMachine& m) {
         m.call(0x15, {0, 3, 5});
         std::uint32_t semaphore = m.r(1);
         // 3 + 4 would be 7, so the count is held at the maximum of 5. r1 gives the count from
         // before the release, which is 3.
         m.call(0x16, {0, semaphore, 4});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.r(1), 3u);
         EXPECT_EQ(m.as<k::Semaphore>(semaphore).count, 5);
     }},
    {"A mutex locked twice needs two releases",
     [](SvcMachine& m) {
         std::uint32_t mutex = make_mutex(m, true);
         // The time-out of 0 shows that the owner gets its own mutex again without waiting; the
         // count goes from 1 to 2.
         m.call(0x24, {mutex, 0, 0, 0});  // taken a second time
         EXPECT_EQ(m.as<k::Mutex>(mutex).count, 2u);
         m.call(0x14, {mutex});
         EXPECT_EQ(m.as<k::Mutex>(mutex).count, 1u);
         EXPECT_EQ(m.as<k::Mutex>(mutex).owner, m.kernel().current);
         m.call(0x14, {mutex});
         // Ownership ends only when the count reaches 0. After the first release the thread was
         // still the owner with a count of 1.
         EXPECT_EQ(m.as<k::Mutex>(mutex).count, 0u);
         EXPECT_EQ(m.as<k::Mutex>(mutex).owner, std::nullopt);
     }},
    {"WaitIfLessThan 5 on a word of 5 does not wait",
     [](SvcMachine& m) {
         m.call(0x21);
         std::uint32_t arbiter = m.r(1);
         m.set_word(data_start, 5);
         // The arguments are the arbiter, the address, the arbitration type, the value and the
         // time-out words. Type 1 waits only if the word is strictly less than the value, and 5 <
         // 5 is false.
         m.call(0x22, {arbiter, data_start, 1, 5, 0, 0});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.current().state, ThreadState::Running);
         EXPECT_TRUE(m.as<k::AddressArbiter>(arbiter).waiters.empty());
     }},
    {"WaitIfLessThan 6 on 5 waits until a Signal of 1",
     [](SvcMachine& m) {
         m.call(0x21);
         std::uint32_t arbiter = m.r(1);
         // Both thread indexes are kept, because `current` changes with each call to schedule
         // below.
         std::uint32_t waiter = *m.kernel().current;
         std::uint32_t other = m.add_thread();
         m.set_word(data_start, 5);
         m.call(0x22, {arbiter, data_start, 1, 6, 0, 0});
         // The result 0 is in place as soon as the wait begins. The thread's state, not r0, tells
         // that it is waiting.
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.thread(waiter).state, ThreadState::WaitingAddress);
         EXPECT_EQ(m.thread(waiter).arbiter_address, data_start);
         // Type 1 takes no notice of the time-out words. Although they are 0 here, the wait gets
         // no wake tick and only a signal ends it.
         EXPECT_EQ(m.thread(waiter).wake_tick, std::nullopt);
         // The scheduler moves on to the other thread, which signals.
         k::schedule(m.machine);
         EXPECT_EQ(m.kernel().current, other);
         // Type 0 is Signal, and its value is the number of waiters to wake rather than a number
         // to compare. Waking makes the waiter Ready but does not switch to it.
         m.call(0x22, {arbiter, data_start, 0, 1, 0, 0});
         EXPECT_EQ(m.thread(waiter).state, ThreadState::Ready);
         EXPECT_TRUE(m.as<k::AddressArbiter>(arbiter).waiters.empty());
         // Back on the waiter, its call answers 0.
         m.thread(other).state = ThreadState::Sleeping;
         // A wake tick of `never` keeps this thread from coming due, so the waiter is the only one
         // left for the scheduler to pick.
         m.thread(other).wake_tick = core::never;
         k::schedule(m.machine);
         EXPECT_EQ(m.kernel().current, waiter);
         EXPECT_EQ(m.r(0), 0u);
     }},
    {"DecrementAndWaitIfLessThan 1 on 0 writes 0xFFFFFFFF and waits",
     [](SvcMachine& m) {
         m.call(0x21);
         std::uint32_t arbiter = m.r(1);
         m.set_word(data_start, 0);
         m.call(0x22, {arbiter, data_start, 2, 1, 0, 0});
         // 0 - 1 is stored back in guest memory as 0xFFFFFFFF. The decrement stays in place while
         // the thread waits.
         EXPECT_EQ(m.word(data_start), 0xFFFFFFFFu);
         EXPECT_EQ(m.current().state, ThreadState::WaitingAddress);
     }},
    {"Signal of -1 wakes every waiter, and a Signal of 2 the two oldest",
     [](SvcMachine& m) {
         m.call(0x21);
         std::uint32_t arbiter = m.r(1);
         // A braced list is evaluated from left to right, so threads[0] is the thread that was
         // current at the start and the others follow in the order they were added.
         std::vector<std::uint32_t> threads{*m.kernel().current, m.add_thread(), m.add_thread(), m.add_thread()};
         m.set_word(data_start, 0);
         // The waits begin in the order 2, 0, 3: thread 1 stays out to signal.
         for (std::uint32_t t : {threads[2], threads[0], threads[3]}) {
             run_as(m, t);
             m.call(0x22, {arbiter, data_start, 1, 1, 0, 0});
         }
         run_as(m, threads[1]);
         // Waiters are woken in the order in which they began to wait, not by index. Of 2, 0, 3 a
         // count of 2 wakes threads[2] and threads[0] and leaves threads[3] waiting.
         m.call(0x22, {arbiter, data_start, 0, 2, 0, 0});
         EXPECT_EQ(m.thread(threads[2]).state, ThreadState::Ready);
         EXPECT_EQ(m.thread(threads[0]).state, ThreadState::Ready);
         EXPECT_EQ(m.thread(threads[3]).state, ThreadState::WaitingAddress);
         // 0xFFFFFFFF is -1 as a signed count and stands for all the waiters still in the list.
         m.call(0x22, {arbiter, data_start, 0, 0xFFFFFFFF, 0, 0});
         EXPECT_EQ(m.thread(threads[3]).state, ThreadState::Ready);
         EXPECT_EQ(m.thread(threads[3]).outcome, (k::WaitOutcome{k::WaitOutcome::Kind::Satisfied, 0}));
         EXPECT_TRUE(m.as<k::AddressArbiter>(arbiter).waiters.empty());
     }},
    {"SetTimer with 0 and 0 fires once at the next check and disarms",
     [](SvcMachine& m) {
         m.call(0x1A, {0, 0});
         std::uint32_t timer = m.r(1);
         m.machine.ticks = 300;
         m.call(0x1B, {timer, 0, 0, 0, 0});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.as<k::Timer>(timer).deadline, 300u);
         // A deadline equal to the current tick already counts as due. As the interval is 0 there
         // is nothing to arm the timer with again, so the deadline is cleared while the signal
         // stays set.
         k::fire_due_timers(m.kernel(), 300);
         EXPECT_TRUE(m.as<k::Timer>(timer).signalled);
         EXPECT_EQ(m.as<k::Timer>(timer).deadline, std::nullopt);
     }},
    {"DuplicateHandle of the current thread is named ?",
     [](SvcMachine& m) {
         m.call(0x27, {0, k::current_thread_handle});
         EXPECT_EQ(m.r(0), 0u);
         EXPECT_EQ(m.kernel().handles.names.at(m.r(1)), "?");
         // The pseudo-handle is resolved when it is duplicated. The new handle refers to the
         // thread's real object and so keeps naming this thread after another becomes current.
         EXPECT_EQ(m.object(m.r(1)), k::thread_object(m.kernel(), *m.kernel().current));
     }},
    {"CloseHandle of an unknown handle answers 0",
     [](SvcMachine& m) {
         m.call(0x23, {0x4321});
         // An unknown handle is no error for the guest: r0 went in as 0x4321 and comes back as 0.
         EXPECT_EQ(m.r(0), 0u);
     }},
};

// Each row gets a new machine, so no handles, ticks or threads carry over from one case to the
// next. The trace puts the row's name into any failure message.
TEST(SvcSync, EdgeCases) {
    for (const EdgeCase& c : edge_cases) {
        SCOPED_TRACE(c.name);
        SvcMachine m;
        c.run(m);
    }
}

TEST(SvcThreads, CreateThreadMakesAThreadWithItsTlsAndAHandle) {
    SvcMachine m;
    testkit::LogCapture log("debug");
    // The arguments are the priority, entry point, thread argument, stack top and processor
    // number.
    m.call(0x08, {0x20, 0x00100101, 0xABCD, 0x0EFF0000, 0xFFFFFFFE});
    EXPECT_EQ(m.r(0), 0u);
    std::uint32_t handle = m.r(1);
    EXPECT_EQ(m.kernel().handles.names.at(handle), "Thread");
    std::optional<std::uint32_t> index = k::thread_by_handle(m.kernel(), handle);
    // The index is dereferenced just below, so the test has to stop here if the handle finds no
    // thread.
    ASSERT_TRUE(index);
    const k::Thread& thread = m.thread(*index);
    EXPECT_EQ(thread.name, "thread1");
    EXPECT_EQ(thread.priority, 0x20u);
    EXPECT_EQ(thread.regs[0], 0xABCDu);
    // Bit 0 of the entry point selects Thumb state and is not part of the address: 0x00100101
    // gives a pc of 0x00100100 with the T flag set.
    EXPECT_EQ(thread.regs[15], 0x00100100u);
    EXPECT_TRUE(thread.flags.t);
    // The processor number is signed, so 0xFFFFFFFE is kept as -2, which is also how the log line
    // prints it.
    EXPECT_EQ(thread.processor, -2);
    EXPECT_TRUE(mem::find_mapping(m.memory(), thread.tls));
    EXPECT_EQ(svc_messages(log, Level::Debug),
              std::vector<std::string>{fmt::format("svcCreateThread: thread1 handle 0x{:X} priority 32 core -2 entry "
                                                   "0x00100101 arg 0x0000ABCD stack 0x0EFF0000",
                                                   handle)});
}

TEST(SvcThreads, ExitThreadEndsTheCurrentThreadOnly) {
    SvcMachine m;
    std::uint32_t main = *m.kernel().current;
    std::uint32_t other = m.add_thread();
    // A marker in r0, to show that the call writes no result there.
    m.machine.cpu.regs[0] = 0x1234;
    m.call(0x09);
    EXPECT_EQ(m.thread(main).state, ThreadState::Exited);
    EXPECT_EQ(m.thread(other).state, ThreadState::Ready);
    // Exiting leaves no current thread. The other one stays Ready until the scheduler runs, so
    // `m.current()` must not be used at this point.
    EXPECT_EQ(m.kernel().current, std::nullopt);
    EXPECT_EQ(m.r(0), 0x1234u);
    m.call(0x09);  // no current thread: nothing
}

TEST(SvcThreads, PrioritiesAndIdsByHandle) {
    SvcMachine m;
    std::uint32_t other = m.add_thread(0x18);
    // add_thread gives a thread index and no guest handle, so the handle for the calls below is
    // made here.
    std::uint32_t handle = k::new_handle(m.kernel(), k::thread_object(m.kernel(), other), "Thread");

    m.call(0x0B, {0, handle});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), 0x18u);
    m.call(0x0C, {handle, 0xFFFFFFFF});  // compared unsigned
    // Read as signed, 0xFFFFFFFF would be -1 and end up below the range; read as unsigned, it is
    // capped at 63.
    EXPECT_EQ(m.thread(other).priority, 63u);
    EXPECT_TRUE(m.kernel().reschedule);
    m.call(0x0C, {k::current_thread_handle, 5});
    EXPECT_EQ(m.current().priority, 5u);
    m.call(0x37, {0, handle});
    EXPECT_EQ(m.r(1), m.thread(other).id);
    m.call(0x37, {0, k::current_thread_handle});
    // The first thread of the machine has id 0, so this 0 is an answer and not a sign of failure.
    EXPECT_EQ(m.r(1), 0u);

    // The process pseudo-handle names no thread.
    m.call(0x0B, {0, k::current_process_handle});
    EXPECT_EQ(m.r(0), 0xD8E007F7u);
}

TEST(SvcSync, CreatedObjectsCarryTheirNamesAndStartingState) {
    SvcMachine m;
    std::uint32_t locked = make_mutex(m, true);
    EXPECT_EQ(m.as<k::Mutex>(locked), (k::Mutex{"Mutex", m.kernel().current, 1}));
    EXPECT_EQ(m.kernel().handles.names.at(locked), "Mutex");
    EXPECT_EQ(m.as<k::Mutex>(make_mutex(m, false)), (k::Mutex{"Mutex", std::nullopt, 0}));

    // Pairs the number the guest passes with the reset type it must give. 3 is no known type and
    // falls back to OneShot. Events and timers share the same mapping, so each row checks both.
    struct ResetCase {
        std::uint32_t guest;
        k::ResetType reset;
    };
    for (ResetCase c : {ResetCase{0, k::ResetType::OneShot}, ResetCase{1, k::ResetType::Sticky},
                        ResetCase{2, k::ResetType::Pulse}, ResetCase{3, k::ResetType::OneShot}}) {
        std::uint32_t event = make_event(m, c.guest);
        EXPECT_EQ(m.as<k::Event>(event), (k::Event{"Event", false, c.reset}));
        m.call(0x1A, {0, c.guest});
        EXPECT_EQ(m.as<k::Timer>(m.r(1)), (k::Timer{"Timer", std::nullopt, 0, false, c.reset}));
        // A new timer is also added at the end of the kernel's timer list, by object id rather
        // than by handle.
        EXPECT_EQ(m.kernel().timers.back(), m.object(m.r(1)));
    }

    m.call(0x15, {0, 0xFFFFFFFF, 0x7FFFFFFF});
    // The starting count is stored as a signed number exactly as given, so 0xFFFFFFFF becomes -1.
    EXPECT_EQ(m.as<k::Semaphore>(m.r(1)), (k::Semaphore{"Semaphore", -1, 0x7FFFFFFF}));
    m.call(0x21);
    EXPECT_EQ(m.kernel().handles.names.at(m.r(1)), "AddressArbiter");
    EXPECT_EQ(m.as<k::AddressArbiter>(m.r(1)).name, "");
}

TEST(SvcSync, ReleaseSemaphoreWrapsLikeTheGuest) {
    SvcMachine m;
    m.call(0x15, {0, 0x7FFFFFFF, 0x7FFFFFFF});
    std::uint32_t semaphore = m.r(1);
    // 0x7FFFFFFF + 1 wraps to -2147483648. That lies below the maximum, so holding the count at
    // the maximum does not come into play as it does for a release of 4 on 3 of 5.
    m.call(0x16, {0, semaphore, 1});  // wraps to the most negative count
    EXPECT_EQ(m.r(1), 0x7FFFFFFFu);
    EXPECT_EQ(m.as<k::Semaphore>(semaphore).count, std::numeric_limits<std::int32_t>::min());
}

TEST(SvcSync, EventsSignalAndClearOnlyEvents) {
    SvcMachine m;
    std::uint32_t event = make_event(m, 1);
    m.call(0x18, {event});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_TRUE(m.as<k::Event>(event).signalled);
    m.call(0x19, {event});
    EXPECT_FALSE(m.as<k::Event>(event).signalled);

    // Another kind is left alone, and still answered with success.
    std::uint32_t mutex = make_mutex(m, true);
    m.call(0x18, {mutex});
    EXPECT_EQ(m.r(0), 0u);
    m.call(0x19, {mutex});
    EXPECT_EQ(m.r(0), 0u);
    // The mutex still has the count of 1 it was created with, so neither call touched it.
    EXPECT_EQ(m.as<k::Mutex>(mutex).count, 1u);
}

TEST(SvcSync, TimerIntervalsAndCancelling) {
    SvcMachine m;
    m.call(0x1A, {0, 1});
    std::uint32_t timer = m.r(1);
    m.machine.ticks = 1000;
    // Initial 1 s, interval 2 s.
    m.call(0x1B, {timer, 2'000'000'000u, 1'000'000'000u, 0, 0});
    // The second argument is the low word of the interval and the third that of the initial
    // time-out, so the deadline is 1000 + 268,111,856 = 268,112,856.
    EXPECT_EQ(m.as<k::Timer>(timer).deadline, 1000u + 268'111'856u);
    EXPECT_EQ(m.as<k::Timer>(timer).interval, 2u * 268'111'856u);
    // A negative initial time-out counts as 0, a negative interval as none.
    m.call(0x1B, {timer, 5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    EXPECT_EQ(m.as<k::Timer>(timer).deadline, 1000u);
    // The high word of 0xFFFFFFFF makes the interval negative although its low word is 5. Stored
    // as 0, it leaves a timer that fires once.
    EXPECT_EQ(m.as<k::Timer>(timer).interval, 0u);

    m.call(0x1C, {timer});
    EXPECT_EQ(m.as<k::Timer>(timer).deadline, std::nullopt);
    // The cancelled timer has no deadline and will not fire, so the flag is set by hand to give
    // call 0x1D something to clear.
    m.as<k::Timer>(timer).signalled = true;
    m.call(0x1D, {timer});
    EXPECT_FALSE(m.as<k::Timer>(timer).signalled);
    for (std::uint32_t number : {0x1Cu, 0x1Du}) {
        m.call(number, {0x4321});
        EXPECT_EQ(m.r(0), 0u);
    }
}

TEST(SvcSync, TimedWaitsBeginWithTheirWakeTick) {
    SvcMachine m;
    m.machine.ticks = 100;
    std::uint32_t event = make_event(m, 0);
    m.call(0x24, {event, 0, 1'000'000'000u, 0});
    EXPECT_EQ(m.current().state, ThreadState::WaitingObjects);
    // 100 + 268,111,856 = 268,111,956: one second from the tick at which the wait began.
    EXPECT_EQ(m.current().wake_tick, 100u + 268'111'856u);
    EXPECT_EQ(m.current().wait_kind, k::WaitKind::WaitSynchronization1);
    // The wait list holds object ids, not the guest's handles.
    EXPECT_EQ(m.current().wait_list, std::vector<std::uint32_t>{m.object(event)});

    SvcMachine n;
    std::uint32_t other = make_event(n, 0);
    put_handles(n, {other});
    n.call(0x25, {no_timeout_low, handles_at, 1, 1, no_timeout_high});
    EXPECT_EQ(n.current().state, ThreadState::WaitingObjects);
    EXPECT_EQ(n.current().wake_tick, std::nullopt);
    EXPECT_TRUE(n.current().wait_all);
    EXPECT_EQ(n.current().wait_kind, k::WaitKind::WaitSynchronizationN);

    // An address wait with a time-out of 0 is due at once.
    SvcMachine a;
    a.call(0x21);
    std::uint32_t arbiter = a.r(1);
    a.machine.ticks = 50;
    a.call(0x22, {arbiter, data_start, 3, 1, 0, 0});
    // Type 3 does use the time-out words. The wait is still entered, with a wake tick of now,
    // whereas an object wait with time-out 0 is answered without waiting.
    EXPECT_EQ(a.current().wake_tick, 50u);
    EXPECT_EQ(a.current().wait_kind, k::WaitKind::ArbitrateAddress);
}

TEST(SvcSync, WaitOnAnInvalidHandleOrWithoutAThread) {
    SvcMachine m;
    testkit::LogCapture log;
    m.call(0x24, {0x4321, 0, 0, 0});
    EXPECT_EQ(m.r(0), 0xD8E007F7u);
    EXPECT_EQ(svc_messages(log, Level::Warn),
              std::vector<std::string>{"svcWaitSynchronization1 on invalid handle 0x4321"});

    std::uint32_t event = make_event(m, 0);
    // With no current thread there is nobody to put to sleep. Both waits then answer 0 at once,
    // even on an unsignalled event with an endless time-out.
    m.kernel().current.reset();
    m.call(0x24, {event, 0, no_timeout_low, no_timeout_high});
    EXPECT_EQ(m.r(0), 0u);
    put_handles(m, {event});
    m.call(0x25, {no_timeout_low, handles_at, 1, 0, no_timeout_high});
    EXPECT_EQ(m.r(0), 0u);
}

TEST(SvcSync, ArbitrateAddressRefusesUnknownTypesSilently) {
    SvcMachine m;
    testkit::LogCapture log;
    // Both the type 5 and the handle are unknown. The answer is the code for the type and no
    // warning appears, so the bad handle does not decide the result.
    m.call(0x22, {0x4321, data_start, 5, 1, 0, 0});
    EXPECT_EQ(m.r(0), 0xD8E00405u);
    EXPECT_TRUE(svc_messages(log, Level::Warn).empty());
}

TEST(SvcSync, ArbitrateAddressTraceShowsTheWord) {
    SvcMachine m;
    m.call(0x21);
    std::uint32_t arbiter = m.r(1);
    m.set_word(data_start, 0xFFFFFFFE);
    // The capture starts only after the arbiter is made, which keeps the trace of that call out of
    // the count below.
    testkit::LogCapture log;
    m.call(0x22, {arbiter, data_start, 4, 3, 0, 0});
    auto traces = svc_messages(log, Level::Trace);
    ASSERT_EQ(traces.size(), 2u);
    // The word is shown as a signed number, 0xFFFFFFFE as -2, and as it stood before the
    // decrement, which would make it -3.
    EXPECT_EQ(traces[1], "svcArbitrateAddress(DecrementAndWaitIfLessThanWithTimeout) on 0x00200000 value 3 (memory "
                         "holds -2)");
}

// A huge count must not have the host read a billion guest words.
TEST(SvcSync, WaitSynchronizationNRefusesMoreThan256HandlesBeforeReading) {
    struct Case {
        std::uint32_t count;
        bool refused;
    };
    // 256 is the largest count accepted and 257 the first refused. The two larger values check
    // that a huge count is caught in the same way.
    for (Case c : {Case{256, false}, Case{257, true}, Case{0x40000000, true}, Case{0xFFFFFFFF, true}}) {
        SCOPED_TRACE(c.count);
        SvcMachine m;
        testkit::LogCapture log;
        // The array lies in unmapped memory: every word read is noted.
        m.call(0x25, {0, 0x30000000, c.count, 0, 0});
        if (c.refused) {
            EXPECT_EQ(m.r(0), 0xD8E007F7u);
            // A refused count and a bad handle give the same result code, so only the access
            // counter and the log tell that the refusal came before the first read.
            EXPECT_EQ(m.memory().unmapped_accesses, 0u);
            EXPECT_EQ(svc_messages(log, Level::Warn),
                      std::vector<std::string>{fmt::format("svcWaitSynchronizationN with {} handles", c.count)});
        } else {
            // Unmapped words read 0, which names no handle.
            EXPECT_EQ(m.r(0), 0xD8E007F7u);
            // One access, not 256: the reading stops at the first word that names no handle.
            EXPECT_EQ(m.memory().unmapped_accesses, 1u);
        }
    }
}

TEST(SvcSync, CloseHandleReleasesTheObject) {
    SvcMachine m;
    std::uint32_t event = make_event(m, 0);
    // The object id is fetched while the handle still works, because it cannot be looked up
    // through the handle after the close.
    std::uint32_t id = m.object(event);
    m.call(0x23, {event});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_FALSE(m.kernel().handles.map.contains(event));
    EXPECT_EQ(k::object_at(m.kernel(), id), nullptr);
}

TEST(SvcThreads, ExitProcessUnloadsThePluginReleasesCsndAndEndsEveryThread) {
    SvcMachine m;
    std::uint32_t other = m.add_thread();
    std::uint32_t session = orvane_core::services::open_csnd_session(m.machine.csnd);
    std::vector<std::string> order;
    // The hook notes whether the sound session still exists at the moment it is called, which
    // turns the order of the two clean-up steps into something the test can compare.
    m.machine.unload_3gx_plugin = [&](core::Machine& machine) {
        EXPECT_EQ(&machine, &m.machine);
        // The sessions are still there while the plugin goes.
        order.push_back(machine.csnd.sessions.contains(session) ? "plugin before csnd" : "plugin after csnd");
    };
    testkit::LogCapture log;
    m.machine.cpu.regs[0] = 0x5555;
    m.call(0x03);
    EXPECT_EQ(order, std::vector<std::string>{"plugin before csnd"});
    EXPECT_TRUE(m.machine.csnd.sessions.empty());
    EXPECT_EQ(m.thread(0).state, ThreadState::Exited);
    EXPECT_EQ(m.thread(other).state, ThreadState::Exited);
    EXPECT_EQ(m.kernel().current, std::nullopt);
    EXPECT_TRUE(m.kernel().reschedule);
    EXPECT_TRUE(m.machine.exited);
    // The marker put in r0 before the call is still there, so ending the process writes no result
    // either.
    EXPECT_EQ(m.r(0), 0x5555u);
    EXPECT_EQ(svc_messages(log, Level::Info), std::vector<std::string>{"guest called svcExitProcess"});

    // Without a plugin loader nothing is called.
    SvcMachine n;
    n.call(0x03);
    EXPECT_TRUE(n.machine.exited);
}

}  // namespace

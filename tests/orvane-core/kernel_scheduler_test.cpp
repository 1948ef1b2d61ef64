// The scheduling pass: who is picked, what happens to waits and what a
// switch does to the CPU state.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "kernel_fixture.h"
#include "orvane_core/kernel/scheduler.h"

namespace {

using namespace orvane_core::kernel;
using kernel_test::add_thread;
using kernel_test::block_on;

constexpr auto Running = ThreadState::Running;
constexpr auto Ready = ThreadState::Ready;
constexpr auto WaitingObjects = ThreadState::WaitingObjects;
constexpr auto Exited = ThreadState::Exited;

using KernelAction = std::function<void(Kernel&)>;

// One scheduling pass with what it should leave behind: current is the expected thread, empty if
// none runs, and states lists the expected state of each thread by index.
struct Pass {
    std::uint64_t now = 0;
    KernelAction before;  // run before the pass; may be empty
    std::optional<std::uint32_t> current;
    std::vector<ThreadState> states;
    KernelAction check;  // extra expectations after the pass; may be empty
};

// The passes share one kernel and run in order, so each starts from what the one before left.
struct Scenario {
    const char* name;
    KernelAction setup;
    std::vector<Pass> passes;
};

// A slice that has run out at `expired`.
constexpr std::uint64_t expired = time_slice + 1;

// Nobody signals this event, so a thread blocked on it stays blocked unless its time-out ends the
// wait.
std::uint32_t unsignalled_event(Kernel& k) { return kernel_test::add_event(k); }

// switch_threads is called directly, without a machine. Wait outcomes therefore stay on the
// thread, where the checks can read them, instead of being turned into register results.
TEST(SwitchThreads, PicksByScenario) {
    const std::vector<Scenario> scenarios{
        {"equal priorities: the first index runs until it blocks, then the next",
         [](Kernel& k) {
             // Equal threads do not alternate while the slice lasts: at tick 1,000 thread 0 is
             // kept, and only its wait lets thread 1 in.
             add_thread(k, 0x30);
             add_thread(k, 0x30);
         },
         {
             {0, {}, 0, {Running, Ready}, {}},
             {1000, {}, 0, {Running, Ready}, {}},
             {2000, [](Kernel& k) { block_on(k, 0, {unsignalled_event(k)}); }, 1, {WaitingObjects, Running}, {}},
         }},
        {"a Ready thread of priority 0x18 takes over from a Running 0x30",
         [](Kernel& k) { add_thread(k, 0x30); },
         {
             {0, {}, 0, {Running}, {}},
             {10, [](Kernel& k) { add_thread(k, 0x18); }, 1, {Ready, Running}, {}},
         }},
        {"an expired slice with rotate false gives way to the less important thread",
         [](Kernel& k) {
             // Thread 0's slice starts at 0, so at time_slice + 1 it is over. Being rotated out
             // does not restart it: thread 0 returns at expired + 1 and has to give way again one
             // tick later. The rotate flag makes the two take turns, since priority alone would
             // pick thread 0 on each pass.
             add_thread(k, 0x18);
             add_thread(k, 0x30);
         },
         {
             {0, {}, 0, {Running, Ready}, {}},
             {expired, {}, 1, {Ready, Running}, [](Kernel& k) { EXPECT_TRUE(k.rotate); }},
             // B runs but A is more important: A again, and with rotate set
             // it only flips it back.
             {expired + 1, {}, 0, {Running, Ready}, [](Kernel& k) { EXPECT_FALSE(k.rotate); }},
             {expired + 2, {}, 1, {Ready, Running}, [](Kernel& k) { EXPECT_TRUE(k.rotate); }},
         }},
        {"an expired slice with rotate true keeps the thread and flips rotate",
         [](Kernel& k) {
             // With rotate already set, the expired slice counts as having had its turn of giving
             // way: the more important thread stays, and the cleared flag lets the other in at a
             // later pass.
             add_thread(k, 0x18);
             add_thread(k, 0x30);
         },
         {
             {0, {}, 0, {Running, Ready}, {}},
             {expired, [](Kernel& k) { k.rotate = true; }, 0, {Running, Ready},
              [](Kernel& k) { EXPECT_FALSE(k.rotate); }},
         }},
        {"the rotation picks the largest priority value, the highest index among equals",
         [](Kernel& k) {
             // The two picks break ties in opposite ways. With thread 1 blocked, the normal pick
             // is the lowest value, 0x20, at the lowest index, 0. The rotation takes the highest
             // value, 0x28, at the highest index, 3.
             add_thread(k, 0x20);
             add_thread(k, 0x10);  // more important, blocked below
             add_thread(k, 0x28);
             add_thread(k, 0x28);
             add_thread(k, 0x20);
         },
         {
             {0, [](Kernel& k) { block_on(k, 1, {unsignalled_event(k)}); }, 0,
              {Running, WaitingObjects, Ready, Ready, Ready}, {}},
             {expired, {}, 3, {Ready, WaitingObjects, Ready, Running, Ready},
              [](Kernel& k) {
                  // The rotated-to thread starts a fresh slice now.
                  EXPECT_EQ(k.threads[3].slice_start, expired);
                  EXPECT_FALSE(k.threads[3].fresh_slice);
              }},
         }},
        {"two waiters on a free mutex: the lower index takes it, the other keeps waiting",
         [](Kernel& k) {
             // Both waits begin before the first pass, so one pass has to settle them. Waiters are
             // tried in index order against the current state of the mutex: once thread 0 owns it,
             // thread 1 no longer finds it free.
             add_thread(k);
             add_thread(k);
             std::uint32_t mutex = kernel_test::add_mutex(k);
             block_on(k, 0, {mutex});
             block_on(k, 1, {mutex});
         },
         {
             {0, {}, 0, {Running, WaitingObjects},
              [](Kernel& k) {
                  const auto& mutex = std::get<Mutex>(*object_at(k, 0));
                  EXPECT_EQ(mutex.owner, 0u);
                  EXPECT_EQ(mutex.count, 1u);
                  EXPECT_EQ(k.threads[0].outcome, (WaitOutcome{WaitOutcome::Kind::Satisfied, 0}));
                  EXPECT_FALSE(k.threads[1].outcome);
              }},
         }},
        {"two waiters on a semaphore of count 1: only the first in index order wakes",
         [](Kernel& k) {
             add_thread(k);
             add_thread(k);
             // One unit is available out of at most five. The first waiter brings the count to 0,
             // which the second then sees within the same pass.
             std::uint32_t semaphore = insert_object(k, Semaphore{"Semaphore", 1, 5});
             block_on(k, 0, {semaphore});
             block_on(k, 1, {semaphore});
         },
         {
             {0, {}, 0, {Running, WaitingObjects},
              [](Kernel& k) { EXPECT_EQ(std::get<Semaphore>(*object_at(k, 0)).count, 0); }},
         }},
        {"a thread that exits holding a mutex hands it to the waiter at the next pass",
         [](Kernel& k) {
             // The first pass changes nothing for thread 1, because thread 0 holds the mutex.
             // After the exit the mutex has no living owner, and the next pass gives it to the
             // waiter with a count of 1.
             add_thread(k);
             add_thread(k);
             std::uint32_t mutex = kernel_test::add_mutex(k, 0, 1);
             // A wait holds its objects only until it ends. The handle's reference keeps the mutex
             // in slot 0 for the check afterwards.
             new_handle(k, mutex, "Mutex");
             block_on(k, 1, {mutex});
         },
         {
             {0, {}, 0, {Running, WaitingObjects}, {}},
             {10, [](Kernel& k) { exit_thread(k, 0); }, 1, {Exited, Running},
              [](Kernel& k) {
                  const auto& mutex = std::get<Mutex>(*object_at(k, 0));
                  EXPECT_EQ(mutex.owner, 1u);
                  EXPECT_EQ(mutex.count, 1u);
              }},
         }},
        {"wait-all wakes only when every object is signalled, and takes them all",
         [](Kernel& k) {
             // The mutex is free from the start but the event is not signalled, so the first pass
             // must leave both alone. Taking the mutex early would hold it for a thread that is
             // still blocked.
             add_thread(k);
             std::uint32_t event = kernel_test::add_event(k, ResetType::OneShot, false);
             std::uint32_t mutex = kernel_test::add_mutex(k);
             new_handle(k, event, "Event");
             new_handle(k, mutex, "Mutex");
             block_on(k, 0, {event, mutex}, true);
         },
         {
             {0, {}, std::nullopt, {WaitingObjects},
              [](Kernel& k) {
                  EXPECT_TRUE(k.idle);
                  // No partial taking: the free mutex still has no owner while the event is
                  // missing.
                  EXPECT_FALSE(std::get<Mutex>(*object_at(k, 1)).owner);
              }},
             {10, [](Kernel& k) { std::get<Event>(*object_at(k, 0)).signalled = true; }, 0, {Running},
              [](Kernel& k) {
                  EXPECT_FALSE(k.idle);
                  // A one-shot event is reset by the wait it satisfies.
                  EXPECT_FALSE(std::get<Event>(*object_at(k, 0)).signalled);
                  EXPECT_EQ(std::get<Mutex>(*object_at(k, 1)).owner, 0u);
                  // Wait-all has no single object that ended it, so the index is 0.
                  EXPECT_EQ(k.threads[0].outcome, (WaitOutcome{WaitOutcome::Kind::Satisfied, 0}));
                  EXPECT_TRUE(k.threads[0].wait_list.empty());
              }},
         }},
        {"the only thread blocks: nothing runs and the kernel is idle",
         [](Kernel& k) { add_thread(k); },
         {
             {0, {}, 0, {Running}, {}},
             {5, [](Kernel& k) { block_on(k, 0, {unsignalled_event(k)}, false, 100, 5); }, std::nullopt,
              {WaitingObjects},
              [](Kernel& k) {
                  EXPECT_TRUE(k.idle);
                  // Blocking marks the slice for renewal, which is why the slice below starts at
                  // 105, the tick of the wake-up, and not at 0.
                  EXPECT_TRUE(k.threads[0].fresh_slice);
              }},
             {104, {}, std::nullopt, {WaitingObjects}, {}},
             {105, {}, 0, {Running},
              [](Kernel& k) {
                  // The wait began at 5 with a time-out of 100 ticks, so it ends at 105. The pass
                  // at 104 is one tick early and leaves the kernel idle.
                  EXPECT_EQ(k.threads[0].outcome, (WaitOutcome{WaitOutcome::Kind::TimedOut, 0}));
                  EXPECT_EQ(k.threads[0].slice_start, 105u);
              }},
         }},
        {"a thread in the never-produced state 5 is neither run nor woken",
         [](Kernel& k) {
             add_thread(k);
             add_thread(k);
             k.threads[0].state = ThreadState::Dormant;
             // A wake tick of 0 has long passed at tick 10, so only the state keeps this thread
             // from being woken.
             k.threads[0].wake_tick = 0;
         },
         {
             {10, {}, 1, {ThreadState::Dormant, Running}, {}},
         }},
    };

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Kernel and CPU state are new for each scenario but kept across its passes.
        Kernel k = new_kernel();
        orvane_cpu::CpuState cpu;
        scenario.setup(k);
        for (std::size_t i = 0; i < scenario.passes.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "pass " << i);
            const Pass& pass = scenario.passes[i];
            // Runs between passes, standing in for what the threads did since the last one.
            if (pass.before) pass.before(k);
            switch_threads(k, cpu, pass.now);
            EXPECT_EQ(k.current, pass.current);
            std::vector<ThreadState> states;
            for (const Thread& t : k.threads) states.push_back(t.state);
            EXPECT_EQ(states, pass.states);
            if (pass.check) pass.check(k);
        }
    }
}

// The two threads hold different values in the fields compared, so one that is not copied, or
// copied the wrong way, shows up. Thread 1 has the better priority, which forces the switch.
TEST(SwitchThreads, SavesTheOutgoingAndLoadsTheIncomingRegisters) {
    Kernel k = new_kernel();
    add_thread(k, 0x30);
    add_thread(k, 0x18);
    Thread& b = k.threads[1];
    b.regs[4] = 0xB4;
    b.regs[15] = 0x00200000;
    b.flags.z = true;
    b.flags.e = true;  // the E bit travels with the thread
    b.flags.t = true;
    b.vfp[31] = 0x3F800000;
    b.fpscr = 0x03000000;
    b.fpexc = 0x40000000;

    orvane_cpu::CpuState cpu;
    // Thread 0 must already be current, or the pass would have no outgoing registers to save.
    k.current = 0;
    k.threads[0].state = ThreadState::Running;
    k.threads[0].fresh_slice = false;
    cpu.regs[0] = 0xA0;
    cpu.regs[15] = 0x00100008;
    cpu.cpsr.n = true;
    cpu.cpsr.ge = 0xA;
    cpu.cpsr.mode = orvane_cpu::Mode::System;
    cpu.vfp[0] = 0x12345678;
    cpu.fpscr = 0x00C00000;
    cpu.fpexc = 0x40000001;
    cpu.cp15.tpidruro = 0x1FF82000;
    // An exclusive reservation belongs to the code that made it. If it survived the switch, the
    // incoming thread's store-exclusive could succeed on a load it did not perform.
    cpu.exclusive = 0x08000010;
    // Copied first, because the switch overwrites cpu with the incoming thread's values.
    orvane_cpu::CpuState outgoing = cpu;

    ASSERT_TRUE(switch_threads(k, cpu, 50));
    EXPECT_EQ(k.current, 1u);

    const Thread& a = k.threads[0];
    EXPECT_EQ(a.state, ThreadState::Ready);
    EXPECT_EQ(a.regs, outgoing.regs);
    EXPECT_EQ(a.flags, outgoing.cpsr);
    EXPECT_EQ(a.vfp, outgoing.vfp);
    EXPECT_EQ(a.fpscr, outgoing.fpscr);
    EXPECT_EQ(a.fpexc, outgoing.fpexc);
    EXPECT_EQ(a.thread_register, 0x1FF82000u);

    EXPECT_EQ(k.threads[1].state, ThreadState::Running);
    EXPECT_EQ(cpu.regs, k.threads[1].regs);
    EXPECT_EQ(cpu.cpsr, k.threads[1].flags);
    EXPECT_TRUE(cpu.cpsr.e);
    EXPECT_EQ(cpu.vfp, k.threads[1].vfp);
    EXPECT_EQ(cpu.fpscr, 0x03000000u);
    EXPECT_EQ(cpu.fpexc, 0x40000000u);
    // The test does not set this value: it was assigned when thread 1 was created, 0x200 above
    // thread 0's.
    EXPECT_EQ(cpu.cp15.tpidruro, 0x1FF82200u);
    EXPECT_FALSE(cpu.exclusive);
}

// The first pass goes from no thread to thread 0 and counts as a switch. The second keeps it and
// must not reload the saved registers, which are out of date while the thread runs and would undo
// its work.
TEST(SwitchThreads, KeepingTheCurrentThreadTouchesNoRegister) {
    Kernel k = new_kernel();
    add_thread(k);
    orvane_cpu::CpuState cpu;
    ASSERT_TRUE(switch_threads(k, cpu, 0));
    cpu.regs[3] = 0x33;
    cpu.exclusive = 0x100;
    orvane_cpu::CpuState before = cpu;
    EXPECT_FALSE(switch_threads(k, cpu, 10));
    EXPECT_EQ(cpu, before);
    EXPECT_EQ(k.threads[0].regs[3], 0u);  // not saved either
}

TEST(SwitchThreads, NothingToRunAndNoCurrentThreadIsNoSwitch) {
    Kernel k = new_kernel();
    orvane_cpu::CpuState cpu;
    // The result tells whether the CPU state was switched, not whether the kernel changed: it is
    // false here although idle becomes true.
    EXPECT_FALSE(switch_threads(k, cpu, 0));
    EXPECT_TRUE(k.idle);
}

// schedule() on a machine: the result of a finished wait.
struct ResultCase {
    const char* name;
    std::optional<WaitKind> kind;
    std::optional<WaitOutcome> outcome;
    std::uint32_t r0;
    std::uint32_t r1;
};

// An outcome alone is not enough to write a result; the wait kind says which registers the call
// returns in. Without a kind the registers belong to code that expects no result.
TEST(Schedule, WritesAFinishedWaitsResultOnlyForASupervisorCall) {
    // A filler unlike the results in the table, so a register that was written can be told from
    // one left alone.
    constexpr std::uint32_t untouched = 0xCCCCCCCC;
    // Only a satisfied WaitSynchronizationN reports a position in r1, here 3. On a time-out it
    // leaves r1 alone, like the other calls.
    const ResultCase cases[] = {
        {"WaitSynchronization1 timed out", WaitKind::WaitSynchronization1, WaitOutcome{WaitOutcome::Kind::TimedOut, 0},
         timeout_result, untouched},
        {"WaitSynchronization1 satisfied", WaitKind::WaitSynchronization1, WaitOutcome{WaitOutcome::Kind::Satisfied, 0},
         0, untouched},
        {"WaitSynchronizationN satisfied by position 3", WaitKind::WaitSynchronizationN,
         WaitOutcome{WaitOutcome::Kind::Satisfied, 3}, 0, 3},
        {"WaitSynchronizationN timed out", WaitKind::WaitSynchronizationN, WaitOutcome{WaitOutcome::Kind::TimedOut, 0},
         timeout_result, untouched},
        {"ArbitrateAddress signalled", WaitKind::ArbitrateAddress, WaitOutcome{WaitOutcome::Kind::Satisfied, 0}, 0,
         untouched},
        {"a service's wait writes nothing", std::nullopt, WaitOutcome{WaitOutcome::Kind::TimedOut, 0}, untouched,
         untouched},
        {"a call without an outcome writes nothing", WaitKind::WaitSynchronization1, std::nullopt, untouched,
         untouched},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        orvane_core::Machine m = kernel_test::fresh_machine();
        add_thread(m.kernel);
        // This has to come before the registers are filled, since making the thread current loads
        // its saved registers over them.
        schedule(m);  // the thread is current now
        ASSERT_EQ(m.kernel.current, 0u);
        m.cpu.regs[0] = untouched;
        m.cpu.regs[1] = untouched;
        m.kernel.threads[0].wait_kind = c.kind;
        m.kernel.threads[0].outcome = c.outcome;
        schedule(m);
        EXPECT_EQ(m.cpu.regs[0], c.r0);
        EXPECT_EQ(m.cpu.regs[1], c.r1);
        // Outcome and kind are cleared even in the rows that write nothing; a leftover half could
        // otherwise combine with the next wait and write a false result.
        EXPECT_FALSE(m.kernel.threads[0].outcome);
        EXPECT_FALSE(m.kernel.threads[0].wait_kind);
    }
}

// A time-out of zero still goes through a full wait: begun at tick 500 it is due at 500, so the
// next pass ends it without the clock moving.
TEST(Schedule, AZeroTickTimeOutWakesAtTheNextPassWithTheTimeOutResult) {
    orvane_core::Machine m = kernel_test::fresh_machine();
    add_thread(m.kernel);
    schedule(m);
    std::uint32_t event = kernel_test::add_event(m.kernel);
    // The handle gives the event a reference of its own, so it outlives the wait and the count can
    // be read at the end.
    new_handle(m.kernel, event, "Event");
    m.ticks = 500;
    begin_wait(m.kernel, {event}, false, 0, m.ticks);
    m.kernel.threads[0].wait_kind = WaitKind::WaitSynchronization1;  // as svc 0x24 sets it
    // begin_wait only asks for a pass. The thread stays current until schedule runs, which also
    // clears the request.
    EXPECT_TRUE(m.kernel.reschedule);
    schedule(m);
    EXPECT_FALSE(m.kernel.reschedule);
    EXPECT_EQ(m.kernel.current, 0u);
    EXPECT_EQ(m.kernel.threads[0].state, ThreadState::Running);
    EXPECT_EQ(m.cpu.regs[0], timeout_result);
    EXPECT_EQ(kernel_test::refs(m.kernel, event), 1u);  // the wait let go of it
}

// Loop detection compares the CPU with an earlier snapshot, which means nothing once another
// thread's registers are loaded. A switch therefore drops the snapshot together with its write
// log.
TEST(Schedule, ASwitchCancelsLoopDetection) {
    orvane_core::Machine m = kernel_test::fresh_machine();
    add_thread(m.kernel);
    m.ticks = 10'000;
    m.spin_next_probe = 0;
    m.spin_snapshot = orvane_core::CpuSnapshot{};
    orvane_core::memory::begin_bounded_write_log(m.memory);
    // Going from no current thread to thread 0 is already a switch.
    schedule(m);
    EXPECT_FALSE(m.spin_snapshot);
    EXPECT_FALSE(m.memory.write_log);
    // The next probe is put off to 2,048 ticks after the switch: 10,000 + 2,048.
    EXPECT_EQ(m.spin_next_probe, 12'048u);

    // No switch: the snapshot stays, and a later probe tick is kept.
    m.spin_snapshot = orvane_core::CpuSnapshot{};
    m.spin_next_probe = 50'000;
    schedule(m);
    EXPECT_TRUE(m.spin_snapshot);
    EXPECT_EQ(m.spin_next_probe, 50'000u);

    // Loop detection switched off stays off.
    m.spin_next_probe = orvane_core::never;
    // Priority 0x10 beats the current 0x30 and forces a real switch, which must not replace the
    // value that means off with a probe tick.
    add_thread(m.kernel, 0x10);
    schedule(m);
    EXPECT_EQ(m.kernel.current, 1u);
    EXPECT_EQ(m.spin_next_probe, orvane_core::never);
}

}  // namespace

// The main callback table and the calls answered inside native code: memory
// slow paths, interpreted instructions, waits, mutexes and their lending, the
// in-place switch, and the demo booted with a library.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "boot_fixture.h"
#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/recompiled/host_table.h"
#include "orvane_core/recompiled/in_place.h"
#include "platform/env.h"
#include "platform/file.h"
#include "recompiled_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace native_test;
using core::NativeExitKind;
using vantrel::abi::Context;

// The last mapped byte: a halfword here, or a word at page_end - 1, runs over into the unmapped
// page.
constexpr std::uint32_t page_end = run_test::globals + 0xFFF;  // the next page is unmapped

// A context whose callbacks reach the machine, with every register set to
// `fill`: the memory callbacks must not care.
struct HostCall {
    rec::RunState state;
    Context ctx{};
    // ctx.user keeps the address of the state member, so a HostCall has to stay where it was
    // built: a copy would still point at the first one's state. The fill also chooses the Thumb
    // flag: 0xA5A5A5A5 and 0xFFFFFFF1 are odd and give 1, while 0 gives 0.
    HostCall(NativeMachine& m, std::uint32_t fill) {
        state.machine = &m.machine;
        state.runner = m.runner;
        ctx.user = &state;
        std::fill(std::begin(ctx.r), std::end(ctx.r), fill);
        ctx.thumb = static_cast<std::uint8_t>(fill & 1);
    }
    const vantrel::abi::Host& host() const { return rec::main_host_table(); }
};

// Bytes are little-endian, so the word 0x44332211 puts 0x11 at page_end - 3 and 0x44 at page_end.
// A read that runs off the page gets zeros for the bytes beyond: the word at page_end - 1 is 33 44
// 00 00, or 0x00004433. A write that runs off keeps the bytes that fit: 0xDDCCBBAA at page_end - 1
// stores AA and BB, and the word becomes 0xBBAA2211.
TEST(MemoryCallbacks, ActOnTheirArgumentsAloneAndCrossPagesByteByByte) {
    struct Case {
        const char* name;
        std::function<std::uint32_t(HostCall&)> call;
        std::uint32_t result;
        std::uint32_t word;  // the word at page_end - 3 afterwards
    };
    const std::uint32_t at = page_end - 3;
    const std::vector<Case> cases = {
        {"read8", [](HostCall& h) { return h.host().read8(&h.ctx, page_end); }, 0x44, 0x44332211},
        {"read16 across", [](HostCall& h) { return h.host().read16(&h.ctx, page_end); }, 0x0044, 0x44332211},
        {"read32 across", [](HostCall& h) { return h.host().read32(&h.ctx, page_end - 1); }, 0x00004433, 0x44332211},
        {"read32 inside", [at](HostCall& h) { return h.host().read32(&h.ctx, at); }, 0x44332211, 0x44332211},
        {"write8", [](HostCall& h) { h.host().write8(&h.ctx, page_end, 0x99); return 0u; }, 0, 0x99332211},
        {"write16 across", [](HostCall& h) { h.host().write16(&h.ctx, page_end, 0xBBAA); return 0u; }, 0, 0xAA332211},
        {"write32 across", [](HostCall& h) { h.host().write32(&h.ctx, page_end - 1, 0xDDCCBBAA); return 0u; }, 0,
         0xBBAA2211},
        {"write32 inside", [at](HostCall& h) { h.host().write32(&h.ctx, at, 0x01020304); return 0u; }, 0, 0x01020304},
    };
    for (const Case& c : cases) {
        for (std::uint32_t fill : {0u, 0xA5A5A5A5u, 0xFFFFFFF1u}) {
            SCOPED_TRACE(std::string{c.name} + " registers " + std::to_string(fill));
            // A new machine for each fill, because the write cases change the word.
            NativeMachine m;
            mem::interp_write32(m.machine.memory, at, 0x44332211);
            HostCall h(m, fill);
            EXPECT_EQ(c.call(h), c.result);
            EXPECT_EQ(mem::interp_read32(m.machine.memory, at), c.word);
        }
    }
}

TEST(MemoryCallbacks, AnUnmappedPageBehindAHalfwordIsLoggedOnce) {
    testkit::LogCapture log("warn");
    NativeMachine m;
    mem::interp_write32(m.machine.memory, page_end - 3, 0x44332211);
    HostCall h(m, 0);
    EXPECT_EQ(h.host().read16(&h.ctx, page_end), 0x0044);
    EXPECT_EQ(h.host().read16(&h.ctx, page_end), 0x0044);
    EXPECT_EQ(std::ranges::count(log.messages("orvane_core::memory"), "access to unmapped guest address 0x08001000"),
              1);
}

// The interpreter as the machine has it, noting the machine's ticks at
// every step.
struct TicksSeen {
    core::Machine* machine = nullptr;
    std::vector<std::uint64_t> ticks;
    // self is the TicksSeen that the test stores in the Interpreter next to this function. The
    // ticks are noted before the step is passed on to the real interpreter, so the list holds the
    // clock as the instruction finds it.
    static orvane_cpu::StepExit arm(void* self, orvane_cpu::CpuState& cpu, mem::Memory& memory,
                                    std::uint32_t instruction) {
        auto* seen = static_cast<TicksSeen*>(self);
        seen->ticks.push_back(seen->machine->ticks);
        return core::cpu_interpreter().arm(nullptr, cpu, memory, instruction);
    }
};

// The callback gets an opcode from the compiled code, but the instruction that counts is the one
// the test puts in memory: r0 goes from 5 to 6 because add r0, r0, #1 ran.
TEST(InterpretCallback, RunsTheInstructionInMemoryNotTheOpcodeItIsGiven) {
    NativeMachine m;
    TicksSeen seen{&m.machine};
    m.machine.interpreter = core::Interpreter{&TicksSeen::arm, nullptr, &seen};
    mem::note_virtual_write(m.machine.memory, interpreted, 0xE2800001);  // add r0, r0, #1
    m.machine.ticks = 1000;
    m.machine.cpu.regs[0] = 5;
    core::NativeExit exit = m.run(interpreted, 100);
    EXPECT_EQ(m.machine.cpu.regs[0], 6u);
    EXPECT_EQ(m.runner->interpreted(), 1u);
    // 1000 before the run plus 1: the tick is charged before the interpreter gets the instruction,
    // so a step sees a clock that includes itself.
    EXPECT_EQ(seen.ticks, std::vector<std::uint64_t>{1001}) << "the interpreted instruction's tick";
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.machine.cpu.regs[15], no_code) << "native code went on after it and returned";
}

TEST(InterpretCallback, AnInterpretedBranchUnwindsAndTheRunGoesOnNativelyAtItsTarget) {
    NativeMachine m;
    // An ARM branch counts words from its own address plus 8: 0x3E words are 0xF8 bytes, so the
    // target lies 0x100 bytes after interpreted_branch.
    mem::note_virtual_write(m.machine.memory, interpreted_branch, 0xEA00003E);  // b set_r0
    core::NativeExit exit = m.run(interpreted_branch, 100);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.machine.cpu.regs[0], 0x77u);
    EXPECT_EQ(m.machine.cpu.regs[15], no_code);
    EXPECT_EQ(exit.ticks, 4u);
}

// The interpret callback doesn't serve the supervisor call itself: the run ends with the call
// number in a and r15 already past the instruction, so the caller can serve it and resume at the
// next one.
TEST(InterpretCallback, AnInterpretedSupervisorCallEndsTheRunWithIt) {
    NativeMachine m;
    mem::note_virtual_write(m.machine.memory, interpreted, 0xEF000001);  // svc #1
    core::NativeExit exit = m.run(interpreted, 100);
    EXPECT_EQ(exit.kind, NativeExitKind::SupervisorCall);
    EXPECT_EQ(exit.a, 1u);
    EXPECT_EQ(m.machine.cpu.regs[15], interpreted + 4);
}

TEST(LookupCallback, AJumpThroughTheLookupRunsItsTargetOrUnwindsToIt) {
    struct Case {
        std::uint32_t target;
        std::uint32_t r0;
        std::uint32_t r15;
    };
    // The first target has code, so the jump goes on natively, r0 becomes 0x77 and the run ends at
    // no_code. The second has none, so the run unwinds with r15 at the target itself and r0
    // untouched.
    for (const Case& c : {Case{set_r0, 0x77, no_code}, Case{no_code - 0x10, 0, no_code - 0x10}}) {
        NativeMachine m;
        m.machine.cpu.regs[5] = c.target;
        core::NativeExit exit = m.run(jump_r5, 100);
        EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
        EXPECT_EQ(m.machine.cpu.regs[0], c.r0);
        EXPECT_EQ(m.machine.cpu.regs[15], c.r15);
    }
}

// The sleep puts the other thread's registers into the cpu, so the first thread's native code
// can't carry on after the call. The run has to unwind, with the first thread's registers saved in
// its Thread, and the call isn't counted as answered.
TEST(InPlaceService, ACallAfterWhichAnotherThreadRunsUnwindsToTheRunLoop) {
    NativeMachine m;
    const std::uint32_t other = m.add_thread(blocks, "other");
    m.machine.cpu.regs[7] = 0x0A;  // SleepThread
    m.machine.cpu.regs[0] = 1'000'000;
    m.machine.cpu.regs[1] = 0;
    core::NativeExit exit = m.run(svc_r7, 1000);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.machine.kernel.current, other);
    const kernel::Thread& slept = m.machine.kernel.threads[m.thread];
    EXPECT_EQ(slept.state, kernel::ThreadState::Sleeping);
    EXPECT_EQ(slept.regs[15], svc_r7_after) << "it goes on after the call when it wakes";
    EXPECT_EQ(m.runner->answered, 0u);
}

// With no other thread to run, the same one is still current after the call, so the callback can
// return into the native code. The run goes on to no_code, and the call leaves one entry in the
// history.
TEST(InPlaceService, ACallServedInPlaceGoesOnNatively) {
    NativeMachine m;
    m.machine.cpu.regs[7] = 0x0A;  // SleepThread(0) with nobody else to run
    m.machine.cpu.regs[0] = 0;
    m.machine.cpu.regs[1] = 0;
    core::NativeExit exit = m.run(svc_r7, 1000);
    EXPECT_EQ(exit.kind, NativeExitKind::Stopped);
    EXPECT_EQ(m.machine.cpu.regs[15], no_code);
    EXPECT_EQ(m.runner->answered, 1u);
    EXPECT_EQ(m.newest_copies(svc_r7_after), 1u);
}

// Waits and releases answered straight through the in-place operations.
struct Objects {
    NativeMachine m;
    // Gives the object's id, which event_at takes; a guest array needs the handle that handle_of
    // makes from it.
    std::uint32_t event(bool signalled) {
        kernel::Event e;
        e.signalled = signalled;
        return kernel::insert_object(m.machine.kernel, e);
    }
    std::uint32_t mutex(std::optional<std::uint32_t> owner, std::uint32_t count) {
        kernel::Mutex x;
        x.owner = owner;
        x.count = count;
        return kernel::insert_object(m.machine.kernel, x);
    }
    kernel::Event& event_at(std::uint32_t id) { return std::get<kernel::Event>(*kernel::object_at(m.machine.kernel, id)); }
    kernel::Mutex& mutex_at(std::uint32_t id) { return std::get<kernel::Mutex>(*kernel::object_at(m.machine.kernel, id)); }
    // Handles of the objects as a guest array at `address`.
    void handles_at(std::uint32_t address, const std::vector<std::uint32_t>& objects) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            mem::interp_write32(m.machine.memory, address + 4 * static_cast<std::uint32_t>(i), m.handle_of(objects[i]));
        }
    }
    // The five numbers stand for r0 to r4: the low half of the time-out, the array, the count, the
    // wait-all flag and the high half. The time-out is zero here. An empty result means the wait
    // was declined.
    std::optional<rec::InPlaceAnswer> wait(std::uint32_t array, std::uint32_t count, bool all) {
        return rec::answer_wait_synchronization_n(m.machine, 100, wait_after, {0, array, count, all ? 1u : 0u, 0},
                                                  std::nullopt, std::nullopt, 10'000, *m.runner);
    }
};

// Nine handles take 36 bytes and fit the page, so it is their count that gets them declined. The
// array at page_end - 1 has two bytes on the mapped page and the rest beyond it. A declined wait
// must leave no trace, or serving the call afterwards would charge or take something twice.
TEST(InPlaceWait, DeclinesHandleArraysItCannotReadAtOnce) {
    struct Case {
        const char* name;
        std::uint32_t array;
        std::uint32_t count;
    };
    for (const Case& c : {Case{"nine handles", run_test::globals, 9}, Case{"no handles", run_test::globals, 0},
                          Case{"across the page end", page_end - 1, 2}}) {
        SCOPED_TRACE(c.name);
        Objects o;
        std::vector<std::uint32_t> events;
        for (std::uint32_t i = 0; i < c.count; ++i) events.push_back(o.event(true));
        o.handles_at(c.array, events);
        EXPECT_FALSE(o.wait(c.array, c.count, false));
        EXPECT_EQ(o.m.machine.ticks, 0u);
        for (std::uint32_t id : events) EXPECT_TRUE(o.event_at(id).signalled);
    }
}

// Wait-all takes its objects together: the event's signal is cleared and the mutex gets this
// thread as owner with count 1. The 100 ticks that go onto the clock also come off the budget,
// which leaves 9'900.
TEST(InPlaceWait, WaitAllOnASignalledEventAndAFreeMutexTakesBoth) {
    Objects o;
    const std::uint32_t event = o.event(true);
    const std::uint32_t mutex = o.mutex(std::nullopt, 0);
    o.handles_at(run_test::globals, {event, mutex});
    auto answer = o.wait(run_test::globals, 2, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->index, 0u);
    EXPECT_EQ(answer->budget, 10'000u - 100u);
    EXPECT_FALSE(o.event_at(event).signalled);
    EXPECT_EQ(o.mutex_at(mutex).owner, o.m.thread);
    EXPECT_EQ(o.mutex_at(mutex).count, 1u);
    EXPECT_EQ(o.m.machine.ticks, 100u);
    EXPECT_EQ(o.m.newest_copies(wait_after), 1u);
}

// Positions count from 0 in the array: the event at 0 isn't signalled, those at 1 and 2 are, and
// the lower one wins.
TEST(InPlaceWait, WaitAnyAnswersWithTheFirstSignalledOne) {
    Objects o;
    o.handles_at(run_test::globals, {o.event(false), o.event(true), o.event(true)});
    auto answer = o.wait(run_test::globals, 3, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->index, 1u);
}

// One release takes the count from 2 to 1 and keeps the owner. With another thread's id as owner,
// the release is declined and the count stays at 2.
TEST(InPlaceRelease, AMutexLockedTwiceStaysHeldOnceAndSomeoneElsesIsDeclined) {
    Objects o;
    const std::uint32_t twice = o.mutex(o.m.thread, 2);
    auto answer = rec::answer_release_mutex(o.m.machine, 100, release_after, o.m.handle_of(twice), std::nullopt,
                                            std::nullopt, 10'000, *o.m.runner);
    ASSERT_TRUE(answer);
    EXPECT_EQ(o.mutex_at(twice).owner, o.m.thread);
    EXPECT_EQ(o.mutex_at(twice).count, 1u);

    const std::uint32_t theirs = o.mutex(o.m.thread + 7, 2);
    EXPECT_FALSE(rec::answer_release_mutex(o.m.machine, 100, release_after, o.m.handle_of(theirs), std::nullopt,
                                           std::nullopt, 10'000, *o.m.runner));
    EXPECT_EQ(o.mutex_at(theirs).count, 2u);
}

// Each pass makes two calls, a wait and a release. With interface 7 both passes reach the host, 2
// x 2 = 4 calls; with interface 8 just the first does. The answered count is 4 either way, so
// answers made natively are accounted like the others.
TEST(MutexLending, OnlyALibraryOfInterfaceEightAnswersTheNextRelease) {
    struct Case {
        const char* library;
        std::uint32_t host_calls;
    };
    // Two passes of wait and release: interface 8 answers the second pass natively.
    for (const Case& c : {Case{ORVANE_FIXTURE_RUNNERABI7, 4}, Case{ORVANE_FIXTURE_RUNNER, 2}}) {
        SCOPED_TRACE(c.library);
        NativeMachine m(c.library);
        const std::uint32_t mutex = kernel::insert_object(m.machine.kernel, kernel::Mutex{});
        mem::interp_write32(m.machine.memory, run_test::globals, m.handle_of(mutex));
        m.machine.cpu.regs[4] = 2;
        m.machine.cpu.regs[6] = run_test::globals;
        const std::uint32_t before = m.svc_calls();
        m.run(mutex_loop, 100'000);
        EXPECT_EQ(m.svc_calls() - before, c.host_calls);
        EXPECT_EQ(m.runner->answered, 4u);
        EXPECT_EQ(m.newest_copies(release_after), 1u);
        const auto& lock = std::get<kernel::Mutex>(*kernel::object_at(m.machine.kernel, mutex));
        // Nothing stays lent when the run is over: the kernel's own object shows the mutex free.
        EXPECT_FALSE(lock.owner);
        EXPECT_EQ(lock.count, 0u);
    }
}

// The count catches a call added or dropped by accident, which the spot checks could miss. 0x100
// lies just past the counted range and has to be refused as well.
TEST(InPlaceList, HoldsTheThirtySevenCalls) {
    std::uint32_t count = 0;
    for (std::uint32_t number = 0; number < 0x100; ++number) count += rec::served_in_place(number) ? 1 : 0;
    EXPECT_EQ(count, 37u);
    for (std::uint32_t number : {0x14u, 0x25u, 0x28u, 0x0Au, 0xB3u}) EXPECT_TRUE(rec::served_in_place(number));
    for (std::uint32_t number : {0x01u, 0x03u, 0x12u, 0x32u, 0x100u}) EXPECT_FALSE(rec::served_in_place(number));
}

// The in-place switch is read once per process: these run as processes of
// their own (see CMakeLists.txt) and skip in the ordinary run.
struct SwitchCase {
    std::uint32_t number;
    NativeExitKind on;  // how the run ends with in-place service on
};
// Sleeping for 0 with no other thread stays in the run, like 0x28. 0x01 isn't on the in-place
// list, so it leaves for the run loop whether the switch is on or off.
const std::vector<SwitchCase> switch_cases = {
    {0x28, NativeExitKind::Stopped}, {0x0A, NativeExitKind::Stopped}, {0x01, NativeExitKind::ServeCall}};

// Each run starts at a supervisor call that takes its number from r7. With the switch off, the
// three numbers all have to leave as ServeCall, with the number in a and r15 after the call, so
// the run loop can serve them.
void run_switch_cases(bool on) {
    for (const SwitchCase& c : switch_cases) {
        SCOPED_TRACE(c.number);
        NativeMachine m;
        m.machine.cpu.regs[7] = c.number;
        m.machine.cpu.regs[0] = 0;
        m.machine.cpu.regs[1] = 0;
        core::NativeExit exit = m.run(svc_r7, 1000);
        if (on) {
            EXPECT_EQ(exit.kind, c.on);
        } else {
            EXPECT_EQ(exit.kind, NativeExitKind::ServeCall);
            EXPECT_EQ(exit.a, c.number);
            EXPECT_EQ(m.machine.cpu.regs[15], svc_r7_after);
        }
    }
}

TEST(SvcInPlaceProcess, NativeCallsAreServedInPlaceWhenUnset) {
    if (platform::env_var("ORVANE_SVC_IN_PLACE")) GTEST_SKIP() << "for ORVANE_SVC_IN_PLACE unset";
    run_switch_cases(true);
}

TEST(SvcInPlaceProcess, NativeCallsAllLeaveWhenZero) {
    if (platform::env_var("ORVANE_SVC_IN_PLACE") != std::optional<std::string>{"0"}) {
        GTEST_SKIP() << "for ORVANE_SVC_IN_PLACE=0";
    }
    run_switch_cases(false);
}

#ifdef ORVANE_DEMO_3DS
TEST(BootWithRunner, TheDemoRunsWithALibraryWhoseCodeLiesElsewhere) {
    auto expected = platform::read_text_file(ORVANE_DEMO_EXPECTED);
    ASSERT_TRUE(expected.has_value());
    testkit::LogCapture log("info");
    testkit::TempDir data;
    testkit::TempDir libraries;
    // The copy gets the name that boot looks for in recompiled_path; the runner check after
    // booting shows that it was found.
    std::filesystem::copy_file(ORVANE_FIXTURE_RUNNERFAR, libraries.path() / "0004000000F1A200.so");
    boot_test::FakeShell shell;
    shell.config.data_folder = data.path();
    shell.config.recompiled_path = libraries.path();
    auto booted = orvane_core::loader::boot_title(shell, ORVANE_DEMO_3DS);
    ASSERT_TRUE(booted.has_value()) << booted.error().message;
    core::Machine& m = shell.machine();
    // Without a LibraryRunner the interpreter alone could produce the right output, and the
    // comparison would say nothing about native code.
    EXPECT_NE(dynamic_cast<rec::LibraryRunner*>(m.runner.get()), nullptr);
    // Stops at the first frame whose output matches; the limit of 60 keeps a demo that never gets
    // there from looping for good.
    for (int frame = 0; frame < 60 && m.guest_output != *expected; ++frame) {
        ASSERT_EQ(core::run_frame(m), core::FrameOutcome::Completed) << "frame " << frame;
    }
    EXPECT_EQ(m.guest_output, *expected);
    EXPECT_FALSE(log.contains("can't run in this build"));
}
#endif

}  // namespace

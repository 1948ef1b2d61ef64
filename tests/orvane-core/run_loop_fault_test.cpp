// What goes wrong in guest code: branches to unmapped code, the thread exit
// address, undefined instructions and breakpoints; and how an instruction is
// fetched and r15 moved on.
#include <gtest/gtest.h>

#include <cstring>

#include "fmt/format.h"
#include "orvane_core/kernel/svc.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;
using platform::log::Level;

// Keeps the order of the log. Level and target must both match exactly, so lines of other modules
// do not disturb the counts.
std::vector<std::string> messages_at(const testkit::LogCapture& log, Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.level == level && record.target == target) out.push_back(record.message);
    }
    return out;
}

// Code bytes straight into the physical page, as the loader would place them.
void put_code(RunMachine& m, std::uint32_t address, std::vector<std::uint8_t> bytes) {
    // The physical page at 0x20100000 backs code_start, so the offset carries over: code_start +
    // 0x24 lies at 0x20100024.
    std::uint8_t* at = mem::physical_pointer(m.machine.memory.physical, 0x20100000 + (address - code_start),
                                             bytes.size());
    // Leaves only this helper, not the calling test, but keeps the copy from writing through null.
    ASSERT_NE(at, nullptr);
    std::memcpy(at, bytes.data(), bytes.size());
}

// A pass runs at most one instruction of the thread, so the count of passes limits how far a
// script gets.
void run_passes(RunMachine& m, int passes) {
    for (int i = 0; i < passes; ++i) m.pass();
}

TEST(RunLoopFaults, ABranchToUnmappedCodeIsReportedOnceAndEndsEachThreadThatTakesIt) {
    testkit::LogCapture log;
    RunMachine m;
    constexpr std::uint32_t target = 0x40000000;
    m.add_thread(code_start, "main");
    m.add_thread(code_start + 0x100, "worker");
    // main runs ten instructions, then jumps; worker jumps at once.
    m.step(code_start + 40, {.set = {{14, 0x00100044}}, .branch = target});
    // The two r14 values tell the threads apart in the report: main's 0x00100044 must appear, and
    // worker's 0x00100104 must not, because the target has been reported by then.
    m.step(code_start + 0x100, {.set = {{14, 0x00100104}}, .branch = target});
    // Fills the words at 0x00100024 and 0x00100028, the last two that main runs, so the history
    // below has bytes to show.
    put_code(m, code_start + 0x24, {0x00, 0x10, 0xA0, 0xE3, 0x1E, 0xFF, 0x2F, 0xE1});

    // Main needs eleven instructions and worker one, which leaves enough passes for both aborts.
    run_passes(m, 20);

    for (const auto& thread : m.machine.kernel.threads) EXPECT_EQ(thread.state, kernel::ThreadState::Exited);
    // The map counts both threads, while the fatal error below is listed once for the target.
    EXPECT_EQ(m.machine.unmapped_seen, (std::map<std::uint32_t, std::uint32_t>{{target, 2}}));
    EXPECT_EQ(m.machine.fatal_errors, std::vector<std::string>{"branch to unmapped 0x40000000 (lr 0x00100044)"});

    std::vector<std::string> errors = messages_at(log, Level::Error, "orvane_core");
    // One headline, one CPU state and one heading, then eight history lines. Worker's jump adds
    // none.
    ASSERT_EQ(errors.size(), 3u + 8u);
    EXPECT_EQ(errors[0], "prefetch abort: main branched to unmapped 0x40000000 from 0x00100044");
    EXPECT_NE(errors[1].find("CPU state (pc=0x40000000)"), std::string::npos);
    EXPECT_EQ(errors[2], "the instructions leading here were:");
    // The last eight passes before the jump's target, oldest first.
    EXPECT_EQ(errors[3], "  0x0010000C A [00, 00, 00, 00, 00, 00, 00, 00]");
    // Each history line shows eight bytes from its address on, so this one reaches into the next
    // instruction, and the line after it starts with the same four bytes.
    EXPECT_EQ(errors[9], "  0x00100024 A [00, 10, A0, E3, 1E, FF, 2F, E1]");
    EXPECT_EQ(errors[10], "  0x00100028 A [1E, FF, 2F, E1, 00, 00, 00, 00]");
}

// The exit address is not mapped code either, so it has to be recognised before the abort path, or
// each normal thread end would be reported as a fault.
TEST(RunLoopFaults, AThreadReturningToTheExitAddressEndsSilently) {
    testkit::LogCapture log;
    RunMachine m;
    m.add_thread();
    m.step(code_start, {.branch = kernel::thread_exit_address});  // bx lr, lr as every thread starts

    run_passes(m, 3);

    EXPECT_EQ(m.machine.kernel.threads[0].state, kernel::ThreadState::Exited);
    EXPECT_TRUE(m.machine.fatal_errors.empty());
    // The ordinary end of a thread must not be counted as a bad branch.
    EXPECT_TRUE(m.machine.unmapped_seen.empty());
    EXPECT_TRUE(messages_at(log, Level::Error, "orvane_core").empty());
    EXPECT_TRUE(messages_at(log, Level::Warn, "orvane_core").empty());
}

TEST(RunLoopFaults, UndefinedInstructionsAndBreakpointsAreSkipped) {
    struct Case {
        const char* name;
        bool thumb;
        std::uint32_t address;
        StepExit exit;
        std::uint32_t next;
        Level level;
        const char* message;
        std::size_t logged_after_two;  // lines after the instruction ran twice
    };
    const Case cases[] = {
        {"thumb undefined", true, 0x100002, {StepKind::UndefinedInstruction, 0x100002, 0xDE01}, 0x100004, Level::Error,
         "undefined instruction 0x0000DE01 at 0x00100002", 1},
        {"arm undefined", false, 0x100000, {StepKind::UndefinedInstruction, 0x100000, 0xE7F000F0}, 0x100004,
         Level::Error, "undefined instruction 0xE7F000F0 at 0x00100000", 1},
        {"arm breakpoint", false, 0x100000, {StepKind::Breakpoint, 0x100000, 5}, 0x100004, Level::Warn,
         "bkpt #5 at 0x00100000", 2},
        {"thumb breakpoint", true, 0x100002, {StepKind::Breakpoint, 0x100002, 5}, 0x100004, Level::Warn,
         "bkpt #5 at 0x00100002", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log;
        RunMachine m;
        // Bit 0 of the entry address selects Thumb and is not part of the address that runs.
        m.add_thread(c.address | (c.thumb ? 1 : 0));
        m.step(c.address, {.exit = c.exit});
        // The step after the skipped instruction jumps back, so three passes run address, next and
        // address again.
        m.step(c.next, {.branch = c.address});  // and round again

        run_passes(m, 3);

        ASSERT_EQ(m.interpreter.executed.size(), 3u);
        // Skipping moves on by the size of the instruction: 0x100000 to 0x100004 in ARM, 0x100002
        // to 0x100004 in Thumb.
        EXPECT_EQ(m.interpreter.executed[1].address, c.next);
        EXPECT_EQ(m.interpreter.executed[1].thumb, c.thumb);
        EXPECT_EQ(m.interpreter.executed[2].address, c.address);
        std::vector<std::string> lines = messages_at(log, c.level, "orvane_core");
        if (c.exit.kind == StepKind::UndefinedInstruction) {
            // Logged once per address with the CPU state; counted each time.
            EXPECT_EQ(m.machine.undefined_seen.at(c.address), 2u);
            // The instruction ran twice, yet there are only the message and the CPU state of the
            // first time.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], c.message);
            EXPECT_NE(lines[1].find(fmt::format("CPU state (pc=0x{:08X})", c.address)), std::string::npos);
        } else {
            // A breakpoint is logged on each visit and is not counted as undefined.
            EXPECT_EQ(lines, std::vector<std::string>(c.logged_after_two, c.message));
            EXPECT_TRUE(m.machine.undefined_seen.empty());
        }
        // Neither kind may end the thread.
        EXPECT_EQ(m.machine.kernel.threads[0].state, kernel::ThreadState::Running);
    }
}

TEST(RunLoopFetch, InstructionsAreFetchedWhereThePassBeganAndR15MovesOn) {
    struct Case {
        const char* name;
        std::uint32_t entry;  // bit 0 for Thumb
        std::vector<std::uint8_t> bytes;
        std::uint32_t instruction;
        std::uint32_t r15_seen;
        std::uint32_t next;
    };
    // The first address past the mapped code.
    const std::uint32_t last = code_start + code_size;
    // The executor sees r15 at the instruction plus 8 in ARM or plus 4 in Thumb, and the loop then
    // leaves it at plus 4 or plus 2. For Thumb at code_start + 6 that is + 10, then + 8. Bytes are
    // read low first, so 34 12 is 0x1234. The ARM cases at a page end start two bytes before it,
    // so half of the word comes from beyond the page.
    const Case cases[] = {
        {"arm", code_start + 8, {0x78, 0x56, 0x34, 0x12}, 0x12345678, code_start + 16, code_start + 12},
        {"thumb", code_start + 6 + 1, {0x34, 0x12}, 0x1234, code_start + 10, code_start + 8},
        {"thumb at a page end", code_start + 0xFFE + 1, {0xCD, 0xAB}, 0xABCD, code_start + 0x1002,
         code_start + 0x1000},
        // A word that leaves the mapped code reads zeros past its end.
        {"arm across into unmapped", last - 2 , {0x11, 0x22}, 0x2211, last + 6, last + 2},
        {"arm across two pages", code_start + 0xFFE, {0x11, 0x22, 0x33, 0x44}, 0x44332211, code_start + 0x1006,
         code_start + 0x1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log;
        RunMachine m;
        m.add_thread(c.entry);
        // Bit 0 is dropped, as the bytes belong at the instruction's real address.
        put_code(m, c.entry & ~1u, c.bytes);

        m.pass();

        ASSERT_EQ(m.interpreter.executed.size(), 1u);
        EXPECT_EQ(m.interpreter.executed[0].instruction, c.instruction);
        EXPECT_EQ(m.interpreter.executed[0].r15, c.r15_seen);
        // The watch hooks are there during the instruction and are gone again after the pass, as
        // checked below.
        EXPECT_TRUE(m.interpreter.executed[0].hooks_installed);
        EXPECT_EQ(m.machine.cpu.regs[15], c.next);
        EXPECT_FALSE(m.machine.cpu.pc_written);
        EXPECT_FALSE(m.machine.memory.watch_hooks);
        // One interpreted instruction costs one tick.
        EXPECT_EQ(m.machine.ticks, 1u);
        EXPECT_EQ(m.machine.interpreted_count, 1u);
    }
}

TEST(RunLoopFetch, AWrittenR15IsLeftWhereTheInstructionPutIt) {
    RunMachine m;
    m.add_thread();
    m.step(code_start, {.branch = code_start + 0x40});
    m.pass();
    // Adding the usual four bytes after the jump would give code_start + 0x44.
    EXPECT_EQ(m.machine.cpu.regs[15], code_start + 0x40);
    // The mark must not outlive its instruction, or the next one would look like a jump too.
    EXPECT_FALSE(m.machine.cpu.pc_written);
}

TEST(RunLoopSteps, ASupervisorCallReachesTheDispatcherWithItsNumber) {
    testkit::LogCapture log;
    RunMachine m;
    m.add_thread();
    // The number 0xFE has no implementation, so both the result in r0 and the log line show that
    // the dispatcher was reached and which number it got.
    m.step(code_start, {.exit = {StepKind::SupervisorCall, 0xFE, 0}});
    m.pass();
    EXPECT_EQ(m.machine.cpu.regs[0], kernel::result_not_implemented);
    EXPECT_TRUE(log.contains("unimplemented svc 0xFE at 0x00100000"));
}

TEST(RunLoopSteps, AHintClearsTheFlagAndAsksForAReschedule) {
    RunMachine m;
    m.add_thread();
    m.pass();  // schedules the thread
    // Scheduling is done by now, so a flag that is true at the end can only come from the hint.
    m.machine.kernel.reschedule = false;
    // Starts non-zero, so that the zero below proves the hint cleared it.
    m.machine.cpu.core_flag = 1;
    m.step(code_start + 4, {.exit = {StepKind::Hint, 0, 0}});

    m.pass();

    EXPECT_EQ(m.machine.cpu.core_flag, 0);
    EXPECT_TRUE(m.machine.kernel.reschedule);
    // The hint counts as a finished instruction: r15 goes from code_start + 4 to code_start + 8.
    EXPECT_EQ(m.machine.cpu.regs[15], code_start + 8);
}

}  // namespace

// Hand-encoded words through the executors the machine installs, no cross
// compiler needed: the loop, the supervisor call and the return to the exit
// address, in ARM and in Thumb.
#include <gtest/gtest.h>

#include "orvane_core/interpreter.h"
#include "orvane_core/kernel/svc.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;

// A machine whose interpreter is the real one, with `code` at the code start.
struct RealMachine : RunMachine {
    explicit RealMachine(std::vector<std::uint8_t> code) {
        machine.interpreter = core::cpu_interpreter();
        EXPECT_TRUE(mem::write_physical(machine.memory, 0x20100000, code));
    }
};

// r0 and r1 start as all ones, so only GetSystemTick's answer can make
// them a tick count.
void mark_result_registers(core::Machine& machine, std::uint32_t thread) {
    machine.kernel.threads[thread].regs[0] = 0xFFFFFFFF;
    machine.kernel.threads[thread].regs[1] = 0xFFFFFFFF;
}

void expect_clean(const core::Machine& machine) {
    EXPECT_TRUE(machine.fatal_errors.empty());
    EXPECT_TRUE(machine.undefined_seen.empty());
    EXPECT_TRUE(machine.unmapped_seen.empty());
    EXPECT_FALSE(machine.faulted);
}

TEST(InstalledExecutor, ArmReturnToTheExitAddressEndsTheThread) {
    RealMachine m(arm_words({0xE12FFF1E}));  // bx lr
    std::uint32_t thread = m.add_thread();
    EXPECT_EQ(m.run_until(1000), core::FrameOutcome::Completed);
    EXPECT_EQ(m.machine.kernel.threads[thread].state, kernel::ThreadState::Exited);
    expect_clean(m.machine);
}

TEST(InstalledExecutor, ArmSupervisorCallThenALoopToItself) {
    RealMachine m(arm_words({0xEF000028, 0xEAFFFFFE}));  // svc 0x28; b .
    mark_result_registers(m.machine, m.add_thread());
    m.run_until(200000);
    const auto& cpu = m.machine.cpu;
    EXPECT_FALSE(cpu.cpsr.t);
    EXPECT_EQ(cpu.regs[1], 0u);  // the tick of the call fits in r0
    EXPECT_LE(cpu.regs[0], m.machine.ticks);
    EXPECT_GE(m.machine.ticks, 200000u);
    expect_clean(m.machine);
}

TEST(InstalledExecutor, ThumbSupervisorCallThenALoopToItself) {
    RealMachine m(thumb_halves({0xDF28, 0xE7FE}));  // svc 0x28; b .
    mark_result_registers(m.machine, m.add_thread(code_start | 1));
    m.run_until(200000);
    const auto& cpu = m.machine.cpu;
    EXPECT_TRUE(cpu.cpsr.t);
    EXPECT_EQ(cpu.regs[1], 0u);
    EXPECT_LE(cpu.regs[0], m.machine.ticks);
    expect_clean(m.machine);
}

}  // namespace

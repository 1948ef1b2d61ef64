#pragma once
// A machine for the run-loop tests: code at 0x00100000, a stack below
// 0x10000000, one page of globals at 0x08000000, the scripted interpreter
// and the recording devices and GPU calls installed.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/machine.h"
#include "run_loop_fakes.h"
#include "testkit/testkit.h"

namespace run_test {

namespace kernel = orvane_core::kernel;

inline constexpr std::uint32_t code_start = 0x00100000;
inline constexpr std::uint32_t code_size = 0x10000;
inline constexpr std::uint32_t stack_top = 0x10000000;
inline constexpr std::uint32_t stack_size = 0x10000;
inline constexpr std::uint32_t globals = 0x08000000;

inline core::MachineConfig quiet_config(bool spin_detection = true) {
    core::MachineConfig config = core::default_machine_config();
    config.fixed_clock_ms = 0;
    config.spin_detection = spin_detection;
    return config;
}

struct RunMachine {
    testkit::FakeClock clock;
    core::Machine machine;
    FakeInterpreter interpreter;
    CallLog log;

    explicit RunMachine(core::MachineConfig config = quiet_config())
        : machine(core::new_machine(std::move(config), clock)) {
        mem::map_range(machine.memory, code_start, 0x20100000, code_size, 5, mem::MemoryState::Code);
        mem::map_range(machine.memory, stack_top - stack_size, 0x20200000, stack_size, 3, mem::MemoryState::Private);
        mem::map_range(machine.memory, globals, 0x20300000, mem::page_size, 3, mem::MemoryState::Private);
        interpreter.install(machine);
        install_recording_devices(machine, log);
        machine.gpu_hooks = std::make_unique<RecordingGpuHooks>(log);
    }
    // The machine's tables point at the fakes here.
    RunMachine(const RunMachine&) = delete;
    RunMachine& operator=(const RunMachine&) = delete;

    std::uint32_t add_thread(std::uint32_t entry = code_start, std::string name = "main",
                             std::uint32_t priority = 0x30) {
        return kernel::create_thread(machine.kernel, name, entry, stack_top, 0, priority, 0);
    }
    // A thread that sleeps until `wake`, never scheduled before.
    std::uint32_t add_sleeper(std::uint64_t wake) {
        std::uint32_t index = add_thread(code_start, "sleeper");
        machine.kernel.threads[index].state = kernel::ThreadState::Sleeping;
        machine.kernel.threads[index].wake_tick = wake;
        return index;
    }
    void step(std::uint32_t address, ScriptedStep step) { interpreter.script[address] = std::move(step); }
    std::uint32_t word(std::uint32_t address) { return mem::interp_read32(machine.memory, address); }
    core::FrameOutcome pass() { return core::run_loop(machine, machine.frame_deadline); }
    // Passes until `ticks` reaches `until` or a pass ends the title.
    core::FrameOutcome run_until(std::uint64_t until) {
        while (machine.ticks < until) {
            core::FrameOutcome outcome = pass();
            if (outcome != core::FrameOutcome::Completed) return outcome;
        }
        return core::FrameOutcome::Completed;
    }
};

// Code bytes, little-endian, from ARM words or Thumb halfwords.
inline std::vector<std::uint8_t> arm_words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return bytes;
}

inline std::vector<std::uint8_t> thumb_halves(std::initializer_list<std::uint16_t> halves) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t h : halves) {
        bytes.push_back(static_cast<std::uint8_t>(h));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return bytes;
}

}  // namespace run_test

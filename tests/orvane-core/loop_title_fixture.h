#pragma once
// A title that only sleeps, booted as often as a test needs. Machines booted
// from it are alike, so records saved from one load into another as they
// would into a machine the player booted from the same dump. Its code at
// 0x00100000 loops on SleepThread(1 ms) and touches no memory; threads the
// tests create start there too, so frames run whichever thread is picked.
#include <cstdint>
#include <initializer_list>
#include <span>

#include "boot_fixture.h"
#include "boot_shell_fake.h"
#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/memory/memory.h"

namespace state_test {

inline constexpr std::uint32_t loop_entry = 0x00100000;
// The title's .data page: writable, and untouched by the code.
inline constexpr std::uint32_t loop_data = 0x00102000;

inline testkit::NcchSpec loop_title() {
    testkit::NcchSpec spec = boot_test::small_title();
    const std::uint32_t words[] = {
        0xE59F0008,  // loop: ldr r0, [pc, #8]: 1,000,000 ns
        0xE3A01000,  // mov r1, #0
        0xEF00000A,  // svc 0x0A (SleepThread)
        0xEAFFFFFB,  // b loop
        0x000F4240,
    };
    testkit::Bytes code(0x3000, 0);
    for (std::size_t i = 0; i < std::size(words); ++i) {
        for (std::size_t b = 0; b < 4; ++b) code[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    spec.exefs = {{".code", code}};
    return spec;
}

struct LoopMachine {
    LoopMachine() {
        shell.config.data_folder = dir.path();
        auto booted = orvane_core::loader::boot_title(shell, boot_test::write_title(dir / "loop.cxi", loop_title()));
        if (!booted) ADD_FAILURE() << booted.error().message;
    }
    LoopMachine(const LoopMachine&) = delete;
    LoopMachine& operator=(const LoopMachine&) = delete;

    orvane_core::Machine& machine() { return shell.machine(); }
    orvane_core::kernel::Kernel& kernel() { return machine().kernel; }

    // One scheduling pass, as the run loop makes it when asked to.
    void schedule() { orvane_core::kernel::schedule(machine()); }
    // Serves supervisor call `number` as the current thread, with r0, r1, ...
    // set in order first.
    void call(std::uint32_t number, std::initializer_list<std::uint32_t> registers = {}) {
        std::uint32_t n = 0;
        for (std::uint32_t value : registers) machine().cpu.regs[n++] = value;
        orvane_core::kernel::dispatch_svc(machine(), number);
    }
    std::uint32_t r(unsigned n) { return machine().cpu.regs[n]; }
    // A handle the last call gave in r1.
    std::uint32_t made(std::uint32_t number, std::initializer_list<std::uint32_t> registers = {}) {
        call(number, registers);
        EXPECT_EQ(r(0), 0u) << "svc 0x" << std::hex << number;
        return r(1);
    }
    void set_words(std::uint32_t address, std::span<const std::uint32_t> words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            orvane_core::memory::write_u32(machine().memory, address, static_cast<std::uint32_t>(4 * i), words[i]);
        }
    }

    testkit::TempDir dir;
    boot_test::FakeShell shell;
};

}  // namespace state_test

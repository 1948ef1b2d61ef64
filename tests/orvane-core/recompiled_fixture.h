#pragma once
// A run-loop machine with the runner fixture library attached through the
// machine's natives switch, its one thread scheduled, and helpers to run a
// fixture function natively the way the run loop does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "build_paths.h"
#include "orvane_core/front_end.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/recompiled/runner.h"
#include "run_loop_fixture.h"

namespace native_test {

namespace core = orvane_core;
namespace rec = orvane_core::recompiled;
namespace kernel = orvane_core::kernel;
namespace mem = orvane_core::memory;

// The fixture's functions (tests/fixtures/native/runner_fixture.c).
inline constexpr std::uint32_t base = 0x00100000;
inline constexpr std::uint32_t blocks = base + 0x000;
inline constexpr std::uint32_t svc_r7 = base + 0x100;
inline constexpr std::uint32_t svc_r7_after = base + 0x108;
inline constexpr std::uint32_t tick_poll = base + 0x200;
inline constexpr std::uint32_t tick_after = base + 0x208;
inline constexpr std::uint32_t mutex_loop = base + 0x300;
inline constexpr std::uint32_t wait_after = base + 0x30C;
inline constexpr std::uint32_t release_after = base + 0x314;
inline constexpr std::uint32_t interpreted = base + 0x400;
inline constexpr std::uint32_t interpreted_branch = base + 0x500;
inline constexpr std::uint32_t set_r0 = base + 0x600;
inline constexpr std::uint32_t jump_r5 = base + 0x700;
inline constexpr std::uint32_t recurse = base + 0x800;
// Where the functions return to: mapped, but no native code.
inline constexpr std::uint32_t no_code = base + 0xFF0;

struct NativeMachine : run_test::RunMachine {
    rec::LibraryRunner* runner = nullptr;
    std::uint32_t thread = 0;
    std::uint32_t (*svc_calls)() = nullptr;

    explicit NativeMachine(const char* library = ORVANE_FIXTURE_RUNNER,
                           core::MachineConfig config = run_test::quiet_config())
        : RunMachine(std::move(config)) {
        machine.interpreter = core::cpu_interpreter();
        auto loaded = vantrel::abi::load_library_symbols(library);
        EXPECT_TRUE(loaded) << loaded.error();
        auto counter = loaded->handle->symbol("fixture_svc_calls");
        EXPECT_TRUE(counter);
        svc_calls = reinterpret_cast<std::uint32_t (*)()>(*counter);
        auto made = machine.config.natives_switch(std::move(*loaded));
        EXPECT_TRUE(made) << made.error();
        runner = dynamic_cast<rec::LibraryRunner*>(made->get());
        machine.runner = std::move(*made);
        thread = add_thread(blocks);
        kernel::schedule(machine);
        EXPECT_EQ(machine.kernel.current, thread);
    }

    // Runs from `pc` for `budget` ticks with the run loop's hooks, as the run
    // loop's native attempt calls it; the deadline defaults to the budget's end.
    core::NativeExit run(std::uint32_t pc, std::uint64_t budget, std::optional<std::uint64_t> stop_at = std::nullopt,
                         std::optional<std::uint64_t> event_at = std::nullopt,
                         std::optional<std::uint64_t> deadline = std::nullopt) {
        machine.cpu.regs[15] = pc & ~1u;
        machine.cpu.cpsr.t = (pc & 1) != 0;
        machine.cpu.regs[14] = no_code;
        return resume(budget, stop_at, event_at, deadline);
    }
    // The same from wherever the thread is.
    core::NativeExit resume(std::uint64_t budget, std::optional<std::uint64_t> stop_at = std::nullopt,
                            std::optional<std::uint64_t> event_at = std::nullopt,
                            std::optional<std::uint64_t> deadline = std::nullopt) {
        auto moved = std::move(machine.runner);
        machine.memory.watch_hooks = core::machine_watch_hooks(machine);
        core::NativeExit exit =
            moved->run_native(machine, budget, stop_at, event_at, deadline.value_or(machine.ticks + budget));
        machine.memory.watch_hooks.reset();
        machine.runner = std::move(moved);
        return exit;
    }

    std::uint32_t handle_of(std::uint32_t object) { return kernel::new_handle(machine.kernel, object, "test"); }
    // How many of the newest pass-history entries are `address`, in a row.
    std::size_t newest_copies(std::uint32_t address) const {
        std::size_t copies = 0;
        const auto& history = machine.pc_history;
        for (std::size_t i = 1; i <= history.size(); ++i) {
            if (history[(machine.pc_history_position + history.size() - i) % history.size()] != address) break;
            ++copies;
        }
        return copies;
    }
};

}  // namespace native_test

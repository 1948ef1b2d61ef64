#pragma once
// Supervisor calls answered without leaving native code: GetSystemTick,
// WaitSynchronizationN and ReleaseMutex, when the answer is a complete
// transition of the machine that no other thread could tell from the call's
// ordinary service. Also the bookkeeping of the answers generated code made
// by itself.
#include <array>
#include <cstdint>
#include <optional>

#include "vantrel/abi/recomp_abi.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::recompiled {

class LibraryRunner;

inline constexpr std::uint64_t probe_delay_after_answer = 2048;

// The native code for `return_address` when a call answered at tick `t`
// may go on natively; none when it must be served the ordinary way.
vantrel::abi::Code may_answer_in_place(Machine& machine, std::uint64_t t, std::uint32_t return_address,
                                       std::optional<std::uint64_t> stop, std::optional<std::uint64_t> event,
                                       LibraryRunner& runner);

struct InPlaceAnswer {
    std::uint64_t budget = 0;  // max(end - ticks after the answer, 1)
    std::uint32_t index = 0;   // WaitSynchronizationN: the handle that ended the wait
};

// The caller puts `now` (the tick before the cost) into r0 and r1.
std::optional<InPlaceAnswer> answer_get_system_tick(Machine& machine, std::uint64_t now, std::uint32_t return_address,
                                                    std::optional<std::uint64_t> stop,
                                                    std::optional<std::uint64_t> event, std::uint64_t end,
                                                    LibraryRunner& runner);
// `registers` are r0 to r4 of the call: r1 the handle array, r2 the count,
// r3 the wait-all flag.
std::optional<InPlaceAnswer> answer_wait_synchronization_n(Machine& machine, std::uint64_t now,
                                                           std::uint32_t return_address,
                                                           const std::array<std::uint32_t, 5>& registers,
                                                           std::optional<std::uint64_t> stop,
                                                           std::optional<std::uint64_t> event, std::uint64_t end,
                                                           LibraryRunner& runner);
std::optional<InPlaceAnswer> answer_release_mutex(Machine& machine, std::uint64_t now, std::uint32_t return_address,
                                                  std::uint32_t handle, std::optional<std::uint64_t> stop,
                                                  std::optional<std::uint64_t> event, std::uint64_t end,
                                                  LibraryRunner& runner);

// `count` GetSystemTick answers generated code made at `site`, the last at
// `tick` (before its cost).
void account_tick_answers(Machine& machine, std::uint32_t site, std::uint64_t count, std::uint64_t tick);
// The addresses generated code answered, from its 64-entry trail written
// round; `count` answers in all, the time reached `new_ticks`.
void account_trail(Machine& machine, const std::uint32_t* trail, std::uint64_t count, std::uint64_t tick,
                   std::uint64_t new_ticks);

// What every answer and every accounting does: no loop-detection snapshot,
// no fallback mark, and no probe before `tick` + 2,048.
void note_answered(Machine& machine, std::uint64_t tick);
// Pushes an address into the pass history.
void push_history(Machine& machine, std::uint32_t address);

}  // namespace orvane_core::recompiled

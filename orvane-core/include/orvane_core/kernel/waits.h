#pragma once
// Waits on kernel objects, timers and pulse objects: what signals an object
// for a waiting thread, what a satisfied wait takes from it, and the wake-up
// times the run loop skips to.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/kernel/kernel.h"

namespace orvane_core::kernel {

// Whether the object would end a wait of `thread` now. Kinds that are never
// waited on, empty slots and ids past the table count as signalled.
bool object_signalled(const Kernel& kernel, std::uint32_t id, std::uint32_t thread);
// What a satisfied wait takes: a one-shot Event or Timer is cleared, a Mutex
// goes to the thread (once more), a Semaphore counts down.
void consume_wait_object(Kernel& kernel, std::uint32_t id, std::uint32_t thread);

// Puts the current thread into WaitingObjects on `list`, each live object
// held by the wait. `timeout` in ticks from `now`; none waits for ever.
// Services that make their requester wait call this themselves and leave
// `wait_kind` none, so the wait's end writes no result. Without a current
// thread nothing happens.
void begin_wait(Kernel& kernel, std::vector<std::uint32_t> list, bool wait_all, std::optional<std::uint64_t> timeout,
                std::uint64_t now);
// Lets go of the thread's wait list and time-out.
void end_wait(Kernel& kernel, std::uint32_t index);

// Signals and re-arms every armed timer whose deadline has come, then
// clears at once the pulse timers nobody waits on.
void fire_due_timers(Kernel& kernel, std::uint64_t now);
// The same without `reschedule` and without the clean-up, which the
// scheduling pass does itself; true when some timer fired.
bool fire_timers_for_pass(Kernel& kernel, std::uint64_t now);
// Signals an Event; a pulse event nobody waits on is left alone.
void signal_event(Kernel& kernel, std::uint32_t id);

// Some armed timer in `timers` has its deadline at or before `tick`.
bool timer_due(const Kernel& kernel, std::uint64_t tick);
// The earliest tick a blocked thread can wake by itself: its time-out, or
// the deadline of an armed timer it waits on. None when nothing is blocked
// or no such tick exists.
std::optional<std::uint64_t> next_wake_tick(const Kernel& kernel);

}  // namespace orvane_core::kernel

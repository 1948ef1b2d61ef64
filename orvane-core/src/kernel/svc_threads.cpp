// The thread calls: ending the process, making and ending threads, sleeping,
// priorities and ids.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kernel/svc_calls.h"
#include "orvane_core/kernel/resources.h"
#include "orvane_core/kernel/svc_csnd.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "platform/log.h"

namespace orvane_core::kernel {

// Carries out the guest's thread calls. Arguments are read from the machine's registers, the
// kernel's thread table is read or changed, and a successful answer puts 0 in register 0 and a
// value, if there is one, in register 1. Calls that take a handle first turn it into an index into
// kernel.threads, and answer with an error when that fails. Creating or ending a thread, or
// changing its priority, sets kernel.reschedule instead of choosing the next thread on the spot.
void svc_exit_process(Machine& machine) {
    platform::log::info(svc_log_target, "guest called svcExitProcess");
    if (machine.unload_3gx_plugin) machine.unload_3gx_plugin(machine);
    release_csnd(machine);
    Kernel& kernel = machine.kernel;
    // Waits, mutexes and TLS stay as they were: nothing runs again.
    for (Thread& thread : kernel.threads) thread.state = ThreadState::Exited;
    kernel.current.reset();
    kernel.reschedule = true;
    machine.exited = true;
}

void svc_create_thread(Machine& machine) {
    Kernel& kernel = machine.kernel;
    // Registers 0 and 1 carry both arguments and results, so the arguments are copied out before
    // anything is written back.
    const std::uint32_t priority = reg(machine, 0);
    const std::uint32_t entry = reg(machine, 1);
    const std::uint32_t argument = reg(machine, 2);
    const std::uint32_t stack_top = reg(machine, 3);
    const auto processor = static_cast<std::int32_t>(reg(machine, 4));

    // The count is read before create_thread raises it, so the number in the name is also the
    // thread's id: with thread_count at 5 the thread is "thread5" with id 5, whichever index it
    // gets.
    std::string name = fmt::format("thread{}", kernel.thread_count);
    std::uint32_t index = create_thread(kernel, name, entry, stack_top, argument, priority, processor);
    alloc_tls_page(machine.memory, kernel.threads[index]);
    std::uint32_t handle = new_handle(kernel, thread_object(kernel, index), "Thread");
    platform::log::debug(svc_log_target,
                         "svcCreateThread: {} handle 0x{:X} priority {} core {} entry 0x{:08X} arg 0x{:08X} stack "
                         "0x{:08X}",
                         name, handle, priority, processor, entry, argument, stack_top);
    reg(machine, 0) = 0;
    reg(machine, 1) = handle;
}

void svc_exit_thread(Machine& machine) {
    Kernel& kernel = machine.kernel;
    // The name is logged first because exit_thread clears kernel.current, after which the current
    // thread can't be looked up any more.
    const Thread* thread = current_thread(kernel);
    if (thread == nullptr) return;
    platform::log::debug(svc_log_target, "thread {} exited", thread->name);
    exit_thread(kernel, *kernel.current);
}

void svc_sleep_thread(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint64_t ns = reg_pair(machine, 0, 1);
    const std::uint64_t now = machine.ticks;
    std::uint64_t timeout = 0;
    // A sleep of 0 ns is a yield, and the branches below decide how long it lasts: yield_ticks if
    // another thread can run, 0 if a wake-up is already due, otherwise no sleep at all.
    if (ns != 0) {
        timeout = nanoseconds_to_ticks(ns);
    } else if (other_runnable(kernel)) {
        timeout = yield_ticks;
    } else if (auto wake = next_wake_tick(kernel); wake && *wake <= now) {
        // Something is due already: step aside so the pass can see to it.
        timeout = 0;
    } else {
        // Nothing else could run: go on, with a fresh slice.
        if (Thread* thread = current_thread(kernel)) thread->slice_start = now;
        reg(machine, 0) = 0;
        return;
    }
    // The sum saturates, so a huge sleep ends at the largest tick instead of wrapping round to one
    // already past.
    sleep_current_until(machine, saturating_add(now, timeout));
    reg(machine, 0) = 0;
}

void svc_get_thread_priority(Machine& machine) {
    const std::uint32_t handle = reg(machine, 1);
    std::optional<std::uint32_t> thread = thread_by_handle(machine.kernel, handle);
    if (!thread) {
        answer_invalid_handle(machine, "svcGetThreadPriority", handle);
        return;
    }
    reg(machine, 0) = 0;
    reg(machine, 1) = machine.kernel.threads[*thread].priority;
}

void svc_set_thread_priority(Machine& machine) {
    const std::uint32_t handle = reg(machine, 0);
    std::optional<std::uint32_t> thread = thread_by_handle(machine.kernel, handle);
    if (!thread) {
        answer_invalid_handle(machine, "svcSetThreadPriority", handle);
        return;
    }
    // Compared unsigned: a negative priority is the least important one.
    machine.kernel.threads[*thread].priority = std::min(reg(machine, 1), max_priority);
    // The new priority may change which thread ought to run, even when it isn't the caller's own.
    machine.kernel.reschedule = true;
    reg(machine, 0) = 0;
}

void svc_get_thread_id(Machine& machine) {
    const std::uint32_t handle = reg(machine, 1);
    std::optional<std::uint32_t> thread = thread_by_handle(machine.kernel, handle);
    if (!thread) {
        answer_invalid_handle(machine, "svcGetThreadId", handle);
        return;
    }
    reg(machine, 0) = 0;
    reg(machine, 1) = machine.kernel.threads[*thread].id;
}

}  // namespace orvane_core::kernel

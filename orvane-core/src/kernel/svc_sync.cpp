// The synchronisation calls: mutexes, semaphores, events, timers, address
// arbiters, waits on objects, and closing and duplicating handles.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kernel/svc_calls.h"
#include "orvane_core/kernel/svc_csnd.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "platform/log.h"

namespace orvane_core::kernel {

namespace {

// The numbers are the guest's own. svc_arbitrate_address turns away anything above 4 before
// casting, so the rest of the code sees only these five.
enum class ArbitrationType : std::uint32_t {
    Signal = 0,
    WaitIfLessThan = 1,
    DecrementAndWaitIfLessThan = 2,
    WaitIfLessThanWithTimeout = 3,
    DecrementAndWaitIfLessThanWithTimeout = 4,
};

// Used for the trace line only. The switch has no default, so a compiler can point out an
// enumerator added later without a name; the "?" after it covers values outside the enum.
std::string_view arbitration_name(ArbitrationType type) {
    switch (type) {
        case ArbitrationType::Signal: return "Signal";
        case ArbitrationType::WaitIfLessThan: return "WaitIfLessThan";
        case ArbitrationType::DecrementAndWaitIfLessThan: return "DecrementAndWaitIfLessThan";
        case ArbitrationType::WaitIfLessThanWithTimeout: return "WaitIfLessThanWithTimeout";
        case ArbitrationType::DecrementAndWaitIfLessThanWithTimeout: return "DecrementAndWaitIfLessThanWithTimeout";
    }
    return "?";
}

// Gives null both for an unknown handle and for a handle to another kind of object, so callers
// treat the two alike. A caller that must tell them apart has to use resolve_handle itself, as
// svc_clear_event does.
template <class Kind>
Kind* resolve_as(Kernel& kernel, std::uint32_t handle) {
    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    return id ? object_as<Kind>(kernel, *id) : nullptr;
}

std::uint32_t add_named(Kernel& kernel, KernelObject object, std::string_view handle_name) {
    return new_handle(kernel, insert_object(kernel, std::move(object)), handle_name);
}

// The time-out part of the waits: none for a negative one, ticks otherwise.
std::optional<std::uint64_t> wait_timeout(std::int64_t ns) {
    // Zero also gives no time-out here, although a wait of zero means a poll. Both wait calls
    // answer a zero time-out themselves before they get this far, so the value that reaches this
    // line is negative or positive.
    if (ns <= 0) return std::nullopt;
    return nanoseconds_to_ticks(static_cast<std::uint64_t>(ns));
}

// Walks the waiters in the order they were added and wakes up to `value` threads waiting on
// `address`, or all of them when `value` is negative. The list is rebuilt on the way, so entries
// that no longer match a waiting thread drop out.
void arbiter_signal(Machine& machine, std::uint32_t id, std::uint32_t address, std::int32_t value) {
    Kernel& kernel = machine.kernel;
    // Set before the arbiter is looked up, so a signal asks for a reschedule even when it wakes
    // nobody.
    kernel.reschedule = true;
    auto* arbiter = object_as<AddressArbiter>(kernel, id);
    if (arbiter == nullptr) return;
    std::vector<std::uint32_t> woken;
    std::set<std::uint32_t> taken;
    std::vector<ArbiterWaiter> kept;
    for (const ArbiterWaiter& waiter : arbiter->waiters) {
        if (waiter.address != address) {
            kept.push_back(waiter);
            continue;
        }
        // An entry can outlive its wait, so it counts only if the thread is still waiting on this
        // very address. The index is checked against the thread list first because the other two
        // tests use it.
        bool waiting = waiter.thread < kernel.threads.size() &&
                       kernel.threads[waiter.thread].state == ThreadState::WaitingAddress &&
                       kernel.threads[waiter.thread].arbiter_address == address;
        // Outdated and repeated entries are dropped without using up a wake. arbiter_wait appends
        // without looking for an older entry of the same thread, so the set makes sure one thread
        // is not counted twice.
        if (!waiting || taken.contains(waiter.thread)) continue;
        // With value 2 and threads 3, 5 and 7 waiting, 3 and 5 are taken and 7 stays listed for
        // the next signal. Value 0 wakes nobody and keeps the valid waiters.
        if (value >= 0 && taken.size() >= static_cast<std::uint32_t>(value)) {
            kept.push_back(waiter);
            continue;
        }
        taken.insert(waiter.thread);
        woken.push_back(waiter.thread);
    }
    arbiter->waiters = std::move(kept);
    // The threads are woken only after the new list is stored, so the arbiter is already
    // consistent when end_wait runs. Outcome and state are written after end_wait, so these values
    // are the ones that stand.
    for (std::uint32_t index : woken) {
        end_wait(kernel, index);
        Thread& thread = kernel.threads[index];
        thread.outcome = WaitOutcome{WaitOutcome::Kind::Satisfied, 0};
        thread.state = ThreadState::Ready;
    }
}

// Blocks the current thread only while the guest word is below `value`; otherwise it returns at
// once and the caller's success answer stands. The thread is then made ready again by
// arbiter_signal or, for the timed kinds, through its wake tick.
void arbiter_wait(Machine& machine, std::uint32_t id, std::uint32_t address, ArbitrationType type,
                  std::int32_t value, std::int64_t timeout_ns) {
    Kernel& kernel = machine.kernel;
    auto word = static_cast<std::int32_t>(memory::read_u32(machine.memory, address, 0));
    // The comparison is signed. With value 1, a word of 1 returns here and is not decremented,
    // while a word of 0 goes on to wait.
    if (value <= word) return;
    bool decrement = type == ArbitrationType::DecrementAndWaitIfLessThan ||
                     type == ArbitrationType::DecrementAndWaitIfLessThanWithTimeout;
    // Subtracting as unsigned lets the lowest value wrap, where a signed subtraction would
    // overflow, which C++ leaves undefined. A word of 0 is stored as 0xFFFFFFFF, which reads back
    // as -1.
    if (decrement) memory::write_u32(machine.memory, address, 0, static_cast<std::uint32_t>(word) - 1u);
    Thread* thread = current_thread(kernel);
    if (thread == nullptr) return;
    const std::uint32_t index = *kernel.current;
    if (auto* arbiter = object_as<AddressArbiter>(kernel, id)) arbiter->waiters.push_back({index, address});
    // Ends whatever wait state the thread still carries before the new one is filled in. Run
    // later, it could undo the fields set below.
    end_wait(kernel, index);
    thread = &kernel.threads[index];
    thread->arbiter_address = address;
    bool timed = type == ArbitrationType::WaitIfLessThanWithTimeout ||
                 type == ArbitrationType::DecrementAndWaitIfLessThanWithTimeout;
    // A negative time-out on a timed kind sets no wake tick, so the thread waits until it is
    // signalled. Zero is let through and gives a wake tick based on the present tick, so the
    // thread still blocks first.
    if (timed && timeout_ns >= 0) {
        // The saturating sum keeps a huge time-out far in the future; a wrapped one would lie in
        // the past and end the wait at once.
        thread->wake_tick = saturating_add(machine.ticks, nanoseconds_to_ticks(static_cast<std::uint64_t>(timeout_ns)));
    }
    thread->wait_kind = WaitKind::ArbitrateAddress;
    thread->state = ThreadState::WaitingAddress;
    kernel.reschedule = true;
}

}  // namespace

void svc_create_mutex(Machine& machine) {
    Kernel& kernel = machine.kernel;
    Mutex mutex{"Mutex", std::nullopt, 0};
    // A nonzero register 1 asks for a mutex that starts out locked by the caller. It is read
    // before the new handle is written to the same register.
    if (reg(machine, 1) != 0) {
        // With no current thread the mutex is still locked once, but has no owner.
        mutex.owner = current_thread(kernel) != nullptr ? kernel.current : std::nullopt;
        mutex.count = 1;
    }
    reg(machine, 1) = add_named(kernel, std::move(mutex), "Mutex");
    reg(machine, 0) = 0;
}

void svc_release_mutex(Machine& machine) {
    const std::uint32_t handle = reg(machine, 0);
    auto* mutex = resolve_as<Mutex>(machine.kernel, handle);
    if (mutex == nullptr) {
        answer_invalid_handle(machine, "svcReleaseMutex", handle);
        return;
    }
    // Whoever releases it, owner or not, counts it down.
    std::uint32_t was = mutex->count;
    // A count of 0 stays 0 instead of wrapping to a huge one that would take billions of releases
    // to clear.
    if (was > 0) mutex->count = was - 1;
    // From a count of 2 the mutex goes to 1 and keeps its owner. From 1 it becomes free, and a
    // reschedule is asked for so that a thread waiting on it can get its turn.
    if (was <= 1) {
        mutex->owner.reset();
        machine.kernel.reschedule = true;
    }
    reg(machine, 0) = 0;
}

void svc_create_semaphore(Machine& machine) {
    auto initial = static_cast<std::int32_t>(reg(machine, 1));
    auto maximum = static_cast<std::int32_t>(reg(machine, 2));
    // Both counts were read above, before this write, because register 1 brings in the initial
    // count and takes back the handle.
    reg(machine, 1) = add_named(machine.kernel, Semaphore{"Semaphore", initial, maximum}, "Semaphore");
    reg(machine, 0) = 0;
}

void svc_release_semaphore(Machine& machine) {
    const std::uint32_t handle = reg(machine, 1);
    auto* semaphore = resolve_as<Semaphore>(machine.kernel, handle);
    if (semaphore == nullptr) {
        answer_invalid_handle(machine, "svcReleaseSemaphore", handle);
        return;
    }
    std::int32_t old = semaphore->count;
    // The add wraps like the guest's own arithmetic.
    auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + reg(machine, 2));
    // The count stops at the maximum, and the call still succeeds: with 1 held, 3 released and a
    // maximum of 2, the sum is 4 and the count becomes 2.
    semaphore->count = std::min(sum, semaphore->max);
    machine.kernel.reschedule = true;
    reg(machine, 0) = 0;
    // The guest gets the count from before the release, 1 in the example above. Register 1 also
    // held the handle, so it is written last.
    reg(machine, 1) = static_cast<std::uint32_t>(old);
}

void svc_create_event(Machine& machine) {
    Event event{"Event", false, reset_type_from_guest(reg(machine, 1))};
    reg(machine, 1) = add_named(machine.kernel, std::move(event), "Event");
    reg(machine, 0) = 0;
}

void svc_signal_event(Machine& machine) {
    const std::uint32_t handle = reg(machine, 0);
    std::optional<std::uint32_t> id = resolve_handle(machine.kernel, handle);
    if (!id) {
        answer_invalid_handle(machine, "svcSignalEvent", handle);
        return;
    }
    // Only the handle has been checked here, not the kind of object behind it; the id is passed on
    // as it is.
    signal_event(machine.kernel, *id);
    reg(machine, 0) = 0;
}

void svc_clear_event(Machine& machine) {
    const std::uint32_t handle = reg(machine, 0);
    std::optional<std::uint32_t> id = resolve_handle(machine.kernel, handle);
    if (!id) {
        answer_invalid_handle(machine, "svcClearEvent", handle);
        return;
    }
    // A valid handle to something other than an event changes nothing and still answers success,
    // while an unknown handle was turned away above.
    if (auto* event = object_as<Event>(machine.kernel, *id)) event->signalled = false;
    reg(machine, 0) = 0;
}

void svc_create_timer(Machine& machine) {
    Kernel& kernel = machine.kernel;
    // A new timer has no deadline, so it is not running until svc_set_timer gives it one. The id
    // is kept because it is needed twice, for the timer list and for the handle, which is why
    // add_named is not used.
    std::uint32_t id = insert_object(kernel, Timer{"Timer", std::nullopt, 0, false, reset_type_from_guest(reg(machine, 1))});
    kernel.timers.push_back(id);
    reg(machine, 1) = new_handle(kernel, id, "Timer");
    reg(machine, 0) = 0;
}

void svc_set_timer(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    // The two 64-bit times are spread over registers 1 to 4 out of order: the first delay is in 2
    // and 3, the interval in 1 and 4.
    auto initial = static_cast<std::int64_t>(reg_pair(machine, 2, 3));
    auto interval = static_cast<std::int64_t>(reg_pair(machine, 1, 4));
    // Timers that are already due fire under their old settings before this one gets a new
    // deadline.
    fire_due_timers(kernel, machine.ticks);
    auto* timer = resolve_as<Timer>(kernel, handle);
    if (timer == nullptr) {
        answer_invalid_handle(machine, "svcSetTimer", handle);
        return;
    }
    // A first delay of zero or less makes the deadline the present tick, so the timer is due
    // straight away. A negative interval is stored as 0.
    std::uint64_t initial_ticks = initial < 1 ? 0 : nanoseconds_to_ticks(static_cast<std::uint64_t>(initial));
    timer->deadline = saturating_add(machine.ticks, initial_ticks);
    timer->interval = interval < 0 ? 0 : nanoseconds_to_ticks(static_cast<std::uint64_t>(interval));
    // Clears the signal of an earlier run, including one raised by the fire_due_timers call above,
    // so a wait on the timer sees only the new deadline.
    timer->signalled = false;
    reg(machine, 0) = 0;
}

void svc_cancel_timer(Machine& machine) {
    // Comes first so that a deadline already passed still signals the timer. Cancelling then
    // removes only what lies ahead and leaves `signalled` as it is.
    fire_due_timers(machine.kernel, machine.ticks);
    if (auto* timer = resolve_as<Timer>(machine.kernel, reg(machine, 0))) timer->deadline.reset();
    reg(machine, 0) = 0;
}

void svc_clear_timer(Machine& machine) {
    // Comes first so that an expiry already due is cleared as well. Without it, that expiry would
    // turn up later as a fresh signal. The deadline stays, so the timer keeps running.
    fire_due_timers(machine.kernel, machine.ticks);
    if (auto* timer = resolve_as<Timer>(machine.kernel, reg(machine, 0))) timer->signalled = false;
    reg(machine, 0) = 0;
}

void svc_create_address_arbiter(Machine& machine) {
    reg(machine, 1) = add_named(machine.kernel, AddressArbiter{}, "AddressArbiter");
    reg(machine, 0) = 0;
}

void svc_arbitrate_address(Machine& machine) {
    const std::uint32_t handle = reg(machine, 0);
    const std::uint32_t address = reg(machine, 1);
    const std::uint32_t type_number = reg(machine, 2);
    const auto value = static_cast<std::int32_t>(reg(machine, 3));
    // The time-out is read for each kind but used only by the two timed ones.
    const auto timeout_ns = static_cast<std::int64_t>(reg_pair(machine, 4, 5));
    if (type_number > 4) {
        reg(machine, 0) = result_unknown_operation;
        return;
    }
    const auto type = static_cast<ArbitrationType>(type_number);
    std::optional<std::uint32_t> id = resolve_handle(machine.kernel, handle);
    if (!id) {
        answer_invalid_handle(machine, "svcArbitrateAddress", handle);
        return;
    }
    // Written before the work because arbiter_signal and arbiter_wait do not touch the registers,
    // so this is the answer when the call does not block.
    reg(machine, 0) = 0;
    // The level is checked first so that the extra read of guest memory is made only when the line
    // will be logged.
    if (platform::log::enabled(platform::log::Level::Trace, svc_log_target)) {
        auto word = static_cast<std::int32_t>(memory::read_u32(machine.memory, address, 0));
        platform::log::trace(svc_log_target, "svcArbitrateAddress({}) on 0x{:08X} value {} (memory holds {})",
                             arbitration_name(type), address, value, word);
    }
    if (type == ArbitrationType::Signal) {
        arbiter_signal(machine, *id, address, value);
    } else {
        arbiter_wait(machine, *id, address, type, value, timeout_ns);
    }
}

void svc_close_handle(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    // Found before the handle is closed, since the object may be gone afterwards, and used only
    // after closing. A session id is kept instead of a pointer so that nothing refers to the
    // closed object.
    std::optional<std::uint32_t> session;
    if (std::optional<std::uint32_t> id = resolve_handle(kernel, handle)) {
        const auto* client = object_as<ClientSession>(kernel, *id);
        // Only the last handle to a csnd:SND session gives its memory back.
        if (client != nullptr && client->name == "csnd:SND" && kernel.objects.slots[*id]->refs == 1) {
            session = client->session;
        }
    }
    close_handle(kernel, handle);
    if (session) release_csnd_session(machine, *session);
    reg(machine, 0) = 0;
}

// Goes from the cheapest answer to the dearest: a bad handle, no running thread, an object that is
// already signalled, a poll that fails, and only then a real wait.
void svc_wait_synchronization1(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    const auto timeout_ns = static_cast<std::int64_t>(reg_pair(machine, 2, 3));
    const std::uint64_t now = machine.ticks;
    // Brings timers up to the present tick first, so that a wait on a timer already due succeeds
    // at once.
    fire_due_timers(kernel, now);
    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    if (!id) {
        if (svc_first_warning(machine.cpu, "WaitSynchronization1 invalid handle"))
            platform::log::warn(svc_log_target, "svcWaitSynchronization1 on invalid handle 0x{:X}", handle);
        reg(machine, 0) = result_invalid_handle;
        return;
    }
    if (current_thread(kernel) == nullptr) {
        reg(machine, 0) = 0;
        return;
    }
    const std::uint32_t thread = *kernel.current;
    if (object_signalled(kernel, *id, thread)) {
        // Being signalled and being taken are separate steps. The wait is granted to this thread
        // here, so the object must be consumed before the call returns.
        consume_wait_object(kernel, *id, thread);
        reg(machine, 0) = 0;
        return;
    }
    // Time-out 0 is a poll, and the object was tested above, so even a poll can succeed. A
    // negative time-out waits without limit.
    if (timeout_ns == 0) {
        reg(machine, 0) = timeout_result;
        return;
    }
    // Register 0 is not written on this path, because the result is not known until the wait ends.
    begin_wait(kernel, {*id}, false, wait_timeout(timeout_ns), now);
    if (Thread* current = current_thread(kernel)) current->wait_kind = WaitKind::WaitSynchronization1;
}

void svc_wait_synchronization_n(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t array = reg(machine, 1);
    const std::uint32_t count = reg(machine, 2);
    const bool wait_all = reg(machine, 3) != 0;
    // The low half of the time-out comes in register 0 and the high half in register 4. Register 0
    // also takes the result, so this has to be read before any answer is written.
    const auto timeout_ns = static_cast<std::int64_t>(reg_pair(machine, 0, 4));
    const std::uint64_t now = machine.ticks;
    fire_due_timers(kernel, now);

    // The console takes at most a few dozen; a huge count would have the
    // host read gigabytes of guest words.
    if (count > max_wait_synchronization_handles) {
        if (svc_first_warning(machine.cpu, "WaitSynchronizationN count"))
            platform::log::warn(svc_log_target, "svcWaitSynchronizationN with {} handles", count);
        reg(machine, 0) = result_invalid_handle;
        return;
    }
    // Every handle is resolved before any object is tested, so one bad handle fails the call with
    // nothing consumed.
    std::vector<std::uint32_t> objects;
    objects.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t handle = memory::read_u32(machine.memory, array, 4u * i);
        std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
        if (!id) {
            if (svc_first_warning(machine.cpu, "WaitSynchronizationN invalid handle"))
                platform::log::warn(svc_log_target, "svcWaitSynchronizationN: invalid handle 0x{:X} at index {}", handle,
                                i);
            reg(machine, 0) = result_invalid_handle;
            return;
        }
        objects.push_back(*id);
    }
    if (current_thread(kernel) == nullptr) {
        reg(machine, 0) = 0;
        return;
    }
    const std::uint32_t thread = *kernel.current;
    if (wait_all) {
        // Tests all objects before consuming any, so a thread never ends up holding some of them
        // while it waits for the rest. An empty list counts as all signalled and succeeds at once.
        bool all = std::ranges::all_of(objects, [&](std::uint32_t id) { return object_signalled(kernel, id, thread); });
        if (all) {
            for (std::uint32_t id : objects) consume_wait_object(kernel, id, thread);
            reg(machine, 0) = 0;
            reg(machine, 1) = 0;
            return;
        }
    } else {
        // The lowest signalled index wins and only that object is consumed. If the second and
        // third of three are signalled, the guest gets index 1 and the third stays signalled. An
        // empty list finds nothing and goes on to the time-out.
        for (std::uint32_t i = 0; i < objects.size(); ++i) {
            if (!object_signalled(kernel, objects[i], thread)) continue;
            consume_wait_object(kernel, objects[i], thread);
            reg(machine, 0) = 0;
            reg(machine, 1) = i;
            return;
        }
    }
    if (timeout_ns == 0) {
        reg(machine, 0) = timeout_result;
        return;
    }
    // The list is moved into the wait, so `objects` must not be used after this line.
    begin_wait(kernel, std::move(objects), wait_all, wait_timeout(timeout_ns), now);
    if (Thread* current = current_thread(kernel)) current->wait_kind = WaitKind::WaitSynchronizationN;
}

void svc_duplicate_handle(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 1);
    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    if (!id) {
        if (svc_first_warning(machine.cpu, "DuplicateHandle invalid handle"))
            platform::log::warn(svc_log_target, "svcDuplicateHandle on invalid handle 0x{:X}", handle);
        reg(machine, 0) = result_invalid_handle;
        return;
    }
    auto named = kernel.handles.names.find(handle);
    // A copy of the name, so that new_handle is not given a reference into the table of names
    // while it adds a handle. A handle with no recorded name passes on "?".
    std::string name = named != kernel.handles.names.end() ? named->second : std::string{"?"};
    reg(machine, 0) = 0;
    // The new handle leads to the same object id, so both handles share one state: signalling an
    // event through one is seen through the other.
    reg(machine, 1) = new_handle(kernel, *id, name);
}

}  // namespace orvane_core::kernel

// Thread creation and ending.
#include "orvane_core/kernel/threads.h"

#include <algorithm>

#include "orvane_core/kernel/waits.h"
#include "platform/log.h"

namespace orvane_core::kernel {

namespace {

// Someone besides `thread_objects` still holds the thread's Thread object
// (a handle, a wait): its index must not be reused yet.
bool still_referenced(const Kernel& kernel, std::uint32_t index) {
    // thread_objects maps a thread index to a slot number in kernel.objects, and that slot may
    // since have been emptied or given to another object, hence the checks before the count is
    // trusted.
    auto it = kernel.thread_objects.find(index);
    if (it == kernel.thread_objects.end()) return false;
    const auto& slots = kernel.objects.slots;
    if (it->second >= slots.size() || !slots[it->second]) return false;
    const ObjectSlot& slot = *slots[it->second];
    const auto* held = std::get_if<ThreadObject>(&slot.object);
    // An entry naming some other object is stale: the thread's own object
    // is gone.
    if (held == nullptr || held->thread != index) return false;
    // One reference belongs to thread_objects itself, so a count of 1 means nobody else holds the
    // thread, and 2 means one handle or wait still does.
    return slot.refs >= 2;
}

// Blocks given back by exit_thread are used first. Only when there are none is a new one cut, at
// tls_first plus tls_size for each block cut before: with tls_count at 2 that is tls_first + 2 *
// tls_size.
std::uint32_t take_tls(Kernel& kernel) {
    if (!kernel.free_tls.empty()) {
        std::uint32_t address = *kernel.free_tls.begin();
        kernel.free_tls.erase(kernel.free_tls.begin());
        return address;
    }
    std::uint32_t address = tls_first + tls_size * kernel.tls_count;
    kernel.tls_count += 1;
    return address;
}

}  // namespace

std::uint32_t create_thread(Kernel& kernel, std::string_view name, std::uint32_t entry, std::uint32_t stack_top,
                            std::uint32_t argument, std::uint32_t priority, std::int32_t processor) {
    // Stays the old size throughout, so index == count means no ended thread could be replaced and
    // the new one is appended.
    auto count = static_cast<std::uint32_t>(kernel.threads.size());
    std::uint32_t index = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (kernel.threads[i].state == ThreadState::Exited && !still_referenced(kernel, i)) {
            index = i;
            break;
        }
    }
    if (index < count) forget_thread(kernel, index);

    std::uint32_t tls = take_tls(kernel);

    Thread thread;
    thread.index = index;
    thread.name = std::string{name};
    thread.regs[0] = argument;
    thread.regs[13] = stack_top;
    // Register 14 is the link register, so an entry function that simply returns lands on
    // thread_exit_address.
    thread.regs[14] = thread_exit_address;
    // Bit 0 of the entry selects Thumb and isn't part of the address: 0x00100001 starts at
    // 0x00100000 with the T flag set.
    thread.regs[15] = entry & ~1u;
    thread.flags = orvane_cpu::Psr{};
    thread.flags.t = (entry & 1) != 0;
    thread.flags.mode = orvane_cpu::Mode::System;
    thread.fpexc = 0x40000000;  // VFP enabled
    thread.thread_register = tls;
    thread.tls = tls;
    // Compared unsigned: a negative priority from the guest becomes 63 too.
    thread.priority = std::min(priority, max_priority);
    thread.state = ThreadState::Ready;
    thread.entry = entry;
    thread.stack_top = stack_top;
    thread.processor = processor;
    thread.fresh_slice = true;
    // Ids come from a counter that only rises here, so a thread put into a reused index still gets
    // an id of its own.
    thread.id = kernel.thread_count;
    kernel.thread_count += 1;

    platform::log::debug(log_target, "created thread {} '{}' entry=0x{:08X} sp=0x{:08X} prio={}", index, name, entry,
                         stack_top, priority);

    if (index < count) {
        kernel.threads[index] = std::move(thread);
    } else {
        kernel.threads.push_back(std::move(thread));
    }
    kernel.reschedule = true;
    return index;
}

void exit_thread(Kernel& kernel, std::uint32_t index) {
    if (index >= kernel.threads.size()) return;
    // Gives back the references held by the wait list and clears the wake tick, so the ended
    // thread keeps no object alive.
    end_wait(kernel, index);
    Thread& thread = kernel.threads[index];
    thread.outcome.reset();
    thread.wait_kind.reset();
    thread.state = ThreadState::Exited;
    kernel.free_tls.insert(thread.tls);

    for (auto& slot : kernel.objects.slots) {
        if (!slot) continue;
        auto* mutex = std::get_if<Mutex>(&slot->object);
        if (mutex == nullptr || mutex->owner != index) continue;
        platform::log::debug(log_target, "thread {} ended holding {}, it goes to whoever waits on it", thread.name,
                             mutex->name);
        // Without an owner the mutex counts as signalled for any thread in object_signalled, so a
        // waiter can take it with a count starting from 0.
        mutex->owner.reset();
        mutex->count = 0;
    }

    // Ending some other thread leaves the running one current.
    if (kernel.current == index) kernel.current.reset();
    kernel.reschedule = true;
}

// The pointer goes into the kernel.threads vector, so it must not be kept across a create_thread,
// which may move the elements.
Thread* current_thread(Kernel& kernel) {
    if (!kernel.current || *kernel.current >= kernel.threads.size()) return nullptr;
    return &kernel.threads[*kernel.current];
}

const Thread* current_thread(const Kernel& kernel) {
    if (!kernel.current || *kernel.current >= kernel.threads.size()) return nullptr;
    return &kernel.threads[*kernel.current];
}

bool other_runnable(const Kernel& kernel) {
    for (std::size_t i = 0; i < kernel.threads.size(); ++i) {
        // With no current thread the comparison is false for each index, so nothing is skipped.
        if (kernel.current == i) continue;
        if (runnable(kernel.threads[i].state)) return true;
    }
    return false;
}

}  // namespace orvane_core::kernel

// The check of a decoded kernel before it replaces the running one. The
// kernel's operations trust their own tables: the scheduler and the services
// index the thread list by `current`, by mutex owners and by arbiter waiters,
// and a new object takes the slot the free list names. A state whose tables
// disagree would send those reads and writes past the host's vectors, so
// such a state is refused whole. Only what no running kernel makes is
// refused; what a running kernel leaves stale on its own is kept, because
// the kernel already copes with it.
#include <algorithm>
#include <vector>

#include "orvane_core/kernel/thread.h"
#include "orvane_core/state/kernel_record.h"

namespace orvane_core::state {
namespace {

namespace k = kernel;

bool occupied(const k::Kernel& kernel, std::uint32_t id) { return k::object_at(kernel, id) != nullptr; }

template <class Kind>
bool holds(const k::Kernel& kernel, std::uint32_t id) {
    return k::object_as<Kind>(kernel, id) != nullptr;
}

// A TLS block the kernel hands out: block n at tls_first + n * tls_size.
bool tls_block(std::uint32_t address) {
    return address >= k::tls_first && (address - k::tls_first) % k::tls_size == 0;
}

// Every free-list entry names a free slot, and none is there twice.
bool free_list_sound(const k::ObjectTable& table) {
    std::vector<bool> listed(table.slots.size(), false);
    for (std::uint32_t id : table.free) {
        if (id >= table.slots.size() || table.slots[id] || listed[id]) return false;
        listed[id] = true;
    }
    return true;
}

// The thread indices the objects keep name threads that are there.
bool object_threads_known(const k::Kernel& kernel) {
    const std::size_t threads = kernel.threads.size();
    return std::ranges::all_of(kernel.objects.slots, [threads](const std::optional<k::ObjectSlot>& slot) {
        if (!slot) return true;
        if (const auto* object = std::get_if<k::ThreadObject>(&slot->object)) return object->thread < threads;
        if (const auto* mutex = std::get_if<k::Mutex>(&slot->object)) return !mutex->owner || *mutex->owner < threads;
        if (const auto* arbiter = std::get_if<k::AddressArbiter>(&slot->object)) {
            return std::ranges::all_of(arbiter->waiters,
                                       [threads](const k::ArbiterWaiter& waiter) { return waiter.thread < threads; });
        }
        return true;
    });
}

bool threads_sound(const k::Kernel& kernel) {
    for (std::size_t i = 0; i < kernel.threads.size(); ++i) {
        const k::Thread& thread = kernel.threads[i];
        if (thread.index != i || thread.priority > k::max_priority || !tls_block(thread.tls)) return false;
    }
    return std::ranges::all_of(kernel.free_tls, tls_block);
}

bool kernel_sound(const k::Kernel& kernel) {
    const std::size_t threads = kernel.threads.size();
    if (!free_list_sound(kernel.objects) || !threads_sound(kernel) || !object_threads_known(kernel)) return false;
    if (kernel.current && *kernel.current >= threads) return false;
    for (const auto& [handle, id] : kernel.handles.map) {
        if (!occupied(kernel, id)) return false;
    }
    for (const auto& [thread, id] : kernel.thread_objects) {
        if (thread >= threads || !holds<k::ThreadObject>(kernel, id)) return false;
    }
    return !kernel.process_object || holds<k::Process>(kernel, *kernel.process_object);
}

}  // namespace

Result<void> check_kernel_record(const k::Kernel& kernel) {
    if (!kernel_sound(kernel)) return std::unexpected(refusal(kernel_ids_refused));
    return {};
}

}  // namespace orvane_core::state

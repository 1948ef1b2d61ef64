// Releasing what csnd:SND sessions hold, when their last handle closes and
// when the process exits.
#include "orvane_core/kernel/svc_csnd.h"

#include <vector>

#include "orvane_core/machine.h"

namespace orvane_core::kernel {

void release_csnd_session(Machine& machine, std::uint32_t session) {
    services::CsndState& csnd = machine.csnd;
    auto entry = csnd.sessions.find(session);
    if (entry == csnd.sessions.end()) return;
    // The record is moved out and erased before anything is released, so a second release of the
    // same session finds nothing and returns.
    const services::CsndSession held = std::move(entry->second);
    csnd.sessions.erase(entry);

    Kernel& kernel = machine.kernel;
    if (held.shared_memory_object) {
        const std::uint32_t id = *held.shared_memory_object;
        const auto* block = object_as<SharedMemory>(kernel, id);
        // Unmapping comes first because it reads the block's address and size, and the block may
        // be gone once its references are dropped.
        if (block != nullptr && block->mapped_at) memory::unmap_range(machine.memory, *block->mapped_at, block->size);
        // The handle's reference, then the one the session held itself.
        close_handle(kernel, held.shared_memory_handle);
        release_object(kernel, id);
    }
    if (held.mutex_object) {
        close_handle(kernel, held.mutex_handle);
        release_object(kernel, *held.mutex_object);
    }
    if (held.shared_memory) {
        memory::fcram_free(machine.memory.physical, held.shared_memory->physical, held.shared_memory->size);
    }
    for (std::size_t unit = 0; unit < csnd.capture_unit_taken.size(); ++unit) {
        // Bit n stands for unit n: a mask of 0b101 frees units 0 and 2 and leaves units held by
        // other sessions alone.
        if ((held.capture_units >> unit) & 1) csnd.capture_unit_taken[unit] = false;
    }
}

void release_csnd(Machine& machine) {
    // The ids are copied first, since each release erases from the map and would invalidate the
    // iterator of a loop over it.
    std::vector<std::uint32_t> sessions;
    sessions.reserve(machine.csnd.sessions.size());
    for (const auto& [id, session] : machine.csnd.sessions) sessions.push_back(id);
    for (std::uint32_t id : sessions) release_csnd_session(machine, id);
}

}  // namespace orvane_core::kernel

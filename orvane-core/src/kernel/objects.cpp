/*
 * Turns guest numbers into kernel object types and names, and gives back the heap storage that an
 * object in the KernelObject variant still holds.
 */
#include "orvane_core/kernel/objects.h"

#include <array>
#include <type_traits>

namespace orvane_core::kernel {

ResetType reset_type_from_guest(std::uint32_t value) {
    if (value == 1) return ResetType::Sticky;
    if (value == 2) return ResetType::Pulse;
    return ResetType::OneShot;
}

std::string_view kind_name(std::uint32_t kind) {
    static constexpr std::array<std::string_view, kind_count> names{
        "Thread",        "Event",         "Mutex",      "Semaphore", "Timer",        "AddressArbiter",
        "SharedMemory",  "ClientSession", "ClientPort", "Process",   "ResourceLimit",
    };
    return kind < names.size() ? names[kind] : std::string_view{"Unknown"};
}

void drop_kernel_object(KernelObject& object) {
    std::visit(
        [](auto& o) {
            using T = std::decay_t<decltype(o)>;
            // The swapped-out temporary frees the buffer at once, which clear() need not do, and
            // the variant keeps its alternative.
            if constexpr (requires { o.name; }) std::string{}.swap(o.name);
            if constexpr (std::is_same_v<T, AddressArbiter>) std::vector<ArbiterWaiter>{}.swap(o.waiters);
        },
        object);
}

}  // namespace orvane_core::kernel

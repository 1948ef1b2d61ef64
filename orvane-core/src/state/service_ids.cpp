/*
 * Tells whether each listed id names an existing kernel object of the kind wanted; an empty list
 * passes.
 */
#include "orvane_core/state/service_ids.h"

#include <algorithm>

namespace orvane_core::state {

bool check_service_ids(const kernel::Kernel& kernel, std::span<const ServiceId> ids) {
    return std::all_of(ids.begin(), ids.end(), [&](const ServiceId& wanted) {
        const kernel::KernelObject* object = kernel::object_at(kernel, wanted.id);
        return object != nullptr && kernel::kind_of(*object) == wanted.kind;
    });
}

}  // namespace orvane_core::state

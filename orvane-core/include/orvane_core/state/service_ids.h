#pragma once
// Saved service records keep kernel objects as plain ids. Before a load
// replaces anything, each id is checked against the kernel it installs.
#include <cstdint>
#include <span>

#include "orvane_core/kernel/kernel.h"

namespace orvane_core::state {

struct ServiceId {
    std::uint32_t id = 0;
    std::uint32_t kind = 0;  // the kernel object kind it must name
};

// True when every id names a live object of its kind.
bool check_service_ids(const kernel::Kernel& kernel, std::span<const ServiceId> ids);

}  // namespace orvane_core::state

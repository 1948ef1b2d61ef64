#pragma once
// The process's thread-local storage pages and the figures of its resource
// limits.
#include <cstdint>

#include "orvane_core/kernel/thread.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/memory.h"

namespace orvane_core::kernel {

// Makes the thread's 512-byte TLS block usable and zeroed: inside an already
// mapped page only the block is cleared; otherwise the first free page of
// the base region is mapped there. A full base region maps nothing and logs.
void alloc_tls_page(memory::Memory& memory, const Thread& thread);

// At most this many categories are answered in one call.
inline constexpr std::uint32_t max_resource_categories = 0x10000;

// Serves GetResourceLimitLimitValues (`current` false) and
// GetResourceLimitCurrentValues (true) from the current registers: r0 the
// output array of 64-bit values, r2 the categories, r3 their count. Both
// arrays go through the guest read and write paths, so unmapped ones read 0
// and drop writes; a count above max_resource_categories is cut to it with a
// warning. r0 = 0 afterwards.
void resource_limit_values(Machine& machine, bool current);

// One category's figure.
std::uint64_t resource_limit_value(const Machine& machine, std::uint32_t category, bool current);

}  // namespace orvane_core::kernel

#pragma once
// A test binary linked with orvane-testkit-alloc replaces the global
// operator new: it counts allocations and remembers the largest block asked
// for since the last mark, so a test can show that a path allocates
// nothing, or nothing large.
#include <cstddef>
#include <cstdint>

namespace testkit {

struct AllocationCounts {
    std::uint64_t allocations = 0;
    std::size_t largest = 0;
};

// Starts counting afresh.
void mark_allocations();
AllocationCounts allocations_since_mark();

}  // namespace testkit

#pragma once
// What guest memory offers besides its bytes: watches that make a CPU
// access of a range call back into the GPU first (its drawing is written
// back before the CPU reads or writes bytes the GPU drew). Guest memory that
// has no watches simply does not offer this.
#include <cstdint>

namespace orvane_gpu {

class MemoryWatches {
public:
    virtual ~MemoryWatches() = default;
    // Adds [start, start + length) to the CPU's write (or read) watches.
    virtual void watch_writes(std::uint32_t start, std::uint32_t length) = 0;
    virtual void watch_reads(std::uint32_t start, std::uint32_t length) = 0;
};

}  // namespace orvane_gpu

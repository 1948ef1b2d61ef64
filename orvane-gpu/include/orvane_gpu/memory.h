#pragma once
// Guest memory as the GPU sees it. The machine implements this over its own
// memory; the GPU never reaches the machine itself. Addresses are guest
// virtual unless a name says physical.
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_gpu {

inline constexpr std::uint32_t vram_physical = 0x18000000;
inline constexpr std::uint32_t vram_bytes = 0x600000;
inline constexpr std::uint32_t vram_virtual = 0x1F000000;
inline constexpr std::uint32_t fcram_physical = 0x20000000;

// A mapped block of guest virtual memory and the physical address behind
// its start.
struct GuestMapping {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    std::uint32_t physical = 0;
    bool operator==(const GuestMapping&) const = default;
};

class GpuMemory {
public:
    virtual ~GpuMemory() = default;
    // Where all of FCRAM is mapped linearly (0x14000000 or 0x30000000).
    virtual std::uint32_t linear_base() const = 0;
    // Page by page; unmapped pages read as zero and are not written.
    virtual void read_bytes(std::uint32_t address, std::span<std::uint8_t> destination) = 0;
    virtual void write_bytes(std::uint32_t address, std::span<const std::uint8_t> source) = 0;
    // The host copies of the two physical blocks, from their first byte.
    virtual std::span<std::uint8_t> vram() = 0;
    virtual std::span<std::uint8_t> fcram() = 0;
    // Write generations over physical ranges, for the GPU's caches.
    virtual void note_physical_write(std::uint32_t address, std::uint64_t length) = 0;
    virtual std::uint64_t track_physical_range(std::uint32_t address, std::uint32_t length) = 0;
    virtual bool physical_range_unchanged(std::uint32_t address, std::uint32_t length,
                                          std::uint64_t generation) const = 0;
    // The mapping that holds the address, if any.
    virtual std::optional<GuestMapping> find_mapping(std::uint32_t address) const = 0;
};

}  // namespace orvane_gpu

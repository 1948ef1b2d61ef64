#pragma once
// The memory interface the executors are written against: byte, halfword and
// word accesses by 32-bit guest virtual address, little-endian, at any
// alignment (an unaligned access is the bytes at address, address + 1 and so
// on, never rotated or rounded down). The bus owns what happens on an unmapped
// address: reads give 0, writes are dropped, and the executor sees no failure.
#include <concepts>
#include <cstdint>

namespace orvane_cpu {

template <class Bus>
concept MemoryBus = requires(Bus& bus, std::uint32_t address, std::uint8_t byte, std::uint16_t half,
                             std::uint32_t word) {
    { bus.read8(address) } -> std::same_as<std::uint8_t>;
    { bus.read16(address) } -> std::same_as<std::uint16_t>;
    { bus.read32(address) } -> std::same_as<std::uint32_t>;
    bus.write8(address, byte);
    bus.write16(address, half);
    bus.write32(address, word);
};

}  // namespace orvane_cpu

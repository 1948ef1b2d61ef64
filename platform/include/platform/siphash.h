#pragma once
// SipHash with c compression and d finalisation rounds over a 128-bit key
// (two little-endian u64 halves). The console id uses SipHash-1-3.
#include <cstdint>
#include <span>

namespace platform {

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
    return siphash(1, 3, k0, k1, message);
}

}  // namespace platform

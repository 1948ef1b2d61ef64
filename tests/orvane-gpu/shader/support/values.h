#pragma once
// Awkward float values for every numeric test of the shader executors, and
// comparison of results: equal bits, or both NaN.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace shader_test {

inline float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
inline std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

inline constexpr float inf = std::numeric_limits<float>::infinity();

inline const std::array<float, 22> awkward_values{
    0.0f, -0.0f, inf, -inf,
    from_bits(0x7FC00000), from_bits(0xFFC00001), from_bits(0x7F800001), from_bits(0x7FBFFFFF),  // NaN payloads
    from_bits(0x00000001), from_bits(0x807FFFFF), from_bits(0x00400000),                         // denormals
    1.9f, -1.9f, 3.0e9f, -3.0e9f, 2147483648.0f, -2147483648.0f,
    from_bits(0x42FFFE00), from_bits(0x42FFFE01), from_bits(0x42FFFE02), from_bits(0xC2FFFE02),  // around 127.9961
    1.0f,
};

inline bool same_result(float a, float b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace shader_test

#pragma once
// The number rules the draw path shares: rounding half away from zero to a
// saturating integer, floor and ceil to saturating integers, and min and max
// with a fixed answer for NaN.
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane_gpu {

// Saturates to the i32 range; NaN gives 0.
inline std::int32_t saturate_i32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

inline std::int32_t round_i32(float value) { return saturate_i32(std::round(value)); }
inline std::int32_t floor_i32(float value) { return saturate_i32(std::floor(value)); }
inline std::int32_t ceil_i32(float value) { return saturate_i32(std::ceil(value)); }

// A NaN on one side gives the other value; NaN on both gives NaN.
inline float min_f32(float a, float b) { return std::fmin(a, b); }
inline float max_f32(float a, float b) { return std::fmax(a, b); }

// Clamped to [0, 1]; NaN gives 0.
inline float clamp_unit(float value) { return min_f32(max_f32(value, 0.0f), 1.0f); }

}  // namespace orvane_gpu

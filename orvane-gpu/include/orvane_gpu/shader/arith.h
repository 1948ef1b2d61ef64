#pragma once
// The numeric rules every shader executor shares, so the batched interpreter,
// the compiled code's helpers and the reference give the same bits.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "platform/guest_math.h"

namespace orvane_gpu::shader {

// The IEEE product, except that zero times infinity (a NaN from two factors
// that are not NaNs) is +0.0.
inline float shader_mul(float a, float b) {
    float product = a * b;
    if (std::isnan(product) && !std::isnan(a) && !std::isnan(b)) return 0.0f;
    return product;
}

// a if a > b else b: a NaN in either gives b, equal zeros give b.
inline float shader_max(float a, float b) { return a > b ? a : b; }
inline float shader_min(float a, float b) { return a < b ? a : b; }

// Mova's conversion: truncation toward zero, saturating, NaN gives 0.
inline std::int32_t address_from_float(float value) { return platform::saturate_to_i32(value); }

// Cmp's modes: 0 equal, 1 not equal, 2 less, 3 less or equal, 4 greater,
// 5 greater or equal, 6 and 7 always true. With a NaN only mode 1 and the
// always-true modes hold.
inline bool shader_compare(float a, float b, std::uint32_t mode) {
    switch (mode & 7) {
        case 0: return a == b;
        case 1: return a != b;
        case 2: return a < b;
        case 3: return a <= b;
        case 4: return a > b;
        case 5: return a >= b;
        default: return true;
    }
}

// LitP's clamp of y: f32 bits 0xC2FFFE01 and 0x42FFFE01.
inline constexpr float litp_low = -127.99610137939453125f;
inline constexpr float litp_high = 127.99610137939453125f;
inline float litp_clamp(float y) {
    if (std::isnan(y)) return y;
    y = y > litp_low ? y : litp_low;
    return y < litp_high ? y : litp_high;
}

// A relative read of a float uniform: register field `index` (32..127) moved
// by the address register, in 64-bit arithmetic so no value overflows. The
// result is the uniform number 0..95, or -1 when it lies outside.
inline std::int64_t relative_uniform(std::uint32_t index, std::int32_t offset) {
    std::int64_t u = static_cast<std::int64_t>(index) + offset - 32;
    return u >= 0 && u < 96 ? u : -1;
}

// Float text of the log lines: shortest round-trip form with a fractional
// part, "NaN" for NaNs; vectors as "[1.0, -0.0, inf, NaN]".
std::string float_text(float value);
std::string vector_text(std::span<const float> values);
// Words as "[3F800000, 00000000]".
std::string word_list_text(std::span<const std::uint32_t> words);

}  // namespace orvane_gpu::shader

#pragma once
// Guest integer helpers: shifts whose amount may be 32 or more, where the host
// shift would be undefined. The results are what an ARM barrel shifter gives
// for a register-specified amount; the callers work out the carry themselves.
// Also the float-to-integer conversions that saturate where a host cast
// would be undefined.
#include <bit>
#include <cmath>
#include <cstdint>

namespace platform {

// value << amount; 0 for amounts of 32 and above.
constexpr std::uint32_t shl32(std::uint32_t value, std::uint32_t amount) {
    return amount >= 32 ? 0u : value << amount;
}

// value >> amount, zeros shifted in; 0 for amounts of 32 and above.
constexpr std::uint32_t lsr32(std::uint32_t value, std::uint32_t amount) {
    return amount >= 32 ? 0u : value >> amount;
}

// value >> amount, copies of bit 31 shifted in; every bit a copy of bit 31 for
// amounts of 32 and above. Done on unsigned values so no signed shift is involved.
constexpr std::uint32_t asr32(std::uint32_t value, std::uint32_t amount) {
    std::uint32_t sign = 0u - (value >> 31);  // all ones when negative
    if (amount >= 32) return sign;
    if (amount == 0) return value;
    return (value >> amount) | (sign << (32 - amount));
}

// Rotation right by amount modulo 32.
constexpr std::uint32_t ror32(std::uint32_t value, std::uint32_t amount) {
    return std::rotr(value, static_cast<int>(amount & 31));
}

// The low `bits` bits of value (1 to 32) as a signed number, in two's complement.
constexpr std::uint32_t sign_extend32(std::uint32_t value, unsigned bits) {
    if (bits >= 32) return value;
    std::uint32_t mask = (1u << bits) - 1;
    std::uint32_t sign = 1u << (bits - 1);
    return ((value & mask) ^ sign) - sign;
}

// value rounded towards zero and clamped to -2^31 .. 2^31 - 1; NaN gives 0.
// The comparisons come before any cast, so no out-of-range value is ever
// converted by the host.
inline std::int32_t saturate_to_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= -2147483648.0) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(value);  // truncates; in range here
}

// value rounded towards zero and clamped to 0 .. 2^32 - 1; NaN gives 0.
inline std::uint32_t saturate_to_u32(double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(value);
}

}  // namespace platform

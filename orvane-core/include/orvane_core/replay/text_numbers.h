#pragma once
// The number forms of input recordings. Floats are written as the shortest
// text that reads back to the same f32, with at least one digit after the
// point, in exponent form from 1e16 up and below 1e-4 ("1e16", "1.5e-7"),
// and as "inf", "-inf" and "NaN". The readers take what the writer gives
// and what a person would type: an optional "+", leading zeros; never a
// "0x" prefix, a "-" on an unsigned value, or a value that overflows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_core::replay {

std::string format_f32(float value);
std::optional<float> parse_f32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Hexadecimal digits in either case.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace orvane_core::replay

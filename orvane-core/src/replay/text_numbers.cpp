/*
 * Converts numbers to and from the text of a recording without depending on the locale. The
 * integer parsers share one checked routine that takes a base and a maximum, while floats go
 * through the standard to_chars and from_chars. Parsing must use up the whole text, and a
 * malformed or out-of-range number gives no value.
 */
#include "orvane_core/replay/text_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace orvane_core::replay {
namespace {

// Digit values 0 to 15 in either case; none for anything else.
std::optional<std::uint32_t> digit_value(char c, std::uint32_t base) {
    std::uint32_t value = 0;
    if (c >= '0' && c <= '9') value = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    if (value >= base) return std::nullopt;
    return value;
}

// Skips one leading plus sign and needs at least one digit after it. A minus sign or a second plus
// fails as a non-digit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint32_t base, std::uint64_t maximum) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = digit_value(c, base);
        // Tests before multiplying, so value cannot wrap. With a maximum of 2147483647 and value
        // 214748364, a digit 7 passes since 2147483640 / 10 is 214748364, but a digit 8 gives
        // 214748363 and is refused.
        if (!digit || value > (maximum - *digit) / base) return std::nullopt;
        value = value * base + *digit;
    }
    return value;
}

}  // namespace

// Takes the shortest round-trip digits and places the point itself: 100 gives "100.0", 0.05 gives
// "0.05" and 1e16 gives "1e16". Negative zero keeps its sign as "-0.0".
std::string format_f32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back, as d.ddde±x.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc{}) return "NaN";  // never: the buffer holds any f32
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits(text.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    int exponent = 0;
    // from_chars takes a minus sign but no plus for integers, so a plus is stepped over.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out = negative ? "-" : "";
    const float magnitude = std::fabs(value);
    if (magnitude >= 1e16f || (magnitude != 0.0f && magnitude < 1e-4f)) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + fmt::format("e{}", exponent);
    }
    if (magnitude == 0.0f) return out + "0.0";
    if (exponent < 0) {
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // Digits before the point. For 100 the digits are "1" and the exponent 2, so whole is 3 and
    // two zeros are added.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::optional<float> parse_f32(std::string_view text) {
    // from_chars refuses a leading plus, so it is removed here. The second check keeps "+-1" from
    // passing as -1.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0.0f;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    return parse_unsigned(text, 10, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    auto value = parse_unsigned(text, 16, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
        if (text.starts_with('+')) return std::nullopt;
    }
    // The negative side reaches one further, so "-2147483648" parses while "2147483648" does not.
    // The sign is applied in 64 bits, where that magnitude can be negated.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    auto value = parse_unsigned(text, 10, limit);
    if (!value) return std::nullopt;
    const auto magnitude = static_cast<std::int64_t>(*value);
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace orvane_core::replay

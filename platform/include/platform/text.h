#pragma once
// Text and number helpers shared by every component.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);
bool utf8_valid(std::span<const std::uint8_t> bytes);
bool utf8_valid(std::string_view bytes);

// Strips Unicode White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// UTF-16LE: encoding valid UTF-8 (invalid parts as U+FFFD), and a lossy
// decoding that drops an odd last byte and turns lone surrogates into U+FFFD.
std::vector<std::uint8_t> utf16le_encode(std::string_view text);
// The text's UTF-16 code units, at most `limit` of them; a character outside
// the basic plane that would only half fit is left out with the rest.
std::vector<std::uint16_t> utf16_units_limited(std::string_view text, std::size_t limit);
std::string utf16le_decode_lossy(std::span<const std::uint8_t> bytes);
// Decodes up to the first NUL code unit.
std::string utf16le_decode_lossy_nul(std::span<const std::uint8_t> bytes);

// Decimal and hexadecimal readers: one leading "+", at least one digit, no
// other character, no overflow. Hex takes no "0x" prefix.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// "12.35s", "1000.0µs", "0.0ns": the largest unit of s, ms, µs, ns giving at
// least 1, rounded half up on whole nanoseconds.
std::string format_duration(std::uint64_t ns, unsigned decimals);

// Shortest text that reads back as the same value, never with an exponent:
// "0.0000000001", "3.0", "nan", "inf", "-inf", "-0.0".
std::string format_f32(float value);
std::string format_f64(double value);

// "[03, 00, A0]"
std::string format_byte_list(std::span<const std::uint8_t> bytes);

inline constexpr std::uint64_t fnv1a64_offset = 0xCBF29CE484222325ull;
inline constexpr std::uint64_t fnv1a64_prime = 0x100000001B3ull;
constexpr std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t hash = fnv1a64_offset) {
    for (std::uint8_t b : bytes) {
        hash ^= b;
        hash *= fnv1a64_prime;
    }
    return hash;
}
std::uint64_t fnv1a64(std::string_view text);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// xor ("123456789" gives 0x31C3).
constexpr std::uint16_t crc16_xmodem(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0) {
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}
std::uint16_t crc16_xmodem(std::string_view text);

// CRC-8/SMBUS: polynomial 0x07, initial value 0, most significant bit first,
// no final xor ("123456789" gives 0xF4).
constexpr std::uint8_t crc8_smbus(std::span<const std::uint8_t> bytes, std::uint8_t crc = 0) {
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint8_t>(crc ^ b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

}  // namespace platform

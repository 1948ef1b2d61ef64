/*
 * Converts between UTF-8, UTF-16 and code points, splits and trims text, and turns numbers into
 * text and back. The functions that read UTF-8 step through it with decode_one, which moves its
 * index on by at least one byte per call, so they agree on what is invalid: conversions put U+FFFD
 * there, while trimming and splitting treat it as ordinary text. Integer parsing shares one
 * overflow-checked template, and floats share one that writes plain decimals. Functions returning
 * string_view point into the caller's text, which must outlive the result.
 */
#include "platform/text.h"
#include "platform/words.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace platform {
namespace {

constexpr char32_t replacement = 0xFFFD;


// Decodes one code point at `i`; on an invalid sequence returns U+FFFD and
// advances past the maximal subpart only. `valid` tells which it was.
char32_t decode_one(std::span<const std::uint8_t> s, std::size_t& i, bool& valid) {
    // The caller must make sure that i is inside the span.
    std::uint8_t lead = s[i];
    valid = true;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    // Bounds for the second byte alone; some leads narrow them below, and later bytes take the
    // full 80 to BF.
    std::uint8_t low = 0x80, high = 0xBF;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        // After E0 a smaller second byte would be an overlong form; after ED a larger one would be
        // a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        // After F0 a smaller second byte would be overlong; after F4 a larger one would pass
        // U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1, which could just start overlong forms, and F5
        // upwards end here, one byte at a time.
        ++i;
        valid = false;
        return replacement;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < length; ++k, ++j) {
        std::uint8_t lo = k == 1 ? low : 0x80;
        std::uint8_t hi = k == 1 ? high : 0xBF;
        if (j >= s.size() || s[j] < lo || s[j] > hi) {
            // The byte that broke the sequence is not consumed: E2 82 41 gives one U+FFFD and then
            // 'A'.
            i = j;
            valid = false;
            return replacement;
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (s[j] & 0x3F);
    }
    i = j;
    return c;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned base) {
    // One leading '+' is allowed. A minus, spaces and a "0x" prefix are refused, and so is a lone
    // '+'.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char ch : text) {
        unsigned digit;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            digit = static_cast<unsigned>(ch - 'a' + 10);
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            digit = static_cast<unsigned>(ch - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tested before multiplying, as the product could wrap. For 32 bits and 429496729 so far,
        // a digit 5 gives the maximum and passes, while 6 is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / base) return std::nullopt;
        value = static_cast<T>(value * base + digit);
    }
    return value;
}

template <class F>
std::string format_plain(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Gives the fewest digits that read back as the same value of type F. That is why float has
    // its own instance: 0.1f gives 0.1, where widening to double would show many more digits.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    bool negative = exp_text.front() == '-';
    if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative) exponent = -exponent;
    if (exponent >= 0) {
        // The exponent counts the digits after the first that belong before the point. 1.2345e+03
        // has 4 whole digits and gives 1234.5; 1e+02 has 3, is padded with zeros and gives 100.0.
        std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, whole);
            out.push_back('.');
            out += digits.substr(whole);
        }
    } else {
        // 1.5e-03 gets two zeros after the point and gives 0.0015.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

// Does not check c. A surrogate or a value above 0x10FFFF would give invalid UTF-8, so the caller
// must replace it first.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // A guess at the size: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid;
        append_utf8(out, decode_one(bytes, i, valid));
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) { return utf8_lossy(as_bytes(bytes)); }

bool utf8_valid(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid;
        decode_one(bytes, i, valid);
        // The flag is needed because U+FFFD can also stand in the input as a proper character.
        if (!valid) return false;
    }
    return true;
}

bool utf8_valid(std::string_view bytes) { return utf8_valid(as_bytes(bytes)); }

std::string_view trim_white_space(std::string_view text) {
    auto bytes = as_bytes(text);
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        std::size_t next = begin;
        bool valid;
        char32_t c = decode_one(bytes, next, valid);
        // Invalid bytes are not white space, so trimming stops at them and keeps them.
        if (!valid || !is_white_space(c)) break;
        begin = next;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead: for a final U+3000, E3 80 80, it goes
        // from the last byte to E3.
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
        std::size_t next = start;
        bool valid;
        char32_t c = decode_one(bytes.subspan(0, end), next, valid);
        // The character must reach exactly to the end. In 'a' followed by a stray 80 the step back
        // lands on 'a', which ends too early, so nothing is cut.
        if (!valid || next != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    auto bytes = as_bytes(text);
    std::vector<std::string_view> pieces;
    std::size_t piece = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t next = i;
        bool valid;
        char32_t c = decode_one(bytes, next, valid);
        if (valid && is_white_space(c)) {
            // Skips the empty piece between neighbouring spaces, so " a  b" gives "a" and "b".
            if (i > piece) pieces.push_back(text.substr(piece, i - piece));
            piece = next;
        }
        i = next;
    }
    // The last piece has no white space after it to close it.
    if (bytes.size() > piece) pieces.push_back(text.substr(piece));
    return pieces;
}

std::vector<std::uint8_t> utf16le_encode(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto bytes = as_bytes(text);
    std::size_t i = 0;
    // Low byte first; no byte order mark is written.
    auto unit = [&](char16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    while (i < bytes.size()) {
        bool valid;
        char32_t c = decode_one(bytes, i, valid);
        if (c >= 0x10000) {
            // Code points past 0xFFFF take two units: U+1F600 leaves 0xF600, whose upper bits give
            // D83D and lower ten bits DE00.
            c -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (c >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::vector<std::uint16_t> utf16_units_limited(std::string_view text, std::size_t limit) {
    std::vector<std::uint16_t> out;
    auto bytes = as_bytes(text);
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid;
        char32_t c = decode_one(bytes, i, valid);
        const std::size_t needed = c >= 0x10000 ? 2 : 1;
        // The limit counts units, not characters. A pair is not split: with room for one unit,
        // U+1F600 is left out and the result ends there.
        if (out.size() + needed > limit) break;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

namespace {
std::string utf16le_decode(std::span<const std::uint8_t> bytes, bool stop_at_nul) {
    std::string out;
    std::size_t count = bytes.size() / 2;  // an odd last byte is dropped
    auto at = [&](std::size_t k) { return static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
    for (std::size_t k = 0; k < count; ++k) {
        char16_t u = at(k);
        if (stop_at_nul && u == 0) break;
        // A high surrogate joins just with a low one right after it. Otherwise it becomes U+FFFD
        // and the next unit is read on its own, so D83D 0041 gives U+FFFD and 'A'.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count) {
            char16_t v = at(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : char32_t(u));
    }
    return out;
}
}  // namespace

std::string utf16le_decode_lossy(std::span<const std::uint8_t> bytes) { return utf16le_decode(bytes, false); }
std::string utf16le_decode_lossy_nul(std::span<const std::uint8_t> bytes) { return utf16le_decode(bytes, true); }

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text, 10); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text, 10); }
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text, 16); }
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text, 16); }

std::string format_duration(std::uint64_t ns, unsigned decimals) {
    struct Unit {
        std::uint64_t size;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000ull, "s"}, {1'000'000ull, "ms"}, {1'000ull, "µs"}, {1ull, "ns"}};
    // 0 reaches no unit's size, so it keeps this default and prints as "0ns".
    const Unit* unit = &units[3];
    for (const Unit& u : units) {
        if (ns >= u.size) {
            unit = &u;
            break;
        }
    }
    // With 18 decimals the largest ns times 10^18 still fits in 128 bits, and the fraction fits in
    // 64.
    decimals = std::min(decimals, 18u);
    unsigned __int128 scale = 1;
    for (unsigned k = 0; k < decimals; ++k) scale *= 10;
    // Half up on whole nanoseconds: (ns * 10^d + size / 2) / size.
    unsigned __int128 scaled = (static_cast<unsigned __int128>(ns) * scale + unit->size / 2) / unit->size;
    // 1500 ns with 2 decimals: (1500 * 100 + 500) / 1000 is 150, which splits into 1 and 50 and
    // prints as "1.50µs".
    auto whole = static_cast<std::uint64_t>(scaled / scale);
    auto fraction = static_cast<std::uint64_t>(scaled % scale);
    if (decimals == 0) return fmt::format("{}{}", whole, unit->name);
    // The fraction is padded with leading zeros to its full width, or 1.05 would print as 1.5.
    return fmt::format("{}.{:0{}}{}", whole, fraction, decimals, unit->name);
}

std::string format_f32(float value) { return format_plain(value); }
std::string format_f64(double value) { return format_plain(value); }

// The bytes 0A and FF give "[0A, FF]"; an empty span gives "[]".
std::string format_byte_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{:02X}", bytes[i]);
    }
    out += "]";
    return out;
}

// as_bytes makes a span, which selects the byte overload instead of calling this one again.
std::uint64_t fnv1a64(std::string_view text) { return fnv1a64(as_bytes(text)); }

std::uint16_t crc16_xmodem(std::string_view text) { return crc16_xmodem(as_bytes(text)); }

}  // namespace platform

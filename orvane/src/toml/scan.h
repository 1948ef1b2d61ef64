#pragma once
// The reader's lowest layer: a cursor over the document's bytes and the
// scanners of strings and bare values (booleans, numbers, date-times). The
// parser above it builds tables; these know nothing of keys.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "orvane/toml/reader.h"
#include "orvane/toml/value.h"

namespace orvane::toml::detail {

// A failure at a byte offset; the parser turns the offset into a line and a
// column and puts the key path in front.
struct Failure {
    std::size_t offset = 0;
    std::string message;
    bool names_key = false;  // the message starts with the key path already
};

template <class T>
using Scan = std::expected<T, Failure>;

struct Cursor {
    std::string_view text;
    std::size_t pos = 0;
    Version version = Version::V1_1;

    bool at_end() const { return pos >= text.size(); }
    char peek(std::size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
    bool starts_with(std::string_view s) const { return text.substr(std::min(pos, text.size())).starts_with(s); }
    bool has(std::size_t ahead) const { return pos + ahead < text.size(); }

    std::unexpected<Failure> fail(std::string message) const { return std::unexpected(Failure{pos, std::move(message)}); }
    std::unexpected<Failure> fail_at(std::size_t offset, std::string message) const {
        return std::unexpected(Failure{offset, std::move(message)});
    }
};

inline bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Control characters that may not stand raw in comments or strings: all
// below 0x20 but tab, and DEL. Line feed is the caller's to handle first.
inline bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// What a character looks like in an error text: "end of file", "a line feed",
// "\"x\"", "U+0007".
std::string describe_char(const Cursor& cursor);

// At the opening quote. Single-line forms stop at a line break with an error.
Scan<std::string> scan_basic_string(Cursor& cursor);
Scan<std::string> scan_literal_string(Cursor& cursor);
Scan<std::string> scan_multiline_basic_string(Cursor& cursor);
Scan<std::string> scan_multiline_literal_string(Cursor& cursor);

// At the first character of a value that is not a string, array or inline
// table: true, false, integers, floats and the four date-time forms.
Scan<Value> scan_bare_value(Cursor& cursor);

// The offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text);

struct LineColumn {
    std::size_t line = 1;
    std::size_t column = 1;
};
// 1-based; the column counts characters, not bytes.
LineColumn line_and_column(std::string_view text, std::size_t offset);

}  // namespace orvane::toml::detail

#pragma once
// The TOML writer: the written form of keys and values, and a document of
// tables printed in the order they were created. The settings document fixes
// every form here (which quotes a text takes, how a float is spelled, how an
// array of texts is laid out), so they are exact, not merely valid TOML.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"

namespace orvane::toml {

// Bare when not empty and only ASCII letters, digits, "_" and "-"; else a
// literal string when it holds a backslash or a double quote but no single
// quote and no control character; else a basic string with escapes.
std::string format_key(std::string_view key);

// The first of five forms that fits: basic, literal, escaped basic
// (multi-line when the text holds a line feed), multi-line literal,
// multi-line basic. Fails only for text that is not valid UTF-8.
Result<std::string> format_string(std::string_view text);

std::string format_bool(bool value);
std::string format_u64(std::uint64_t value);
// "nan" whatever its sign, "inf", "-inf", "-0.0", else the shortest decimal
// that reads back as the same 32-bit value, never with an exponent, with
// ".0" when it has no fraction.
std::string format_f32(float value);
// "[]"; "[" element "]"; or "[", one element a line indented by four spaces
// and followed by ",", then "]" alone. Fails for text that is not UTF-8.
Result<std::string> format_string_array(std::span<const std::string> items);

// A document as a list of tables, printed in the order they were created.
// Writes never fail on the spot: the first failure is kept and `finish`
// reports it, so a caller can write a record field by field.
class DocumentWriter {
public:
    using TableId = std::size_t;
    static constexpr TableId root = 0;

    DocumentWriter();

    // A table under `parent`, its key path the parent's and `key`. It takes
    // its place in the list now, before anything is written into it.
    TableId add_table(TableId parent, std::string_view key);

    // One line "key = value" with a value already in its written form.
    void write_raw(TableId table, std::string_view key, std::string_view value);
    void write_bool(TableId table, std::string_view key, bool value);
    void write_u64(TableId table, std::string_view key, std::uint64_t value);
    void write_f32(TableId table, std::string_view key, float value);
    void write_string(TableId table, std::string_view key, std::string_view value);
    void write_string_array(TableId table, std::string_view key, std::span<const std::string> items);
    // Makes `finish` fail with this error unless an earlier one is kept.
    void fail(Error error);

    // The root's body when it is not empty, then every table whose body is
    // not empty or that has no sub-tables, as its header and its body; one
    // empty line before every item after the first. LF only, final LF.
    Result<std::string> finish() const;

private:
    struct Table {
        std::vector<std::string> path;
        std::string body;
        bool has_sub_tables = false;
    };
    std::vector<Table> tables_;
    std::optional<Error> error_;
};

}  // namespace orvane::toml

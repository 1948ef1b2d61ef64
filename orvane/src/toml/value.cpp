/*
 * Converts integers held as a sign and a 128-bit magnitude to and from 64-bit types and decimal
 * text, looks up and adds table entries, and names value types for messages. A table keeps its
 * entries in insertion order, with an index from key to position beside them, and both must be
 * updated together. Checks at the end tie the ValueType enumeration to the order of the variant's
 * alternatives at compile time.
 */
#include "orvane/toml/value.h"

#include <algorithm>
#include <limits>

namespace orvane::toml {

Integer Integer::from_i64(std::int64_t value) {
    // The magnitude of INT64_MIN does not fit a signed 64-bit value: negate unsigned.
    auto bits = static_cast<std::uint64_t>(value);
    // For -5 the bits are 2^64 - 5, and inverting and adding 1 gives 5. INT64_MIN gives 2^63.
    return value < 0 ? Integer{true, static_cast<unsigned __int128>(~bits + 1)} : Integer{false, bits};
}

// Returns nothing instead of wrapping when the number is negative or needs more than 64 bits.
std::optional<std::uint64_t> Integer::to_u64() const {
    if (negative || magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(magnitude);
}

std::optional<std::int64_t> Integer::to_i64() const {
    constexpr auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // The negative side reaches one further than the positive: a magnitude of 2^63 is INT64_MIN.
    if (magnitude > max + 1) return std::nullopt;
    // Two's complement of the magnitude, in unsigned arithmetic.
    return static_cast<std::int64_t>(~static_cast<std::uint64_t>(magnitude) + 1);
}

std::string Integer::to_string() const {
    std::string digits;
    unsigned __int128 rest = magnitude;
    // Runs at least once, so zero prints as "0". Digits come out lowest first and the sign last,
    // and the reversal puts both right.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<unsigned>(rest % 10)));
        rest /= 10;
    } while (rest != 0);
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Null means that the key is absent. The index holds positions, which stay right as entries are
// appended.
const Value* Table::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Value* Table::find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].value;
}

Value& Table::insert(std::string key, Value value) {
    // Must run before push_back, while size() is still the position the new entry will get, and
    // before `key` is moved from.
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), std::move(value)});
    return entries_.back().value;
}

std::string_view describe(ValueType type) {
    switch (type) {
    case ValueType::String: return "a string";
    case ValueType::Integer: return "an integer";
    case ValueType::Float: return "a float";
    case ValueType::Boolean: return "a boolean";
    case ValueType::OffsetDateTime: return "an offset date-time";
    case ValueType::LocalDateTime: return "a local date-time";
    case ValueType::LocalDate: return "a local date";
    case ValueType::LocalTime: return "a local time";
    case ValueType::Array: return "an array";
    case ValueType::Table: return "a table";
    }
    // Reached only by a number outside the enumeration, since each named type returns above.
    return "a value";
}

bool Value::is_date_time() const {
    switch (type()) {
    case ValueType::OffsetDateTime:
    case ValueType::LocalDateTime:
    case ValueType::LocalDate:
    case ValueType::LocalTime: return true;
    default: return false;
    }
}

}  // namespace orvane::toml

namespace orvane::toml {
// ValueType names the alternatives of Value::data by position.
using Data = decltype(Value::data);
// Moving one of these four types in the enumeration or the variant, but not in the other, stops
// the build here.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueType::Float), Data>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueType::LocalDate), Data>, Date>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueType::LocalTime), Data>, Time>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ValueType::Table), Data>, Table>);
}  // namespace orvane::toml

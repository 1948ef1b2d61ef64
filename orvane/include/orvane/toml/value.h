#pragma once
// The values of a parsed TOML document. Tables keep their keys in document
// order and remember how they came to exist, which is what lets the reader
// refuse a table defined twice or an inline table extended later.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orvane::toml {

// An integer kept exactly: a sign and a 128-bit magnitude. The settings file
// holds unsigned 64-bit values above the signed range, so the reader cannot
// stop at 64 bits. Zero is never negative.
struct Integer {
    bool negative = false;
    unsigned __int128 magnitude = 0;

    static Integer from_u64(std::uint64_t value) { return {false, value}; }
    static Integer from_i64(std::int64_t value);

    std::optional<std::uint64_t> to_u64() const;
    std::optional<std::int64_t> to_i64() const;
    // Plain decimal: "-42", "18446744073709551616".
    std::string to_string() const;

    bool operator==(const Integer&) const = default;
};

struct Date {
    std::uint16_t year = 0;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    bool operator==(const Date&) const = default;
};

// Fractions beyond nanoseconds are cut off, not rounded.
struct Time {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    bool operator==(const Time&) const = default;
};

struct OffsetDateTime {
    Date date;
    Time time;
    std::int16_t offset_minutes = 0;  // "Z" is 0
    bool operator==(const OffsetDateTime&) const = default;
};

struct LocalDateTime {
    Date date;
    Time time;
    bool operator==(const LocalDateTime&) const = default;
};

// How a table came to exist. Only the reader needs this, but it travels with
// the table so that one document can be checked while it is being built.
enum class TableKind : std::uint8_t {
    Implicit,  // named on the way to a header ([a.b] makes a), not yet defined itself
    Header,    // defined by a [header] or as one [[element]]
    Dotted,    // made by a dotted key (a.b = 1 makes a)
    Inline,    // { ... }: closed once written
};

struct Value;
struct Entry;

class Table {
public:
    Table() = default;
    explicit Table(TableKind kind) : kind(kind) {}

    TableKind kind = TableKind::Header;

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Appends; the caller has checked that the key is new.
    Value& insert(std::string key, Value value);

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::vector<Entry> entries_;
    // Keeps lookups flat for a hostile file with very many keys in one table.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

struct Array {
    std::vector<Value> items;
    bool of_tables = false;  // made by [[header]] lines, so more may be appended
};

enum class ValueType : std::uint8_t {
    String,
    Integer,
    Float,
    Boolean,
    OffsetDateTime,
    LocalDateTime,
    LocalDate,
    LocalTime,
    Array,
    Table,
};

// "a string", "an integer", "a table", ...: for error texts.
std::string_view describe(ValueType type);

struct Value {
    std::variant<std::string, Integer, double, bool, OffsetDateTime, LocalDateTime, Date, Time, Array, Table> data;

    ValueType type() const { return static_cast<ValueType>(data.index()); }
    bool is_date_time() const;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&data);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&data);
    }
    const std::string* as_string() const { return get<std::string>(); }
    const Integer* as_integer() const { return get<Integer>(); }
    const double* as_float() const { return get<double>(); }
    const bool* as_bool() const { return get<bool>(); }
    const Array* as_array() const { return get<Array>(); }
    const Table* as_table() const { return get<Table>(); }
};

struct Entry {
    std::string key;
    Value value;
};

}  // namespace orvane::toml

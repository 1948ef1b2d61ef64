// Reading the settings document. Strict where a wrong value would mislead
// (booleans, numbers, texts, bindings, the two maps), lenient where a name
// may come from another version of the program (enumerations), and blind to
// keys it does not know.
#include <bitset>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "fields.h"
#include "orvane/settings/document.h"
#include "orvane/toml/reader.h"
#include "orvane/toml/writer.h"

namespace orvane::settings {

namespace {

using OptionalPath = std::optional<std::filesystem::path>;

template <class>
inline constexpr bool unsupported = false;

// A key path as the document would write it: "per_game.0004000000F1A300.scale".
std::string key_path(std::string_view prefix, std::string_view key) {
    std::string part = toml::format_key(key);
    return prefix.empty() ? part : fmt::format("{}.{}", prefix, part);
}

std::string describe_found(const toml::Value& value) {
    if (const toml::Integer* integer = value.as_integer()) return fmt::format("the integer {}", integer->to_string());
    return std::string(toml::describe(value.type()));
}

std::unexpected<Error> mismatch(std::string_view path, std::string_view expected, const toml::Value& value) {
    return std::unexpected(Error{fmt::format("{}: expected {}, found {}", path, expected, describe_found(value))});
}

// The single-precision value nearest to `value`, rounding to nearest even as
// the hardware does, with overflow to infinity spelled out rather than left
// to an out-of-range conversion.
float nearest_f32(double value) {
    // FLT_MAX plus half a unit in its last place: from here on (a tie goes to
    // the even neighbour, which is the infinity) the nearest value is infinite.
    constexpr double overflow = 0x1.ffffffp127;
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

float nearest_f32(const toml::Integer& integer) {
    // 128 bits straight to single precision: one rounding, not two through
    // double. The largest magnitudes round to infinity.
    float magnitude = static_cast<float>(integer.magnitude);
    return integer.negative ? -magnitude : magnitude;
}

template <class T>
constexpr std::string_view unsigned_kind() {
    if constexpr (sizeof(T) == 2) return "an unsigned 16-bit integer";
    if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
    if constexpr (sizeof(T) == 8) return "an unsigned 64-bit integer";
}

// A value of the field's own type, nothing else. A float read as NaN is
// handed back as it is; the caller decides what a NaN means.
template <class T>
Result<T> read_strict(const toml::Value& value, std::string_view path) {
    if constexpr (std::is_same_v<T, bool>) {
        if (const bool* b = value.as_bool()) return *b;
        return mismatch(path, "a boolean", value);
    } else if constexpr (std::is_same_v<T, float>) {
        if (const double* d = value.as_float()) return nearest_f32(*d);
        if (const toml::Integer* integer = value.as_integer()) return nearest_f32(*integer);
        return mismatch(path, "a float", value);
    } else if constexpr (std::is_unsigned_v<T>) {
        if (const toml::Integer* integer = value.as_integer()) {
            auto wide = integer->to_u64();
            if (wide && *wide <= std::numeric_limits<T>::max()) return static_cast<T>(*wide);
        }
        return mismatch(path, unsigned_kind<T>(), value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (const std::string* text = value.as_string()) return *text;
        return mismatch(path, "a string", value);
    } else if constexpr (std::is_same_v<T, OptionalPath>) {
        // Present whenever the key is, an empty string included.
        if (const std::string* text = value.as_string()) return OptionalPath(std::filesystem::path(*text));
        return mismatch(path, "a string", value);
    } else {
        static_assert(unsupported<T>, "no strict reading for this field type");
    }
}

// An integer the program cannot hold as a plain TOML integer anywhere in the
// value. Enumeration keys accept any value, but not that.
const toml::Integer* integer_beyond_i64(const toml::Value& value) {
    if (const toml::Integer* integer = value.as_integer()) return integer->to_i64() ? nullptr : integer;
    if (const toml::Array* array = value.as_array()) {
        for (const toml::Value& item : array->items) {
            if (const toml::Integer* found = integer_beyond_i64(item)) return found;
        }
    }
    if (const toml::Table* table = value.as_table()) {
        for (const toml::Entry& entry : table->entries()) {
            if (const toml::Integer* found = integer_beyond_i64(entry.value)) return found;
        }
    }
    return nullptr;
}

// The variant the value names, or none for anything unusable (another
// string, other letter case, a number, an array, ...), which is no error.
template <class E>
Result<std::optional<E>> read_lenient(const toml::Value& value, std::string_view path) {
    if (const toml::Integer* integer = integer_beyond_i64(value)) {
        return std::unexpected(
            Error{fmt::format("{}: expected a name, found the integer {}, beyond the signed 64-bit range", path,
                              integer->to_string())});
    }
    if (auto name = value_name(value)) return enum_from_name<E>(*name);
    return std::optional<E>{};
}

// One per-game field; an unusable enumeration name leaves it unset.
template <class T>
Result<void> read_game_field(const toml::Value& value, std::string_view path, std::optional<T>& out) {
    if constexpr (std::is_enum_v<T>) {
        auto variant = read_lenient<T>(value, path);
        if (!variant) return std::unexpected(variant.error());
        out = *variant;
    } else {
        auto read = read_strict<T>(value, path);
        if (!read) return std::unexpected(read.error());
        out = *read;
    }
    return {};
}

// A per-game entry: a table, or the two forms the writer never makes, an
// array taken by position and a date-time that sets nothing.
Result<GameSettings> read_game_settings(const toml::Value& value, std::string_view path) {
    GameSettings game;
    if (const toml::Table* table = value.as_table()) {
        std::bitset<detail::game_field_count> seen;
        for (const toml::Entry& entry : table->entries()) {
            Result<void> outcome;
            std::size_t index = 0;
            detail::for_each_game_field([&](std::string_view key, auto member, auto) {
                std::size_t position = index++;
                if (key != entry.key) return;
                std::string field_path = key_path(path, key);
                if (seen[position]) {
                    outcome = std::unexpected(Error{fmt::format("{}: duplicate field", field_path)});
                    return;
                }
                seen[position] = true;
                outcome = read_game_field(entry.value, field_path, game.*member);
            });
            if (!outcome) return std::unexpected(outcome.error());
        }
    } else if (const toml::Array* array = value.as_array()) {
        // Elements past the last field are ignored.
        Result<void> outcome;
        std::size_t index = 0;
        detail::for_each_game_field([&](std::string_view key, auto member, auto) {
            std::size_t position = index++;
            if (!outcome || position >= array->items.size()) return;
            outcome = read_game_field(array->items[position], key_path(path, key), game.*member);
        });
        if (!outcome) return std::unexpected(outcome.error());
    } else if (!value.is_date_time()) {
        return std::unexpected(
            Error{fmt::format("{}: expected struct GameSettings, found {}", path, describe_found(value))});
    }
    return game;
}

Result<void> read_per_game(const toml::Value& value, std::string_view path, decltype(Settings::per_game)& out) {
    const toml::Table* table = value.as_table();
    if (table == nullptr) return mismatch(path, "a table of struct GameSettings", value);
    for (const toml::Entry& entry : table->entries()) {
        auto game = read_game_settings(entry.value, key_path(path, entry.key));
        if (!game) return std::unexpected(game.error());
        // Keys are taken as written: only the exact title key ever applies,
        // but every entry is kept and written back.
        out.insert_or_assign(entry.key, std::move(*game));
    }
    return {};
}

Result<void> read_enhancements(const toml::Value& value, std::string_view path,
                               decltype(Settings::enhancements)& out) {
    const toml::Table* table = value.as_table();
    if (table == nullptr) return mismatch(path, "a table of arrays of strings", value);
    for (const toml::Entry& entry : table->entries()) {
        std::string entry_path = key_path(path, entry.key);
        const toml::Array* array = entry.value.as_array();
        if (array == nullptr) return mismatch(entry_path, "an array of strings", entry.value);
        std::vector<std::string> names;
        names.reserve(array->items.size());
        for (const toml::Value& item : array->items) {
            const std::string* text = item.as_string();
            if (text == nullptr) {
                return std::unexpected(Error{fmt::format("{}: expected an array of strings, found an array holding {}",
                                                         entry_path, describe_found(item))});
            }
            names.push_back(*text);
        }
        out.insert_or_assign(entry.key, std::move(names));
    }
    return {};
}

// One root field into `out`, which holds the field's default beforehand.
template <class T>
Result<void> read_root_field(const toml::Value& value, std::string_view path, T& out) {
    if constexpr (std::is_same_v<T, Keys>) {
        auto keys = read_keys(value);
        if (!keys) return std::unexpected(keys.error());
        out = *keys;
    } else if constexpr (std::is_same_v<T, PadButtons>) {
        auto pad = read_pad_buttons(value);
        if (!pad) return std::unexpected(pad.error());
        out = *pad;
    } else if constexpr (std::is_same_v<T, decltype(Settings::enhancements)>) {
        return read_enhancements(value, path, out);
    } else if constexpr (std::is_same_v<T, decltype(Settings::per_game)>) {
        return read_per_game(value, path, out);
    } else if constexpr (std::is_enum_v<T>) {
        auto variant = read_lenient<T>(value, path);
        if (!variant) return std::unexpected(variant.error());
        out = variant->value_or(EnumNames<T>::fallback);
    } else {
        auto read = read_strict<T>(value, path);
        if (!read) return std::unexpected(read.error());
        if constexpr (std::is_same_v<T, float>) {
            // A NaN keeps the default: NaN equals nothing, so a record
            // holding one would never compare equal to its own copy, and
            // the output would get a NaN gain.
            if (std::isnan(*read)) return {};
        }
        out = std::move(*read);
    }
    return {};
}

}  // namespace

Result<Settings> deserialize_settings(const toml::Table& root) {
    Settings settings = default_settings();
    std::bitset<detail::settings_field_count> seen;
    for (const toml::Entry& entry : root.entries()) {
        Result<void> outcome;
        std::size_t index = 0;
        detail::for_each_settings_field([&](std::string_view key, auto member) {
            std::size_t position = index++;
            if (key != entry.key) return;
            if (seen[position]) {
                outcome = std::unexpected(Error{fmt::format("{}: duplicate field", key)});
                return;
            }
            seen[position] = true;
            outcome = read_root_field(entry.value, key, settings.*member);
        });
        if (!outcome) return std::unexpected(outcome.error());
    }
    return settings;
}

Result<Settings> read_settings_text(std::string_view text) {
    auto root = toml::parse(text, toml::Version::V1_1);
    if (!root) return std::unexpected(root.error());
    return deserialize_settings(*root);
}

}  // namespace orvane::settings

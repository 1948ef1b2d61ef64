#include "orvane/settings/compare.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fields.h"

namespace orvane::settings {

namespace {

// What of a path takes part in the comparison: its components without the
// empty ones (a trailing separator) and without "." past the first.
std::vector<std::filesystem::path::string_type> comparable_parts(const std::filesystem::path& path) {
    std::vector<std::filesystem::path::string_type> parts;
    bool first = true;
    for (const std::filesystem::path& part : path) {
        bool dropped = part.empty() || (part == "." && !first);
        first = false;
        if (!dropped) parts.push_back(part.native());
    }
    return parts;
}

template <class T>
bool field_equal(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::optional<std::filesystem::path>>) {
        if (!a || !b) return !a && !b;
        return paths_equal(*a, *b);
    } else if constexpr (std::is_same_v<T, decltype(Settings::per_game)>) {
        if (a.size() != b.size()) return false;
        for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
            if (left->first != right->first || !game_settings_equal(left->second, right->second)) return false;
        }
        return true;
    } else {
        // Floats compare as floats here, which is the rule; the maps of
        // texts and the binding records compare item by item.
        return a == b;
    }
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return comparable_parts(a) == comparable_parts(b);
}

bool game_settings_equal(const GameSettings& a, const GameSettings& b) {
    bool equal = true;
    detail::for_each_game_field([&](std::string_view, auto member, auto) {
        // std::optional's == is the rule: both absent, or both present and equal.
        if (equal) equal = a.*member == b.*member;
    });
    return equal;
}

bool settings_equal(const Settings& a, const Settings& b) {
    bool equal = true;
    detail::for_each_settings_field([&](std::string_view, auto member) {
        if (equal) equal = field_equal(a.*member, b.*member);
    });
    return equal;
}

}  // namespace orvane::settings

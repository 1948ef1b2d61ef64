/*
 * Turns the settings' enhancement lists, keyed by title ids in text, into a map keyed by number.
 */
#include "orvane/enhancements.h"

namespace orvane {

std::optional<std::uint64_t> title_id_from_key(std::string_view key) {
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Leading zeros may be as many as they like; a seventeenth
        // significant digit is beyond 64 bits.
        if (value >> 60 != 0) return std::nullopt;
        // Each digit moves the value up four bits: "+1F" gives 1, then 16 + 15 = 31.
        value = value << 4 | digit;
    }
    return value;
}

std::map<std::uint64_t, std::vector<std::string>> enhancements_by_title(
    const std::map<std::string, std::vector<std::string>>& enhancements) {
    std::map<std::uint64_t, std::vector<std::string>> by_title;
    for (const auto& [key, names] : enhancements) {
        // Keys that are not hex are skipped. If two spellings give one id, the later in text order
        // wins, so "1f" replaces "+1F".
        if (auto title = title_id_from_key(key)) by_title[*title] = names;
    }
    return by_title;
}

}  // namespace orvane

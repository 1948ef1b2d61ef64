/*
 * Builds the settings a title runs with: a copy of the general record in which the overrides
 * present in that title's entry replace the general values.
 */
#include "orvane/settings/per_game.h"

#include <fmt/format.h>

#include "fields.h"

namespace orvane::settings {

// Upper case, zero-padded to 16 digits: 0x4000000F1A300 gives 0004000000F1A300, and per_game is
// searched for exactly that text.
std::string title_key(std::uint64_t title_id) { return fmt::format("{:016X}", title_id); }

Settings effective_settings(const Settings& general, std::optional<std::uint64_t> title_id) {
    Settings effective = general;
    if (!title_id) return effective;
    auto entry = general.per_game.find(title_key(*title_id));
    if (entry == general.per_game.end()) return effective;
    const GameSettings& game = entry->second;
    detail::for_each_game_field([&](std::string_view, auto game_member, auto general_member) {
        if (const auto& value = game.*game_member) effective.*general_member = *value;
    });
    return effective;
}

}  // namespace orvane::settings

// Reading the built-in enhancements for one title and build.
#include "orvane_core/cheats/enhancements.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane_core::cheats {

namespace {

#include "builtin_enhancements.inc"

// Lets a title line carry other text after its id, since only the part before the first blank is
// used.
std::string_view first_word(std::string_view text) {
    text = platform::trim_white_space(text);
    const auto end = std::find_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
    return text.substr(0, static_cast<std::size_t>(end - text.begin()));
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t bar = line.find('|');
        fields.push_back(platform::trim_white_space(line.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        line = line.substr(bar + 1);
    }
    // Missing fields become empty and extra ones stay, so the caller may index 0 to 3 unchecked.
    // "Name | any" gives two filled fields and two empty ones.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    return fields;
}

}  // namespace

// The size of the array includes the closing NUL, which is not part of the text.
std::string_view builtin_enhancements() { return {builtin_enhancements_text, sizeof builtin_enhancements_text - 1}; }

// A '=' line names a title, a line with '|' starts an entry under it, and other lines are code for
// that entry. '#' lines are ignored. The same title may appear in several places, and its entries
// are gathered in text order.
std::vector<EnhancementEntry> read_enhancements(std::uint64_t title_id, std::string_view build, std::string_view text) {
    std::vector<EnhancementEntry> entries;
    bool matching = false;
    bool current = false;  // the last entry takes code lines
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '=') {
            const auto id = platform::parse_hex_u64(first_word(line.substr(1)));
            // An id that does not parse equals no title, so its whole section is passed over.
            matching = id == title_id;
            // Code lines right after a title line belong to no entry and must not land on the one
            // before it.
            current = false;
        } else if (line.find('|') != std::string_view::npos) {
            if (!matching) continue;
            const auto fields = split_fields(line);
            // An entry for another build also clears the flag, so its code lines are dropped too.
            current = fields[1] == "any" || fields[1] == build;
            if (current) entries.push_back({std::string(fields[0]), std::string(fields[2]), std::string(fields[3]), {}});
        } else if (current) {
            // `current` is set only together with a push, so there is a last entry here.
            entries.back().lines.emplace_back(line);
        }
    }
    return entries;
}

std::vector<Cheat> enhancements_for_title(std::uint64_t title_id, std::string_view build,
                                          std::span<const std::string> on_names, std::string_view text) {
    std::vector<Cheat> cheats;
    for (EnhancementEntry& entry : read_enhancements(title_id, build, text)) {
        std::vector<std::string> notes;
        if (!entry.note.empty()) notes.push_back(entry.note);
        notes.push_back(fmt::format("Code by {}, from the 60 FPS thread on {}.", entry.author, forum_name));
        // This has to be worked out before the name is moved into the cheat below.
        const bool on = std::ranges::find(on_names, entry.name) != on_names.end();
        Cheat cheat = new_cheat(std::move(entry.name), std::move(entry.lines), std::move(notes));
        // The flag makes run_cheats record the bytes this cheat changes, so it can be undone, and
        // makes format_cheats leave it out of the cheats file.
        cheat.enhancement = true;
        cheat.on = on;
        cheats.push_back(std::move(cheat));
    }
    return cheats;
}

}  // namespace orvane_core::cheats

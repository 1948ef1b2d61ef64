#pragma once
// The built-in enhancements: a text compiled into the program of cheat codes
// for particular titles and builds ("any", "rev<N>" or "update <M>.<m>"),
// each with a name, who made it and a note. They join the cheat list at boot
// with their `enhancement` flag set.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/cheats/cheat_list.h"

namespace orvane_core::cheats {

// Where the codes come from, named at the end of every credit line.
inline constexpr std::string_view forum_name = "the Kestrel Hollow boards";

struct EnhancementEntry {
    std::string name;
    std::string author;
    std::string note;
    std::vector<std::string> lines;
    bool operator==(const EnhancementEntry&) const = default;
};

std::string_view builtin_enhancements();

// The entries of the text for the title and build, in the text's order.
std::vector<EnhancementEntry> read_enhancements(std::uint64_t title_id, std::string_view build,
                                                std::string_view text = builtin_enhancements());
// The entries as cheats: notes [note, credit] or [credit], on when the name
// is one of `on_names` exactly.
std::vector<Cheat> enhancements_for_title(std::uint64_t title_id, std::string_view build,
                                          std::span<const std::string> on_names,
                                          std::string_view text = builtin_enhancements());

}  // namespace orvane_core::cheats

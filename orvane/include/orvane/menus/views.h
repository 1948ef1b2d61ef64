#pragma once
// What the shell shows the menus of its own state each frame, built for the
// frame and read only.
#include <string>

namespace orvane::menus {

// One entry of the running game's cheat list: its cheats and the built-in
// enhancements together, in the list's order.
struct CheatView {
    std::string name;
    std::string note;  // the cheat's note lines joined with line feeds
    bool on = false;
    bool enhancement = false;
    bool operator==(const CheatView&) const = default;
};

}  // namespace orvane::menus

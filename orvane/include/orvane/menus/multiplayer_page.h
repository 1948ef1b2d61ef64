#pragma once
// The "Multiplayer" window, shown while `multiplayer_open` is set: the
// nickname, then the joined room with its members and Download Play, or,
// in no room, the sections to join one and to open one.
#include <cstddef>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/menus/views.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

// The most characters a nickname takes.
inline constexpr std::size_t nickname_characters = 10;
// An offer's icon: 48 × 48 RGBA.
inline constexpr std::size_t offer_icon_side = 48;
inline constexpr std::size_t offer_icon_bytes = offer_icon_side * offer_icon_side * 4;
// A room's peers can offer any number of children: past this many icons an
// offer shows its texts only.
inline constexpr std::size_t max_offer_icons = 256;

// Edits the four room settings in place and appends `ApplySettings` behind
// the window's other actions when they changed. `room` is null in no room.
std::vector<MenuAction> show_multiplayer_window(Ui& ui, MenuState& menu, settings::Settings& settings,
                                                const RoomView* room);

}  // namespace orvane::menus

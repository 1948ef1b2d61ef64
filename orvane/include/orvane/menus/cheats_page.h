#pragma once
// The "Cheats" window over the running game's cheat list.
#include <span>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/menus/views.h"

namespace orvane::menus {

std::vector<MenuAction> show_cheats_window(Ui& ui, MenuState& menu, std::span<const CheatView> cheats);

}  // namespace orvane::menus

#pragma once
// The per-game settings window, open while `menu_text` names a title.
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> game_settings_window(MenuState& menu, Ui& ui, settings::Settings& settings);

}  // namespace orvane::menus

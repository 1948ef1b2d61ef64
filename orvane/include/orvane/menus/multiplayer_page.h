#pragma once
// The "Multiplayer" window, shown while `multiplayer_open` is set.
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> show_multiplayer_window(Ui& ui, MenuState& menu, settings::Settings& settings);

}  // namespace orvane::menus

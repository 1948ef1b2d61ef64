#pragma once
// The "Settings" window over the general settings, shown while
// `settings_open` is set.
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> settings_window(MenuState& menu, Ui& ui, settings::Settings& settings,
                                        bool has_game_settings);

}  // namespace orvane::menus

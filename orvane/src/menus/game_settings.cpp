#include "orvane/menus/game_settings.h"

namespace orvane::menus {

// The per-game rows come with the per-game window's own work.
std::vector<MenuAction> game_settings_window(MenuState&, Ui&, settings::Settings&) { return {}; }

}  // namespace orvane::menus

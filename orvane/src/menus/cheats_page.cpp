#include "orvane/menus/cheats_page.h"

namespace orvane::menus {

// The cheat rows come with the cheats page's own work.
std::vector<MenuAction> show_cheats_window(Ui&, MenuState&, std::span<const CheatView>) { return {}; }

}  // namespace orvane::menus

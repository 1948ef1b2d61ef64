#include "orvane/menus/multiplayer_page.h"

namespace orvane::menus {

// The room sections come with the multiplayer page's own work.
std::vector<MenuAction> show_multiplayer_window(Ui&, MenuState&, settings::Settings&) { return {}; }

}  // namespace orvane::menus

#include "orvane/menus/settings_page.h"

namespace orvane::menus {

// The page's rows come with the settings page's own work.
std::vector<MenuAction> settings_window(MenuState&, Ui&, settings::Settings&, bool) { return {}; }

}  // namespace orvane::menus

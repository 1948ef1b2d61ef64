#include "orvane/menus/recompile_window.h"

namespace orvane::menus {

// The prompt's text and buttons come with the recompile prompt's own work.
std::optional<MenuAction> draw_recompile_window(Ui&, MenuState&) { return std::nullopt; }

}  // namespace orvane::menus

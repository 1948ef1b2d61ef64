#pragma once
// The "Recompile" window, which asks before a compiler is downloaded.
#include <optional>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"

namespace orvane::menus {

std::optional<MenuAction> draw_recompile_window(Ui& ui, MenuState& menu);

}  // namespace orvane::menus

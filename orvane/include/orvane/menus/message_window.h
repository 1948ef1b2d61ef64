#pragma once
// The message window: one text for the player, shown until "OK", with the
// problem report to copy while the text is a fault's.
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"

namespace orvane::menus {

// Draws nothing without `notice`; changes only `notice`, `fault_report` and
// the clipboard.
void show_message_window(MenuState& menu, Ui& ui);

}  // namespace orvane::menus

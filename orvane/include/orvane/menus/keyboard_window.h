#pragma once
// The "Keyboard" window: the player types the text a game asks for through
// the console's software keyboard and presses one of the game's buttons.
#include <optional>
#include <string_view>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane_core/services/keyboard.h"

namespace orvane::menus {

// At most one `AnswerKeyboard` a frame; an answer ends the edit.
std::optional<MenuAction> show_keyboard_window(MenuState& menu, Ui& ui, const orvane_core::services::Request& request);

// Whether the text may confirm the request: its length in UTF-16 units within
// the request's maximum, then the request's rule.
bool keyboard_text_valid(const orvane_core::services::Request& request, std::string_view text);

}  // namespace orvane::menus

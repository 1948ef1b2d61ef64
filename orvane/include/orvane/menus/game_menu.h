#pragma once
// The game menu: the content of the "Paused" window while the menu is open
// over a running game. It appends its actions to the frame's list.
#include "orvane/menus/frame.h"

namespace orvane::menus {

void game_menu(Ui& ui, const RunningGame& game, MenuInputs& inputs);

}  // namespace orvane::menus

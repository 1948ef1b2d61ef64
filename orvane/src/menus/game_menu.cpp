#include "orvane/menus/game_menu.h"

namespace orvane::menus {

// The menu's buttons come with the game menu's own work.
void game_menu(Ui&, const RunningGame&, MenuInputs&) {}

}  // namespace orvane::menus

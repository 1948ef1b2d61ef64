#pragma once
// The library view, drawn in place of the overlay while no game runs.
#include <span>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/recompile/job.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> draw_library(Ui& ui, MenuState& menu, settings::Settings& settings,
                                     std::span<const recompile::RecompileJob> recompile_jobs,
                                     std::span<const QueuedGame> recompile_queue);

}  // namespace orvane::menus

#include "orvane/menus/library_view.h"

namespace orvane::menus {

// Drawn by the library's own work; nothing shows until then.
std::vector<MenuAction> draw_library(Ui&, MenuState&, settings::Settings&, std::span<const recompile::RecompileJob>,
                                     std::span<const QueuedGame>) {
    return {};
}

}  // namespace orvane::menus

#pragma once
// The per-game settings window, open while `menu_text` names a title: each
// overridable setting with a box that makes it the game's own. Changes are
// written into the title's `per_game` entry in the same frame (the entry is
// removed once nothing is its own) and raise `ApplySettings`.
#include <optional>
#include <string_view>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> game_settings_window(MenuState& menu, Ui& ui, settings::Settings& settings);

// The window's content over a working copy of the entry; `general` gives
// the values the game follows where it has none of its own.
void game_settings_body(Ui& ui, settings::GameSettings& game, const settings::Settings& general);

// One line: a text-less box (its id `id`) saying whether the value is the
// game's own, then `widget` on the value in force, disabled unless own.
// Ticking starts the game's value from the general one; unticking drops it.
template <class T, class Widget>
void own_setting_row(Ui& ui, std::string_view id, std::optional<T>& field, const T& general, Widget&& widget) {
    ui.row([&] {
        bool own = field.has_value();
        if (ui.checkbox({}, own, id)) {
            if (own) {
                field = general;
            } else {
                field.reset();
            }
        }
        ui.hover_text("This game's own, rather than the general setting.");
        T shown = field.value_or(general);
        ui.enabled(own, [&] { widget(shown); });
        if (own) field = shown;
    });
}

}  // namespace orvane::menus

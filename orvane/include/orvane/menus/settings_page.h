#pragma once
// The "Settings" window over the general settings, shown while
// `settings_open` is set. It edits the record in place, asks the shell for
// pickers and folders through actions, and ends with one `ApplySettings`
// when anything changed in the frame. Binding waits exist only while the
// window is open.
#include <cstddef>
#include <optional>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/settings/settings.h"

namespace orvane::menus {

std::vector<MenuAction> settings_window(MenuState& menu, Ui& ui, settings::Settings& settings,
                                        bool has_game_settings);

// What the page's rows edit, borrowed for one frame. `has_game_settings`:
// a game runs and has an entry of its own.
struct SettingsBindings {
    settings::Settings& settings;
    bool has_game_settings = false;
    std::vector<MenuAction>& actions;
    std::optional<std::size_t>& key_capture;
    std::optional<std::size_t>& button_capture;
};

// The window's content, top to bottom; raises the page's own actions.
void settings_page(Ui& ui, const SettingsBindings& bindings);

}  // namespace orvane::menus

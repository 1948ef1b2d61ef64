/*
 * Draws the window where one game gets settings of its own, and stores them when they change. The
 * window edits a working copy of the game's entry in `per_game`, and the body draws the rows on
 * that copy with the general settings beside it. After drawing, the copy is compared with what was
 * stored, and a difference updates or erases the entry and returns an action to apply the
 * settings.
 */
#include "orvane/menus/game_settings.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "orvane/menus/frame.h"
#include "orvane/menus/setting_rows.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/per_game.h"

namespace orvane::menus {
namespace {

// Compares with a default-constructed GameSettings, which stands for a game that has nothing of
// its own.
bool all_none(const settings::GameSettings& game) { return settings::game_settings_equal(game, {}); }

// The general page's checkbox of the same setting.
auto checkbox(Ui& ui, std::string_view text, std::string_view tooltip = {}) {
    // The lambda holds views of the texts and a reference to `ui`, so all of them must outlive it.
    // Here it is used up within the statement that makes it, with literals for texts.
    return [&ui, text, tooltip](bool& value) {
        ui.checkbox(text, value);
        if (!tooltip.empty()) ui.hover_text(tooltip);
    };
}

}  // namespace

// Edits `game` in place and leaves `general` as it is. Nothing is saved here: the caller compares
// the result with its stored copy.
void game_settings_body(Ui& ui, settings::GameSettings& game, const settings::Settings& general) {
    ui.label("Tick what this game is to have of its own. The rest follows the general settings.", {.weak = true, .wrap = true});
    ui.separator();
    ui.label("Graphics", {.heading = true});
    own_setting_row(ui, "own hardware_rasterizer", game.hardware_rasterizer, general.hardware_rasterizer,
                    checkbox(ui, "Draw the 3D on the GPU"));
    own_setting_row(ui, "own resolution", game.resolution, general.resolution,
                    [&](std::uint32_t& v) { resolution_row(ui, v); });
    own_setting_row(
        ui, "own texture_packs", game.texture_packs, general.texture_packs,
        checkbox(ui, "Texture packs",
                 "Draw a game's texture pack, made for Darar, put in the textures folder of the game's mods folder."));
    own_setting_row(ui, "own frame_interpolation", game.frame_interpolation, general.frame_interpolation,
                    [&](bool& v) { frame_interpolation_row(ui, true, v); });
    own_setting_row(ui, "own scale", game.scale, general.scale, [&](std::uint32_t& v) { window_scale_row(ui, v); });
    own_setting_row(ui, "own layout", game.layout, general.layout, [&](settings::Layout& v) { screens_row(ui, v); });
    own_setting_row(ui, "own orientation", game.orientation, general.orientation,
                    [&](settings::Orientation& v) { rotation_row(ui, v); });
    own_setting_row(ui, "own filter", game.filter, general.filter,
                    [&](settings::ScreenFilter& v) { filter_row(ui, v); });
    own_setting_row(ui, "own integer_scale", game.integer_scale, general.integer_scale,
                    checkbox(ui, "Scale by whole numbers only",
                             "Every pixel gets the same size, with a border around the screens."));
    own_setting_row(ui, "own top_shape", game.top_shape, general.top_shape,
                    [&](settings::TopShape& v) { top_shape_row(ui, v); });
    own_setting_row(ui, "own stereo", game.stereo, general.stereo,
                    [&](settings::StereoMode& v) { stereo_row(ui, v); });
    own_setting_row(ui, "own depth_3d", game.depth_3d, general.depth_3d,
                    [&](std::uint32_t& v) { depth_row(ui, v); });
    ui.separator();
    ui.label("Emulation", {.heading = true});
    own_setting_row(ui, "own language", game.language, general.language,
                    [&](settings::Language& v) { language_row(ui, v); });
    own_setting_row(ui, "own recompiled", game.recompiled, general.recompiled, [&](bool& v) {
        // The two buttons show one bool from both sides, so exactly one is selected. A click sets
        // a fixed value instead of toggling, so clicking the selected one changes nothing.
        if (ui.radio("Recompiled code when there is some", v)) v = true;
        if (ui.radio("Interpreter only", !v)) v = false;
    });
    ui.separator();
    ui.label(
        "Where the 3D is drawn, its resolution, the texture packs, the language and what runs the code change the "
        "next time the game starts, or with Reset.",
        {.weak = true, .wrap = true});
    // Disabled while there is nothing to clear. The reset touches the working copy, so it takes
    // the same path as an edit: the caller finds the copy empty and erases the entry.
    if (ui.button("Follow the general settings in everything", {.enabled = !all_none(game)})) game = {};
}

std::vector<MenuAction> game_settings_window(MenuState& menu, Ui& ui, settings::Settings& settings) {
    std::vector<MenuAction> actions;
    if (!menu.menu_text) return actions;
    // Copies: closing drops `menu_text` while the frame still draws.
    const std::uint64_t title_id = menu.menu_text->first;
    const std::string title = menu.menu_text->second;
    const std::string key = settings::title_key(title_id);
    const auto found = settings.per_game.find(key);
    // A game without an entry starts from the defaults. Both copies are taken before drawing, so
    // `stored` stays as it was while the body changes `working`.
    const settings::GameSettings stored = found != settings.per_game.end() ? found->second : settings::GameSettings{};
    settings::GameSettings working = stored;

    // Leaves 16 points of the screen's height free. On a screen 500 high, `most` is 484 and the
    // default height drops from 540 to 484; on one 10 high, it is 0 instead of -6.
    const float most = std::max(ui.screen_height() - 16.0f, 0.0f);
    bool open = true;
    ui.window({.title = fmt::format("Settings for {}", title),
               .id = "game settings",
               .open = &open,
               .default_size = {420.0f, std::min(540.0f, most)},
               .max_height = most,
               .scroll = true},
              [&] { game_settings_body(ui, working, settings); });
    if (!open) menu.menu_text.reset();

    // A change closing the window still counts. An entry left with nothing
    // of its own goes; one that was so already stays until something changes.
    if (settings::game_settings_equal(working, stored)) return actions;
    if (all_none(working)) {
        settings.per_game.erase(key);
    } else {
        settings.per_game.insert_or_assign(key, working);
    }
    // Reached after a real change only, so frames that merely draw the window return no action.
    actions.emplace_back(menu_action::ApplySettings{});
    return actions;
}

}  // namespace orvane::menus

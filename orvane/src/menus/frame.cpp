/*
 * Draws one frame of the menus and gathers the actions the pages ask for, in drawing order, in
 * inputs.actions. Without a running game the library comes first; with one, draw_overlay puts the
 * toast, the indicators and the pause menu in its place. The windows that can appear in both cases
 * follow. Pages are reached through a MenuPages table, which default_pages fills and a caller may
 * replace. The pages share one MenuState by reference, so a flag set by an earlier page is seen by
 * a later one in the same frame.
 */
#include "orvane/menus/frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane/menus/cheats_page.h"
#include "orvane/menus/game_menu.h"
#include "orvane/menus/game_settings.h"
#include "orvane/menus/keyboard_window.h"
#include "orvane/menus/library_view.h"
#include "orvane/menus/message_window.h"
#include "orvane/menus/multiplayer_page.h"
#include "orvane/menus/recompile_window.h"
#include "orvane/menus/settings_page.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/per_game.h"

namespace orvane::menus {
namespace {

// Turns the optional action some pages give into the list that append takes; no action becomes an
// empty list.
std::vector<MenuAction> at_most_one(std::optional<MenuAction> action) {
    std::vector<MenuAction> list;
    if (action) list.push_back(std::move(*action));
    return list;
}

// Takes the second list by value so that its actions can be moved out. Those already gathered stay
// in front.
void append(std::vector<MenuAction>& actions, std::vector<MenuAction> more) {
    for (MenuAction& action : more) actions.push_back(std::move(action));
}

// An undecorated area holding one label in a framed box.
void framed_label(Ui& ui, const AreaSpec& area, std::string_view text, const LabelStyle& style) {
    ui.area(area, [&] { ui.frame({}, [&] { ui.label(text, style); }); });
}

}  // namespace

MenuPages default_pages() {
    MenuPages pages;
    pages.library = [](Ui& ui, MenuInputs& in) {
        return draw_library(ui, in.menu, in.settings, in.recompile_jobs, in.recompile_queue);
    };
    // game_menu adds to in.actions itself, so the list handed back is empty. Returning the same
    // actions too would queue them twice, since draw_overlay appends the result.
    pages.game_menu = [](Ui& ui, MenuInputs& in) {
        if (in.running) game_menu(ui, *in.running, in);
        return std::vector<MenuAction>{};
    };
    pages.settings = [](Ui& ui, MenuInputs& in) {
        // The order matters: title_id is read only after it is known to be there. Without a
        // running game the answer is false, even if a title id is at hand.
        const bool own = in.running && in.title_id && has_game_settings(in.settings, *in.title_id);
        return settings_window(in.menu, ui, in.settings, own);
    };
    pages.game_settings = [](Ui& ui, MenuInputs& in) { return game_settings_window(in.menu, ui, in.settings); };
    pages.multiplayer = [](Ui& ui, MenuInputs& in) {
        // No room is passed as null. Otherwise the pointer leads into the inputs and is good only
        // as long as they are.
        return show_multiplayer_window(ui, in.menu, in.settings, in.room ? &*in.room : nullptr);
    };
    pages.cheats = [](Ui& ui, MenuInputs& in) {
        return in.cheats ? show_cheats_window(ui, in.menu, *in.cheats) : std::vector<MenuAction>{};
    };
    pages.keyboard = [](Ui& ui, MenuInputs& in) {
        return in.keyboard ? at_most_one(show_keyboard_window(in.menu, ui, *in.keyboard)) : std::vector<MenuAction>{};
    };
    pages.recompile = [](Ui& ui, MenuInputs& in) { return at_most_one(draw_recompile_window(ui, in.menu)); };
    pages.message = [](Ui& ui, MenuInputs& in) {
        show_message_window(in.menu, ui);
        return std::vector<MenuAction>{};
    };
    return pages;
}

void draw_menus(Ui& ui, MenuInputs& inputs) { draw_menus(ui, inputs, default_pages()); }

// Pages are called without testing that they are set, so the table must fill each entry that these
// inputs can lead to.
void draw_menus(Ui& ui, MenuInputs& inputs, const MenuPages& pages) {
    std::vector<MenuAction>& actions = inputs.actions;
    if (!inputs.running) {
        append(actions, pages.library(ui, inputs));
    } else {
        draw_overlay(ui, inputs, pages);
        if (inputs.corner_text) draw_corner_text(ui, *inputs.corner_text);
    }
    // Runs after the overlay, so settings_open set by the pause menu's button is already in place
    // for this frame.
    append(actions, pages.settings(ui, inputs));
    append(actions, pages.game_settings(ui, inputs));
    if (inputs.menu.multiplayer_open) append(actions, pages.multiplayer(ui, inputs));
    // Both belong to the running game; the shell hands neither without one.
    if (inputs.running && inputs.cheats) append(actions, pages.cheats(ui, inputs));
    if (inputs.running && inputs.keyboard) append(actions, pages.keyboard(ui, inputs));
    append(actions, pages.recompile(ui, inputs));
    append(actions, pages.message(ui, inputs));
}

void draw_overlay(Ui& ui, MenuInputs& inputs, const MenuPages& pages) {
    if (!inputs.running) return;
    MenuState& menu = inputs.menu;
    if (menu.toast) {
        // A time after now counts as just set.
        const auto elapsed = std::max(inputs.now - menu.toast->second, std::chrono::steady_clock::duration::zero());
        // Strictly less: a toast exactly toast_lifetime old is dropped, not drawn once more.
        if (elapsed < toast_lifetime) {
            framed_label(ui, {.id = "toast", .anchor = Anchor::TopCentre, .offset = {0.0f, 8.0f}}, menu.toast->first,
                         {});
            // So that it goes on time even when nothing else asks for a frame.
            ui.request_repaint();
        } else {
            // Cleared rather than hidden, so later frames neither measure its age nor ask for a
            // repaint.
            menu.toast.reset();
        }
    }
    if (inputs.fast_forward) {
        framed_label(ui, {.id = "fast forward", .anchor = Anchor::TopRight, .offset = {-8.0f, 8.0f}},
                     "\u00BB fast forward", {.monospace = true});
    }
    // The rate is rounded to a whole number: 59.94 shows as "60 fps".
    if (inputs.show_fps) {
        framed_label(ui, {.id = "fps", .anchor = Anchor::TopLeft, .offset = {8.0f, 8.0f}},
                     fmt::format("{:.0f} fps", inputs.running->fps), {.monospace = true});
    }
    // The window is given no open flag to clear, so it stays until menu_open is changed elsewhere.
    if (menu.menu_open) {
        ui.window({.title = "Paused", .id = "paused"}, [&] { append(inputs.actions, pages.game_menu(ui, inputs)); });
    }
}

void draw_corner_text(Ui& ui, std::string_view text) {
    framed_label(ui, {.id = "overlay corner", .anchor = Anchor::BottomRight, .offset = {-8.0f, -8.0f}}, text, {});
}

bool has_game_settings(const settings::Settings& settings, std::uint64_t title_id) {
    return settings.per_game.contains(settings::title_key(title_id));
}

// Adds one action when the two differ by settings_equal, and nothing otherwise. The caller needs a
// copy taken before the controls were drawn; a reference to the edited settings would compare
// equal to itself.
void apply_if_changed(const settings::Settings& before, const settings::Settings& after,
                      std::vector<MenuAction>& actions) {
    if (!settings::settings_equal(before, after)) actions.emplace_back(menu_action::ApplySettings{});
}

void apply_if_changed(const settings::GameSettings& before, const settings::GameSettings& after,
                      std::vector<MenuAction>& actions) {
    if (!settings::game_settings_equal(before, after)) actions.emplace_back(menu_action::ApplySettings{});
}

}  // namespace orvane::menus

#include "orvane/menus/cheats_page.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane::menus {
namespace {

constexpr std::string_view no_cheats_text =
    "No cheats yet. Add one below, or put the cheat file Darar has for this game in the cheats folder.";

// A tick box on a copy of the entry's state: the list is the shell's, and
// the next frame shows what the shell made of the change.
void cheat_box(Ui& ui, const CheatView& cheat, std::uint64_t index, std::vector<MenuAction>& actions) {
    bool on = cheat.on;
    // Its own id: two cheats may share a name.
    const std::string id = fmt::format("cheat {}", index);
    if (ui.checkbox(platform::utf8_lossy(cheat.name), on, id)) {
        actions.emplace_back(menu_action::SetCheat{index, on});
    }
}

void add_a_cheat(Ui& ui, MenuState& menu, std::vector<MenuAction>& actions) {
    ui.label("Add a cheat");
    ui.text_field("new cheat name", menu.new_cheat_name, {.hint = "Name"});
    ui.text_field("new cheat codes", menu.new_cheat_codes,
                  {.hint = "00000000 00000000", .rows = 4, .monospace = true});
    ui.row([&] {
        // Blank codes add nothing and keep both texts; a blank name is the
        // shell's to fill in.
        if (ui.button("Add") && !platform::trim_white_space(menu.new_cheat_codes).empty()) {
            actions.emplace_back(
                menu_action::AddCheat{std::exchange(menu.new_cheat_name, {}), std::exchange(menu.new_cheat_codes, {})});
        }
        if (ui.button("Reload")) actions.emplace_back(menu_action::ReloadCheats{});
        ui.hover_text("Read the cheats again from their file, after changing it.");
        if (ui.button("Open the cheats folder")) actions.emplace_back(menu_action::OpenCheatsFolder{});
    });
}

}  // namespace

std::vector<MenuAction> show_cheats_window(Ui& ui, MenuState& menu, std::span<const CheatView> cheats) {
    std::vector<MenuAction> actions;
    ui.window({.title = "Cheats", .id = "cheats", .open = &menu.cheats_open, .default_size = {380.0f, 0.0f}}, [&] {
        const auto enhancement = [](const CheatView& cheat) { return cheat.enhancement; };
        if (std::ranges::any_of(cheats, enhancement)) {
            ui.label("Enhancements", {.strong = true});
            for (std::size_t i = 0; i < cheats.size(); ++i) {
                if (!cheats[i].enhancement) continue;
                cheat_box(ui, cheats[i], i, actions);
                // Drawn also when empty, so every enhancement takes the same room.
                ui.indent([&] { ui.label(platform::utf8_lossy(cheats[i].note), {.weak = true, .wrap = true}); });
            }
            ui.separator();
        }
        if (std::ranges::all_of(cheats, enhancement)) ui.label(no_cheats_text, {.weak = true, .wrap = true});
        ui.scroll_area({.id = "cheat list", .max_height = 320.0f}, [&] {
            for (std::size_t i = 0; i < cheats.size(); ++i) {
                if (cheats[i].enhancement) continue;
                cheat_box(ui, cheats[i], i, actions);
                if (!cheats[i].note.empty()) ui.hover_text(platform::utf8_lossy(cheats[i].note));
            }
        });
        ui.separator();
        add_a_cheat(ui, menu, actions);
    });
    return actions;
}

}  // namespace orvane::menus

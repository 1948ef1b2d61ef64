/*
 * Draws the pause menu of a running game. Clicks that need the shell become actions in in.actions,
 * and nothing is carried out here, so the menu looks the same for the rest of the frame. Buttons
 * that open windows change in.menu instead, which the pages drawn after this one read. The slot
 * picker and the match replays have helpers of their own, and progress of recompile jobs closes
 * the menu. Parts that need a title id are left out when there is none.
 */
#include "orvane/menus/game_menu.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "orvane/menus/recompile_window.h"

namespace orvane::menus {
namespace {

constexpr ButtonSpec wide{.min_size = {200.0f, 28.0f}};
constexpr ButtonSpec wide_low{.min_size = {200.0f, 26.0f}};
constexpr ButtonSpec half_low{.min_size = {98.0f, 26.0f}};

// Two of these side by side take 196 of a wide button's 200, which leaves 4 for the gap.
ButtonSpec half(bool enabled = true) { return {.min_size = {98.0f, 28.0f}, .enabled = enabled}; }

// hover_text names no widget, so it has to come straight after the button it describes. The click
// is kept first and returned once the tooltip is in place.
bool button(Ui& ui, std::string_view text, const ButtonSpec& spec, std::string_view tooltip = {}) {
    const bool clicked = ui.button(text, spec);
    if (!tooltip.empty()) ui.hover_text(tooltip);
    return clicked;
}

// Save and load actions carry no slot number; menu.slot holds it. It is brought into 1 to 9 before
// anything is drawn, so 0 becomes 1 and 12 becomes 9.
void slot_picker(Ui& ui, MenuInputs& in) {
    MenuState& menu = in.menu;
    // The slot the shell saves to is the one shown.
    menu.slot = std::clamp<std::uint8_t>(menu.slot, 1, 9);
    ui.row([&] {
        // The drag works on a wider copy. Clamping before the cast back matters: 300 cast straight
        // to eight bits would give 44, while clamped it gives 9.
        std::uint32_t slot = menu.slot;
        if (ui.drag({}, slot, 1, 9, 0.25f, {.id = "slot", .prefix = "Slot "})) {
            menu.slot = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(slot, 1, 9));
        }
        ui.label(in.slot_age ? std::string_view(*in.slot_age) : std::string_view("empty"), {.weak = true});
    });
    ui.row([&] {
        if (button(ui, "Save state", half(), "F5 saves to this slot while playing.")) {
            in.actions.emplace_back(menu_action::SaveState{});
        }
        // No age means the slot is empty, so loading is disabled while saving stays possible.
        if (button(ui, "Load state", half(in.slot_age.has_value()), "F8 loads this slot while playing.")) {
            in.actions.emplace_back(menu_action::LoadState{});
        }
    });
}

// Recording and replaying are tested apart, so each has its own button whatever the other is
// doing. The button that starts a recording is drawn inside the condition itself, and so appears
// just when no recording is under way.
void match_replays(Ui& ui, const RunningGame& game, MenuInputs& in) {
    ui.collapsing("Match replays", [&] {
        if (game.recording) {
            ui.label("Recording from the start of this run", {.strong = true});
            if (button(ui, "Stop and save recording (F6)", wide)) {
                in.actions.emplace_back(menu_action::FinishRecording{});
            }
        } else if (button(ui, "Record match from restart (F6)", wide,
                          "Restarts the game and records every input from its first frame.")) {
            in.actions.emplace_back(menu_action::StartRecording{});
        }
        if (game.replaying) {
            ui.label("Playing a recording; live controls are ignored", {.weak = true});
            // Stopping sends the same action as starting a replay below; telling the two apart is
            // left to whoever handles it.
            if (button(ui, "Stop replay (F7)", wide)) in.actions.emplace_back(menu_action::ReplayLastMatch{});
        } else {
            ButtonSpec spec = wide;
            spec.enabled = in.last_match_available;
            if (button(ui, "Replay last match (F7)", spec)) in.actions.emplace_back(menu_action::ReplayLastMatch{});
        }
        // The title id is tested first, so without one the button is not even drawn.
        if (in.title_id && button(ui, "Open recordings folder", wide_low)) {
            in.actions.emplace_back(menu_action::OpenRecordingsFolder{*in.title_id});
        }
    });
}

// A job at work, and the last of its title's jobs.
bool shows_progress(std::span<const recompile::RecompileJob> jobs, std::size_t index) {
    // A later job for the same title hides this one. With jobs for titles A, B, A, index 0 is
    // passed over and index 2 speaks for A, even if it has already ended.
    for (std::size_t later = index + 1; later < jobs.size(); ++later) {
        if (jobs[later].title_id == jobs[index].title_id) return false;
    }
    const recompile::RecompileJob& job = jobs[index];
    // A job with no status yet shows nothing, and the test comes before recompile_status is asked.
    // Final states are left out as well.
    return job.status && !recompile::is_final(recompile::recompile_status(job));
}

}  // namespace

// Actions are appended straight to in.actions, so a caller must not add them a second time.
void game_menu(Ui& ui, const RunningGame& game, MenuInputs& in) {
    MenuState& menu = in.menu;
    std::vector<MenuAction>& actions = in.actions;
    ui.label(game.title, {.strong = true});
    ui.label(game.recompiled ? "running its recompiled code" : "interpreted", {.weak = true});
    ui.space(6.0f);
    if (button(ui, "Resume", wide)) actions.emplace_back(menu_action::Resume{});
    if (button(ui, "Advance one frame (F2)", wide, "Runs exactly one emulated frame, then remains paused.")) {
        actions.emplace_back(menu_action::AdvanceFrame{});
    }
    if (button(ui, "Reset", wide)) actions.emplace_back(menu_action::Reset{});
    if (button(ui, "Fullscreen", wide)) actions.emplace_back(menu_action::ToggleFullscreen{});
    ui.space(4.0f);
    slot_picker(ui, in);
    match_replays(ui, game, in);
    if (in.title_id) {
        const std::uint64_t title_id = *in.title_id;
        ui.row([&] {
            if (button(ui, "Open save data", half_low, "Open Fennix Clash's savedata archive on your computer.")) {
                actions.emplace_back(menu_action::OpenSaveData{title_id});
            }
            if (button(ui, "Open save states", half_low,
                       "Open the folder containing this game's numbered save-state slots.")) {
                actions.emplace_back(menu_action::OpenSaveStates{title_id});
            }
        });
    }
    ui.space(4.0f);
    if (button(ui, "Settings", wide)) menu.settings_open = true;
    if (in.title_id && button(ui, "Settings for this game", wide)) menu.menu_text.emplace(*in.title_id, game.title);
    // The flag alone does not bring up the window: draw_menus also needs a cheat list in its
    // inputs.
    if (button(ui, "Cheats", wide)) menu.cheats_open = true;
    if (button(ui, "Multiplayer", wide)) menu.multiplayer_open = true;
    if (button(ui, "Show the camera a picture", wide,
               "Pick a picture for the console's cameras to see, a QR code's say, in place of the computer's "
               "camera.")) {
        actions.emplace_back(menu_action::ChooseCameraPicture{});
    }
    if (button(ui, "Copy info for a report", wide)) actions.emplace_back(menu_action::CopyReport{});
    if (button(ui, "Back to the library", wide)) actions.emplace_back(menu_action::BackToLibrary{});
    if (button(ui, "Quit", wide)) actions.emplace_back(menu_action::Quit{});
    // Goes by index because shows_progress has to look at the jobs after this one. Titles with
    // work under way get one block each.
    for (std::size_t i = 0; i < in.recompile_jobs.size(); ++i) {
        if (!shows_progress(in.recompile_jobs, i)) continue;
        const recompile::RecompileJob& job = in.recompile_jobs[i];
        ui.separator();
        ui.label(job.name);
        draw_job_progress(ui, job, in.now);
    }
    // The queue is counted apart from the jobs above, and the line is left out at zero.
    if (!in.recompile_queue.empty()) {
        ui.label(fmt::format("{} more waiting to recompile", in.recompile_queue.size()), {.weak = true});
    }
}

}  // namespace orvane::menus

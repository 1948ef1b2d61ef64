#pragma once
// One frame of the menus: what the shell hands them, the order the windows
// are drawn in, and the small overlay over a running game (the toast, the
// fast-forward mark, the frame rate, the "Paused" window and the corner
// text). Log target "orvane::menus".
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/menu_actions.h"
#include "orvane/menu_state.h"
#include "orvane/menus/ui.h"
#include "orvane/menus/views.h"
#include "orvane/recompile/job.h"
#include "orvane/settings/settings.h"
#include "orvane_core/services/keyboard.h"

namespace orvane::menus {

inline constexpr char log_target[] = "orvane::menus";

// How long a toast shows.
inline constexpr std::chrono::nanoseconds toast_lifetime{2'500'000'000};

// The running game as the menus show it.
struct RunningGame {
    std::string title;
    // The emulated frame rate, measured over at least half a second.
    float fps = 0.0f;
    bool recompiled = false;  // it runs its native code
    bool recording = false;
    bool replaying = false;
};

// Built by the shell for one frame; every reference is valid only during the
// frame. `actions` starts empty and every window appends to it.
struct MenuInputs {
    std::optional<RunningGame> running;  // absent while the library shows
    std::vector<MenuAction> actions;
    MenuState& menu;
    std::optional<std::uint64_t> title_id;
    bool show_fps = false;
    bool last_match_available = false;
    bool fast_forward = false;
    std::span<const recompile::RecompileJob> recompile_jobs;
    std::span<const QueuedGame> recompile_queue;
    // How old the selected slot's state is; only while the game menu is open
    // and the slot's file exists.
    std::optional<std::string> slot_age;
    // A status for the screen's bottom-right corner; only while a game runs.
    std::optional<std::string> corner_text;
    // Edited in place by the windows.
    settings::Settings& settings;
    // The joined room; only while the Multiplayer window is open.
    std::optional<RoomView> room;
    // The running game's cheats; only while the Cheats window is open.
    std::optional<std::vector<CheatView>> cheats;
    // A copy of the game's pending software-keyboard request.
    std::optional<orvane_core::services::Request> keyboard;
    // The shell's steady-clock instant for this frame.
    std::chrono::steady_clock::time_point now;
};

// The windows and pages the frame draws, each a slot taking the frame's
// inputs and giving the actions it raised in the order raised. The game menu
// is the content of the "Paused" window.
using Page = std::function<std::vector<MenuAction>(Ui&, MenuInputs&)>;
struct MenuPages {
    Page library;
    Page game_menu;
    Page settings;
    Page game_settings;
    Page multiplayer;
    Page cheats;
    Page keyboard;
    Page recompile;
    Page message;
};
MenuPages default_pages();

// The content of one GUI frame: without a game the library, with one the
// overlay and the corner text; then the Settings, per-game, Multiplayer,
// Cheats, "Keyboard", "Recompile" and message windows, each only while it
// has something to show. The actions are appended in drawing order, never
// reordered or merged.
void draw_menus(Ui& ui, MenuInputs& inputs);
void draw_menus(Ui& ui, MenuInputs& inputs, const MenuPages& pages);

// Over a running game: the toast (dropped once its time is up), the
// fast-forward mark, the frame rate, and the "Paused" window with the game
// menu while the menu is open.
void draw_overlay(Ui& ui, MenuInputs& inputs, const MenuPages& pages);

// The corner text in its framed box at the screen's bottom right.
void draw_corner_text(Ui& ui, std::string_view text);

// Whether the settings hold an entry of the title's own.
bool has_game_settings(const settings::Settings& settings, std::uint64_t title_id);

// A window that edits settings copies them before drawing and hands the copy
// here afterwards: a difference appends `ApplySettings`, so the shell saves
// and applies at most once a window a frame.
void apply_if_changed(const settings::Settings& before, const settings::Settings& after,
                      std::vector<MenuAction>& actions);
void apply_if_changed(const settings::GameSettings& before, const settings::GameSettings& after,
                      std::vector<MenuAction>& actions);

}  // namespace orvane::menus

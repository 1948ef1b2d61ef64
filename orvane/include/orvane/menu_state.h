#pragma once
// What the menus keep between frames, read and written by the menus and by
// the shell's handling of their actions. It lives in the App for the whole
// run, across games; booting a title closes the game menu, the Settings
// window and the per-game window.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/menus/ui.h"
#include "orvane/queued_game.h"
#include "orvane_core/services/keyboard.h"

namespace orvane {

struct MenuState {
    // The game menu (the "Paused" window) is up; Escape toggles it while a
    // game runs.
    bool menu_open = false;
    bool cheats_open = false;
    // The shell's key-bindings window; the menus never set it.
    bool bindings_open = false;
    bool settings_open = false;
    bool multiplayer_open = false;
    // The per-game settings window is open for this title id and title text.
    std::optional<std::pair<std::uint64_t, std::string>> menu_text;
    // The keyboard row (0 to 21) or controller row (0 to 13) waiting for its
    // input.
    std::optional<std::size_t> key_capture;
    std::optional<std::size_t> button_capture;
    // The save-state slot, 1 to 9.
    std::uint8_t slot = 1;
    // The two fields of the Cheats window's "Add a cheat", emptied by "Add".
    std::string new_cheat_name;
    std::string new_cheat_codes;
    // Typed in the Multiplayer window; never saved.
    std::string room_password;
    // Download Play offers' icons by child title id, made once each and kept
    // for the run.
    std::map<std::uint64_t, menus::Texture> offer_icons;
    // The message window's text, shown until dismissed.
    std::optional<std::string> notice;
    // A short confirmation and when it was set.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> toast;
    // Set with `notice` when the game stopped on a fault: that message as
    // shown, and the problem report.
    std::optional<std::pair<std::string, std::string>> fault_report;
    // Games waiting for the answer to the compiler download offer.
    std::optional<std::vector<QueuedGame>> recompile_prompt;
    // The software-keyboard request being answered and the text typed so far.
    std::optional<std::pair<orvane_core::services::Request, std::string>> keyboard_edit;
};

}  // namespace orvane

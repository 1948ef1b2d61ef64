#pragma once
// What a window of the menus can ask of the shell. The menus never act on the
// machine, the files or the settings file themselves: each window appends
// these to one list per frame, and the shell carries them out in list order
// once the whole overlay is drawn. The order of the alternatives is part of
// the type: alternative i is action number i.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvane/present/frame.h"
#include "orvane/queued_game.h"

namespace orvane {

namespace menu_action {

// A game picked in the library.
struct OpenGame {
    std::filesystem::path dump_path;
    bool operator==(const OpenGame&) const = default;
};
// Recompile these, without leave to download a compiler.
struct Recompile {
    std::vector<QueuedGame> games;
    bool operator==(const Recompile&) const = default;
};
// The same, the player having agreed to download the compiler.
struct DownloadCompilerAndRecompile {
    std::vector<QueuedGame> games;
    bool operator==(const DownloadCompilerAndRecompile&) const = default;
};
struct OpenModsFolder {
    std::uint64_t title_id = 0;
    bool operator==(const OpenModsFolder&) const = default;
};
struct OpenDataFolder {
    bool operator==(const OpenDataFolder&) const = default;
};
struct OpenSaveData {
    std::uint64_t title_id = 0;
    bool operator==(const OpenSaveData&) const = default;
};
struct OpenSaveStates {
    std::uint64_t title_id = 0;
    bool operator==(const OpenSaveStates&) const = default;
};
// Takes the title out of the queue and cancels its running job.
struct CancelRecompile {
    std::uint64_t title_id = 0;
    bool operator==(const CancelRecompile&) const = default;
};
struct ClearRecompileQueue {
    bool operator==(const ClearRecompileQueue&) const = default;
};
struct ChooseGamesFolder {
    bool operator==(const ChooseGamesFolder&) const = default;
};
struct ChooseLibraryPicture {
    bool operator==(const ChooseLibraryPicture&) const = default;
};
struct ChooseCameraPicture {
    bool operator==(const ChooseCameraPicture&) const = default;
};
// Save and load act on the menu state's slot as it is when they run.
struct SaveState {
    bool operator==(const SaveState&) const = default;
};
struct LoadState {
    bool operator==(const LoadState&) const = default;
};
struct StartRecording {
    bool operator==(const StartRecording&) const = default;
};
struct FinishRecording {
    bool operator==(const FinishRecording&) const = default;
};
// Starts playing the last recording, or stops the playback.
struct ReplayLastMatch {
    bool operator==(const ReplayLastMatch&) const = default;
};
struct OpenRecordingsFolder {
    std::uint64_t title_id = 0;
    bool operator==(const OpenRecordingsFolder&) const = default;
};
struct AdvanceFrame {
    bool operator==(const AdvanceFrame&) const = default;
};
// Opens a room with the password typed in the menu state, and joins it.
struct OpenRoom {
    bool operator==(const OpenRoom&) const = default;
};
struct JoinRoom {
    bool operator==(const JoinRoom&) const = default;
};
struct LeaveRoom {
    bool operator==(const LeaveRoom&) const = default;
};
// Asks the host of the offer at this index to take this computer as a
// Download Play guest.
struct JoinDownload {
    std::uint64_t offer = 0;
    bool operator==(const JoinDownload&) const = default;
};
struct LeaveDownload {
    bool operator==(const LeaveDownload&) const = default;
};
struct RefreshLibrary {
    bool operator==(const RefreshLibrary&) const = default;
};
struct Resume {
    bool operator==(const Resume&) const = default;
};
struct Reset {
    bool operator==(const Reset&) const = default;
};
struct BackToLibrary {
    bool operator==(const BackToLibrary&) const = default;
};
struct ToggleFullscreen {
    bool operator==(const ToggleFullscreen&) const = default;
};
struct CopyReport {
    bool operator==(const CopyReport&) const = default;
};
struct Quit {
    bool operator==(const Quit&) const = default;
};
// The settings changed: save them and apply what is in force.
struct ApplySettings {
    bool operator==(const ApplySettings&) const = default;
};
// The answer to the game's software-keyboard request; button 0 is the
// leftmost.
struct AnswerKeyboard {
    std::string text;
    std::uint64_t button = 0;
    bool operator==(const AnswerKeyboard&) const = default;
};
// The index is in the whole list, enhancements and cheats together.
struct SetCheat {
    std::uint64_t index = 0;
    bool on = false;
    bool operator==(const SetCheat&) const = default;
};
struct AddCheat {
    std::string name;
    std::string codes;
    bool operator==(const AddCheat&) const = default;
};
struct ReloadCheats {
    bool operator==(const ReloadCheats&) const = default;
};
struct OpenCheatsFolder {
    bool operator==(const OpenCheatsFolder&) const = default;
};

}  // namespace menu_action

using MenuAction = std::variant<
    menu_action::OpenGame, menu_action::Recompile, menu_action::DownloadCompilerAndRecompile,
    menu_action::OpenModsFolder, menu_action::OpenDataFolder, menu_action::OpenSaveData, menu_action::OpenSaveStates,
    menu_action::CancelRecompile, menu_action::ClearRecompileQueue, menu_action::ChooseGamesFolder,
    menu_action::ChooseLibraryPicture, menu_action::ChooseCameraPicture, menu_action::SaveState,
    menu_action::LoadState, menu_action::StartRecording, menu_action::FinishRecording, menu_action::ReplayLastMatch,
    menu_action::OpenRecordingsFolder, menu_action::AdvanceFrame, menu_action::OpenRoom, menu_action::JoinRoom,
    menu_action::LeaveRoom, menu_action::JoinDownload, menu_action::LeaveDownload, menu_action::RefreshLibrary,
    menu_action::Resume, menu_action::Reset, menu_action::BackToLibrary, menu_action::ToggleFullscreen,
    menu_action::CopyReport, menu_action::Quit, menu_action::ApplySettings, menu_action::AnswerKeyboard,
    menu_action::SetCheat, menu_action::AddCheat, menu_action::ReloadCheats, menu_action::OpenCheatsFolder>;

static_assert(std::variant_size_v<MenuAction> == 37);
static_assert(std::is_same_v<std::variant_alternative_t<0, MenuAction>, menu_action::OpenGame>);
static_assert(std::is_same_v<std::variant_alternative_t<12, MenuAction>, menu_action::SaveState>);
static_assert(std::is_same_v<std::variant_alternative_t<19, MenuAction>, menu_action::OpenRoom>);
static_assert(std::is_same_v<std::variant_alternative_t<31, MenuAction>, menu_action::ApplySettings>);
static_assert(std::is_same_v<std::variant_alternative_t<36, MenuAction>, menu_action::OpenCheatsFolder>);

struct App;
struct DownloadGuest;

// One presented frame of the menus: the GUI pass with the menus' pages over
// the frame's snapshots, then the actions they chose, one by one in the
// order chosen. Without the GUI or the window it draws nothing and nothing
// is carried out.
present::OverlayFrame run_menus(App& app);

// Carries one action out. Every failure ends as the App's notice; an action
// whose game, title, data folder, guest or index is missing does nothing.
void run_menu_action(App& app, MenuAction action);

// "saved just now", "saved 2 minutes ago", "saved yesterday", ...: a state
// file's age in whole seconds, a time in the future counting as just now.
std::string slot_age_text(std::chrono::seconds age);
// The age text of the file, from its modification time to `now`; none when
// the file or its time cannot be read.
std::optional<std::string> slot_age(const std::filesystem::path& file, std::filesystem::file_time_type now);
// Where a save-state slot of the title lies in the data folder.
std::filesystem::path slot_file(const std::filesystem::path& data, std::uint64_t title_id, std::uint8_t slot);
// The last recorded match of the title.
std::filesystem::path last_match_file(const std::filesystem::path& data, std::uint64_t title_id);

// The Download Play session's state in words, with the fraction received
// while it downloads; none without a session.
struct DownloadStatus {
    std::string text;
    std::optional<float> progress;
    bool operator==(const DownloadStatus&) const = default;
};
std::optional<DownloadStatus> download_status(const DownloadGuest& guest);

// The nickname as rooms and Download Play show it: trimmed, at most its
// first 10 characters, "Player" when empty.
std::string short_nickname(std::string_view nickname);
// The name a room opened here gets: the room name setting trimmed, else the
// short nickname and "'s room".
std::string new_room_name(std::string_view room_name, std::string_view nickname);

// Codes pasted into "Add a cheat" are read up to this many lines, each of at
// most this many characters; past either the rest is skipped.
inline constexpr std::size_t most_cheat_lines = 10'000;
inline constexpr std::size_t most_cheat_line_characters = 256;

}  // namespace orvane

#pragma once
// The shell's whole state between two events. One is built by start-up and
// lives on the main thread until the program ends.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/audio/output.h"
#include "orvane/cli/command_line.h"
#include "orvane/download_guest.h"
#include "orvane/gamepad/controllers.h"
#include "orvane/input_state.h"
#include "orvane/library/library.h"
#include "orvane/menu_state.h"
#include "orvane/present/presenter.h"
#include "orvane/queued_game.h"
#include "orvane/recompile/job.h"
#include "orvane/shell_calls.h"
#include "orvane/settings/settings.h"
#include "orvane_core/loader/boot_shell.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/room/host.h"

namespace orvane {

// Totals of one kind of work within a statistics window.
struct StepTimes {
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds longest{0};
    std::uint32_t count = 0;
};
// "3.0 ms, at most 5.3": the mean and the longest, in milliseconds.
std::string step_times_text(const StepTimes& times);

// What `attach_camera` last gave the machine.
struct AttachedCamera {
    settings::CameraSetting choice{};
    std::optional<std::filesystem::path> picture;
    bool operator==(const AttachedCamera&) const = default;
};

// Members are declared in the reverse of the order they are dropped in: the
// running game goes before the presenter and the presenter before the window.
struct App {
    // Made, moved and released in app.cpp, so that a file holding an App
    // does not compile the whole of them (the machine's among them) itself.
    App();
    App(App&&);
    App& operator=(App&&);
    ~App();

    // Dropped last.
    ShellCalls calls = default_shell_calls();
    std::optional<std::filesystem::path> dlp_local_child;
    // The host's address and the passphrase of its network, handed to the
    // boot of the Download Play child received from it.
    std::optional<std::array<std::uint8_t, 16>> dlp_child_host;
    std::optional<DownloadGuest> dlp_guest;
    std::optional<orvane_core::room::RoomConnection> room;
    // The room this computer opened.
    std::optional<orvane_core::room::RoomHost> room_host;
    std::shared_ptr<std::atomic<bool>> blowing = std::make_shared<std::atomic<bool>>(false);
    std::optional<settings::MicrophoneSetting> attached_microphone;
    std::optional<AttachedCamera> attached_camera;
    std::optional<audio::AudioOutput> audio;
    std::optional<gamepad::Controllers> gamepads;  // absent in the headless run
    std::optional<window::Window> window;
    std::optional<present::Presenter> presenter;
    std::optional<window::Gui> gui;
    std::vector<QueuedGame> recompile_queue;
    std::vector<recompile::RecompileJob> recompile_jobs;
    MenuState menus;
    // The games folder's dumps, the scan and check at work, and whether the
    // menus have seen the newest list.
    library::LibraryState library;
    std::optional<std::filesystem::path> replay_from;
    std::optional<std::filesystem::path> record_to;
    std::optional<orvane_core::loader::RunningGame> game;

    // Frame pacing.
    std::chrono::steady_clock::time_point frame_deadline;
    std::chrono::steady_clock::time_point present_deadline;
    std::chrono::steady_clock::time_point stats_since;
    std::uint32_t consecutive_skips = 0;
    std::uint32_t shown_frames = 0;
    StepTimes emulate_time;
    StepTimes show_time;
    bool tab_held = false;
    bool fast_forwarding = false;
    bool advance_one_frame = false;
    bool paused = false;

    // Keyboard and pointer input between frames.
    InputState input;
    std::array<float, 2> cursor{};
    std::array<float, 2> drag_origin{};
    bool left_held = false;
    bool tilt_drag = false;

    // Window sizing last applied.
    std::uint32_t applied_scale = 1;
    settings::Layout applied_layout{};
    settings::Orientation applied_orientation{};
    settings::TopShape applied_top_shape{};
    bool refit_after_fullscreen = false;
    bool was_maximized = false;

    // The user agreed to download the compiler for the request in hand.
    bool download_allowed = false;

    // Configuration. Dropped first.
    std::optional<std::filesystem::path> data_folder;
    settings::Settings effective_settings;
    settings::Settings settings;
    cli::CommandLine command_line;
};

// The App as start-up builds it: the settings and a copy as the effective
// ones, the applied scale (0 counts as 1), layout, orientation and shape from
// the settings, and the three pacing instants at `now`.
App make_app(cli::CommandLine command_line, settings::Settings settings,
             std::optional<std::filesystem::path> data_folder, std::chrono::steady_clock::time_point now);

}  // namespace orvane

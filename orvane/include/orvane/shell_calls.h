#pragma once
// What the frame step and the game lifecycle call of the window, the
// presenter, the sound output, the controllers, the menus and the background
// work: one table of operations on the App. Each part that is built fills
// its entries; `default_shell_calls` gives what this build has, and tests put
// recording fakes in.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "orvane/present/frame.h"
#include "orvane/queued_game.h"
#include "orvane/screens.h"
#include "orvane/settings/bindings.h"
#include "orvane/window/events.h"
#include "orvane_core/camera_source.h"
#include "orvane_core/console_input.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot_shell.h"
#include "orvane_core/microphone_source.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/room/host.h"
#include "platform/clock.h"

struct ImGuiContext;

namespace orvane {

struct App;
struct DownloadGuest;
namespace audio {
struct AudioOutput;
}
namespace window {
struct Gui;
}
namespace menus {
struct MenuInputs;
}

struct ShellCalls {
    const platform::Clock* clock = &platform::system_clock();
    platform::Sleeper* sleeper = &platform::system_sleeper();

    // The window; called only while the App has one.
    std::function<void(App&, const std::string& title)> set_title;
    std::function<double(App&)> scale_factor;
    std::function<bool(App&)> is_fullscreen;
    std::function<bool(App&)> is_maximized;
    // An inner size in logical units, or in physical pixels when `physical`.
    std::function<void(App&, int width, int height, bool physical)> request_inner_size;
    // Asks the event loop to end; with an error it ends as a failure (one
    // with an empty message was reported already).
    std::function<void(App&, std::optional<Error>)> exit_event_loop;
    // Borderless fullscreen on the window's display, or windowed.
    std::function<void(App&, bool on)> set_fullscreen;
    // The window's inner size in pixels.
    std::function<std::pair<std::uint32_t, std::uint32_t>(App&)> inner_size;

    // The GUI; called only while the App has one and a window. It takes each
    // window event first and tells whether it consumed it.
    std::function<bool(App&, const window::WindowEvent&)> gui_event;
    std::function<bool(App&)> gui_wants_pointer;
    std::function<bool(App&)> gui_wants_keyboard;
    // Adds the fallback fonts for Japanese, Korean and Chinese text to a new
    // context, before its first frame.
    std::function<void(ImGuiContext&)> load_overlay_fonts;

    // The presenter; called only while the App has one.
    std::function<std::optional<present::PresentError>(App&, const FrameScreens&, const present::OverlayFrame&)>
        present;
    // Presenting blocks on the display: an OpenGL presenter, or a Vulkan one
    // whose swapchain presents in FIFO mode.
    std::function<bool(App&)> paced_by_fifo;
    // The options the presenter draws with; none for the presenter that
    // shows nothing.
    std::function<present::PresentOptions*(App&)> present_options;
    // The window's new size in pixels, each side at least 1.
    std::function<void(App&, std::uint32_t width, std::uint32_t height)> resize_presenter;

    // The sound output; called only while the App has one.
    std::function<void(audio::AudioOutput&, std::span<const std::uint32_t>)> push_audio;
    std::function<void(audio::AudioOutput&)> clear_audio;
    std::function<void(audio::AudioOutput&)> hold_audio;
    std::function<std::uint64_t(audio::AudioOutput&)> take_underruns;
    std::function<void(audio::AudioOutput&, float)> set_volume;
    // The machine's queued stereo samples, taken whole.
    std::function<std::vector<std::uint32_t>(orvane_core::Machine&)> take_samples;

    // The game controllers: the buttons pressed since the last poll, in
    // order; the frame's input with the connected controllers merged in;
    // whether a connected controller holds a button; new bindings.
    std::function<std::vector<settings::ControllerButton>(App&)> poll_gamepad_events;
    std::function<orvane_core::ConsoleInput(App&, orvane_core::ConsoleInput)> apply_gamepads;
    std::function<bool(App&, settings::ControllerButton)> gamepad_holds;
    std::function<void(App&, const settings::PadButtons&)> set_gamepad_bindings;

    // The state slot chosen in the menu, and the match recording.
    std::function<void(App&)> save_state_slot;
    std::function<void(App&)> load_state_slot;
    std::function<void(App&)> toggle_recording;
    std::function<void(App&)> play_last_match;
    // The save-state codec: the running machine as a whole state file, and a
    // state file's bytes restored into it. A state refused leaves the
    // machine as it was.
    std::function<Result<std::vector<std::uint8_t>>(orvane_core::Machine&)> save_state;
    std::function<Result<void>(orvane_core::Machine&, std::span<const std::uint8_t>)> load_state;

    // The menus draw the overlay and carry out what was chosen.
    std::function<present::OverlayFrame(App&)> run_menus;
    // The menus' pages inside one GUI pass: they read the frame's inputs,
    // edit the settings and the menu state in them, and append the actions.
    std::function<void(window::Gui&, menus::MenuInputs&)> menu_frame;
    // The problem report of the running game.
    std::function<std::string(App&)> report_text;

    // The desktop's choosers; none when the player cancelled.
    std::function<std::optional<std::filesystem::path>(App&, const std::string& title)> pick_folder;
    std::function<std::optional<std::filesystem::path>(App&, const std::string& title, const std::string& filter_name,
                                                       std::span<const std::string> extensions)>
        pick_file;
    // Shows a folder in the desktop's file manager.
    std::function<void(const std::filesystem::path&)> open_folder;

    // Rooms: opening one here, joining one at an address, leaving the one
    // joined.
    std::function<orvane_core::Result<orvane_core::room::RoomHost>(std::uint16_t port, std::string_view name,
                                                                   std::string_view password, std::size_t capacity)>
        host_room;
    std::function<void(App&, const std::string& address)> connect_to_room;
    std::function<void(App&)> leave_room;
    // What the room glue calls of the rooms and of the Download Play guest.
    std::function<orvane_core::Result<orvane_core::room::RoomConnection>(
        std::string_view address, std::string_view nickname, std::string_view password)>
        join_room;
    std::function<orvane_core::room::RoomLink(orvane_core::room::RoomConnection&)> room_clear_received;
    std::function<void(DownloadGuest&)> dlp_guest_poll;

    // Games the player asked to recompile, with or without leave to download
    // a compiler.
    std::function<void(App&, std::vector<QueuedGame> games, bool download_allowed)> handle_recompile_prompt;
    // Starts looking for dumps in the folder.
    std::function<void(App&, const std::filesystem::path& folder)> scan_library;

    // Background work taken in each frame.
    std::function<void(App&)> poll_library;
    std::function<void(App&)> poll_recompile_jobs;
    std::function<void(App&)> start_recompile;
    std::function<void(App&)> pump_room;

    // Host sources for the machine: the computer's camera, and a microphone
    // sharing the blow flag whose capture is on only when `computer`.
    std::function<std::unique_ptr<orvane_core::CameraSource>(App&)> make_webcam;
    std::function<orvane_core::MicrophoneSource(App&, bool computer)> make_microphone;

    // Writes the frame's line when the input changed.
    std::function<void(orvane_core::loader::RunningGame&, const orvane_core::ConsoleInput&)> record_input_frame;
    // Writes the running recording's end line and flushes it.
    std::function<Result<void>(orvane_core::loader::RunningGame&)> finish_input_recording;

    // One emulated frame.
    std::function<orvane_core::FrameOutcome(orvane_core::Machine&)> run_frame;
};

ShellCalls default_shell_calls();

}  // namespace orvane

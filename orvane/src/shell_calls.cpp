/*
 * Builds the table of callbacks through which the shell reaches the window, GUI, presenter, audio,
 * controllers, rooms, library, recompiler and emulated machine. The lambdas capture nothing and
 * take what they need from their arguments when called, so the table can be filled before an App
 * has a window or a game. Some entries do more than forward: they turn core errors into the
 * shell's Error, stand in for controllers that are not open, or do nothing until another part puts
 * its own in. The slot and recording functions placed here call back into the same table for the
 * machine and audio work.
 */
#include "orvane/shell_calls.h"

#include <algorithm>

#include "orvane/app.h"
#include "orvane/audio/output.h"
#include "orvane/camera/webcam.h"
#include "orvane/data_folder.h"
#include "orvane/gamepad/controllers.h"
#include "orvane/library/library.h"
#include "orvane/menu_actions.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/imgui_ui.h"
#include "orvane/microphone/host_microphone.h"
#include "orvane/pickers.h"
#include "orvane/present/presenter.h"
#include "orvane/recompile/control.h"
#include "orvane/report.h"
#include "orvane/room_glue.h"
#include "orvane/state_slots.h"
#include "orvane/window/window.h"
#include "orvane_core/frame.h"
#include "orvane_core/replay/recording.h"
#include "orvane_core/services/dsp_state.h"
#include "orvane_core/state/save_state.h"

namespace orvane {

// The table is returned by value, so a caller can replace single entries in its own copy. Entries
// that dereference app.window, app.gui or app.presenter test nothing first, so they may be called
// only while those objects exist.
ShellCalls default_shell_calls() {
    ShellCalls calls;
    // The window, the GUI and the presenter as `resumed` made them.
    calls.set_title = [](App& app, const std::string& title) { window::set_title(*app.window, title); };
    calls.scale_factor = [](App& app) { return window::scale_factor(*app.window); };
    calls.is_fullscreen = [](App& app) { return window::is_fullscreen(*app.window); };
    calls.is_maximized = [](App& app) { return window::is_maximized(*app.window); };
    calls.request_inner_size = [](App& app, int width, int height, bool physical) {
        window::request_inner_size(*app.window, width, height, physical);
    };
    // The event loop puts its own in while it runs.
    calls.exit_event_loop = [](App&, std::optional<Error>) {};
    calls.set_fullscreen = [](App& app, bool on) { window::set_fullscreen(*app.window, on); };
    calls.inner_size = [](App& app) { return window::inner_size(*app.window); };
    // An event with no raw platform event behind it counts as not taken. The null test has to
    // stand first, since the right-hand side dereferences the pointer.
    calls.gui_event = [](App& app, const window::WindowEvent& event) {
        return event.raw != nullptr && window::gui_take_event(*app.gui, *event.raw);
    };
    calls.gui_wants_pointer = [](App& app) { return window::gui_wants_pointer(*app.gui); };
    calls.gui_wants_keyboard = [](App& app) { return window::gui_wants_keyboard(*app.gui); };
    // Until the menus bring their fonts the GUI's own serve alone.
    calls.load_overlay_fonts = [](ImGuiContext&) {};
    calls.present = [](App& app, const FrameScreens& screens, const present::OverlayFrame& overlay) {
        return present::present(*app.presenter, screens, overlay);
    };
    calls.paced_by_fifo = [](App& app) { return present::paced_by_fifo(*app.presenter); };
    calls.present_options = [](App& app) { return present::present_options(*app.presenter); };
    calls.resize_presenter = [](App& app, std::uint32_t width, std::uint32_t height) {
        present::resize(*app.presenter, width, height);
    };

    // The slot functions read the slot number from app.menus and do the file work. For the machine
    // image they come back to save_state and load_state below, so replacing those two changes what
    // a slot holds and leaves the file handling as it is.
    calls.save_state_slot = save_state_slot;
    calls.load_state_slot = load_state_slot;
    calls.toggle_recording = toggle_recording;
    calls.play_last_match = play_last_match;
    // The whole machine as one save-state image, and back.
    calls.save_state = [](orvane_core::Machine& machine) -> Result<std::vector<std::uint8_t>> {
        auto image = orvane_core::state::save_state(machine);
        // The core has its own error type, so only its message is carried over into the shell's
        // Error.
        if (!image) return std::unexpected(Error{std::move(image.error().message)});
        // Moved out of the local result, as returning the plain lvalue would copy the whole image.
        return std::move(*image);
    };
    calls.load_state = [](orvane_core::Machine& machine, std::span<const std::uint8_t> image) -> Result<void> {
        auto loaded = orvane_core::state::load_state(machine, image);
        // The same translation as for saving. On success there is no value to return, because the
        // machine passed in is the one that was loaded.
        if (!loaded) return std::unexpected(Error{std::move(loaded.error().message)});
        return {};
    };

    calls.push_audio = [](audio::AudioOutput& output, std::span<const std::uint32_t> frames) {
        audio::push_audio(output, frames);
    };
    calls.clear_audio = [](audio::AudioOutput& output) { audio::clear_audio(output); };
    calls.hold_audio = [](audio::AudioOutput& output) { audio::hold_audio(output); };
    calls.take_underruns = [](audio::AudioOutput& output) { return audio::take_underruns(output); };
    // The value goes straight into the output's field with no clamping on the way, so its range is
    // the caller's to keep.
    calls.set_volume = [](audio::AudioOutput& output, float volume) { output.volume = volume; };
    calls.take_samples = [](orvane_core::Machine& machine) {
        return orvane_core::services::take_frames(machine.dsp.samples);
    };

    // The controllers, when the App opened them (not in the headless run).
    calls.poll_gamepad_events = [](App& app) {
        // With no controllers open the result is an empty list, so a caller can loop over it
        // without asking whether there are any.
        return app.gamepads ? gamepad::poll_gamepad_events(*app.gamepads) : std::vector<settings::ControllerButton>{};
    };
    calls.apply_gamepads = [](App& app, orvane_core::ConsoleInput input) {
        // Without controllers the input comes back unchanged, which keeps whatever was gathered in
        // it before this call.
        return app.gamepads ? gamepad::apply_gamepads(*app.gamepads, input) : input;
    };
    // The controllers do not tell yet whether one holds a button, so the
    // controller's fast-forward button does nothing until they do.
    calls.gamepad_holds = [](App&, settings::ControllerButton) { return false; };
    calls.set_gamepad_bindings = [](App& app, const settings::PadButtons& bindings) {
        // With no controllers open the call does nothing, and the bindings are not kept here for
        // later.
        if (app.gamepads) app.gamepads->bindings = bindings;
    };

    calls.run_menus = run_menus;
    calls.menu_frame = [](window::Gui& gui, menus::MenuInputs& inputs) {
        // The wrapper lives for this one call, so nothing that must last from one frame to the
        // next can be kept in it.
        menus::ImGuiUi ui(gui);
        menus::draw_menus(ui, inputs);
    };
    calls.report_text = [](App& app) {
        // The report can be asked for with no game running. It then gets an empty name and a null
        // machine. With a game it gets a bare pointer, and the game stays the owner.
        if (!app.game) return report_text("", nullptr);
        return report_text(app.game->display_name, app.game->machine.get());
    };
    calls.pick_folder = [](App&, const std::string& title) { return pick_folder(title); };
    calls.pick_file = [](App&, const std::string& title, const std::string& filter_name,
                         std::span<const std::string> extensions) { return pick_file(title, filter_name, extensions); };
    calls.open_folder = [](const std::filesystem::path& folder) { open_folder(folder); };
    calls.host_room = [](std::uint16_t port, std::string_view name, std::string_view password, std::size_t capacity) {
        return orvane_core::room::host_room(port, name, password, capacity);
    };
    calls.connect_to_room = connect_to_room;
    calls.leave_room = leave_room;
    calls.join_room = [](std::string_view address, std::string_view nickname, std::string_view password) {
        return orvane_core::room::join_room(address, nickname, password);
    };
    calls.room_clear_received = [](orvane_core::room::RoomConnection& connection) {
        return orvane_core::room::room_clear_received(connection);
    };
    calls.dlp_guest_poll = [](DownloadGuest& guest) { dlp_guest_poll(guest); };
    // The queue is taken by value and moved on, so the caller gives up its games with this call.
    calls.handle_recompile_prompt = [](App& app, std::vector<QueuedGame> games, bool download_allowed) {
        recompile::handle_recompile_prompt(app, std::move(games), download_allowed, recompile::host_recompile_ops());
    };
    // A new scan replaces one still at work, whose result is then dropped.
    calls.scan_library = [](App& app, const std::filesystem::path& folder) {
        app.library.pending_scan = library::start_library_scan(folder, app.data_folder);
    };

    // scan_library returns nothing and leaves its pending scan in app.library, which is the object
    // handed on here.
    calls.poll_library = [](App& app) { library::poll_library(app.library); };
    calls.poll_recompile_jobs = [](App& app) { recompile::poll_recompile_jobs(app, recompile::host_recompile_ops()); };
    calls.start_recompile = [](App& app) { recompile::start_recompile(app, recompile::host_recompile_ops()); };
    calls.pump_room = pump_room;

    // A new Webcam is made on each call and belongs to the caller, who sees it only as a
    // CameraSource.
    calls.make_webcam = [](App&) -> std::unique_ptr<orvane_core::CameraSource> {
        return std::make_unique<camera::Webcam>();
    };
    calls.make_microphone = [](App& app, bool computer) {
        // Ownership of the new HostMicrophone passes into microphone_source, and the caller gets
        // what that returns.
        return microphone::microphone_source(
            std::make_unique<microphone::HostMicrophone>(audio::sdl_audio_device(), app.blowing, computer));
    };
    calls.record_input_frame = [](orvane_core::loader::RunningGame& game, const orvane_core::ConsoleInput& input) {
        // Without a recording this does nothing, so it can be called for a frame whether or not a
        // match is being recorded.
        if (game.recording) orvane_core::replay::record_input_frame(*game.recording, input);
    };
    calls.finish_input_recording = [](orvane_core::loader::RunningGame& game) -> Result<void> {
        // Having nothing to finish counts as success. The recording itself is left in place, and
        // finish_recording resets it after this returns.
        if (!game.recording) return {};
        if (auto finished = orvane_core::replay::finish_input_recording(*game.recording); !finished) {
            // Here the core's error is used as the message itself, unlike the save-state errors
            // above, which hold it in a field.
            return std::unexpected(Error{finished.error()});
        }
        return {};
    };
    calls.run_frame = [](orvane_core::Machine& machine) { return orvane_core::run_frame(machine); };
    return calls;
}

}  // namespace orvane

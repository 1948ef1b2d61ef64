/*
 * Decides what the console's controls hold for the next frame and handles controller presses meant
 * for the shell. A frame's input comes from the replay if one is running, otherwise from the live
 * state with the gamepads applied, and is recorded when a recording is on.
 */
#include "orvane/frame_input.h"

#include <tuple>
#include <utility>

#include "orvane/lifecycle.h"

namespace orvane {
namespace {

// up, down, left, right as two axes: right and up positive.
std::pair<float, float> axes(const std::array<bool, 4>& held) {
    auto one = [](bool on) { return on ? 1.0f : 0.0f; };
    // Opposite directions cancel, so left and right held together give 0.
    return {one(held[3]) - one(held[2]), one(held[0]) - one(held[1])};
}

}  // namespace

std::chrono::steady_clock::time_point shell_now(const App& app) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(app.calls.clock->monotonic_ns()));
}

orvane_core::ConsoleInput live_input(const InputState& input) {
    orvane_core::ConsoleInput live;
    live.buttons = input.buttons;
    std::tie(live.circle_x, live.circle_y) = axes(input.circle);
    std::tie(live.c_stick_x, live.c_stick_y) = axes(input.c_stick);
    live.tilt_x = input.tilt[0];
    live.tilt_y = input.tilt[1];
    live.touch = input.touch;
    return live;
}

void handle_pad_events(App& app) {
    static const settings::ControllerButton mode = *settings::controller_button_from_name("Mode");
    for (settings::ControllerButton button : app.calls.poll_gamepad_events(app)) {
        // The exchange ends the capture, so one press sets one binding. It also comes first, so
        // Mode pressed during a capture is bound and does not open the menu.
        if (auto index = std::exchange(app.menus.button_capture, std::nullopt)) {
            if (*index < settings::pad_fields.size()) app.settings.pad.*(settings::pad_fields[*index].member) = button;
            apply_settings(app);
        } else if (button == mode && app.game) {
            app.menus.menu_open = !app.menus.menu_open;
            clear_input(app.input);
        }
    }
}

// Needs an open game with a machine. An empty result means the replay has ended and no frame
// should run.
std::optional<orvane_core::ConsoleInput> frame_input(App& app) {
    orvane_core::loader::RunningGame& game = *app.game;
    orvane_core::Machine& machine = *game.machine;
    orvane_core::ConsoleInput input;
    if (game.replay) {
        auto& replay = *game.replay;
        if (replay.end_frame && machine.frame_count >= *replay.end_frame) {
            // This destroys what the replay reference names, so it must not be read after this
            // point.
            game.replay.reset();
            app.paused = true;
            app.menus.menu_open = true;
            app.menus.toast = {"Replay finished", shell_now(app)};
            return std::nullopt;
        }
        // Changes must be in frame order. With changes at frames 0 and 10, frames 0 to 9 use the
        // first and the second holds from frame 10 on.
        while (replay.cursor < replay.changes.size() && replay.changes[replay.cursor].first <= machine.frame_count) {
            replay.current = replay.changes[replay.cursor].second;
            replay.cursor += 1;
        }
        input = replay.current;
    } else {
        input = app.calls.apply_gamepads(app, live_input(app.input));
    }
    // The frame counter moves on when the frame has run (run_frame counts
    // it), so the counter read above is the frames played so far.
    if (game.recording) app.calls.record_input_frame(game, input);
    machine.input = input;
    return input;
}

}  // namespace orvane

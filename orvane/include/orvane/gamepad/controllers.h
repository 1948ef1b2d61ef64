#pragma once
// The computer's game controllers through SDL's game-controller API: one
// context for the whole program, the controller events drained once a frame
// (connections logged, newly pressed buttons handed to the shell), and the
// buttons and sticks of every connected controller folded into the frame's
// console input after the keyboard and the pointer filled it.
//
// SDL numbers its buttons differently from the settings file; the table in
// controllers.cpp translates. SDL has no trigger buttons: LeftTrigger2 and
// RightTrigger2 come from the trigger axes through a hysteresis of our own
// (pressed from 0.75, released below 0.65). C and Z have no SDL button and
// never press.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/settings/bindings.h"
#include "orvane_core/console_input.h"

union SDL_Event;

namespace orvane::gamepad {

// What one controller reports at one moment, in the settings' terms.
struct PadState {
    // By `ControllerButton` code; code 0 ("Unknown") is never pressed.
    std::array<bool, 20> pressed{};
    // -1 to 1, positive right and up. SDL controllers have no D-pad axes,
    // which therefore read 0 there.
    float left_x = 0.0f, left_y = 0.0f;
    float right_x = 0.0f, right_y = 0.0f;
    float dpad_x = 0.0f, dpad_y = 0.0f;
};

// Folds the controllers into `input` in the given order: their bound buttons
// add up; for each stick the last controller outside the 0.15 radial dead
// zone replaces what the keyboard gave.
orvane_core::ConsoleInput apply_pad_states(const settings::PadButtons& bindings, std::span<const PadState> pads,
                                           orvane_core::ConsoleInput input);

// A controller event waiting for `poll_gamepad_events`.
struct PadEvent {
    enum class Kind : std::uint8_t { Added, Removed, ButtonDown, TriggerMotion };
    Kind kind = Kind::Added;
    std::int32_t which = 0;    // the device index for Added, else the instance id
    std::uint8_t control = 0;  // SDL's button or axis number
    std::int16_t value = 0;    // the axis value
};

// The started library with the controllers it opened (controllers.cpp).
struct Context;
struct ContextDeleter {
    void operator()(Context* context) const;
};

// Owned by the App.
struct Controllers {
    std::unique_ptr<Context, ContextDeleter> context;  // null when SDL could not start
    settings::PadButtons bindings;                     // replaced when the settings are applied
    std::vector<PadEvent> pending;                     // oldest first
};

// Starts SDL's game-controller subsystem with its built-in mappings. When it
// cannot start, logs "controllers are not available, {}" and returns a
// record without context.
Controllers open_gamepads(const settings::PadButtons& bindings);

// The window's event loop hands over every event of SDL's controller range;
// other events and events that matter to nobody here are ignored.
void gamepad_event(Controllers& controllers, const SDL_Event& event);

// Once a frame before the input is built: takes what is left of SDL's
// controller events, works through them in order (opening and closing
// controllers, logging their comings and goings) and returns the newly
// pressed buttons in event order. Empty without a context.
std::vector<settings::ControllerButton> poll_gamepad_events(Controllers& controllers);

// The input with every connected controller folded in, in the order the
// controllers were connected.
orvane_core::ConsoleInput apply_gamepads(const Controllers& controllers, orvane_core::ConsoleInput input);

}  // namespace orvane::gamepad

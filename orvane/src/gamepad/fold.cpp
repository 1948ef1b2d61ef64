// Folding controller states into the console input.
#include <algorithm>
#include <cmath>

#include "orvane/gamepad/controllers.h"

namespace orvane::gamepad {
namespace {

// Measured on the length of the whole stick vector, not on each axis.
constexpr float dead_zone = 0.15f;
constexpr float dpad_threshold = 0.5f;

// Code 0 means no button is bound. The size test keeps a code beyond the array from being used as
// an index.
bool pressed(const PadState& pad, settings::ControllerButton button) {
    return button.code != 0 && button.code < pad.pressed.size() && pad.pressed[button.code];
}

// Replaces the pair when the stick is outside the dead zone.
void take_stick(float x, float y, float& out_x, float& out_y) {
    // (0.1, 0.1) has length 0.141 and leaves the output alone; (0.12, 0.12) has 0.170 and is taken
    // over unscaled. Written as a negated comparison, it also turns NaN away.
    if (!(std::hypot(x, y) > dead_zone)) return;
    out_x = std::clamp(x, -1.0f, 1.0f);
    out_y = std::clamp(y, -1.0f, 1.0f);
}

}  // namespace

// Buttons add up over the pads and whatever the input already held. A stick pair is replaced
// instead, so the last pad with its stick outside the dead zone wins.
orvane_core::ConsoleInput apply_pad_states(const settings::PadButtons& bindings, std::span<const PadState> pads,
                                           orvane_core::ConsoleInput input) {
    namespace bit = settings::console_button;
    for (const PadState& pad : pads) {
        for (const settings::PadField& field : settings::pad_fields) {
            if (pressed(pad, bindings.*field.member)) input.buttons |= field.button;
        }
        if (pad.dpad_x > dpad_threshold) input.buttons |= bit::right;
        if (pad.dpad_x < -dpad_threshold) input.buttons |= bit::left;
        if (pad.dpad_y > dpad_threshold) input.buttons |= bit::up;
        if (pad.dpad_y < -dpad_threshold) input.buttons |= bit::down;
        take_stick(pad.left_x, pad.left_y, input.circle_x, input.circle_y);
        take_stick(pad.right_x, pad.right_y, input.c_stick_x, input.c_stick_y);
    }
    return input;
}

}  // namespace orvane::gamepad

/*
 * Puts tilt, buttons, both sticks and touch back to rest.
 */
#include "orvane/input_state.h"

namespace orvane {

void clear_input(InputState& input) {
    input.tilt = {};
    input.buttons = 0;
    input.circle = {};
    input.c_stick = {};
    input.touch.reset();
}

}  // namespace orvane

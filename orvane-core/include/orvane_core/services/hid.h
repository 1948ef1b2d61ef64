#pragma once
// The hid service's frame update and its tilt arithmetic.
#include <array>
#include <cstdint>
#include <optional>

#include "orvane_core/console_input.h"
#include "orvane_core/services/hid_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// What one frame's tilt gives: the orientation, and the two sensors'
// readings as the console's i16 values (x, y, z).
struct TiltReading {
    Quaternion orientation{1.0f, 0.0f, 0.0f, 0.0f};
    std::array<std::uint16_t, 3> accelerometer{};
    std::array<std::uint16_t, 3> gyroscope{};  // 0 without a previous orientation
};

// The console turned by the input's two tilt angles, in f32 throughout.
TiltReading tilt_reading(const ConsoleInput& input, const std::optional<Quaternion>& previous);

// Writes the frame's input into the HID block once the game has mapped it,
// and signals the pad and sensor events.
void update_hid(Machine& machine, const ConsoleInput& input);

}  // namespace orvane_core::services

#pragma once
// The keyboard and pointer input the window's events leave between frames.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvane/settings/bindings.h"

namespace orvane {

struct InputState {
    std::array<float, 2> tilt{};  // x, y
    std::uint32_t buttons = 0;    // the console's pad bits held
    // up, down, left, right
    std::array<bool, 4> circle{};
    std::array<bool, 4> c_stick{};
    settings::Keys keys;  // the bindings in force
    std::optional<std::pair<std::uint16_t, std::uint16_t>> touch;
};

// No key, button, direction, tilt or touch held; the bindings stay.
void clear_input(InputState& input);

}  // namespace orvane

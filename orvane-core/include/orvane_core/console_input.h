#pragma once
// The console's input for one video frame, as the shell builds it from the
// keyboard, the pointer and the game controllers and stores it in the
// machine before each frame.
#include <cstdint>
#include <optional>
#include <utility>

namespace orvane_core {

// Fields in the order recordings write them.
struct ConsoleInput {
    // The console's pad bits: A 0x1, B 0x2, Select 0x4, Start 0x8, right 0x10,
    // left 0x20, up 0x40, down 0x80, R 0x100, L 0x200, X 0x400, Y 0x800,
    // ZL 0x4000, ZR 0x8000.
    std::uint32_t buttons = 0;
    float circle_x = 0.0f;  // -1.0 to 1.0, right and up positive
    float circle_y = 0.0f;
    float c_stick_x = 0.0f;
    float c_stick_y = 0.0f;
    float tilt_x = 0.0f;  // radians
    float tilt_y = 0.0f;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> touch;  // bottom-screen pixel, absent when untouched
    bool operator==(const ConsoleInput&) const = default;
};

}  // namespace orvane_core

#pragma once
// What the machine keeps of the hid service between frames: the block the
// game maps (the map-memory-block call fills its two addresses), the five
// events, the ring indexes and tick pairs, the previous frame's pad word and
// tilt, and the motion sensors' user counts.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/memory/physical.h"

namespace orvane_core::services {

// A quaternion (w, x, y, z).
using Quaternion = std::array<float, 4>;

struct HidState {
    std::uint32_t mapped_address = 0;    // where the game mapped the "HID" block; 0 until it does
    std::uint32_t physical_address = 0;  // the block's page; 0 until mapped
    std::optional<std::uint32_t> shared_memory;  // handle of the "HID" SharedMemory
    // PadOrTouch1, PadOrTouch2, Accelerometer, Gyroscope, DebugPad.
    std::vector<std::uint32_t> handles;
    std::vector<std::uint32_t> events;  // the same events as object ids, one reference each kept
    std::uint32_t last_pad = 0;         // the pad word of the last frame
    std::uint32_t pad_index = 0;
    std::uint32_t touch_index = 0;
    std::uint32_t accelerometer_index = 0;
    std::uint32_t gyroscope_index = 0;
    // Pad, touch, accelerometer, gyroscope: the ticks of the last two wraps.
    std::array<memory::RingTicks, 4> reset_ticks{};
    std::optional<Quaternion> last_tilt;
    std::uint32_t accelerometer_users = 0;
    std::uint32_t gyroscope_users = 0;
    bool operator==(const HidState&) const = default;
};

}  // namespace orvane_core::services

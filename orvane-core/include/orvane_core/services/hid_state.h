#pragma once
// What the machine keeps of the hid service between frames. Only the fields
// the map-memory-block call fills live here so far; the service adds the
// rest of its state beside them.
#include <cstdint>

namespace orvane_core::services {

struct HidState {
    std::uint32_t mapped_address = 0;    // where the game mapped the "HID" block; 0 until it does
    std::uint32_t physical_address = 0;  // the block's page; 0 until mapped
    bool operator==(const HidState&) const = default;
};

}  // namespace orvane_core::services

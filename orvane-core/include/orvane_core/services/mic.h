#pragma once
// The microphone service "mic:u": the game lays a sample area out in a
// shared memory block; at every device tick the samples due since the last
// one are read from the machine's microphone source, converted to the game's
// encoding and written into the area.
#include <cstdint>

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// x clamped to -1..1 in the encoding (0 u8, 1 u16, 2 s8, 3 s16), rounded
// half away from zero and clamped, as the bits the area holds.
std::uint16_t mic_sample(std::uint8_t encoding, float x);

// At every device tick: the samples due, at most one area's worth.
void update_microphone(Machine& machine);

}  // namespace orvane_core::services

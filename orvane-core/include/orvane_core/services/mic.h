#pragma once
// The microphone service "mic:u": the game lays a sample area out in a
// shared memory block; at every device tick the samples due since the last
// one are read from the machine's microphone source, converted to the game's
// encoding and written into the area.
#include <cstdint>

#include "orvane_core/services/mic_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// x clamped to -1..1 in the encoding (0 u8, 1 u16, 2 s8, 3 s16), rounded
// half away from zero and clamped, as the bits the area holds.
std::uint16_t mic_sample(std::uint8_t encoding, float x);

// At every device tick: the samples due, at most one area's worth.
void update_microphone(Machine& machine);

// For a sampling just restored from a state, whose next sample tick may lie
// anywhere before `now`: moves that tick on by whole periods so that the
// first update writes at most what one device tick brings; the rest of the
// catch-up is skipped. A state a machine wrote is never that far behind.
void settle_loaded_sampling(MicState& mic, std::uint64_t now);

}  // namespace orvane_core::services

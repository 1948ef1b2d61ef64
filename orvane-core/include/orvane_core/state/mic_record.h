#pragma once
// The microphone service's saved record: the game's block, the running
// sampling and the settings the game made. `encoding` and `rate` are bytes
// taken as they come; the service uses their low two bits.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/mic_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_mic_state(Encoder& encoder, const services::MicState& state);
Encoded<services::MicState> read_mic_state(Decoder& decoder);

// The block names a live SharedMemory and the buffer-full event a live
// Event.
Result<void> check_mic_ids(const services::MicState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

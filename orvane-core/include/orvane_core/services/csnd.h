#pragma once
// The "csnd:SND" service: shared memory and a mutex for each session,
// command lists that set the 32 sound channels' registers, the status the
// game reads back, and the mixing of the channels into the machine's sample
// queue once an audio frame.
#include <cstdint>

#include "orvane_core/memory/physical.h"
#include "orvane_core/services/csnd_state.h"
#include "orvane_core/services/dsp_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char csnd_log_target[] = "orvane_core::services::csnd";

// Writes the session's status words, channel entries and capture entries
// into its block, each field only where it lies inside the block.
void update_csnd_status(memory::Memory& memory, const CsndState& state, const CsndSession& session);

// Some session holds channels, or some channel is on.
bool csnd_has_work(const CsndState& state);

// One audio frame of the 32 channels, added into the newest 160 frames of
// the queue.
void mix_csnd_channels(CsndState& state, const memory::PhysicalMemory& physical, SampleQueue& queue);

// The run loop's slot after the DSP's frame, whether or not the DSP runs.
void csnd_tick(Machine& machine);

}  // namespace orvane_core::services

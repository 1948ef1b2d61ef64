#pragma once
// The DSP's saved record: the service's flags, events, semaphore and pipes,
// the voices and the mixer. The AAC decoder and the queue of frames the
// shell has not taken yet are not saved: after a load the queue is empty
// and the next AAC request makes a decoder again. DSP memory is guest
// memory and travels with it.
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/dsp_aac.h"
#include "orvane_core/services/dsp_state.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"

namespace orvane_core::state {

// A read record before its check: the voices as many as the state holds,
// the state's own voices left fresh.
struct SavedDsp {
    services::DspState state;
    std::vector<services::Voice> voices;
};

void write_dsp_mixer(Encoder& encoder, const services::MixerState& mixer);
// The buses are exactly 1920 values; any other count is ReadRefused.
Encoded<services::MixerState> read_dsp_mixer(Decoder& decoder);

void write_dsp_state(Encoder& encoder, const services::DspState& state);
Encoded<SavedDsp> read_dsp_state(Decoder& decoder);

// Whether the voices fit the machine's: 24 of them, each with a finite
// fraction and a finite rate above 0, which the voices turn into sample
// counts (sound_state_refused); and whether the events name live events
// (sound_ids_refused).
Result<void> check_dsp_state(const SavedDsp& saved, const kernel::Kernel& kernel);

// Puts a checked record in place: the queue starts empty and the AAC
// decoder is a new machine's.
void restore_dsp_state(SavedDsp saved, services::DspState& dsp, services::AacDecoderState& aac);

}  // namespace orvane_core::state

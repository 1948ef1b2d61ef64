#pragma once
// One DSP voice as a state saves it: everything it carries from one audio
// frame to the next, so that a loaded voice plays on from the same sample,
// fraction and filter history. Floats travel as their exact bits.
#include <vector>

#include "orvane_core/services/dsp_voices.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_dsp_voice(Encoder& encoder, const services::Voice& voice);
// The last frame's output is exactly 160 pairs; any other count is
// ReadRefused.
Encoded<services::Voice> read_dsp_voice(Decoder& decoder);

void write_queued_buffer(Encoder& encoder, const services::QueuedBuffer& buffer);
Encoded<services::QueuedBuffer> read_queued_buffer(Decoder& decoder);

// The count, then each voice in voice order.
void write_dsp_voices(Encoder& encoder, std::span<const services::Voice> voices);
// As many voices as the state holds; whether they fit the machine's is the
// DSP record's check.
Encoded<std::vector<services::Voice>> read_dsp_voices(Decoder& decoder);

}  // namespace orvane_core::state

#pragma once
// The sound-channel service's saved record: the 32 channels with their
// registers and playback position, the sessions with their shared memory,
// mutex and channels, the next session's id, the capture units and the
// master volume. The shared memory's bytes are guest memory and the
// objects the sessions name are the kernel's, both restored with it.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/csnd_state.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"

namespace orvane_core::state {

void write_csnd_state(Encoder& encoder, const services::CsndState& state);
Encoded<services::CsndState> read_csnd_state(Decoder& decoder);

void write_csnd_channel(Encoder& encoder, const services::CsndChannel& channel);
// A step index past the ADPCM table's 88 is read as 88.
Encoded<services::CsndChannel> read_csnd_channel(Decoder& decoder);
void write_csnd_session(Encoder& encoder, const services::CsndSession& session);
Encoded<services::CsndSession> read_csnd_session(Decoder& decoder);

// Every session's shared memory and mutex object names a live object of
// its kind; the handles are the game's and are not checked. Refused with
// sound_ids_refused.
Result<void> check_csnd_ids(const services::CsndState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

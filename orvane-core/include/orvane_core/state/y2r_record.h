#pragma once
// The YUV-to-RGB converter's saved record: every setting the game made, in
// thirteen fields. The conversion's working buffers are not state: a read
// record has them empty.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/y2r_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_y2r_state(Encoder& encoder, const services::Y2rState& state);
Encoded<services::Y2rState> read_y2r_state(Decoder& decoder);

// The transfer-end event, when made, names a live Event.
Result<void> check_y2r_ids(const services::Y2rState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

#pragma once
// The gsp::Gpu service's saved record: the "GSP" block's handle and where
// the game mapped it, the relay's event handle and the event held, the
// thread slot, the GPU right, the GX command records a state may hold, the
// flips seen this frame and whether the GX queue waits for the vertical
// blank. Handles and ids come back as the numbers they were.
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/gsp_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

// The command byte, then seven u32 varints.
void write_gx_command_record(Encoder& encoder, const services::GxCommandRecord& record);
Encoded<std::vector<services::GxCommandRecord>> read_gx_command_list(Decoder& decoder);

void write_gsp_state(Encoder& encoder, const services::GspState& state);
Encoded<services::GspState> read_gsp_state(Decoder& decoder);

// The event held, when there is one, names a live Event; the two handles
// are the handle table's own business.
Result<void> check_gsp_ids(const services::GspState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

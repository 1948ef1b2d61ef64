#pragma once
// The StreetPass service's saved record: its state word and its two events,
// which it makes together and so saves as one optional pair.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/cecd.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_cecd_state(Encoder& encoder, const services::CecdState& state);
Encoded<services::CecdState> read_cecd_state(Decoder& decoder);

// Both events, when made, name live Events.
Result<void> check_cecd_ids(const services::CecdState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

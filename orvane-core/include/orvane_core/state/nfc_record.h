#pragma once
// The nfc service's saved record: the tag state it reports and its two tag
// events, made together and so saved as one optional pair.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/nfc_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_nfc_state(Encoder& encoder, const services::NfcState& state);
Encoded<services::NfcState> read_nfc_state(Decoder& decoder);

// Both tag events, when made, name live Events.
Result<void> check_nfc_ids(const services::NfcState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

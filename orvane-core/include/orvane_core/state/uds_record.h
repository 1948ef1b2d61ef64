#pragma once
// The local-wireless service's saved record: `UdsState` field by field in
// declaration order in the compact encoding, the writer and reader exact
// mirrors. A loaded record is checked against the kernel the load installs
// before anything is replaced.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/uds_state.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"

namespace orvane_core::state {

void write_uds_state(Encoder& encoder, const services::UdsState& state);
Encoded<services::UdsState> read_uds_state(Decoder& decoder);

void write_bind_node(Encoder& encoder, const services::BindNode& bind);
Encoded<services::BindNode> read_bind_node(Decoder& decoder);
void write_heard_beacon(Encoder& encoder, const services::HeardBeacon& beacon);
Encoded<services::HeardBeacon> read_heard_beacon(Decoder& decoder);
void write_pending_join(Encoder& encoder, const services::PendingJoin& join);
Encoded<services::PendingJoin> read_pending_join(Decoder& decoder);

// The blocks are empty or whole, every event id names a live Event and a
// pending join's thread is one of the kernel's.
Result<void> check_uds_ids(const services::UdsState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

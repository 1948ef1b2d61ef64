#pragma once
// The service manager's saved record and the dispatcher's counts of the
// commands no handler serves. Neither holds anything the kernel must have:
// srv's semaphore is a handle of the game's, and the counts are plain.
#include "orvane_core/services/dispatch.h"
#include "orvane_core/services/srv.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_srv_state(Encoder& encoder, const services::SrvState& state);
Encoded<services::SrvState> read_srv_state(Decoder& decoder);

// The entries in key order: the service name's bytes (a shorter name first
// on a common prefix), then the command id. A key read twice keeps the
// later count.
void write_unhandled_commands(Encoder& encoder, const services::UnhandledCommands& commands);
Encoded<services::UnhandledCommands> read_unhandled_commands(Decoder& decoder);

}  // namespace orvane_core::state

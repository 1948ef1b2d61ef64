#pragma once
// After a load: the host's camera and microphone follow the restored
// services, so a game that was capturing or sampling goes on and one that
// was not stops them.
namespace orvane_core {
struct Machine;
}

namespace orvane_core::state {

// The camera source is active while either port captures; the microphone
// listens while a sampling runs. A missing source is skipped. A restored
// sampling far behind the restored clock first skips the catch-up no
// running machine would owe (see services::settle_loaded_sampling).
void notify_capture_sources(Machine& machine);

}  // namespace orvane_core::state

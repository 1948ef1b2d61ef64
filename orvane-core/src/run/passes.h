#pragma once
// The passes of a frame as run_frame drives them.
#include <cstdint>

#include "orvane_core/frame.h"

namespace orvane_core {

struct Machine;

// At least one pass, and while the passes that follow are plain interpreted
// ones (nothing a pass checks before its instruction can act) and `ticks` is
// below `limit`, those too, in one inner loop; the same as calling run_loop
// for each of them. Returns the last pass's outcome.
FrameOutcome run_passes(Machine& machine, std::uint64_t limit);

}  // namespace orvane_core

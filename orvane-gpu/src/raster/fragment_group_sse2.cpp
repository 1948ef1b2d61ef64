// The grouped fragment walk for every x86-64 processor: blocks of 2 x 2
// pixels in SSE2 registers.
#include "fragment_group.h"

namespace orvane_gpu::fragment {

void walk_groups_sse2(const WindowPart* color, const WindowPart* depth, const TriangleSetup& setup,
                      const RasterState& state, const FragmentPlan& plan, DrawStats& stats) {
    Kernel<4>::run(color, depth, setup, state, plan, stats);
}

}  // namespace orvane_gpu::fragment

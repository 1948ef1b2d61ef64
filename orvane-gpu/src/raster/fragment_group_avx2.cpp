// The grouped fragment walk for processors with AVX2: blocks of 4 x 2
// pixels. Only this file's own code is built for AVX2 (the target
// switches after the shared headers), and the rasterizer calls it only when
// the processor reports AVX2, so the program still runs on any x86-64.
#include <immintrin.h>

#include "fragment_steps.h"

#pragma GCC push_options
#pragma GCC target("avx2")

// The eight-lane types need AVX; only this file asks for them.
#define ORVANE_FRAGMENT_GROUP_AVX2
#include "fragment_group.h"

namespace orvane_gpu::fragment {

void walk_groups_avx2(const WindowPart* color, const WindowPart* depth, const TriangleSetup& setup,
                      const RasterState& state, const FragmentPlan& plan, DrawStats& stats) {
    Kernel<8>::run(color, depth, setup, state, plan, stats);
}

}  // namespace orvane_gpu::fragment

#pragma GCC pop_options

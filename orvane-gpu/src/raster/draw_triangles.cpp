#include "orvane_gpu/raster/draw.h"

namespace orvane_gpu {

// The software drawing stage is not built yet: every input is taken and
// nothing is drawn, except raw arrays, which only a rasterizer that shades
// on the host GPU could serve.
bool draw_triangles(Gpu&, DrawContext&, const DrawInput& input) {
    return !std::holds_alternative<GpuShadingInput>(input);
}

}  // namespace orvane_gpu

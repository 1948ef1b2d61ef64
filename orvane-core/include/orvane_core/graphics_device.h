#pragma once
// The presenter's graphics device as the machine's hardware rasterizer gets
// it: the Vulkan context the presenter shares.
#include "orvane_gpu/backend/vulkan/context.h"

namespace orvane_core {

struct GraphicsDevice {
    orvane_gpu::backend::vulkan::SharedContext context;
};

}  // namespace orvane_core

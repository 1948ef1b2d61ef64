#pragma once
// What the frame step and the front-end calls need of the GSP and of the
// GPU's screen queries beyond the `Gpu` record itself. The GPU's command
// processing fills these in; a call left empty does nothing, a flag reads
// clear and a query finds nothing, so the screens then come from memory.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_core/gpu.h"

namespace orvane_core {

struct Machine;

using orvane_gpu::GpuPicture;
using orvane_gpu::GpuScreen;
using orvane_gpu::ScreenPicture;

inline constexpr std::uint32_t gsp_interrupt_vblank_top = 2;
inline constexpr std::uint32_t gsp_interrupt_vblank_bottom = 3;

struct GpuCalls {
    // Takes each screen's updated framebuffer info from GSP shared memory
    // into the screen registers.
    std::function<void(Machine&)> apply_framebuffer_info;
    // Clears the GSP state's two per-frame GX trigger records and its
    // GX-queue-deferred flag, and gives whether the flag was set.
    std::function<bool(Machine&)> take_gx_queue_deferred;
    std::function<void(Machine&)> run_gx_queue;
    // Queues a GSP interrupt in the relay queue and signals its event.
    std::function<void(Machine&, std::uint32_t)> raise_gsp_interrupt;
    // Each answers none without a hardware rasterizer, and logs its own
    // failures.
    std::function<std::optional<GpuPicture>(Gpu&, const ScreenSurface&)> screen_picture_from_gpu;
    std::function<std::optional<GpuScreen>(Gpu&, const ScreenSurface&)> locate_screen;
    std::function<std::optional<GpuScreen>(Gpu&, const ScreenSurface&)> locate_screen_in_between;
};

}  // namespace orvane_core

#pragma once
// Where the Vulkan presenter's frame hands the menu overlay to its painter:
// changes of a frame that is not drawn are queued for the next drawn one;
// a drawn frame begins the painter's frame after its fence, uploads before
// the render pass, draws over the screens inside it and ends after
// recording. The painter draws nothing yet: these are its empty steps.
#include <cstdint>
#include <expected>
#include <string>

#include "orvane/present/frame.h"
#include "orvane_gpu/backend/vulkan/context.h"

namespace orvane::present {

struct OverlayPainter {};

// A frame not drawn: its texture changes and releases wait for the next
// drawn frame.
inline void queue_overlay_changes(OverlayPainter&, const OverlayFrame&) {}
// After the frame's fence: what the frame last used may go.
inline void begin_overlay_frame(OverlayPainter&, std::uint32_t /*frame*/) {}
// Before the render pass: texture uploads and the frame's meshes.
inline std::expected<void, std::string> upload_overlay(OverlayPainter&, VkCommandBuffer, std::uint32_t /*frame*/,
                                                       const OverlayFrame&) {
    return {};
}
// Inside the render pass, over the screens.
inline void draw_overlay(OverlayPainter&, VkCommandBuffer, std::uint32_t /*frame*/, const OverlayFrame&,
                         std::uint32_t /*width*/, std::uint32_t /*height*/) {}
// After recording, also after a failed one: the frame's releases.
inline void end_overlay_frame(OverlayPainter&, std::uint32_t /*frame*/, const OverlayFrame&) {}

}  // namespace orvane::present

#pragma once
// The cam:u service's timing and delivery: frame periods, the port events,
// the transfer-line arithmetic and the device tick that raises vsyncs and
// delivers pictures. The request handler is in handlers.h.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_core/camera_source.h"
#include "orvane_core/services/cam_state.h"

namespace orvane_core {
struct Machine;
}
namespace orvane_core::kernel {
struct Kernel;
}

namespace orvane_core::services {

// Ticks between two frames of a camera at this frame-rate code.
std::uint64_t camera_frame_period(std::uint8_t frame_rate);
// The period of the port's camera; a port without one uses 15 frames a
// second.
std::uint64_t frame_period(const CamState& cam, const CameraPort& port);

// The port's received, vsync and buffer-error events, made on first need.
CameraPortEvents ensure_port_events(kernel::Kernel& kernel, CameraPort& port);

// Lines a transfer unit of this picture size can hold; none when the size
// does not divide.
std::optional<std::uint32_t> max_transfer_lines(std::uint16_t width, std::uint16_t height);

// The bytes a port delivers for a context: the frame (or black without one)
// scaled, flipped, converted and trimmed. The caller bounds the size.
std::vector<std::uint8_t> camera_picture(const CameraContext& context, const CameraPort& port,
                                         const CameraFrame* frame);

// Once per device tick: vsyncs and due transfers of both ports.
void update_cameras(Machine& machine);

}  // namespace orvane_core::services

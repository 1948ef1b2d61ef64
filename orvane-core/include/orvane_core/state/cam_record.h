#pragma once
// The camera service's saved record: three cameras with their two contexts
// and frame rate, then the two capture ports. The sizes already reported as
// too large are not state. A context above 1 or a port's camera above 2 is
// read as it stands: the service takes any context but 1 as A and skips a
// port whose camera is past the third.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/cam_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_cam_state(Encoder& encoder, const services::CamState& state);
Encoded<services::CamState> read_cam_state(Decoder& decoder);

void write_camera_context(Encoder& encoder, const services::CameraContext& context);
Encoded<services::CameraContext> read_camera_context(Decoder& decoder);
void write_camera_port(Encoder& encoder, const services::CameraPort& port);
Encoded<services::CameraPort> read_camera_port(Decoder& decoder);

// Each port's three events, when made, name live Events.
Result<void> check_cam_ids(const services::CamState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

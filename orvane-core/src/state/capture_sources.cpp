/*
 * Brings the camera and microphone objects, where present, in line with the machine's state: the
 * camera is active while at least one port captures, the microphone listens while sampling is set.
 */
#include "orvane_core/state/capture_sources.h"

#include <algorithm>

#include "orvane_core/machine.h"
#include "orvane_core/services/mic.h"

namespace orvane_core::state {

void notify_capture_sources(Machine& machine) {
    // The mic state is settled before its sampling field is read below.
    services::settle_loaded_sampling(machine.mic, machine.ticks);
    const auto& ports = machine.cam.ports;
    const bool capturing = std::any_of(ports.begin(), ports.end(), [](const auto& port) { return port.capturing; });
    if (machine.camera) machine.camera->set_active(capturing);
    if (machine.microphone) machine.microphone->set_listening(machine.mic.sampling.has_value());
}

}  // namespace orvane_core::state

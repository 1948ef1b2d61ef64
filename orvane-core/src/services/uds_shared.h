#pragma once
// What the local-wireless commands and the room pump share inside the
// service: its events, the status groups and the network's own id.
#include <cstdint>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/uds.h"

namespace orvane_core::services {

inline constexpr char uds_target[] = "orvane_core::services::uds";

// Hosting, client or spectator.
bool uds_connected(const UdsState& state);
// `network` bytes 24-27 read big-endian; 0 when it is shorter.
std::uint32_t uds_network_id(const std::vector<std::uint8_t>& network);

// An id that names something other than an Event is logged and left alone.
void signal_uds_event(kernel::Kernel& kernel, std::uint32_t id);
void release_uds_event(kernel::Kernel& kernel, std::uint32_t id);

// The scan, binding and data commands; false for any other command.
bool handle_uds_data_request(Machine& machine, CommandBuffer buffer, std::uint32_t command);

}  // namespace orvane_core::services

#pragma once
// The local-wireless room pump: on every device tick it plays the host or
// the client side of the network in the machine's `UdsState` against what
// the room brought since the last tick, sends the host's beacon when one is
// due and ends a join nobody answered or a network whose room is gone.
#include <cstddef>
#include <cstdint>

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// A host beacons every 0.1024 s.
inline constexpr std::uint64_t uds_beacon_period = 27'454'654;
// A data frame's payload, as SendTo allows it.
inline constexpr std::size_t uds_max_data_payload = 1478;

void uds_room_pump(Machine& machine);

}  // namespace orvane_core::services

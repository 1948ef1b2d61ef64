#pragma once
// The body of the beacon a hosting console sends: the fixed fields of a
// wireless beacon frame, then an empty network name and the vendor elements
// under 00 1F 32 that games read: the network description with its SHA-1
// digest and application data, and the node list in one or two elements.
#include <cstdint>
#include <vector>

#include "orvane_core/services/uds_state.h"

namespace orvane_core::services {

inline constexpr std::uint64_t beacon_time_stamp = 900'000'000;
inline constexpr std::uint16_t beacon_interval = 100;
inline constexpr std::uint16_t beacon_capability = 0x0431;
// A node-list element holds at most this many bytes of the list.
inline constexpr std::size_t beacon_node_list_split = 250;

// From the state's `network` (zero where it is shorter than 264 bytes) and
// `peers`. The same network always gives the same bytes.
std::vector<std::uint8_t> build_beacon_body(const UdsState& state);

}  // namespace orvane_core::services

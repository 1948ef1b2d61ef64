#pragma once
// The limits and results of nwm::UDS's scan, binding and data commands.
#include <cstddef>
#include <cstdint>

#include "orvane_core/services/result_code.h"

namespace orvane_core::services {

inline constexpr ResultCode uds_bad_bind{0xE10113EA};
inline constexpr ResultCode uds_too_many_binds{0xC86113F3};
inline constexpr ResultCode uds_bad_destination{0xC90113FA};

// A scan keeps the scanning thread this long (0.3 s).
inline constexpr std::uint64_t uds_scan_ticks = 80'433'556;
// A binding's receive buffer holds at least one whole frame.
inline constexpr std::uint32_t uds_min_bind_buffer = 1524;
// PullPacket hands over at most this many words.
inline constexpr std::uint32_t uds_max_pull_words = 370;
// SendTo takes frames below this size.
inline constexpr std::uint32_t uds_max_send_size = 1479;
// The destination, and a frame's `to`, meaning every node.
inline constexpr std::uint16_t uds_every_node = 0xFFFF;

}  // namespace orvane_core::services

#pragma once
// The local-wireless service nwm::UDS: hosting, joining and leaving networks
// whose consoles meet in a room. The operations below work on the service's
// state, the kernel for its events and the machine's room link; the room
// pump uses them as well.
#include <cstdint>
#include <optional>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/room/net_message.h"
#include "orvane_core/services/result_code.h"
#include "orvane_core/services/uds_state.h"

namespace orvane_core::services {

inline constexpr ResultCode uds_not_hosting{0xC8A111EA};
inline constexpr ResultCode uds_no_room{0xC8A113EA};
inline constexpr ResultCode uds_no_such_node{0xE10113FA};
inline constexpr ResultCode uds_data_too_large{0xE10113E9};
inline constexpr ResultCode uds_join_unanswered{0xC92113FE};

// 5 s of the 268,111,856 Hz clock.
inline constexpr std::uint64_t uds_join_timeout = 1'340'559'280;

// The service's view of the machine while it runs.
struct UdsContext {
    UdsState& state;
    kernel::Kernel& kernel;
    std::optional<room::RoomLink>& link;
};

// Encodes the message and hands it to the room as a Forward to `mac`;
// nothing without a link.
void send_net_message(std::optional<room::RoomLink>& link, const room::MacAddress& mac,
                      const room::NetMessage& message);
void signal_status_event(UdsContext context);
// Tells the others the network is left, then drops it with the current reason.
void leave_network(UdsContext context);
void drop_network(UdsContext context, std::uint32_t reason);
// Host side: takes every node with that address but the host out.
void remove_peer(UdsContext context, const room::MacAddress& mac);
void rebuild_status(UdsState& state);
void broadcast_peers(UdsContext context);

}  // namespace orvane_core::services

#pragma once
// The local-wireless service's state: the network this console hosts or
// joined, its node list and connection status, the channel bindings with
// their queued packets, the beacons heard and a join waiting for its answer.
// Saved with every save state, field by field in this order; kernel objects
// are kept as their ids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "orvane_core/room/net_message.h"

namespace orvane_core::services {

// Network status values; "connected" is hosting, client or spectator.
namespace uds_status {
inline constexpr std::uint32_t never_initialized = 0;
inline constexpr std::uint32_t not_connected = 3;
inline constexpr std::uint32_t hosting = 6;
inline constexpr std::uint32_t connecting = 7;
inline constexpr std::uint32_t client = 9;
inline constexpr std::uint32_t spectator = 10;
}  // namespace uds_status

inline constexpr std::size_t network_info_size = 264;
inline constexpr std::size_t uds_max_nodes = 16;
inline constexpr std::size_t uds_max_binds = 16;
inline constexpr std::size_t uds_max_bind_packets = 256;
inline constexpr std::size_t uds_max_heard_beacons = 15;
inline constexpr std::size_t uds_max_application_data = 200;

struct ReceivedPacket {
    std::uint16_t from = 0;  // the sender's node id
    std::vector<std::uint8_t> payload;
    bool operator==(const ReceivedPacket&) const = default;
};

struct BindNode {
    std::uint32_t bind_node_id = 0;  // the game's id for the binding
    std::uint8_t channel = 0;
    std::uint16_t node_id = 0;  // data only from this node; 0xFFFF takes every node
    std::uint32_t event = 0;    // the "UDS bind" event's object id
    std::deque<ReceivedPacket> packets;  // oldest first
    bool operator==(const BindNode&) const = default;
};

struct HeardBeacon {
    room::MacAddress mac;
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> frame;  // the beacon body
    bool operator==(const HeardBeacon&) const = default;
};

struct PendingJoin {
    std::uint32_t thread = 0;  // index in the kernel's thread table
    std::uint32_t event = 0;   // the "UDS join" event's object id
    std::uint64_t deadline = 0;  // tick
    bool spectator = false;
    bool operator==(const PendingJoin&) const = default;
};

struct UdsState {
    bool initialized = false;
    std::optional<std::uint32_t> status_event;  // the "UDS status" event, kept across finalize
    std::vector<std::uint8_t> own_node;          // this console's 40-byte NodeInfo
    std::uint32_t status = uds_status::never_initialized;
    std::uint32_t reason = 0;
    std::uint16_t node_id = 0;
    std::uint16_t changed_nodes = 0;
    std::array<std::uint16_t, uds_max_nodes> nodes{};  // slot i holds i + 1 when node i + 1 is present
    std::uint8_t total_nodes = 0;
    std::uint8_t max_nodes = 0;
    std::uint16_t node_bitmask = 0;
    std::vector<std::uint8_t> network;  // the 264-byte NetworkInfo hosted or joined
    std::optional<room::MacAddress> host_mac;
    std::vector<std::uint8_t> passphrase;
    std::vector<room::Peer> peers;
    std::vector<BindNode> binds;
    std::deque<HeardBeacon> beacons;  // oldest first
    std::optional<std::uint64_t> next_beacon;
    std::optional<PendingJoin> pending_join;
    // Unreadable room messages reported so far: any member can send them, so
    // only the first few reach the log. Never saved.
    std::uint32_t unreadable_reported = 0;
    bool operator==(const UdsState&) const = default;
};

}  // namespace orvane_core::services

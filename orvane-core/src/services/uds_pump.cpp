// The local-wireless room pump. Every message here comes from another room
// member and is outside input: senders are checked against the network's
// node list and host, sizes against what the game can be handed.
#include "orvane_core/services/uds_pump.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "orvane_core/machine.h"
#include "orvane_core/services/dlp.h"
#include "orvane_core/services/uds_beacon.h"
#include "orvane_core/services/uds_data.h"
#include "platform/log.h"
#include "uds_shared.h"

namespace orvane_core::services {
namespace {

constexpr std::uint32_t reason_network_lost = 4;
constexpr std::uint32_t reason_joined = 1;
constexpr std::uint32_t uds_reported_unreadable = 16;

const room::Peer* peer_with_mac(const UdsState& state, const room::MacAddress& mac) {
    auto peer = std::find_if(state.peers.begin(), state.peers.end(), [&](const room::Peer& p) { return p.mac == mac; });
    return peer == state.peers.end() ? nullptr : &*peer;
}

bool from_host(const UdsState& state, const room::MacAddress& mac) { return state.host_mac && *state.host_mac == mac; }

void hear_beacon(UdsState& state, const room::MacAddress& from, room::net::Beacon beacon) {
    if (state.status == uds_status::hosting) return;
    std::erase_if(state.beacons, [&](const HeardBeacon& heard) { return heard.mac == from; });
    if (state.beacons.size() >= uds_max_heard_beacons) state.beacons.pop_front();
    state.beacons.push_back(HeardBeacon{from, beacon.channel, std::move(beacon.frame)});
}

std::uint16_t lowest_free_node(const UdsState& state) {
    for (std::uint16_t n = 2; n <= state.max_nodes; ++n) {
        auto taken = std::any_of(state.peers.begin(), state.peers.end(), [&](const room::Peer& p) { return p.node_id == n; });
        if (!taken) return n;
    }
    return 0;
}

void take_join(UdsContext context, const room::MacAddress& from, room::net::Join join) {
    UdsState& state = context.state;
    if (join.network_id != uds_network_id(state.network) || join.passphrase != state.passphrase) {
        platform::log::info(uds_target, "uds: {} asked to join with the wrong network or passphrase", room::debug_mac(from));
        send_net_message(context.link, from, room::net::Refused{});
        return;
    }
    std::uint16_t node_id = 0;
    if (const room::Peer* known = peer_with_mac(state, from)) {
        node_id = known->node_id;
    } else if (!join.spectator) {
        node_id = lowest_free_node(state);
        if (node_id == 0) {
            platform::log::info(uds_target, "uds: {} asked to join a full network", room::debug_mac(from));
            send_net_message(context.link, from, room::net::Refused{});
            return;
        }
        // Kept in the form the game is handed it: every Welcome and Peers
        // carries each node, so one large block would stop them all.
        join.node.resize(room::node_info_size, 0);
        state.peers.push_back(room::Peer{node_id, from, std::move(join.node)});
        rebuild_status(state);
        if (state.network.size() > 28) state.network[28] = state.total_nodes;
    }
    platform::log::info(uds_target, "uds: {} joined as node {}", room::debug_mac(from), node_id);
    send_net_message(context.link, from, room::net::Welcome{node_id, state.network, state.peers});
    broadcast_peers(context);
    signal_status_event(context);
}

// The thread still waits in the connect request the join belongs to.
bool waits_on(const kernel::Kernel& kernel, const PendingJoin& join) {
    if (join.thread >= kernel.threads.size()) return false;
    const kernel::Thread& thread = kernel.threads[join.thread];
    return thread.state == kernel::ThreadState::WaitingObjects &&
           std::find(thread.wait_list.begin(), thread.wait_list.end(), join.event) != thread.wait_list.end();
}

void take_welcome(Machine& machine, UdsContext context, room::net::Welcome welcome) {
    UdsState& state = context.state;
    PendingJoin join = *std::exchange(state.pending_join, std::nullopt);
    state.network = std::move(welcome.network);
    state.peers = std::move(welcome.peers);
    state.max_nodes = state.network[29];
    state.status = join.spectator ? uds_status::spectator : uds_status::client;
    state.reason = reason_joined;
    state.node_id = welcome.node_id;
    state.changed_nodes = 0;
    state.nodes = {};
    state.node_bitmask = 0;
    state.total_nodes = 0;
    rebuild_status(state);

    kernel::Kernel& kernel = context.kernel;
    if (waits_on(kernel, join)) {
        const CommandBuffer buffer = command_buffer_at(kernel.threads[join.thread].tls);
        write_command_word(buffer, machine.memory, 0, 0x1E0040);
        write_command_word(buffer, machine.memory, 1, result_success.raw);
    }
    signal_uds_event(kernel, join.event);
    release_uds_event(kernel, join.event);
    platform::log::info(uds_target, "uds: joined as node {}", state.node_id);
    signal_status_event(context);
}

// The node id the sender holds: 1 for the host, else its node's.
std::optional<std::uint16_t> node_of(const UdsState& state, const room::MacAddress& mac) {
    if (from_host(state, mac)) return 1;
    if (const room::Peer* peer = peer_with_mac(state, mac)) return peer->node_id;
    return std::nullopt;
}

void take_data(UdsContext context, const room::MacAddress& from, room::net::Data data) {
    UdsState& state = context.state;
    const std::optional<std::uint16_t> sender = node_of(state, from);
    if (!sender || *sender != data.from || data.payload.size() > uds_max_data_payload) return;
    if (data.network_id != uds_network_id(state.network)) return;
    if (data.to != uds_every_node && data.to != state.node_id) return;
    std::vector<std::uint32_t> events;
    for (BindNode& bind : state.binds) {
        if (bind.channel != data.channel || (bind.node_id != uds_every_node && bind.node_id != data.from)) continue;
        if (bind.packets.size() >= uds_max_bind_packets) bind.packets.pop_front();
        bind.packets.push_back(ReceivedPacket{data.from, data.payload});
        if (std::find(events.begin(), events.end(), bind.event) == events.end()) events.push_back(bind.event);
    }
    for (std::uint32_t event : events) signal_uds_event(context.kernel, event);
}

void take_message(Machine& machine, UdsContext context, const room::MacAddress& from, room::NetMessage message) {
    UdsState& state = context.state;
    const std::uint32_t status = state.status;
    const bool member = status == uds_status::client || status == uds_status::spectator;
    if (auto* beacon = std::get_if<room::net::Beacon>(&message)) {
        hear_beacon(state, from, std::move(*beacon));
    } else if (auto* join = std::get_if<room::net::Join>(&message)) {
        if (status == uds_status::hosting) take_join(context, from, std::move(*join));
    } else if (auto* welcome = std::get_if<room::net::Welcome>(&message)) {
        // The game is handed the description whole; any other size is not one.
        if (state.pending_join && from_host(state, from) && welcome->network.size() == network_info_size) {
            take_welcome(machine, context, std::move(*welcome));
        }
    } else if (std::holds_alternative<room::net::Refused>(message)) {
        if (state.pending_join && from_host(state, from)) {
            platform::log::info(uds_target, "uds: the host turned this console away");
            drop_network(context, reason_joined);
        }
    } else if (auto* peers = std::get_if<room::net::Peers>(&message)) {
        if (member && from_host(state, from)) {
            state.peers = std::move(peers->peers);
            rebuild_status(state);
            signal_status_event(context);
        }
    } else if (std::holds_alternative<room::net::Leave>(message)) {
        if (status == uds_status::hosting) {
            remove_peer(context, from);
        } else if ((member || status == uds_status::connecting) && from_host(state, from)) {
            platform::log::info(uds_target, "uds: the host ended the network, or sent this console away");
            drop_network(context, reason_network_lost);
        }
    } else if (auto* data = std::get_if<room::net::Data>(&message)) {
        if (uds_connected(state)) take_data(context, from, std::move(*data));
    }
}

// DlpOffer to DlpLeave, the last ten kinds.
bool download_play_kind(const room::NetMessage& message) {
    constexpr std::size_t first = 7;
    static_assert(std::is_same_v<std::variant_alternative_t<first, room::NetMessage>, room::net::DlpOffer>);
    return message.index() >= first;
}

void send_due_beacon(Machine& machine, UdsContext context) {
    UdsState& state = context.state;
    const std::uint64_t now = machine.ticks;
    if (!state.next_beacon || *state.next_beacon > now) return;
    // At most one beacon per call; later ones keep the first one's phase.
    state.next_beacon = now + uds_beacon_period - (now - *state.next_beacon) % uds_beacon_period;
    const std::uint8_t channel = state.network.size() > 6 ? state.network[6] : 0;
    send_net_message(context.link, room::broadcast_mac, room::net::Beacon{channel, build_beacon_body(state)});
}

void report_unreadable(UdsState& state, const room::MacAddress& from, state::EncodingError error) {
    if (state.unreadable_reported >= uds_reported_unreadable) return;
    state.unreadable_reported += 1;
    platform::log::warn(uds_target, "uds: {} sent something unreadable, {}", room::debug_mac(from),
                        state::encoding_error_message(error));
    if (state.unreadable_reported == uds_reported_unreadable) {
        platform::log::warn(uds_target, "uds: further unreadable messages are not reported");
    }
}

}  // namespace

void uds_room_pump(Machine& machine) {
    if (!machine.room_link) return;
    UdsState& state = machine.uds;
    UdsContext context{state, machine.kernel, machine.room_link};
    for (room::ReceivedFrame& frame : room::take_room_frames(*machine.room_link)) {
        auto decoded = room::decode_net_message(frame.payload);
        if (!decoded) {
            report_unreadable(state, frame.from, decoded.error());
            continue;
        }
        if (download_play_kind(*decoded)) {
            handle_dlp_message(machine, frame.from, *decoded);
            continue;
        }
        if (state.initialized) take_message(machine, context, frame.from, std::move(*decoded));
    }
    if (!state.initialized) return;
    if (machine.room_link->connected() || state.status == uds_status::not_connected) {
        send_due_beacon(machine, context);
        if (state.pending_join && state.pending_join->deadline <= machine.ticks) {
            platform::log::info(uds_target, "uds: the host never answered");
            drop_network(context, state.reason);
        }
    } else {
        platform::log::info(uds_target, "uds: the room is gone, and the network with it");
        drop_network(context, reason_network_lost);
    }
}

}  // namespace orvane_core::services

// nwm::UDS: the commands that set up, host, join and leave a local-wireless
// network over the room. Scanning and the bindings' data live beside it.
#include "orvane_core/services/uds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "service_objects.h"
#include "uds_shared.h"

namespace orvane_core::services {
namespace {

// Carries out the commands on the shared UdsState and turns them into room messages, event signals
// and reply words. handle_uds_request bundles state, kernel and room link into a UdsContext; a
// handler then writes its own reply, or the case leaves a result for the common reply at the end.
// begin_hosting and connect_to_network fill in the network, and leave_network tells the other side
// before drop_network clears it. The peer list is the source for the node table, bitmask and
// count, so a change to it has to be followed by rebuild_status.
constexpr std::string_view target = uds_target;
constexpr char status_handle_name[] = "UDS status event";

bool hosting(const UdsState& state) { return state.status == uds_status::hosting; }

bool link_connected(const std::optional<room::RoomLink>& link) { return link && link->connected(); }

// The Event behind an id, or null when the id names something else.
kernel::Event* event_at(kernel::Kernel& kernel, std::uint32_t id) {
    auto* event = kernel::object_as<kernel::Event>(kernel, id);
    if (event == nullptr) platform::log::warn(target, "uds: object {} is not an event, left alone", id);
    return event;
}

// Clears what connection_status reports, the reason and node id included, without signalling.
// Peers, the network and the status event are left to the callers.
void reset_connection_status(UdsState& state) {
    state.nodes = {};
    state.status = uds_status::not_connected;
    state.reason = 0;
    state.node_id = 0;
    state.changed_nodes = 0;
    state.node_bitmask = 0;
    state.total_nodes = 0;
    state.max_nodes = 0;
}

// Each bind holds its event by id, so the events must be released before the list that names them
// is cleared.
void drop_binds(UdsContext context) {
    for (const BindNode& bind : context.state.binds) release_uds_event(context.kernel, bind.event);
    context.state.binds.clear();
}

// Unpacks command words low byte first, four bytes to a word: 0x04030201 gives 01 02 03 04.
std::vector<std::uint8_t> read_words_as_bytes(CommandBuffer buffer, memory::Memory& memory, std::uint32_t first,
                                              std::uint32_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t word = read_command_word(buffer, memory, first + i);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return bytes;
}

// The host's address is the first six bytes of the network information, where begin_hosting puts
// it.
room::MacAddress mac_from(const std::vector<std::uint8_t>& network) {
    room::MacAddress mac;
    std::copy_n(network.begin(), std::min<std::size_t>(6, network.size()), mac.bytes.begin());
    return mac;
}

void initialize(Machine& machine, UdsContext context, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    // Has to be read before the reply, which overwrites the start of the same command buffer. Ten
    // words give the 40 bytes of the game's own node information.
    auto node = read_words_as_bytes(buffer, memory, 2, 10);
    // Must run before the reset below, because it uses the old status, peers and host address to
    // decide who is told.
    leave_network(context);
    UdsState& state = context.state;
    // An existing status event is reused, so handles the game got earlier keep naming the event
    // that is signalled. A new one is made when there is none or the id now names another kind of
    // object.
    if (!state.status_event || event_at(context.kernel, *state.status_event) == nullptr) {
        state.status_event = insert_held_object(context.kernel, kernel::Event{"UDS status", false, kernel::ResetType::OneShot});
    }
    state.own_node = std::move(node);
    state.initialized = true;
    // leave_network carries the old reason over, so this is also what sets it to 0.
    reset_connection_status(state);
    drop_binds(context);
    state.beacons.clear();
    std::uint32_t handle = kernel::new_handle(context.kernel, *state.status_event, status_handle_name);
    reply_copied_handle(buffer, memory, command, handle);
}

// Leaves while the peers are still known, then clears the rest. The status event is kept for a
// later initialize to reuse.
void shutdown(UdsContext context) {
    leave_network(context);
    context.state.initialized = false;
    drop_binds(context);
    context.state.beacons.clear();
    reset_connection_status(context.state);
}

void connection_status(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    UdsState& state = machine.uds;
    std::array<std::uint32_t, 12> values{};
    values[0] = state.status;
    values[1] = state.reason;
    values[2] = state.node_id | (std::uint32_t{state.changed_nodes} << 16);
    // Two 16-bit node ids to a word, the lower slot in the low half.
    for (std::size_t i = 0; i < 8; ++i) values[3 + i] = state.nodes[2 * i] | (std::uint32_t{state.nodes[2 * i + 1]} << 16);
    // The count is in the low byte, the maximum in the next and the bitmask in the high half.
    // Nodes 1 and 2 in a network for 4 give 0x00030402.
    values[11] = state.total_nodes | (std::uint32_t{state.max_nodes} << 8) | (std::uint32_t{state.node_bitmask} << 16);
    reply_ok(buffer, machine.memory, command, values);
    // Cleared after it has been packed into the reply, so a query reports the nodes that changed
    // since the previous one.
    state.changed_nodes = 0;
}

void node_information(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    auto id = static_cast<std::uint16_t>(read_command_word(buffer, machine.memory, 1));
    const auto& peers = machine.uds.peers;
    auto peer = std::find_if(peers.begin(), peers.end(), [&](const room::Peer& p) { return p.node_id == id; });
    if (peer == peers.end()) {
        reply_result(buffer, machine.memory, command, uds_no_such_node);
        return;
    }
    std::array<std::uint8_t, room::node_info_size> block{};
    // The block starts zeroed and the copy is bounded, so a peer with short node information is
    // padded and a long one is cut.
    std::copy_n(peer->node.begin(), std::min(peer->node.size(), block.size()), block.begin());
    // The id in the peer list replaces whatever the copied information holds there, low byte
    // first.
    block[room::node_info_node_id_offset] = static_cast<std::uint8_t>(peer->node_id);
    block[room::node_info_node_id_offset + 1] = static_cast<std::uint8_t>(peer->node_id >> 8);
    std::array<std::uint32_t, 10> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = block[4 * i] | (std::uint32_t{block[4 * i + 1]} << 8) | (std::uint32_t{block[4 * i + 2]} << 16) |
                    (std::uint32_t{block[4 * i + 3]} << 24);
    }
    reply_ok(buffer, machine.memory, command, values);
}

// Starts a network with this console as node 1. The guest's network information is taken as a
// template whose address, channel and counts are corrected. Without a connected room it returns
// before any state changes.
ResultCode begin_hosting(Machine& machine, UdsContext context, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    std::uint32_t passphrase_size = std::min<std::uint32_t>(read_command_word(buffer, memory, 1), 255);
    std::uint32_t network_address = read_command_word(buffer, memory, 3);
    std::uint32_t passphrase_address = read_command_word(buffer, memory, 5);
    // The buffer has its full size even for address 0, so the fixed offsets below exist whatever
    // the game passed.
    auto network = read_guest_buffer(memory, network_address, network_info_size);
    auto passphrase = read_guest_buffer(memory, passphrase_address, passphrase_size);
    if (!link_connected(context.link)) return uds_no_room;

    const room::MacAddress own = context.link->shared->mac;
    // Limits the game's maximum to between 2 and uds_max_nodes; a 0 becomes 2. The result goes
    // back into byte 29 and into the status.
    std::uint8_t most = std::clamp<std::uint8_t>(network[29], 2, uds_max_nodes);
    std::copy(own.bytes.begin(), own.bytes.end(), network.begin());
    // A channel of 0 becomes 11, the same default channel_of falls back to.
    if (network[6] == 0) network[6] = 11;
    network[12] = 0x00;
    network[13] = 0x1F;
    network[14] = 0x32;
    network[15] = 0x15;
    // The node count: just the host so far. remove_peer keeps this byte in step when someone
    // leaves.
    network[28] = 1;
    network[29] = most;
    // The length of the application data that starts at byte 64, kept within the limit
    // set_application_data enforces.
    network[63] = std::min<std::uint8_t>(network[63], uds_max_application_data);

    UdsState& state = context.state;
    // The host is node 1. The leave, broadcast and removal code tells the host from the others by
    // this id.
    state.peers = {room::Peer{1, own, state.own_node}};
    state.network = std::move(network);
    state.passphrase = std::move(passphrase);
    state.host_mac = own;
    // Zeroing the old bitmask before rebuild_status makes the change mask right for a new network:
    // old 0 and new 1 mark node 1 alone as changed.
    reset_connection_status(state);
    state.status = uds_status::hosting;
    state.reason = 1;
    state.node_id = 1;
    state.max_nodes = most;
    rebuild_status(state);
    // Makes a beacon due from the current tick.
    state.next_beacon = machine.ticks;
    platform::log::debug(target, "uds: hosting network {:08X} for up to {}", uds_network_id(state.network), most);
    signal_status_event(context);
    return result_success;
}

// Sends a Join to the host and puts the calling thread to sleep until the join's event is
// signalled or the timeout passes. The reply is written in advance, so a timeout needs no further
// work on it.
void connect_to_network(Machine& machine, UdsContext context, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    // This and the other parameters must be read before the early reply, which writes over the
    // first words of the same buffer.
    bool spectator = read_command_word(buffer, memory, 1) == 2;
    std::uint32_t passphrase_size = std::min<std::uint32_t>(read_command_word(buffer, memory, 2), 255);
    std::uint32_t network_address = read_command_word(buffer, memory, 4);
    std::uint32_t passphrase_address = read_command_word(buffer, memory, 6);
    auto network = read_guest_buffer(memory, network_address, network_info_size);
    auto passphrase = read_guest_buffer(memory, passphrase_address, passphrase_size);
    // Stays the answer until the host's Welcome turns it into success.
    reply_result(buffer, memory, command, uds_join_unanswered);

    kernel::Kernel& kernel = context.kernel;
    // With no running thread there is nothing to put to sleep, and with no room nobody to ask. The
    // failure already written stands, and a join still waiting is left as it was.
    if (!kernel.current || !link_connected(context.link)) return;
    UdsState& state = context.state;
    // A join still waiting ends first, as dropping the network would end it.
    if (auto earlier = std::exchange(state.pending_join, std::nullopt)) {
        // Signalled before it is released, because the release may drop the last reference. The
        // exchange above has already emptied pending_join, so the old record can't be used twice.
        signal_uds_event(kernel, earlier->event);
        release_uds_event(kernel, earlier->event);
    }
    const room::MacAddress host = mac_from(network);
    // Both the id and the host address have to be taken before the network is moved into the state
    // below.
    const std::uint32_t network_id = uds_network_id(network);
    send_net_message(context.link, host, room::net::Join{network_id, spectator, passphrase, state.own_node});
    // The service holds a reference of its own, which is given back when the join is replaced or
    // the network is dropped.
    std::uint32_t event = insert_held_object(kernel, kernel::Event{"UDS join", false, kernel::ResetType::OneShot});
    const std::uint64_t now = machine.ticks;
    kernel::begin_wait(kernel, {event}, false, uds_join_timeout, now);
    state.network = std::move(network);
    state.host_mac = host;
    state.status = uds_status::connecting;
    // Remembers the sleeping thread and the deadline, worked out from the same tick and timeout as
    // the wait so that the two agree.
    state.pending_join = PendingJoin{*kernel.current, event, now + uds_join_timeout, spectator};
    platform::log::info(target, "uds: joining network {:08X} of {}", network_id, room::debug_mac(host));
}

void set_application_data(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    std::uint32_t size = read_command_word(buffer, memory, 1);
    std::uint32_t address = read_command_word(buffer, memory, 3);
    // Checked before the guest's memory is read, so an oversized request changes nothing.
    if (size > uds_max_application_data) {
        reply_result(buffer, memory, command, uds_data_too_large);
        return;
    }
    auto data = read_guest_buffer(memory, address, size);
    UdsState& state = machine.uds;
    // Without a full network block there is nowhere to keep the data; it is discarded and the
    // command still succeeds.
    if (state.network.size() == network_info_size) {
        state.network[63] = static_cast<std::uint8_t>(size);
        std::copy(data.begin(), data.end(), state.network.begin() + 64);
    }
    reply_result(buffer, memory, command, result_success);
}

// 0 means not connected. A connected network whose information is short or names no channel
// reports 11.
std::uint32_t channel_of(const UdsState& state) {
    if (!uds_connected(state)) return 0;
    if (state.network.size() < 7 || state.network[6] == 0) return 11;
    return state.network[6];
}

}  // namespace

// A join that is still waiting for its answer does not count as connected.
bool uds_connected(const UdsState& state) {
    return state.status == uds_status::hosting || state.status == uds_status::client ||
           state.status == uds_status::spectator;
}

// Bytes 24 to 27, high byte first, unlike the command words: 12 34 56 78 gives 0x12345678.
// Information too short to hold them gives 0.
std::uint32_t uds_network_id(const std::vector<std::uint8_t>& network) {
    if (network.size() < 28) return 0;
    return (std::uint32_t{network[24]} << 24) | (std::uint32_t{network[25]} << 16) | (std::uint32_t{network[26]} << 8) |
           network[27];
}

// An id that no longer names an event is logged and skipped, so callers may pass ids they have
// kept for a while. release_uds_event follows the same rule.
void signal_uds_event(kernel::Kernel& kernel, std::uint32_t id) {
    if (event_at(kernel, id) != nullptr) kernel::signal_event(kernel, id);
}

void release_uds_event(kernel::Kernel& kernel, std::uint32_t id) {
    if (event_at(kernel, id) != nullptr) kernel::release_object(kernel, id);
}

// Nothing is reported to the caller: without a link the message is dropped silently, and one that
// can't be encoded is logged and dropped.
void send_net_message(std::optional<room::RoomLink>& link, const room::MacAddress& mac,
                      const room::NetMessage& message) {
    if (!link) return;
    std::vector<std::uint8_t> payload;
    if (auto encoded = room::encode_net_message(message, payload); !encoded) {
        platform::log::warn(target, "uds: could not write {}, {}", room::debug_net_message(message),
                            state::encoding_error_message(encoded.error()));
        return;
    }
    link->send(room::member::Forward{mac, std::move(payload)});
}

void signal_status_event(UdsContext context) {
    if (context.state.status_event) signal_uds_event(context.kernel, *context.state.status_event);
}

// A host tells every other node, while a client, a spectator or a joining console tells just the
// host. The messages go out first because drop_network clears the peers and the host address they
// need.
void leave_network(UdsContext context) {
    UdsState& state = context.state;
    if (hosting(state)) {
        for (const room::Peer& peer : state.peers) {
            if (peer.node_id != 1) send_net_message(context.link, peer.mac, room::net::Leave{});
        }
        platform::log::debug(target, "uds: the network is down");
    } else if (state.status == uds_status::connecting || state.status == uds_status::client ||
               state.status == uds_status::spectator) {
        if (state.host_mac) send_net_message(context.link, *state.host_mac, room::net::Leave{});
    }
    // Passes the current reason back in, so leaving on one's own does not change it.
    drop_network(context, state.reason);
}

// Clears the network without telling the other side. A thread waiting on a join is woken, and its
// prepared reply still says the join was not answered.
void drop_network(UdsContext context, std::uint32_t reason) {
    UdsState& state = context.state;
    if (auto join = std::exchange(state.pending_join, std::nullopt)) {
        signal_uds_event(context.kernel, join->event);
        release_uds_event(context.kernel, join->event);
    }
    state.peers.clear();
    state.host_mac.reset();
    state.next_beacon.reset();
    state.passphrase.clear();
    // The binds themselves survive the network; just the packets queued on them go.
    for (BindNode& bind : state.binds) bind.packets.clear();
    // Kept for the test at the end: a second call, with the status already not_connected, gives
    // the game no further signal. Signalling last means the state is complete by then.
    const std::uint32_t before = state.status;
    state.nodes = {};
    state.status = uds_status::not_connected;
    state.reason = reason;
    state.changed_nodes = 0;
    state.node_bitmask = 0;
    state.total_nodes = 0;
    state.max_nodes = 0;
    if (before != uds_status::not_connected) signal_status_event(context);
}

// Derives the node table, bitmask and count from the peer list, and marks the nodes that came or
// went. If nodes 1 and 2 become nodes 1 and 3, the mask goes from 0b0011 to 0b0101 and the change
// mask gains 0b0110.
void rebuild_status(UdsState& state) {
    const std::uint16_t old = state.node_bitmask;
    state.nodes = {};
    state.node_bitmask = 0;
    for (const room::Peer& peer : state.peers) {
        // Ids outside the range are skipped, as they would index past the node table or shift too
        // far.
        if (peer.node_id >= 1 && peer.node_id <= uds_max_nodes) {
            state.nodes[peer.node_id - 1] = peer.node_id;
            state.node_bitmask |= static_cast<std::uint16_t>(1u << (peer.node_id - 1));
        }
    }
    state.total_nodes = static_cast<std::uint8_t>(std::popcount(state.node_bitmask));
    // Added to the earlier changes, so several between two status queries are all reported.
    state.changed_nodes |= static_cast<std::uint16_t>(old ^ state.node_bitmask);
}

// Node 1 is exempt, so the host's own entry stays even if its address is given. An address that
// matches nobody causes no broadcast and no signal.
void remove_peer(UdsContext context, const room::MacAddress& mac) {
    UdsState& state = context.state;
    auto removed = std::erase_if(state.peers, [&](const room::Peer& p) { return p.mac == mac && p.node_id != 1; });
    if (removed == 0) return;
    rebuild_status(state);
    // rebuild_status must come first, since it works out the new count. Byte 28 is the count in
    // the network information.
    if (state.network.size() > 28) state.network[28] = state.total_nodes;
    broadcast_peers(context);
    signal_status_event(context);
}

// Sends the complete list, the receiver included, to everyone but node 1, which is the host
// sending it.
void broadcast_peers(UdsContext context) {
    for (const room::Peer& peer : context.state.peers) {
        if (peer.node_id != 1) send_net_message(context.link, peer.mac, room::net::Peers{context.state.peers});
    }
}

bool handle_uds_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    UdsState& state = machine.uds;
    // False leaves the request to the caller. Once initialized the service keeps answering here
    // even if the room link is lost.
    if (!state.initialized && !link_connected(machine.room_link)) return false;
    memory::Memory& memory = machine.memory;
    UdsContext context{state, machine.kernel, machine.room_link};
    const std::uint32_t command = command_of(header);
    ResultCode result = result_success;
    switch (command) {
        case 0x01:
        case 0x1B:
            initialize(machine, context, buffer, command);
            return true;
        case 0x02:
        case 0x03:
            shutdown(context);
            break;
        case 0x05: {
            auto id = static_cast<std::uint16_t>(read_command_word(buffer, memory, 1));
            auto peer = std::find_if(state.peers.begin(), state.peers.end(),
                                     [&](const room::Peer& p) { return p.node_id == id; });
            if (hosting(state) && id != 1 && peer != state.peers.end()) {
                // A copy, because remove_peer erases the entry `peer` points to. The node is told
                // before it is taken off the list.
                const room::MacAddress mac = peer->mac;
                send_net_message(machine.room_link, mac, room::net::Leave{});
                remove_peer(context, mac);
            }
            break;
        }
        // Accepted with success and no effect.
        case 0x06: case 0x15: case 0x16: case 0x18: case 0x19: case 0x1C: case 0x20: case 0x21: case 0x22:
            break;
        case 0x07: {
            auto bits = static_cast<std::uint16_t>(read_command_word(buffer, memory, 1));
            bool set = (read_command_word(buffer, memory, 2) & 0xFF) != 0;
            if (hosting(state) && state.network.size() == network_info_size) {
                // Stored high byte first in bytes 22 and 23. Setting bit 0 on 00 04 gives 00 05,
                // and clearing it gives 00 04 again.
                std::uint16_t attributes = static_cast<std::uint16_t>((state.network[22] << 8) | state.network[23]);
                attributes = set ? static_cast<std::uint16_t>(attributes | bits) : static_cast<std::uint16_t>(attributes & ~bits);
                state.network[22] = static_cast<std::uint8_t>(attributes >> 8);
                state.network[23] = static_cast<std::uint8_t>(attributes);
            }
            break;
        }
        // For the host alone; 0x0A below is the counterpart for everyone else and is refused while
        // hosting.
        case 0x08:
            if (!hosting(state)) {
                result = uds_not_hosting;
            } else {
                leave_network(context);
            }
            break;
        case 0x0A:
            if (hosting(state)) {
                result = uds_not_hosting;
            } else {
                leave_network(context);
            }
            break;
        case 0x0B:
            connection_status(machine, buffer, command);
            return true;
        case 0x0C: {
            const std::uint32_t values[] = {0, 0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x0D:
            node_information(machine, buffer, command);
            return true;
        case 0x10:
            set_application_data(machine, buffer, command);
            return true;
        case 0x1A: {
            const std::uint32_t values[] = {channel_of(state)};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x1D:
            result = begin_hosting(machine, context, buffer);
            break;
        // The handler has written its own reply and may have put the thread to sleep. Breaking out
        // to the common reply would replace the failure it prepared with success.
        case 0x1E:
            connect_to_network(machine, context, buffer, command);
            return true;
        case 0x23: {
            const std::uint32_t values[] = {0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            // The scan and data commands; ids the service does not have decline.
            return handle_uds_data_request(machine, buffer, command);
    }
    // Reached by the cases that break: the header and one result, with no values.
    reply_result(buffer, memory, command, result);
    return true;
}

}  // namespace orvane_core::services

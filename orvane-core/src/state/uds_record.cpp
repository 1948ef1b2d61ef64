/*
 * Encodes and decodes the state of the local wireless service: its status and node fields, and its
 * peers, bound nodes with their waiting packets, heard beacons and a join under way. Each nested
 * type has a writer and a reader of its own, which the writer and reader for the whole state
 * combine in the same field order. Reading checks the form alone. check_uds_ids is the second
 * step: it holds the decoded state against a kernel, and has to pass before the ids and blocks in
 * the state are relied on.
 */
#include "orvane_core/state/uds_record.h"

#include <algorithm>
#include <vector>

#include "orvane_core/room/frame.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::BindNode;
using services::HeardBeacon;
using services::PendingJoin;
using services::ReceivedPacket;
using services::UdsState;

void write_packet(Encoder& encoder, const ReceivedPacket& packet) {
    encoder.write_u16(packet.from);
    encoder.write_byte_string(packet.payload);
}

Encoded<ReceivedPacket> read_packet(Decoder& decoder) {
    ReceivedPacket packet;
    EncodingError error{};
    if (!take(decoder.read_u16(), packet.from, error) || !take(decoder.read_byte_string(), packet.payload, error)) {
        return std::unexpected(error);
    }
    return packet;
}

// Takes a vector or a deque alike, as it needs just size and iteration. The count goes first, so
// an empty container is written as a lone zero.
template <class T, class F>
void write_items(Encoder& encoder, const T& items, F write_item) {
    encoder.write_usize(items.size());
    for (const auto& item : items) write_item(encoder, item);
}

// Decodes into a list first and then moves the items into the queue type, so payloads are not
// copied. A failed item gives its error and no partial queue.
template <class Queue, class F>
Encoded<Queue> read_queue(Decoder& decoder, F read_item) {
    auto items = read_list<typename Queue::value_type>(decoder, read_item);
    if (!items) return std::unexpected(items.error());
    return Queue(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
}

}  // namespace

void write_bind_node(Encoder& encoder, const BindNode& bind) {
    encoder.write_u32(bind.bind_node_id);
    encoder.write_u8(bind.channel);
    encoder.write_u16(bind.node_id);
    encoder.write_u32(bind.event);
    // Packets go out from front to back, so the loaded queue hands them out in the same order.
    write_items(encoder, bind.packets, write_packet);
}

Encoded<BindNode> read_bind_node(Decoder& decoder) {
    BindNode bind;
    EncodingError error{};
    if (!take(decoder.read_u32(), bind.bind_node_id, error) || !take(decoder.read_u8(), bind.channel, error) ||
        !take(decoder.read_u16(), bind.node_id, error) || !take(decoder.read_u32(), bind.event, error) ||
        !take(read_queue<std::deque<ReceivedPacket>>(decoder, read_packet), bind.packets, error)) {
        return std::unexpected(error);
    }
    return bind;
}

void write_heard_beacon(Encoder& encoder, const HeardBeacon& beacon) {
    // The address goes through the room's own form, the same one its peers and the host address
    // use.
    room::write_mac(encoder, beacon.mac);
    encoder.write_u8(beacon.channel);
    encoder.write_byte_string(beacon.frame);
}

Encoded<HeardBeacon> read_heard_beacon(Decoder& decoder) {
    HeardBeacon beacon;
    EncodingError error{};
    if (!take(room::read_mac(decoder), beacon.mac, error) || !take(decoder.read_u8(), beacon.channel, error) ||
        !take(decoder.read_byte_string(), beacon.frame, error)) {
        return std::unexpected(error);
    }
    return beacon;
}

void write_pending_join(Encoder& encoder, const PendingJoin& join) {
    encoder.write_u32(join.thread);
    encoder.write_u32(join.event);
    // The deadline is stored as it stands, with no change to time remaining.
    encoder.write_u64(join.deadline);
    encoder.write_bool(join.spectator);
}

Encoded<PendingJoin> read_pending_join(Decoder& decoder) {
    PendingJoin join;
    EncodingError error{};
    if (!take(decoder.read_u32(), join.thread, error) || !take(decoder.read_u32(), join.event, error) ||
        !take(decoder.read_u64(), join.deadline, error) || !take(decoder.read_bool(), join.spectator, error)) {
        return std::unexpected(error);
    }
    return join;
}

void write_uds_state(Encoder& encoder, const UdsState& state) {
    encoder.write_bool(state.initialized);
    write_optional_u32(encoder, state.status_event);
    encoder.write_byte_string(state.own_node);
    encoder.write_u32(state.status);
    encoder.write_u32(state.reason);
    encoder.write_u16(state.node_id);
    encoder.write_u16(state.changed_nodes);
    // The node slots are written without a count. The reader takes services::uds_max_nodes of
    // them, so a change to that number changes the record's layout.
    for (std::uint16_t node : state.nodes) encoder.write_u16(node);
    encoder.write_u8(state.total_nodes);
    encoder.write_u8(state.max_nodes);
    encoder.write_u16(state.node_bitmask);
    encoder.write_byte_string(state.network);
    // An optional value is a tag and then, if it is present, the value; an absent one is the tag
    // alone. Written out by hand here, it must match what read_optional expects for host_mac.
    encoder.write_option_tag(state.host_mac.has_value());
    if (state.host_mac) room::write_mac(encoder, *state.host_mac);
    encoder.write_byte_string(state.passphrase);
    write_items(encoder, state.peers, room::write_peer);
    write_items(encoder, state.binds, write_bind_node);
    write_items(encoder, state.beacons, write_heard_beacon);
    write_optional_u64(encoder, state.next_beacon);
    // The same tag and value form as for host_mac, read back through read_optional with
    // read_pending_join.
    encoder.write_option_tag(state.pending_join.has_value());
    if (state.pending_join) write_pending_join(encoder, *state.pending_join);
}

Encoded<UdsState> read_uds_state(Decoder& decoder) {
    UdsState state;
    EncodingError error{};
    // One chain for the whole record: the first failed take ends it, and the fields after that are
    // not decoded.
    bool read = take(decoder.read_bool(), state.initialized, error) &&
                take(read_optional_u32(decoder), state.status_event, error) &&
                take(decoder.read_byte_string(), state.own_node, error) &&
                take(decoder.read_u32(), state.status, error) && take(decoder.read_u32(), state.reason, error) &&
                take(decoder.read_u16(), state.node_id, error) &&
                take(decoder.read_u16(), state.changed_nodes, error) &&
                take(read_fixed_array<std::uint16_t, services::uds_max_nodes>(decoder, read_u16_item), state.nodes,
                     error) &&
                take(decoder.read_u8(), state.total_nodes, error) && take(decoder.read_u8(), state.max_nodes, error) &&
                take(decoder.read_u16(), state.node_bitmask, error) &&
                take(decoder.read_byte_string(), state.network, error) &&
                take(read_optional<room::MacAddress>(decoder, room::read_mac), state.host_mac, error) &&
                take(decoder.read_byte_string(), state.passphrase, error) &&
                take(read_list<room::Peer>(decoder, room::read_peer), state.peers, error) &&
                take(read_list<BindNode>(decoder, read_bind_node), state.binds, error) &&
                take(read_queue<std::deque<HeardBeacon>>(decoder, read_heard_beacon), state.beacons, error) &&
                take(read_optional_u64(decoder), state.next_beacon, error) &&
                take(read_optional<PendingJoin>(decoder, read_pending_join), state.pending_join, error);
    if (!read) return std::unexpected(error);
    return state;
}

// Decoding accepts any number as an id and any length of block, so a record can be well formed and
// still not fit the kernel. This refuses such a state with one message for all the causes, and
// changes neither argument.
Result<void> check_uds_ids(const UdsState& state, const kernel::Kernel& kernel) {
    // Each block is either absent, stored as empty, or exactly its fixed size. A partly filled
    // block would break code that reads fields at fixed offsets in it.
    const bool blocks_whole = (state.network.empty() || state.network.size() == services::network_info_size) &&
                              (state.own_node.empty() || state.own_node.size() == room::node_info_size);
    // The kind is the position of Event among the kernel object's alternatives. Taking it from a
    // sample object keeps it right when the alternatives are reordered.
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> events;
    // Gathers the event ids from the three places that hold one, so a single call checks them. The
    // status event and the join are optional, while a bound node has its event in each case.
    if (state.status_event) events.push_back({*state.status_event, event_kind});
    for (const BindNode& bind : state.binds) events.push_back({bind.event, event_kind});
    // Starts as true because a state with no join has no thread to check.
    bool join_known = true;
    if (state.pending_join) {
        events.push_back({state.pending_join->event, event_kind});
        // The thread is a position in the kernel's list and not an object id, so it is checked
        // against the list's size: with 3 threads, 0 to 2 pass and 3 is refused.
        join_known = state.pending_join->thread < kernel.threads.size();
    }
    // The cheap tests come first, and the ids are looked up in the kernel only when both have
    // passed.
    if (!blocks_whole || !join_known || !check_service_ids(kernel, events)) {
        return std::unexpected(refusal(uds_ids_refused));
    }
    return {};
}

}  // namespace orvane_core::state

// nwm::UDS: scanning the beacons heard, the joined network's application
// data, channel bindings and the data frames moved through them, and the
// node lists a game hands back from a beacon.
#include <algorithm>
#include <array>
#include <span>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/services/uds_data.h"
#include "platform/log.h"
#include "service_objects.h"
#include "uds_shared.h"

namespace orvane_core::services {
namespace {

constexpr std::uint32_t beacon_output_header = 12;
// Bytes ahead of the frame in one entry: length 4, zero 1, channel 1, zeros 2, MAC 6, zeros 6,
// length again 4 and this header size 4, 28 in total.
constexpr std::uint32_t beacon_entry_header = 28;
constexpr char bind_handle_name[] = "UDS bind event";

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void set_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The bytes go to the requester's static buffer 0, at most `limit` and the
// buffer's size; the reply carries the values, the buffer's descriptor with
// the size copied and its address.
void reply_through_static_buffer(Machine& machine, CommandBuffer buffer, std::uint32_t command,
                                 std::span<const std::uint32_t> values, std::span<const std::uint8_t> bytes,
                                 std::size_t limit) {
    memory::Memory& memory = machine.memory;
    const StaticBuffer target = static_buffer(buffer.address - command_buffer_offset, memory, 0);
    const auto copied = static_cast<std::uint32_t>(std::min({bytes.size(), limit, std::size_t{target.size}}));
    if (copied != 0 && target.address != 0) memory::write_bytes(memory, target.address, bytes.first(copied));
    const auto count = static_cast<std::uint32_t>(values.size());
    // The header counts count + 1 plain words, the result code being the extra one, and two more
    // for the descriptor and address: command 0x14 with two values gives 0x001400C2.
    write_command_word(buffer, memory, 0, (command << 16) | ((count + 1) << 6) | 2);
    write_command_word(buffer, memory, 1, result_success.raw);
    for (std::uint32_t i = 0; i < count; ++i) write_command_word(buffer, memory, 2 + i, values[i]);
    write_command_word(buffer, memory, 2 + count, (copied << 14) | 2);
    write_command_word(buffer, memory, 3 + count, target.address);
}

// Unpacks six MAC bytes from two words, lowest byte first, ignoring the upper half of the second:
// 0x33221100 and 0x00005544 give 00 11 22 33 44 55.
room::MacAddress mac_in_words(CommandBuffer buffer, memory::Memory& memory, std::uint32_t first) {
    const std::uint32_t low = read_command_word(buffer, memory, first);
    const std::uint32_t high = read_command_word(buffer, memory, first + 1);
    room::MacAddress mac;
    for (int i = 0; i < 4; ++i) mac.bytes[i] = static_cast<std::uint8_t>(low >> (8 * i));
    mac.bytes[4] = static_cast<std::uint8_t>(high);
    mac.bytes[5] = static_cast<std::uint8_t>(high >> 8);
    return mac;
}

// Moves the beacons that match the filter out of the shared queue, writes them to the game's
// buffer and puts the calling thread to sleep for the scan time. Beacons from other addresses stay
// queued for a later call.
void receive_beacons(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t size = read_command_word(buffer, memory, 1);
    const room::MacAddress filter = mac_in_words(buffer, memory, 4);
    const std::uint32_t address = read_command_word(buffer, memory, 20);

    std::deque<HeardBeacon>& heard = machine.uds.beacons;
    std::vector<HeardBeacon> taken;
    for (auto it = heard.begin(); it != heard.end();) {
        if (filter == room::broadcast_mac || it->mac == filter) {
            taken.push_back(std::move(*it));
            it = heard.erase(it);
        } else {
            ++it;
        }
    }

    std::vector<std::uint8_t> out;
    put_u32(out, size);
    put_u32(out, 0);
    put_u32(out, 0);
    std::uint32_t entries = 0;
    for (const HeardBeacon& beacon : taken) {
        // With size 300 and two 120-byte frames an entry is 148 bytes: 12 + 148 = 160 fits, 160 +
        // 148 = 308 does not, so one entry goes out and the total field says 160.
        const std::size_t entry = beacon_entry_header + beacon.frame.size();
        // The beacons after the first one that does not fit are lost too.
        if (out.size() + entry > size) break;
        const auto length = static_cast<std::uint32_t>(entry);
        put_u32(out, length);
        out.push_back(0);
        out.push_back(beacon.channel);
        out.insert(out.end(), 2, 0);
        out.insert(out.end(), beacon.mac.bytes.begin(), beacon.mac.bytes.end());
        out.insert(out.end(), 6, 0);
        put_u32(out, length);
        put_u32(out, beacon_entry_header);
        out.insert(out.end(), beacon.frame.begin(), beacon.frame.end());
        entries += 1;
    }
    set_u32(out, 4, static_cast<std::uint32_t>(out.size()));
    set_u32(out, 8, entries);
    // Never past the game's buffer, not even the header.
    const std::size_t written = std::min<std::size_t>(out.size(), size);
    // A size under 12 leaves no room for entries and cuts the header itself: for size 8 only its
    // first two words are written.
    if (address != 0 && written != 0) memory::write_bytes(memory, address, std::span(out).first(written));
    // The reply is written before the sleep, so nothing has to run at wake-up to finish the
    // request.
    reply_result(buffer, memory, command, result_success);
    if (machine.kernel.current) kernel::sleep_current_until(machine, kernel::saturating_add(machine.ticks, uds_scan_ticks));
}

// Copies out the joined network's application data, whose size is in byte 63 and whose bytes start
// at 64. With no data, or a caller's limit below the size, the reply carries the value 0 and
// nothing is copied.
void application_data(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    const std::uint32_t room_for = read_command_word(buffer, machine.memory, 1);
    const std::vector<std::uint8_t>& network = machine.uds.network;
    // The length tests here and below guard both the read of byte 63 and the unsigned subtraction.
    // A 100-byte network claiming 50 bytes has only 36 after offset 64, so at most 36 are used.
    std::size_t size = network.size() >= 64 ? std::min<std::size_t>(network[63], uds_max_application_data) : 0;
    // A network read back from elsewhere may be shorter than it claims.
    size = std::min(size, network.size() >= 64 ? network.size() - 64 : 0);
    if (size == 0 || room_for < size) {
        const std::uint32_t values[] = {0};
        reply_ok(buffer, machine.memory, command, values);
        return;
    }
    const std::uint32_t values[] = {static_cast<std::uint32_t>(size)};
    reply_through_static_buffer(machine, buffer, command, values, std::span(network).subspan(64, size), size);
    platform::log::debug(uds_target, "uds: the application data went to 0x{:08X}",
                         static_buffer(buffer.address - command_buffer_offset, machine.memory, 0).address);
}

// Registers a receive binding and answers with a handle to its event. On success the reply is
// already written here; on failure nothing has been created, and the returned code is left for
// handle_uds_data_request to put in the reply.
ResultCode bind(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t id = read_command_word(buffer, memory, 1);
    const std::uint32_t receive_size = read_command_word(buffer, memory, 2);
    // Cut to eight bits before the zero test, so a channel word of 0x100 is refused as 0.
    const auto channel = static_cast<std::uint8_t>(read_command_word(buffer, memory, 3));
    const auto node = static_cast<std::uint16_t>(read_command_word(buffer, memory, 4));
    UdsState& state = machine.uds;
    if (id == 0 || channel == 0) return uds_bad_bind;
    if (state.binds.size() >= uds_max_binds) return uds_too_many_binds;
    if (receive_size < uds_min_bind_buffer) return uds_data_too_large;

    kernel::Kernel& kernel = machine.kernel;
    // The checks come first because from here on the event exists and needs a binding that will
    // later release it.
    const std::uint32_t event = insert_held_object(kernel, kernel::Event{"UDS bind", false, kernel::ResetType::OneShot});
    // A binding replaced under the same id lets go of its event.
    std::erase_if(state.binds, [&](const BindNode& old) {
        if (old.bind_node_id != id) return false;
        release_uds_event(kernel, old.event);
        return true;
    });
    state.binds.push_back(BindNode{id, channel, node, event, {}});
    reply_copied_handle(buffer, memory, command, kernel::new_handle(kernel, event, bind_handle_name));
    return result_success;
}

// Removes a binding along with the packets not yet pulled from it. An unknown id also answers
// success, so a second unbind gets the same reply as the first.
void unbind(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    const std::uint32_t id = read_command_word(buffer, machine.memory, 1);
    std::vector<BindNode>& binds = machine.uds.binds;
    auto found = std::find_if(binds.begin(), binds.end(), [&](const BindNode& b) { return b.bind_node_id == id; });
    if (found != binds.end()) {
        release_uds_event(machine.kernel, found->event);
        binds.erase(found);
    }
    reply_result(buffer, machine.memory, command, result_success);
}

// Hands over the oldest packet queued for a binding. Word 2 caps the copy in words, word 3 the
// accepted payload in bytes. An empty queue is a success with size 0 and sender 0, so a game can
// poll; an unknown id or no connection is an error.
void pull_packet(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t id = read_command_word(buffer, memory, 1);
    const std::uint32_t limit_words = read_command_word(buffer, memory, 2);
    const std::uint32_t largest = read_command_word(buffer, memory, 3);
    UdsState& state = machine.uds;
    auto found = std::find_if(state.binds.begin(), state.binds.end(),
                              [&](const BindNode& b) { return b.bind_node_id == id; });
    if (found == state.binds.end() || !uds_connected(state)) {
        reply_result(buffer, memory, command, uds_no_room);
        return;
    }
    if (found->packets.empty()) {
        const std::uint32_t values[] = {0, 0};
        reply_through_static_buffer(machine, buffer, command, values, {}, 0);
        return;
    }
    // The size is tested before the packet is taken off, so a refused packet stays at the front
    // and a call with a larger limit can still get it.
    if (found->packets.front().payload.size() > largest) {
        reply_result(buffer, memory, command, uds_data_too_large);
        return;
    }
    ReceivedPacket packet = std::move(found->packets.front());
    found->packets.pop_front();
    // The first value is the full payload size even when fewer bytes are copied: a 100-byte
    // payload with limit_words 20 reports 100 and copies at most 80.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(packet.payload.size()), packet.from};
    const std::size_t limit = std::size_t{std::min(limit_words, uds_max_pull_words)} * 4;
    reply_through_static_buffer(machine, buffer, command, values, packet.payload, limit);
}

// Resolves a destination node to a MAC address and sends one data frame over the room link. It
// writes no reply itself; the returned code, success included, becomes the reply in
// handle_uds_data_request. Not being a client or host is reported ahead of a bad destination, and
// that ahead of a bad size.
ResultCode send_to(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const auto destination = static_cast<std::uint16_t>(read_command_word(buffer, memory, 2));
    const auto channel = static_cast<std::uint8_t>(read_command_word(buffer, memory, 3));
    const std::uint32_t size = read_command_word(buffer, memory, 5);
    const std::uint32_t flags = read_command_word(buffer, memory, 6);
    const std::uint32_t address = read_command_word(buffer, memory, 8);
    UdsState& state = machine.uds;
    if (state.status != uds_status::client && state.status != uds_status::hosting) return uds_no_room;
    // This comes ahead of the broadcast test, so flag 2 does not admit a destination of 0 or the
    // sender's own id.
    if (destination == 0 || destination == state.node_id) return uds_bad_destination;
    if (size >= uds_max_send_size) return uds_data_too_large;

    room::MacAddress mac;
    std::uint16_t to = destination;
    if ((flags & 2) != 0 || destination == uds_every_node) {
        mac = room::broadcast_mac;
        to = uds_every_node;
    } else if (destination == 1) {
        if (!state.host_mac) return uds_bad_destination;
        mac = *state.host_mac;
    } else {
        auto peer = std::find_if(state.peers.begin(), state.peers.end(),
                                 [&](const room::Peer& p) { return p.node_id == destination; });
        if (peer == state.peers.end()) return uds_bad_destination;
        mac = peer->mac;
    }
    room::net::Data data{uds_network_id(state.network), channel, state.node_id, to,
                         read_guest_buffer(memory, address, size)};
    send_net_message(machine.room_link, mac, data);
    return result_success;
}

// Reads the bytes a static buffer descriptor points to, with the descriptor in word `at` and its
// address in the next. Another descriptor type gives an empty result, and the size is capped at
// 256 bytes.
std::vector<std::uint8_t> descriptor_bytes(CommandBuffer buffer, memory::Memory& memory, std::uint32_t at) {
    const std::uint32_t descriptor = read_command_word(buffer, memory, at);
    if ((descriptor & 0xF) != 2) return {};
    const std::uint32_t size = std::min<std::uint32_t>(descriptor_size(descriptor), 256);
    return read_guest_buffer(memory, read_command_word(buffer, memory, at + 1), size);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Rebuilds node blocks from the two node list elements of a beacon, undoing the byte order of
// put_node_entry. No cipher is applied here: the bytes are only joined and reordered.
void decrypt_beacon_data(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const auto network = read_guest_buffer(memory, read_command_word(buffer, memory, 2), network_info_size);
    std::vector<std::uint8_t> joined;
    for (std::uint32_t at : {3u, 5u}) {
        auto input = descriptor_bytes(buffer, memory, at);
        // The first four bytes, the OUI and type that put_vendor_element writes after the length,
        // are dropped so that the two pieces join into one list. An input of four bytes or fewer
        // adds nothing.
        if (input.size() > 4) joined.insert(joined.end(), input.begin() + 4, input.end());
    }
    constexpr std::size_t entry_size = 30;
    constexpr std::size_t list_header = 18;
    std::array<std::uint8_t, uds_max_nodes * room::node_info_size> out{};
    const std::size_t count = std::min<std::size_t>(network[29], uds_max_nodes);
    // An entry is read only when it is there in full: 78 joined bytes hold two, as 18 + 60 = 78,
    // so with a count of 4 the third and fourth slots stay zero.
    for (std::size_t i = 0; i < count && joined.size() >= list_header + entry_size * (i + 1); ++i) {
        const std::uint8_t* entry = joined.data() + list_header + entry_size * i;
        std::uint8_t* slot = out.data() + room::node_info_size * i;
        for (int b = 0; b < 8; ++b) slot[b] = entry[7 - b];
        for (int unit = 0; unit < 10; ++unit) {
            const std::uint16_t value = be16(entry + 8 + 2 * unit);
            slot[8 + 2 * unit] = static_cast<std::uint8_t>(value);
            slot[9 + 2 * unit] = static_cast<std::uint8_t>(value >> 8);
        }
        const std::uint16_t node = be16(entry + 28);
        slot[room::node_info_node_id_offset] = static_cast<std::uint8_t>(node);
        slot[room::node_info_node_id_offset + 1] = static_cast<std::uint8_t>(node >> 8);
    }
    reply_through_static_buffer(machine, buffer, command, {}, out, out.size());
}

}  // namespace

// Dispatches on the command number. False means the command is not handled here and no reply was
// written, so the caller still has to deal with it; true means the request has been answered.
bool handle_uds_data_request(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    ResultCode result = result_success;
    switch (command) {
        case 0x0F:
            receive_beacons(machine, buffer, command);
            return true;
        case 0x11:
            application_data(machine, buffer, command);
            return true;
        case 0x12:
            result = bind(machine, buffer, command);
            // bind has already replied with the handle; going on to reply_result would write a
            // second reply over it.
            if (result.success()) return true;
            break;
        case 0x13:
            unbind(machine, buffer, command);
            return true;
        case 0x14:
            pull_packet(machine, buffer, command);
            return true;
        case 0x17:
            result = send_to(machine, buffer);
            break;
        case 0x1F:
            decrypt_beacon_data(machine, buffer, command);
            return true;
        default:
            return false;
    }
    reply_result(buffer, machine.memory, command, result);
    return true;
}

}  // namespace orvane_core::services

/*
 * Saves and reads back the state of a DLP server: its settings, the guests connected to it, the
 * child title it may offer and when the next offer is due. Guests and the child have their own
 * writer and reader pairs, which the server's pair calls in turn.
 */
#include "orvane_core/state/dlp_record.h"

#include "orvane_core/room/frame.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::DlpChild;
using services::DlpGuest;
using services::DlpGuestState;
using services::DlpServer;

// The number of guest states given to the reader as its bound, so stored states run from 0 to 5. A
// state added to DlpGuestState needs this raised too.
constexpr std::uint32_t guest_state_count = 6;

}  // namespace

void write_dlp_guest(Encoder& encoder, const DlpGuest& guest) {
    encoder.write_u16(guest.node_id);
    room::write_mac(encoder, guest.mac);
    encoder.write_byte_string(guest.node);
    // The state is stored as its enum value, which makes the order of the enumerators part of the
    // record.
    encoder.write_variant(static_cast<std::uint32_t>(guest.state));
    encoder.write_u64(guest.offset);
}

Encoded<DlpGuest> read_dlp_guest(Decoder& decoder) {
    DlpGuest guest;
    EncodingError error{};
    if (!take(decoder.read_u16(), guest.node_id, error) || !take(room::read_mac(decoder), guest.mac, error) ||
        !take(decoder.read_byte_string(), guest.node, error) ||
        !take(decoder.read_variant(guest_state_count), guest.state, error) ||
        !take(decoder.read_u64(), guest.offset, error)) {
        return std::unexpected(error);
    }
    return guest;
}

void write_dlp_child(Encoder& encoder, const DlpChild& child) {
    encoder.write_u64(child.title_id);
    encoder.write_byte_string(child.smdh);
    encoder.write_u64(child.size);
}

Encoded<DlpChild> read_dlp_child(Decoder& decoder) {
    DlpChild child;
    EncodingError error{};
    if (!take(decoder.read_u64(), child.title_id, error) || !take(decoder.read_byte_string(), child.smdh, error) ||
        !take(decoder.read_u64(), child.size, error)) {
        return std::unexpected(error);
    }
    return child;
}

void write_dlp_server(Encoder& encoder, const DlpServer& server) {
    encoder.write_u8(server.state);
    encoder.write_u8(server.most);
    encoder.write_bool(server.manual_accept);
    // The count is written by hand ahead of the guests, in the form that read_list expects on the
    // way back. An empty list is just a count of 0.
    encoder.write_usize(server.guests.size());
    for (const DlpGuest& guest : server.guests) write_dlp_guest(encoder, guest);
    // The tag tells the reader whether a child follows. It is written in both cases, and the child
    // only when present, which is what read_optional takes apart.
    encoder.write_option_tag(server.child.has_value());
    if (server.child) write_dlp_child(encoder, *server.child);
    write_optional_u64(encoder, server.next_offer);
}

Encoded<DlpServer> read_dlp_server(Decoder& decoder) {
    DlpServer server;
    EncodingError error{};
    bool read = take(decoder.read_u8(), server.state, error) && take(decoder.read_u8(), server.most, error) &&
                take(decoder.read_bool(), server.manual_accept, error) &&
                take(read_list<DlpGuest>(decoder, read_dlp_guest), server.guests, error) &&
                take(read_optional<DlpChild>(decoder, read_dlp_child), server.child, error) &&
                take(read_optional_u64(decoder), server.next_offer, error);
    if (!read) return std::unexpected(error);
    return server;
}

}  // namespace orvane_core::state

/*
 * Turns a NetMessage into bytes and back, and into text for debugging. The encoded form is the
 * index of the variant's alternative followed by its fields, without names or types, so writer and
 * reader must agree on the order and width of the fields. Encoding picks a write_fields overload
 * through std::visit; decoding uses the index to pick a function from the readers table. Peers and
 * offers have their own read and write pairs, which the messages that contain them share. Decoding
 * stops at the first field that fails and returns that error.
 */
#include "orvane_core/room/net_message.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace orvane_core::room {

using state::Decoder;
using state::Encoded;
using state::Encoder;
using Bytes = std::vector<std::uint8_t>;

namespace {

// --- Writing -----------------------------------------------------------------

void write_peer_list(Encoder& e, const std::vector<Peer>& peers) {
    // The count goes first, since nothing marks the end of the list; read_peer_list takes the
    // peers back one by one with read_peer.
    e.write_usize(peers.size());
    for (const Peer& peer : peers) write_peer(e, peer);
}

// One overload for each alternative with fields, and a template for the rest. An exact overload
// wins over the template. An alternative that gains fields needs its own overload here: without
// one the template still compiles and writes nothing, and the reader then runs out of step.
void write_fields(Encoder& e, const net::Beacon& m) {
    e.write_u8(m.channel);
    e.write_byte_string(m.frame);
}
void write_fields(Encoder& e, const net::Join& m) {
    e.write_u32(m.network_id);
    e.write_bool(m.spectator);
    e.write_byte_string(m.passphrase);
    e.write_byte_string(m.node);
}
void write_fields(Encoder& e, const net::Welcome& m) {
    e.write_u16(m.node_id);
    e.write_byte_string(m.network);
    write_peer_list(e, m.peers);
}
void write_fields(Encoder& e, const net::Peers& m) { write_peer_list(e, m.peers); }
// from and to are two u16 values side by side. Swapping them here or in read_data alone would
// still decode without an error, but with the direction reversed.
void write_fields(Encoder& e, const net::Data& m) {
    e.write_u32(m.network_id);
    e.write_u8(m.channel);
    e.write_u16(m.from);
    e.write_u16(m.to);
    e.write_byte_string(m.payload);
}
void write_fields(Encoder& e, const net::DlpOffer& m) { write_offer(e, m.offer); }
void write_fields(Encoder& e, const net::DlpJoin& m) { e.write_byte_string(m.node); }
void write_fields(Encoder& e, const net::DlpTaken& m) { e.write_u16(m.node_id); }
void write_fields(Encoder& e, const net::DlpNeed& m) { e.write_bool(m.needs); }
void write_fields(Encoder& e, const net::DlpPiece& m) {
    e.write_u64(m.offset);
    e.write_u64(m.total);
    e.write_byte_string(m.data);
}
void write_fields(Encoder& e, const net::DlpBegin& m) { e.write_byte_string(m.passphrase); }
// The variants without fields.
template <class T>
void write_fields(Encoder&, const T&) {}

// --- Reading -----------------------------------------------------------------
// Each reader takes the fields in encoded order and stops at the first error.

Encoded<std::vector<Peer>> read_peer_list(Decoder& d) { return state::read_list<Peer>(d, read_peer); }

// The pattern of the readers with several fields: read one, return its error if it failed, store
// it, go on. A half-filled message is dropped on return and never reaches the caller.
Encoded<NetMessage> read_beacon(Decoder& d) {
    net::Beacon m;
    auto channel = d.read_u8();
    if (!channel) return std::unexpected(channel.error());
    m.channel = *channel;
    auto frame = d.read_byte_string();
    if (!frame) return std::unexpected(frame.error());
    m.frame = std::move(*frame);
    return m;
}

// Passphrase and node are both byte strings, so nothing in the bytes tells them apart except their
// order, which has to stay that of the Join writer.
Encoded<NetMessage> read_join(Decoder& d) {
    net::Join m;
    auto network_id = d.read_u32();
    if (!network_id) return std::unexpected(network_id.error());
    m.network_id = *network_id;
    auto spectator = d.read_bool();
    if (!spectator) return std::unexpected(spectator.error());
    m.spectator = *spectator;
    auto passphrase = d.read_byte_string();
    if (!passphrase) return std::unexpected(passphrase.error());
    m.passphrase = std::move(*passphrase);
    auto node = d.read_byte_string();
    if (!node) return std::unexpected(node.error());
    m.node = std::move(*node);
    return m;
}

Encoded<NetMessage> read_welcome(Decoder& d) {
    net::Welcome m;
    auto node_id = d.read_u16();
    if (!node_id) return std::unexpected(node_id.error());
    m.node_id = *node_id;
    auto network = d.read_byte_string();
    if (!network) return std::unexpected(network.error());
    m.network = std::move(*network);
    auto peers = read_peer_list(d);
    if (!peers) return std::unexpected(peers.error());
    m.peers = std::move(*peers);
    return m;
}

// With one field there is no partial message to hold, so the decoded value is mapped straight to
// its message. The lambda names NetMessage as its return type, which wraps the alternative in the
// variant the table's function type asks for.
Encoded<NetMessage> read_peers(Decoder& d) {
    return state::map_encoded(read_peer_list(d), [](std::vector<Peer> peers) -> NetMessage { return net::Peers{std::move(peers)}; });
}

Encoded<NetMessage> read_data(Decoder& d) {
    net::Data m;
    auto network_id = d.read_u32();
    if (!network_id) return std::unexpected(network_id.error());
    m.network_id = *network_id;
    auto channel = d.read_u8();
    if (!channel) return std::unexpected(channel.error());
    m.channel = *channel;
    auto from = d.read_u16();
    if (!from) return std::unexpected(from.error());
    m.from = *from;
    auto to = d.read_u16();
    if (!to) return std::unexpected(to.error());
    m.to = *to;
    auto payload = d.read_byte_string();
    if (!payload) return std::unexpected(payload.error());
    m.payload = std::move(*payload);
    return m;
}

Encoded<NetMessage> read_dlp_offer(Decoder& d) {
    return state::map_encoded(read_offer(d), [](Offer offer) -> NetMessage { return net::DlpOffer{std::move(offer)}; });
}

Encoded<NetMessage> read_dlp_join(Decoder& d) {
    return state::map_encoded(d.read_byte_string(), [](Bytes node) -> NetMessage { return net::DlpJoin{std::move(node)}; });
}

Encoded<NetMessage> read_dlp_taken(Decoder& d) {
    return state::map_encoded(d.read_u16(), [](std::uint16_t node_id) -> NetMessage { return net::DlpTaken{node_id}; });
}

Encoded<NetMessage> read_dlp_need(Decoder& d) {
    return state::map_encoded(d.read_bool(), [](bool needs) -> NetMessage { return net::DlpNeed{needs}; });
}

// offset and total are both u64 and adjacent, so their order matters as much as in the writer:
// exchanged on one side, they would still decode.
Encoded<NetMessage> read_dlp_piece(Decoder& d) {
    net::DlpPiece m;
    auto offset = d.read_u64();
    if (!offset) return std::unexpected(offset.error());
    m.offset = *offset;
    auto total = d.read_u64();
    if (!total) return std::unexpected(total.error());
    m.total = *total;
    auto data = d.read_byte_string();
    if (!data) return std::unexpected(data.error());
    m.data = std::move(*data);
    return m;
}

Encoded<NetMessage> read_dlp_begin(Decoder& d) {
    return state::map_encoded(d.read_byte_string(), 
        [](Bytes passphrase) -> NetMessage { return net::DlpBegin{std::move(passphrase)}; });
}

// For alternatives without fields: the index has already said everything, so nothing is taken from
// the decoder and reading cannot fail.
template <class T>
Encoded<NetMessage> read_unit(Decoder&) {
    return T{};
}

using MessageReader = Encoded<NetMessage> (*)(Decoder&);
// The position in this table is the index that encode_net_message writes, so the order must be
// that of the alternatives in NetMessage: index 0 is read as a Beacon, 6 as Data, 16 as DlpLeave.
// Inserting an alternative in the middle renumbers those after it, and peers built with the old
// order would misread them. The array type rejects an entry too many, but an entry too few leaves
// a null pointer at the end.
constexpr std::array<MessageReader, net_message_variant_count> readers = {
    read_beacon,
    read_join,
    read_welcome,
    read_unit<net::Refused>,
    read_peers,
    read_unit<net::Leave>,
    read_data,
    read_dlp_offer,
    read_dlp_join,
    read_dlp_taken,
    read_unit<net::DlpRefused>,
    read_unit<net::DlpStart>,
    read_dlp_need,
    read_dlp_piece,
    read_unit<net::DlpReady>,
    read_dlp_begin,
    read_unit<net::DlpLeave>,
};

// --- Text forms ----------------------------------------------------------------

constexpr std::size_t debug_byte_limit = 64;

// Keeps long payloads from flooding a log. Up to 64 bytes are shown in full. Of 70 bytes the first
// 64 are formatted, the closing bracket is taken off, and ", ... 6 more]" is put in its place.
std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= debug_byte_limit) return platform::format_byte_list(bytes);
    std::string text = platform::format_byte_list(bytes.first(debug_byte_limit));
    text.pop_back();
    return fmt::format("{}, ... {} more]", text, bytes.size() - debug_byte_limit);
}

// An empty list gives "[]"; the separator goes before each peer but the first, so none is left at
// the end.
std::string debug_peer_list(const std::vector<Peer>& peers) {
    std::string text = "[";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i != 0) text += ", ";
        text += debug_peer(peers[i]);
    }
    return text + "]";
}

// The doubled braces are how fmt prints a single one. The channel is an unsigned byte, which fmt
// prints as a number: channel 7 appears as 7, not as a control character.
std::string debug_fields(const net::Beacon& m) {
    return fmt::format("Beacon {{ channel: {}, frame: {} }}", m.channel, debug_bytes(m.frame));
}
std::string debug_fields(const net::Join& m) {
    return fmt::format("Join {{ network_id: {}, spectator: {}, passphrase: {}, node: {} }}", m.network_id,
                       m.spectator, debug_bytes(m.passphrase), debug_bytes(m.node));
}
std::string debug_fields(const net::Welcome& m) {
    return fmt::format("Welcome {{ node_id: {}, network: {}, peers: {} }}", m.node_id, debug_bytes(m.network),
                       debug_peer_list(m.peers));
}
// Unlike write_fields, this set has no template to fall back on, so an alternative without an
// overload does not compile. Those without fields print just their name.
std::string debug_fields(const net::Refused&) { return "Refused"; }
std::string debug_fields(const net::Peers& m) { return fmt::format("Peers({})", debug_peer_list(m.peers)); }
std::string debug_fields(const net::Leave&) { return "Leave"; }
std::string debug_fields(const net::Data& m) {
    return fmt::format("Data {{ network_id: {}, channel: {}, from: {}, to: {}, payload: {} }}", m.network_id,
                       m.channel, m.from, m.to, debug_bytes(m.payload));
}
std::string debug_fields(const net::DlpOffer& m) { return fmt::format("DlpOffer({})", debug_offer(m.offer)); }
std::string debug_fields(const net::DlpJoin& m) { return fmt::format("DlpJoin {{ node: {} }}", debug_bytes(m.node)); }
std::string debug_fields(const net::DlpTaken& m) { return fmt::format("DlpTaken {{ node_id: {} }}", m.node_id); }
std::string debug_fields(const net::DlpRefused&) { return "DlpRefused"; }
std::string debug_fields(const net::DlpStart&) { return "DlpStart"; }
std::string debug_fields(const net::DlpNeed& m) { return fmt::format("DlpNeed {{ needs: {} }}", m.needs); }
std::string debug_fields(const net::DlpPiece& m) {
    return fmt::format("DlpPiece {{ offset: {}, total: {}, data: {} }}", m.offset, m.total, debug_bytes(m.data));
}
std::string debug_fields(const net::DlpReady&) { return "DlpReady"; }
std::string debug_fields(const net::DlpBegin& m) {
    return fmt::format("DlpBegin {{ passphrase: {} }}", debug_bytes(m.passphrase));
}
std::string debug_fields(const net::DlpLeave&) { return "DlpLeave"; }

}  // namespace

void write_peer(Encoder& encoder, const Peer& peer) {
    encoder.write_u16(peer.node_id);
    // The address has a fixed size, so it is written without a length; node varies and carries its
    // own.
    encoder.write_raw(peer.mac.bytes);
    encoder.write_byte_string(peer.node);
}

Encoded<Peer> read_peer(Decoder& decoder) {
    Peer peer;
    auto node_id = decoder.read_u16();
    if (!node_id) return std::unexpected(node_id.error());
    peer.node_id = *node_id;
    // Takes as many bytes as the array holds, matching the raw write. The copy has no bound of its
    // own and relies on read_raw returning exactly that many.
    auto mac = decoder.read_raw(peer.mac.bytes.size());
    if (!mac) return std::unexpected(mac.error());
    std::copy(mac->begin(), mac->end(), peer.mac.bytes.begin());
    auto node = decoder.read_byte_string();
    if (!node) return std::unexpected(node.error());
    peer.node = std::move(*node);
    return peer;
}

// The field order here is the format: read_offer repeats it line by line, and debug_offer prints
// it in the same order. guests and most are one byte each, so a mix-up between them would not show
// as an error.
void write_offer(Encoder& encoder, const Offer& offer) {
    encoder.write_u64(offer.child);
    encoder.write_byte_string(offer.smdh);
    encoder.write_u64(offer.size);
    encoder.write_u8(offer.guests);
    encoder.write_u8(offer.most);
    encoder.write_bool(offer.sends_child);
}

Encoded<Offer> read_offer(Decoder& decoder) {
    Offer offer;
    auto child = decoder.read_u64();
    if (!child) return std::unexpected(child.error());
    offer.child = *child;
    auto smdh = decoder.read_byte_string();
    if (!smdh) return std::unexpected(smdh.error());
    offer.smdh = std::move(*smdh);
    auto size = decoder.read_u64();
    if (!size) return std::unexpected(size.error());
    offer.size = *size;
    auto guests = decoder.read_u8();
    if (!guests) return std::unexpected(guests.error());
    offer.guests = *guests;
    auto most = decoder.read_u8();
    if (!most) return std::unexpected(most.error());
    offer.most = *most;
    auto sends_child = decoder.read_bool();
    if (!sends_child) return std::unexpected(sends_child.error());
    offer.sends_child = *sends_child;
    return offer;
}

// The index goes first because the decoder needs it to choose a reader. No path here returns an
// error; the result type matches that of decoding.
Encoded<void> encode_net_message(const NetMessage& message, std::vector<std::uint8_t>& out) {
    Encoder encoder(out);
    encoder.write_variant(static_cast<std::uint32_t>(message.index()));
    std::visit([&](const auto& m) { write_fields(encoder, m); }, message);
    return {};
}

Encoded<NetMessage> decode_net_message(std::span<const std::uint8_t> bytes) {
    Decoder decoder(bytes);
    // The table size is passed as the number of valid variants. The index is used below without
    // another test, so it has to be under that count when this succeeds.
    auto index = decoder.read_variant(static_cast<std::uint32_t>(readers.size()));
    if (!index) return std::unexpected(index.error());
    return readers[*index](decoder);
}

// Bytes 0 to 7 hold the identity, and from byte 8 on comes the nickname in UTF-16LE, up to 20
// bytes. Starting from an all-zero value leaves the bytes after a short name zero: "Bob" fills
// bytes 8 to 13.
NodeInfo make_node_info(std::uint64_t identity, std::string_view nickname) {
    NodeInfo info{};
    // Lowest byte first, whatever the machine's own order: identity 0x0102030405060708 gives 08 07
    // 06 05 04 03 02 01.
    for (int i = 0; i < 8; ++i) info[i] = static_cast<std::uint8_t>(identity >> (8 * i));
    // Ten units at most: cutting the unit list there drops only the second
    // unit of a pair that would straddle the end.
    auto units = platform::utf16le_encode(nickname);
    // The length is counted in bytes, two to a unit. A nickname of twelve Latin letters encodes to
    // 24 bytes, and its first ten letters are kept.
    std::size_t length = std::min<std::size_t>(units.size(), 20);
    std::copy_n(units.begin(), length, info.begin() + 8);
    return info;
}

std::string debug_net_message(const NetMessage& message) {
    return std::visit([](const auto& m) { return debug_fields(m); }, message);
}

// child is printed as 16 hexadecimal digits with leading zeros, so 0x1F reads 000000000000001F and
// values line up in a log; size is decimal.
std::string debug_offer(const Offer& offer) {
    return fmt::format("Offer {{ child: {:016X}, smdh: {}, size: {}, guests: {}, most: {}, sends_child: {} }}",
                       offer.child, debug_bytes(offer.smdh), offer.size, offer.guests, offer.most, offer.sends_child);
}

std::string debug_peer(const Peer& peer) {
    return fmt::format("Peer {{ node_id: {}, mac: {}, node: {} }}", peer.node_id, debug_mac(peer.mac),
                       debug_bytes(peer.node));
}

// Two uppercase digits for each byte, zeros included, so the text is always 17 characters long, as
// in 02:4F:52:00:01:2C.
std::string debug_mac(const MacAddress& mac) {
    const auto& b = mac.bytes;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace orvane_core::room

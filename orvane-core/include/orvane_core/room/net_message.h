#pragma once
// The messages consoles exchange through a room: local-wireless networks
// (beacons, joining, node lists, data frames) and Download Play (offers,
// joining, the child program in pieces, the start of the game). Each travels
// as a room frame's payload in the compact encoding; the room never looks
// inside. A payload from a peer is outside input: decoding checks every
// count against the bytes present and fails with an encoding error.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/state/encoding.h"

namespace orvane_core::room {

// Six bytes naming one member of a room; ff:ff:ff:ff:ff:ff as a destination
// means every other member.
struct MacAddress {
    std::array<std::uint8_t, 6> bytes{};
    auto operator<=>(const MacAddress&) const = default;
};

inline constexpr MacAddress broadcast_mac{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// One node of a local-wireless network; `node` is its 40-byte NodeInfo.
struct Peer {
    std::uint16_t node_id = 0;
    MacAddress mac;
    std::vector<std::uint8_t> node;
    bool operator==(const Peer&) const = default;
};

// A Download Play host's offer. An offer whose `guests` is at least `most`
// takes no more guests.
struct Offer {
    std::uint64_t child = 0;  // title id of the offered child program
    std::vector<std::uint8_t> smdh;
    std::uint64_t size = 0;
    std::uint8_t guests = 0;
    std::uint8_t most = 0;
    bool sends_child = false;
    bool operator==(const Offer&) const = default;
};

namespace net {
struct Beacon {
    std::uint8_t channel = 0;
    std::vector<std::uint8_t> frame;
    bool operator==(const Beacon&) const = default;
};
struct Join {
    std::uint32_t network_id = 0;
    bool spectator = false;
    std::vector<std::uint8_t> passphrase;
    std::vector<std::uint8_t> node;
    bool operator==(const Join&) const = default;
};
struct Welcome {
    std::uint16_t node_id = 0;
    std::vector<std::uint8_t> network;  // the 264-byte network description
    std::vector<Peer> peers;
    bool operator==(const Welcome&) const = default;
};
struct Refused {
    bool operator==(const Refused&) const = default;
};
struct Peers {
    std::vector<Peer> peers;
    bool operator==(const Peers&) const = default;
};
struct Leave {
    bool operator==(const Leave&) const = default;
};
struct Data {
    std::uint32_t network_id = 0;
    std::uint8_t channel = 0;
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const Data&) const = default;
};
struct DlpOffer {
    Offer offer;
    bool operator==(const DlpOffer&) const = default;
};
struct DlpJoin {
    std::vector<std::uint8_t> node;
    bool operator==(const DlpJoin&) const = default;
};
struct DlpTaken {
    std::uint16_t node_id = 0;
    bool operator==(const DlpTaken&) const = default;
};
struct DlpRefused {
    bool operator==(const DlpRefused&) const = default;
};
struct DlpStart {
    bool operator==(const DlpStart&) const = default;
};
struct DlpNeed {
    bool needs = false;
    bool operator==(const DlpNeed&) const = default;
};
struct DlpPiece {
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const DlpPiece&) const = default;
};
struct DlpReady {
    bool operator==(const DlpReady&) const = default;
};
struct DlpBegin {
    std::vector<std::uint8_t> passphrase;
    bool operator==(const DlpBegin&) const = default;
};
struct DlpLeave {
    bool operator==(const DlpLeave&) const = default;
};
}  // namespace net

// In index order: the variant's index is its encoded tag.
using NetMessage = std::variant<net::Beacon, net::Join, net::Welcome, net::Refused, net::Peers, net::Leave, net::Data,
                                net::DlpOffer, net::DlpJoin, net::DlpTaken, net::DlpRefused, net::DlpStart,
                                net::DlpNeed, net::DlpPiece, net::DlpReady, net::DlpBegin, net::DlpLeave>;

inline constexpr std::size_t net_message_variant_count = std::variant_size_v<NetMessage>;

// Appends the message's encoding; cannot fail in practice.
state::Encoded<void> encode_net_message(const NetMessage& message, std::vector<std::uint8_t>& out);
// Bytes after a complete message are ignored.
state::Encoded<NetMessage> decode_net_message(std::span<const std::uint8_t> bytes);

void write_peer(state::Encoder& encoder, const Peer& peer);
state::Encoded<Peer> read_peer(state::Decoder& decoder);
void write_offer(state::Encoder& encoder, const Offer& offer);
state::Encoded<Offer> read_offer(state::Decoder& decoder);

inline constexpr std::size_t node_info_size = 40;
inline constexpr std::size_t node_info_node_id_offset = 32;
using NodeInfo = std::array<std::uint8_t, node_info_size>;

// The 40-byte node block: the identity little-endian at 0, the nickname as at
// most ten UTF-16LE units at 8 (a character needing two units where only one
// slot is left loses its second unit), everything else zero, the node id at
// 32 included.
NodeInfo make_node_info(std::uint64_t identity, std::string_view nickname);

// Text forms for log lines: "Data { network_id: 1, channel: 2, ... }". Byte
// strings show their bytes in hex, at most the first 64 of them, so a peer
// can neither forge a log line nor make one huge.
std::string debug_net_message(const NetMessage& message);
std::string debug_offer(const Offer& offer);
std::string debug_peer(const Peer& peer);
std::string debug_mac(const MacAddress& mac);

}  // namespace orvane_core::room

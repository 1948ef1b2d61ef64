// The local-wireless beacon body against bytes typed from its layout. The
// digests were made by writing each network's description data (network
// bytes 12-42, twenty zero bytes, the application data size and the data)
// to a file and running sha1sum over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_core/room/net_message.h"
#include "orvane_core/services/uds_beacon.h"

namespace {

using namespace orvane_core::services;
using orvane_core::room::MacAddress;
using orvane_core::room::Peer;
using Bytes = std::vector<std::uint8_t>;

constexpr MacAddress host_mac{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x01}};

// The synthetic network: host 02:4F:52:00:00:01 on channel 1, game
// identifiers 30 31 32 33 34 35, attributes 00 01, network id 12345678, one
// node present, application data byte i = 7i.
Bytes make_network(std::uint8_t max_nodes, std::uint8_t size_byte, std::size_t data_bytes) {
    // Starting from a full-size block of zeros means that any field not set below reads as 0.
    Bytes network(network_info_size, 0);
    std::copy(host_mac.bytes.begin(), host_mac.bytes.end(), network.begin());
    network[6] = 1;
    // Sixteen bytes, which land on network bytes 12 to 27 and end just before the node mask at 28.
    const Bytes head = {0x00, 0x1F, 0x32, 0x15, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    std::copy(head.begin(), head.end(), network.begin() + 12);
    network[28] = 1;
    network[29] = max_nodes;
    // The claimed size is set apart from the number of bytes stored, so a test can claim more data
    // than is allowed.
    network[63] = size_byte;
    // The cast keeps the low eight bits, so the pattern wraps: byte 37 is 259 - 256 = 3.
    for (std::size_t i = 0; i < data_bytes; ++i) network[64 + i] = static_cast<std::uint8_t>(i * 7);
    return network;
}

Bytes digest_of(const std::string& hex) {
    Bytes bytes;
    // Takes two hex digits a turn, so the forty digits of a SHA-1 digest become twenty bytes.
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

UdsState hosting(Bytes network, std::vector<Peer> peers) {
    UdsState state;
    state.network = std::move(network);
    state.peers = std::move(peers);
    return state;
}

// The host is its own first peer, as node 1, with a node block made by the same helper that the
// room code provides.
Peer ann() {
    auto node = orvane_core::room::make_node_info(0x1122334455667788, "Ann");
    return Peer{1, host_mac, Bytes(node.begin(), node.end())};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// These 31 bytes open every body. The description element therefore has its tag at byte 31, its
// length at 32 and its content from 33, which are the offsets used further down.
const Bytes fixed_fields = {0x00, 0xE9, 0xA4, 0x35, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x31, 0x04,
                            0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0xDD, 0x07, 0x00, 0x1F, 0x32, 0x14, 0x0A, 0x00, 0x00};
// Network bytes 12 to 42 of every synthetic network.
const Bytes description_head = {0x00, 0x1F, 0x32, 0x15, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x00,
                                0x01, 0x12, 0x34, 0x56, 0x78, 0x01};
// Ann as node 1: identity and nickname units big-endian, then the id.
const Bytes ann_entry = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x41, 0x00, 0x6E, 0x00, 0x6E, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

// Builds the expected content of the description element: 31 network bytes, a 20-byte digest, one
// size byte and the data. That is 52 bytes plus the data, the figure behind the element lengths in
// the tests.
Bytes description(std::uint8_t max_nodes, const std::string& digest, Bytes data) {
    Bytes head = description_head;
    head.push_back(max_nodes);
    // Seventeen fixed bytes and the node limit make 18, and the rest up to network byte 42 is
    // zero.
    head.resize(31, 0);
    return cat({head, digest_of(digest), {static_cast<std::uint8_t>(data.size())}, data});
}

TEST(UdsBeacon, TwoNodesWithTheHostOnly) {
    auto body = build_beacon_body(hosting(make_network(2, 3, 3), {ann()}));
    // Sixteen zero bytes, a two-byte node mask and 30 bytes for each possible node: 18 + 2 * 30 =
    // 78. The absent second node still takes up its 30 bytes.
    const Bytes node_list = cat({Bytes(16, 0), {0x00, 0x01}, ann_entry, Bytes(30, 0)});
    ASSERT_EQ(node_list.size(), 78u);
    // The first length is 52 + 3 = 55. The second is 82, the 78 bytes of the list and the four
    // bytes in front of it.
    const Bytes expected = cat({fixed_fields, {0xDD, 55},
                                description(2, "7ebeeefb51fca05bcf436ec6a331b7b346c90c5d", {0x00, 0x07, 0x0E}),
                                {0xDD, 82, 0x00, 0x1F, 0x32, 0x18}, node_list});
    EXPECT_EQ(body, expected);
}

TEST(UdsBeacon, SixteenNodesSplitTheNodeListInTwo) {
    // Bo is node 3 with node 2 missing, so his entry has to be placed by node number and not by
    // his position in the peer list.
    Peer bo{3, MacAddress{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x03}}, Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42, 0x00}};
    auto body = build_beacon_body(hosting(make_network(16, 0, 0), {ann(), bo}));
    // Bo's short block is zero-padded; his entry is node 3's.
    Bytes bo_entry = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42};
    // An entry is 28 bytes of identity and name followed by a two-byte node number.
    bo_entry.resize(28, 0);
    bo_entry.insert(bo_entry.end(), {0x00, 0x03});
    // The mask 0x05 has bits 0 and 2 set, for nodes 1 and 3. Thirty zeros stand in for node 2 and
    // thirteen more empty entries follow node 3.
    Bytes node_list = cat({Bytes(16, 0), {0x00, 0x05}, ann_entry, Bytes(30, 0), bo_entry, Bytes(30 * 13, 0)});
    ASSERT_EQ(node_list.size(), 498u);
    // An element's length is a single byte, so 498 bytes of list cannot go into one. The first
    // takes 250 bytes and the second the other 248, each with four bytes in front, which gives the
    // lengths 254 and 252.
    const Bytes expected = cat({fixed_fields, {0xDD, 52}, description(16, "2387c9bc93ebc72f2a02a5db3a4d44e7867621fd", {}),
                                {0xDD, 254, 0x00, 0x1F, 0x32, 0x18}, Bytes(node_list.begin(), node_list.begin() + 250),
                                {0xDD, 252, 0x00, 0x1F, 0x32, 0x19}, Bytes(node_list.begin() + 250, node_list.end())});
    EXPECT_EQ(body, expected);
}

TEST(UdsBeacon, ApplicationDataIsHeldTo200Bytes) {
    // The network claims 255 bytes of data, which would make 52 + 255 = 307, more than a length
    // byte can hold. At 200 the element's length is 252.
    auto body = build_beacon_body(hosting(make_network(2, 255, 200), {ann()}));
    Bytes data(200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes start = cat({fixed_fields, {0xDD, 252}, description(2, "e2dfaf7e3985a492b42f599c720eae0f2eebfb4a", data)});
    ASSERT_GE(body.size(), start.size());
    // The comparison ends with the description, because the node list is checked in full by the
    // tests above.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
}

TEST(UdsBeacon, TheSameNetworkGivesTheSameBodyAndNewDataANewDigest) {
    auto state = hosting(make_network(4, 3, 3), {ann()});
    auto first = build_beacon_body(state);
    // A second build from unchanged state must match byte for byte, so nothing in the body may
    // depend on time or on a counter.
    EXPECT_EQ(build_beacon_body(state), first);
    state.network[64] ^= 0xFF;
    auto changed = build_beacon_body(state);
    // The digest follows the 31 network bytes in the description, so it starts at 33 + 31 and runs
    // for twenty bytes.
    auto digest = [](const Bytes& body) { return Bytes(body.begin() + 33 + 31, body.begin() + 33 + 51); };
    EXPECT_NE(digest(changed), digest(first));
}

TEST(UdsBeacon, AShortNetworkReadsAsZeros) {
    auto body = build_beacon_body(UdsState{});
    // No application data, no nodes: a 52-byte description and an 18-byte list.
    EXPECT_EQ(body.size(), fixed_fields.size() + 2 + 52 + 6 + 18);
}

}  // namespace

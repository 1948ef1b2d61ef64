/*
 * Builds the body of a wireless beacon that announces the current network and its nodes.
 * build_beacon_body copies the network block into a zero-padded array, then appends the fixed
 * fields, a description element carrying a SHA-1 digest, and the node list in one or two vendor
 * elements. Nothing is kept between calls: the result depends on the UdsState passed in and on
 * constants.
 */
#include "orvane_core/services/uds_beacon.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace orvane_core::services {
namespace {

constexpr std::array<std::uint8_t, 3> nintendo_oui = {0x00, 0x1F, 0x32};
constexpr std::size_t digest_offset = 31;
constexpr std::size_t node_entry_size = 30;
constexpr std::size_t node_list_header = 18;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_be16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// A vendor element: id 0xDD, the length, 00 1F 32, the type, the data.
void put_vendor_element(std::vector<std::uint8_t>& out, std::uint8_t type, const std::uint8_t* data, std::size_t size) {
    out.push_back(0xDD);
    // The length also counts the three OUI bytes and the type. One byte holds at most 255, so a
    // piece may carry at most 251 data bytes.
    out.push_back(static_cast<std::uint8_t>(size + 4));
    out.insert(out.end(), nintendo_oui.begin(), nintendo_oui.end());
    out.push_back(type);
    out.insert(out.end(), data, data + size);
}

std::vector<std::uint8_t> network_description(const std::array<std::uint8_t, network_info_size>& network) {
    std::size_t application = std::min<std::size_t>(network[63], uds_max_application_data);
    std::vector<std::uint8_t> data(network.begin() + 12, network.begin() + 43);
    data.resize(digest_offset + 20, 0);
    data.push_back(static_cast<std::uint8_t>(application));
    data.insert(data.end(), network.begin() + 64, network.begin() + 64 + static_cast<std::ptrdiff_t>(application));
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    // The hash runs while the 20 digest bytes are still zero and covers the size byte and
    // application data, so the copy into place has to follow it.
    SHA1(data.data(), data.size(), digest.data());
    std::copy(digest.begin(), digest.end(), data.begin() + digest_offset);
    return data;
}

// A node block cut or zero-padded to 40 bytes, written big-endian.
void put_node_entry(std::vector<std::uint8_t>& out, const room::Peer& peer) {
    std::array<std::uint8_t, room::node_info_size> block{};
    std::copy_n(peer.node.begin(), std::min(peer.node.size(), block.size()), block.begin());
    // The first eight bytes are reversed as one 64-bit value, the next twenty are swapped in
    // pairs, and the id comes from the peer, not the block: 8 + 20 + 2 = 30 bytes.
    for (int i = 7; i >= 0; --i) out.push_back(block[i]);
    for (int unit = 0; unit < 10; ++unit) {
        out.push_back(block[8 + 2 * unit + 1]);
        out.push_back(block[8 + 2 * unit]);
    }
    put_be16(out, peer.node_id);
}

std::vector<std::uint8_t> node_list(const UdsState& state, std::size_t most) {
    std::vector<std::uint8_t> data(16, 0);
    std::uint16_t bitmask = 0;
    for (const room::Peer& peer : state.peers) {
        // Node n sets bit n - 1, so nodes 1 and 3 give 5, written as 00 05.
        if (peer.node_id >= 1 && peer.node_id <= most) bitmask |= static_cast<std::uint16_t>(1u << (peer.node_id - 1));
    }
    put_be16(data, bitmask);
    for (std::size_t k = 0; k < most; ++k) {
        auto peer = std::find_if(state.peers.begin(), state.peers.end(),
                                 [&](const room::Peer& p) { return p.node_id == k + 1; });
        if (peer == state.peers.end()) {
            // An absent node still takes 30 zero bytes, which keeps node k + 1 at offset 18 + 30 *
            // k.
            data.resize(data.size() + node_entry_size, 0);
        } else {
            put_node_entry(data, *peer);
        }
    }
    return data;
}

}  // namespace

std::vector<std::uint8_t> build_beacon_body(const UdsState& state) {
    std::array<std::uint8_t, network_info_size> network{};
    // Zero padding lets the fixed offsets be read from a short network; without byte 29, most is 0
    // and the list is just its 18-byte header.
    std::copy_n(state.network.begin(), std::min(state.network.size(), network.size()), network.begin());
    const std::size_t most = std::min<std::size_t>(network[29], uds_max_nodes);

    std::vector<std::uint8_t> body;
    put_le(body, beacon_time_stamp, 8);
    put_le(body, beacon_interval, 2);
    put_le(body, beacon_capability, 2);
    body.insert(body.end(), {0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});
    body.insert(body.end(), {0xDD, 0x07, 0x00, 0x1F, 0x32, 0x14, 0x0A, 0x00, 0x00});

    auto description = network_description(network);
    body.push_back(0xDD);
    body.push_back(static_cast<std::uint8_t>(description.size()));
    body.insert(body.end(), description.begin(), description.end());

    auto nodes = node_list(state, most);
    // Sixteen nodes would make 18 + 480 = 498 bytes, more than one length byte can express, so the
    // tail goes to a second element.
    std::size_t first = std::min(nodes.size(), beacon_node_list_split);
    put_vendor_element(body, 0x18, nodes.data(), first);
    if (nodes.size() > first) put_vendor_element(body, 0x19, nodes.data() + first, nodes.size() - first);
    return body;
}

}  // namespace orvane_core::services

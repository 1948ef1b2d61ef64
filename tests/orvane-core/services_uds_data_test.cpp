// nwm::UDS's scan, binding and data commands between two consoles on one
// loopback room.
#include <gtest/gtest.h>

#include "orvane_core/services/uds_beacon.h"
#include "uds_fixture.h"

namespace {

using namespace uds_test;

// Builds a scan request with the output size in word 1, the sender to look for in words 4 and 5,
// lowest byte first, and the output address in word 20. The words left at zero include the upper
// half of word 5, as an address has only six bytes.
Words scan_request(std::uint32_t size, const room::MacAddress& filter) {
    Words request(21, 0);
    request[0] = 0x000F0404;
    request[1] = size;
    const auto& b = filter.bytes;
    request[4] = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    request[5] = b[4] | (b[5] << 8);
    request[20] = output_address;
    return request;
}

// Reads a little-endian word. The top byte is widened to unsigned first, so that its shift does
// not go through a signed int.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

TEST_F(TwoConsoles, ClientScansJoinsAndExchangesData) {
    host.initialize();
    client.initialize(0x42);
    ASSERT_EQ(host.begin_hosting(4), (Words{0x001D0040, 0}));
    host.pump();
    // The beacon travels through the room, so the client is pumped until it has arrived. The test
    // stops here if it never does, since all that follows needs it.
    ASSERT_TRUE(pump_until(client, [&] { return !client.uds().beacons.empty(); }));

    // Another sender's filter takes nothing.
    EXPECT_EQ(client.ask(scan_request(output_size, client.mac()), 2), (Words{0x000F0040, 0}));
    // The third word of the scan output counts the beacons returned.
    EXPECT_EQ(u32_at(client.sm->bytes(output_address, 12), 8), 0u);
    // A beacon that does not match the filter stays queued, which is what lets the broadcast scan
    // below still find it.
    ASSERT_EQ(client.uds().beacons.size(), 1u);
    // A scan puts the calling thread to sleep, as the second one shows below, so it is resumed
    // before it makes another request.
    client.resume();

    // The expected body is built straight from the host's state, so this test checks how it is
    // carried and wrapped, not its contents.
    const Bytes body = svc::build_beacon_body(host.uds());
    // Taken before the request because the sleep is measured from the moment of asking.
    const std::uint64_t asked_at = client.machine().ticks;
    EXPECT_EQ(client.ask(scan_request(output_size, room::broadcast_mac), 2), (Words{0x000F0040, 0}));
    // An entry is a 28-byte header followed by the beacon body. The output puts 12 bytes of its
    // own in front: the buffer size, the bytes used and the count.
    const auto length = static_cast<std::uint32_t>(28 + body.size());
    Bytes out = client.sm->bytes(output_address, 12 + length);
    EXPECT_EQ(u32_at(out, 0), output_size);
    EXPECT_EQ(u32_at(out, 4), 12 + length);
    EXPECT_EQ(u32_at(out, 8), 1u);
    Bytes entry(out.begin() + 12, out.begin() + 40);
    Bytes expected_entry(28, 0);
    for (int i = 0; i < 4; ++i) expected_entry[i] = static_cast<std::uint8_t>(length >> (8 * i));
    expected_entry[5] = 11;  // the channel
    const room::MacAddress sender = host.mac();
    std::copy(sender.bytes.begin(), sender.bytes.end(), expected_entry.begin() + 8);
    // The entry length appears twice, at offsets 0 and 20. The 28 after it equals the header size,
    // which is where the body begins.
    for (int i = 0; i < 4; ++i) expected_entry[20 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    expected_entry[24] = 28;
    EXPECT_EQ(entry, expected_entry);
    EXPECT_EQ(Bytes(out.begin() + 40, out.end()), body);
    // A beacon that was handed over leaves the queue.
    EXPECT_TRUE(client.uds().beacons.empty());
    const auto& scanner = client.machine().kernel.threads[0];
    EXPECT_EQ(scanner.state, k::ThreadState::Sleeping);
    EXPECT_EQ(scanner.wake_tick, asked_at + 80'433'556);
    client.resume();

    // The request is answered at once with an error result. Once the host has accepted, the same
    // reply words are rewritten with success, so they are read again after the pumping and before
    // the thread is resumed.
    EXPECT_EQ(client.connect(host), (Words{0x001E0040, 0xC92113FE}));
    // The host is pumped first because it has to take in the join request before the client can
    // learn of its acceptance.
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 2; }));
    EXPECT_EQ(host.uds().peers[1].node_id, 2);
    EXPECT_EQ(host.uds().peers[1].mac, client.mac());
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::client; }));
    EXPECT_EQ(client.sm->words(2), (Words{0x001E0040, 0}));
    EXPECT_EQ(client.uds().node_id, 2);
    client.resume();

    Words host_bind = host.bind(7);
    // Only three words are compared, since the fourth is an event handle whose value the test does
    // not fix.
    EXPECT_EQ(Words(host_bind.begin(), host_bind.begin() + 3), (Words{0x00120042, 0, 0}));
    EXPECT_EQ(client.bind(7)[1], 0u);
    // 1,478 bytes is the largest payload accepted. One byte more is refused, and the packet pulled
    // below shows that the accepted one arrives whole.
    Bytes payload(1478);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(client.send_to(1, payload), (Words{0x00170040, 0}));
    EXPECT_EQ(client.send_to(1, Bytes(1479, 1)), (Words{0x00170040, 0xE10113E9}));
    ASSERT_TRUE(pump_until(host, [&] { return !host.uds().binds[0].packets.empty(); }));
    // The reply gives the size, the sending node and a static buffer descriptor with the size
    // shifted left by 14, then the address the data was copied to.
    EXPECT_EQ(host.pull(7), (Words{0x001400C2, 0, 1478, 2, (1478u << 14) | 2, output_address}));
    EXPECT_EQ(host.sm->bytes(output_address, 1478), payload);
    // Pulling from an empty queue succeeds with size 0 and sender 0, so a caller has to look at
    // the size and not at the result.
    EXPECT_EQ(host.pull(7), (Words{0x001400C2, 0, 0, 0, 2, output_address})) << "an empty queue";

    // The host answers to node 2 alone.
    EXPECT_EQ(host.send_to(2, Bytes{1, 2, 3}), (Words{0x00170040, 0}));
    ASSERT_TRUE(pump_until(client, [&] { return !client.uds().binds[0].packets.empty(); }));
    EXPECT_EQ(client.uds().binds[0].packets[0], (svc::ReceivedPacket{1, {1, 2, 3}}));

    // What one pull hands over is bounded by 370 words, the length is whole.
    host.uds().binds[0].packets.push_back(svc::ReceivedPacket{2, Bytes(2000, 9)});
    // The packet was queued by hand because no send could carry 2,000 bytes. The copy is cut to
    // 370 words, or 1,480 bytes, though 1,000 words were asked for, while the size word still
    // reports 2,000.
    EXPECT_EQ(host.pull(7, 1000), (Words{0x001400C2, 0, 2000, 2, (1480u << 14) | 2, output_address}));
    host.uds().binds[0].packets.push_back(svc::ReceivedPacket{2, Bytes(100, 9)});
    // The packet holds 100 bytes and the caller accepts 99. The refusal does not remove it, so a
    // later pull with a higher limit can still fetch it.
    EXPECT_EQ(host.pull(7, 370, 99)[1], 0xE10113E9u) << "longer than the largest accepted";
    EXPECT_EQ(host.uds().binds[0].packets.size(), 1u) << "the packet stays";
    EXPECT_EQ(host.pull(8)[1], 0xC8A113EAu) << "no such binding";
}

TEST_F(TwoConsoles, SendToChecksItsDestination) {
    join_network();
    struct Case {
        std::uint16_t destination;
        std::uint32_t flags;
        std::uint32_t result;
    };
    // The client is node 2, so sending to 2 is sending to itself and is refused like 0 and 5. With
    // flag 2 the unknown node 9 is accepted, but 0 is refused even then. 0xFFFF passes without any
    // flag.
    for (const Case& c : {Case{0, 0, 0xC90113FA}, Case{2, 0, 0xC90113FA}, Case{5, 0, 0xC90113FA},
                          Case{0, 2, 0xC90113FA}, Case{1, 0, 0}, Case{9, 2, 0}, Case{0xFFFF, 0, 0}}) {
        EXPECT_EQ(client.send_to(c.destination, Bytes{1}, c.flags)[1], c.result) << c.destination << " flags " << c.flags;
    }
    EXPECT_EQ(host.send_to(1, Bytes{1})[1], 0xC90113FAu) << "the host itself";
    // After this command the client has left the network, and the same send that worked above
    // fails with a different result.
    ASSERT_EQ(client.ask({0x000A0000}, 2), (Words{0x000A0040, 0}));
    EXPECT_EQ(client.send_to(1, Bytes{1})[1], 0xC8A113EAu) << "no longer in a network";
}

TEST_F(TwoConsoles, BindingsHaveTheirLimits) {
    host.initialize();
    struct Case {
        std::uint32_t id;
        std::uint32_t size;
        std::uint8_t channel;
        std::uint32_t result;
    };
    // An id of 0, a channel of 0 and a size one below 1,524 are each refused. A refusal is a
    // two-word reply, with header 0x00120040 in place of 0x00120042, because there is no handle to
    // return.
    for (const Case& c : {Case{0, 1524, 1, 0xE10113EA}, Case{1, 1524, 0, 0xE10113EA}, Case{1, 1523, 1, 0xE10113E9}}) {
        Words reply = host.bind(c.id, c.size, c.channel);
        EXPECT_EQ(Words(reply.begin(), reply.begin() + 2), (Words{0x00120040, c.result})) << c.id << " " << c.size;
    }
    EXPECT_TRUE(host.uds().binds.empty());

    // Rebinding an id lets go of the binding it replaces.
    const std::size_t start = host.live_objects();
    for (int i = 0; i < 3; ++i) {
        Words reply = host.bind(20, 1524);
        ASSERT_EQ(reply[1], 0u);
        // The test closes the handle it was given, so the only reference that can keep the event
        // alive is the binding's own.
        k::close_handle(host.machine().kernel, reply[3]);
    }
    EXPECT_EQ(host.uds().binds.size(), 1u);
    // Three binds of the same id leave one extra object: each new binding released the event of
    // the one before.
    EXPECT_EQ(host.live_objects(), start + 1);
    EXPECT_EQ(host.machine().kernel.objects.slots[host.uds().binds[0].event]->refs, 1u);

    // Ids 1 to 15 together with id 20 fill all sixteen places.
    for (std::uint32_t id = 1; id < 16; ++id) ASSERT_EQ(host.bind(id)[1], 0u);
    EXPECT_EQ(host.bind(17)[1], 0xC86113F3u);
    // The limit is checked before the id is looked up, so a full table refuses even a bind that
    // would only replace an entry.
    EXPECT_EQ(host.bind(20)[1], 0xC86113F3u) << "even an id already bound";
    EXPECT_EQ(host.ask({0x00130040, 20}, 2), (Words{0x00130040, 0}));
    // Unbinding an id that is not bound is also a success and changes nothing, which leaves
    // fifteen bindings.
    EXPECT_EQ(host.ask({0x00130040, 20}, 2), (Words{0x00130040, 0})) << "nothing to unbind";
    EXPECT_EQ(host.uds().binds.size(), 15u);
}

TEST_F(TwoConsoles, AnUnpulledBindingKeepsTheNewest256) {
    join_network();
    host.bind(1);
    // Each payload holds its own number, low byte first, so the order of arrival can be read back.
    // The last one, 256, is the bytes 0 and 1.
    for (std::uint32_t i = 0; i < 257; ++i) {
        ASSERT_EQ(client.send_to(1, Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)})[1], 0u);
    }
    auto& packets = host.uds().binds[0].packets;
    // Waits for the last payload and not for a count, because the queue can reach 256 before the
    // final packet has come in.
    ASSERT_TRUE(pump_until(host, [&] { return !packets.empty() && packets.back().payload == Bytes{0, 1}; }));
    ASSERT_EQ(packets.size(), 256u);
    EXPECT_EQ(packets.front().payload, (Bytes{1, 0})) << "the first one went";
    EXPECT_EQ(packets.front().from, 2);
}

TEST_F(TwoConsoles, AScanTooSmallForTheFirstBeaconLosesThemAll) {
    client.initialize();
    for (std::uint8_t i = 0; i < 2; ++i) {
        // Beacons are put straight into the queue, so that their size is known: ten bytes each.
        client.uds().beacons.push_back(svc::HeardBeacon{room::MacAddress{{2, 0, 0, 0, 0, i}}, 1, Bytes(10, i)});
    }
    // The first entry needs 12 + 28 + 10 = 50 bytes and the buffer has 49. The scan still
    // succeeds, reports only its own 12 bytes as used and empties the queue, so the beacons are
    // not there for a second try.
    EXPECT_EQ(client.ask(scan_request(12 + 28 + 9, room::broadcast_mac), 2), (Words{0x000F0040, 0}));
    Bytes header = client.sm->bytes(output_address, 12);
    EXPECT_EQ(u32_at(header, 4), 12u);
    EXPECT_EQ(u32_at(header, 8), 0u);
    EXPECT_TRUE(client.uds().beacons.empty());
}

TEST_F(TwoConsoles, ApplicationDataNeedsRoomForAllOfIt) {
    host.initialize();
    host.begin_hosting(4);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    mem::write_bytes(host.sm->memory(), payload_address, data);
    ASSERT_EQ(host.ask({0x00100042, 10, 0, payload_address}, 2), (Words{0x00100040, 0}));
    // The data comes back through static buffer 0, which has to be set up before the request.
    host.sm->set_static_buffer(0, output_address, output_size);
    // Asking for 9 bytes when 10 are stored copies nothing and reports size 0, yet the result is a
    // success.
    EXPECT_EQ(host.ask({0x00110040, 9}, 3), (Words{0x00110080, 0, 0}));
    EXPECT_EQ(host.ask({0x00110040, 10}, 5), (Words{0x00110082, 0, 10, (10u << 14) | 2, output_address}));
    EXPECT_EQ(host.sm->bytes(output_address, 10), data);
    host.sm->set_static_buffer(0, output_address, 4);
    // With a four-byte receive buffer the descriptor says 4 while the size word still says 10, so
    // the two have to be read separately.
    EXPECT_EQ(host.ask({0x00110040, 10}, 5), (Words{0x00110082, 0, 10, (4u << 14) | 2, output_address}))
        << "cut to the receive buffer";
}

// The node list a beacon carries comes back as the consoles' node blocks.
TEST_F(TwoConsoles, DecryptBeaconDataReadsTheNodeList) {
    join_network();
    const Bytes body = svc::build_beacon_body(host.uds());
    // Byte 32 is the length of the description element and its content starts at 33, so the sum is
    // the tag of the element that follows.
    const std::size_t node_list = 33 + body[32];  // after the network description
    ASSERT_EQ(body[node_list], 0xDD);
    // Leaves out the tag and length bytes: the command is given the content alone.
    const Bytes element(body.begin() + node_list + 2, body.begin() + node_list + 2 + body[node_list + 1]);
    mem::write_bytes(host.sm->memory(), payload_address, element);
    mem::write_bytes(host.sm->memory(), network_address, host.uds().network);
    host.sm->set_static_buffer(0, output_address, output_size);
    // The network is read from guest memory on each call, so the same request can be repeated
    // after that memory has been changed.
    auto decrypt = [&] {
        return host.ask({0x001F0204, 0, network_address, (static_cast<std::uint32_t>(element.size()) << 14) | 2,
                         payload_address, 0, 0},
                        4);
    };
    // Filling the output first proves that the zeros expected for absent nodes are really written
    // by the command.
    mem::write_bytes(host.sm->memory(), output_address, Bytes(640, 0xEE));
    // The output is 640 bytes, sixteen node blocks of 40, even though only two nodes are present.
    EXPECT_EQ(decrypt(), (Words{0x001F0042, 0, (640u << 14) | 2, output_address}));
    Bytes out = host.sm->bytes(output_address, 640);
    Bytes first(40, 0);
    first[0] = 0x41;
    // Byte 32 of a block is the low byte of the node number, stored in little-endian order here
    // and not big-endian as in the beacon.
    first[32] = 1;
    Bytes second(40, 0);
    second[0] = 0x42;
    second[32] = 2;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), first);
    EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 80), second);
    EXPECT_EQ(Bytes(out.begin() + 80, out.end()), Bytes(560, 0)) << "nodes 3 and 4 are absent";

    Bytes no_nodes = host.uds().network;
    // Byte 29 is the network's node limit. At 0 no entry is taken from the list, but the full 640
    // bytes are still written, all of them zero.
    no_nodes[29] = 0;
    mem::write_bytes(host.sm->memory(), network_address, no_nodes);
    mem::write_bytes(host.sm->memory(), output_address, Bytes(640, 0xEE));
    EXPECT_EQ(decrypt()[2], (640u << 14) | 2);
    EXPECT_EQ(host.sm->bytes(output_address, 640), Bytes(640, 0));
}

}  // namespace

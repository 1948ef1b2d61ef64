// The local-wireless room pump: joining, time-outs and the loss of the room
// between two consoles, and what it makes of members that do not play by
// the rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvane_core/services/uds_beacon.h"
#include "uds_fixture.h"

namespace {

using namespace uds_test;

// The parameters put the node block before the passphrase, while Join's fields take them the other
// way round. Both are Bytes, so a swap would compile without a word.
room::net::Join join_message(Bytes node = Bytes(40, 7), Bytes passphrase = {'p', 'w'}, bool spectator = false) {
    return room::net::Join{network_id, spectator, std::move(passphrase), std::move(node)};
}

// Ids come out in the order of the peer list, so comparing them checks the order as well as the
// membership.
std::vector<std::uint16_t> node_ids(const svc::UdsState& state) {
    std::vector<std::uint16_t> ids;
    for (const auto& peer : state.peers) ids.push_back(peer.node_id);
    return ids;
}

// Sends a beacon after what was sent before and pumps until the console
// heard it: everything sent earlier from that member has been taken.
void settle(RawMember& member, Console& console, std::uint8_t mark) {
    // The mark must be a channel this member has not beaconed on yet, or the wait below would be
    // met by an older beacon and prove nothing. A failed ASSERT here returns from settle only; the
    // calling test goes on.
    ASSERT_TRUE(member.send(console.mac(), room::net::Beacon{mark, {}}));
    ASSERT_TRUE(pump_until(console, [&] {
        const auto& heard = console.uds().beacons;
        return std::any_of(heard.begin(), heard.end(), [&](const auto& b) { return b.mac == member.mac && b.channel == mark; });
    }));
}

TEST_F(TwoConsoles, TheHostsJoinTable) {
    host.initialize();
    // Four nodes include the host itself as node 1, which leaves room for three members.
    ASSERT_EQ(host.begin_hosting(4), (Words{0x001D0040, 0}));
    std::vector<RawMember> members;
    // Three members fill the network, the fourth takes the place one of them gives up, and the
    // fifth finds it full.
    for (int i = 0; i < 5; ++i) members.push_back(RawMember::join(room_host, "M" + std::to_string(i)));
    // Nodes 2, 3 and 4; then node 3 leaves.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(members[i].send(host.mac(), join_message()));
        // The host counts as a peer, so after member i = 0 there are 2 peers, and that member is
        // node 2. Waiting for each join before sending the next keeps the ids in step with i.
        const std::size_t want = static_cast<std::size_t>(i) + 2;
        ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == want; }));
        auto welcome = members[i].receive_as<room::net::Welcome>();
        ASSERT_TRUE(welcome);
        EXPECT_EQ(welcome->node_id, i + 2);
    }
    ASSERT_TRUE(members[1].send(host.mac(), room::net::Leave{}));
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 3; }));
    // The nodes that stay are not renumbered, so the gap at 3 remains until somebody joins.
    EXPECT_EQ(node_ids(host.uds()), (std::vector<std::uint16_t>{1, 2, 4}));

    ASSERT_TRUE(members[3].send(host.mac(), join_message()));
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 4; }));
    // New peers go to the end whatever their id: the list now reads 1, 2, 4, 3.
    EXPECT_EQ(host.uds().peers.back().node_id, 3) << "the lowest free id";
    // Byte 28 of the network description follows the number of nodes, which is back at 4.
    EXPECT_EQ(host.uds().network[28], 4);

    ASSERT_TRUE(members[4].send(host.mac(), join_message()));
    const std::string full = fmt::format("uds: {} asked to join a full network", room::debug_mac(members[4].mac));
    ASSERT_TRUE(pump_until(host, [&] { return logged(full); }));
    EXPECT_TRUE(members[4].receive_as<room::net::Refused>());

    // A rejoin keeps its id and is welcomed again.
    ASSERT_TRUE(members[0].send(host.mac(), join_message()));
    const std::string rejoined = fmt::format("uds: {} joined as node 2", room::debug_mac(members[0].mac));
    ASSERT_TRUE(pump_until(host, [&] {
        // The peer count stays at 4 through a rejoin and so cannot show that it was handled. The
        // log can: one line from the first join and a second from this one.
        auto lines = infos();
        return std::count(lines.begin(), lines.end(), rejoined) == 2;
    }));
    // Node 2 first sees the node lists the later joins sent, then the Welcome.
    std::optional<room::net::Welcome> again;
    // The first Welcome was already taken in the loop above, so one found here must answer the
    // rejoin. The limit of eight makes a missing Welcome fail the test instead of looping on.
    for (int i = 0; i < 8 && !again; ++i) {
        auto message = members[0].receive();
        if (message && std::holds_alternative<room::net::Welcome>(*message)) again = std::get<room::net::Welcome>(*message);
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->node_id, 2);
    EXPECT_EQ(host.uds().peers.size(), 4u);
}

TEST_F(TwoConsoles, SpectatorsAndWrongPassphrases) {
    host.initialize();
    client.initialize(0x42);
    ASSERT_EQ(host.begin_hosting(4), (Words{0x001D0040, 0}));
    host.pump();
    // Kept so that the beacon can be compared byte for byte once the spectator is in.
    const Bytes first_beacon = svc::build_beacon_body(host.uds());

    // The call answers at once with 0xC92113FE while the join is still open. The Welcome later
    // replaces the result word with 0, and a join that fails leaves it as it is.
    ASSERT_EQ(client.connect(host, true), (Words{0x001E0040, 0xC92113FE}));
    ASSERT_TRUE(pump_until(host, [&] { return logged(fmt::format("uds: {} joined as node 0", room::debug_mac(client.mac()))); }));
    // A spectator is node 0 and gets no entry among the peers, so it takes none of the four places
    // and the beacon does not change.
    EXPECT_EQ(node_ids(host.uds()), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(host.uds().status, svc::uds_status::hosting);
    EXPECT_EQ(svc::build_beacon_body(host.uds()), first_beacon);
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::spectator; }));
    EXPECT_EQ(client.uds().node_id, 0);
    EXPECT_EQ(client.sm->words(2), (Words{0x001E0040, 0}));
    client.resume();
    EXPECT_EQ(client.send_to(1, Bytes{1})[1], 0xC8A113EAu) << "a spectator cannot send";

    ASSERT_EQ(client.ask({0x000A0000}, 2), (Words{0x000A0040, 0}));
    ASSERT_EQ(client.connect(host, false, {'n', 'o'}), (Words{0x001E0040, 0xC92113FE}));
    const std::string wrong = fmt::format("uds: {} asked to join with the wrong network or passphrase",
                                          room::debug_mac(client.mac()));
    ASSERT_TRUE(pump_until(host, [&] { return logged(wrong); }));
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::not_connected; }));
    EXPECT_TRUE(logged("uds: the host turned this console away"));
    EXPECT_EQ(client.uds().reason, 1u);
    // These words are the same as when the join began, so they cannot tell a refusal from an open
    // join. The status, the log line and reason 1 do that.
    EXPECT_EQ(client.sm->words(2), (Words{0x001E0040, 0xC92113FE}));
    EXPECT_EQ(node_ids(host.uds()), (std::vector<std::uint16_t>{1}));
}

TEST_F(TwoConsoles, AJoinOnlyTheHostCanAnswerTimesOut) {
    client.initialize(0x42);
    RawMember stranger = RawMember::join(room_host, "Stranger");
    ASSERT_EQ(client.connect(host), (Words{0x001E0040, 0xC92113FE}));
    // Both values are copied now because pending_join is emptied when the join ends, and they are
    // needed after that.
    const std::uint32_t event = client.uds().pending_join->event;
    const std::uint64_t deadline = client.uds().pending_join->deadline;
    // The description has the right size, so the sender is what the client has to object to.
    // Without the settle that follows, the checks could run before this Welcome had even arrived.
    ASSERT_TRUE(stranger.send(client.mac(), room::net::Welcome{2, Bytes(svc::network_info_size, 0), {}}));
    settle(stranger, client, 1);
    EXPECT_TRUE(client.uds().pending_join) << "only the host welcomes";
    EXPECT_EQ(client.uds().status, svc::uds_status::connecting);

    while (client.machine().ticks + core::device_ticks < deadline) client.pump();
    EXPECT_FALSE(logged("uds: the host never answered"));
    client.pump();
    EXPECT_TRUE(logged("uds: the host never answered"));
    EXPECT_FALSE(client.uds().pending_join);
    EXPECT_EQ(client.uds().status, svc::uds_status::not_connected);
    EXPECT_EQ(client.sm->words(2), (Words{0x001E0040, 0xC92113FE}));
    const auto* join_event = k::object_as<k::Event>(client.machine().kernel, event);
    ASSERT_NE(join_event, nullptr) << "the waiting thread still holds it";
    EXPECT_TRUE(join_event->signalled);
    // The service has let go of its reference and the thread's wait keeps the other one. Were the
    // event freed with the join, the thread would be left waiting on an empty slot.
    EXPECT_EQ(client.machine().kernel.objects.slots[event]->refs, 1u);
}

TEST_F(TwoConsoles, LosingTheRoomOrTheHostEndsTheNetwork) {
    join_network();
    host.ask({0x00080000}, 2);  // DestroyNetwork: the host's Leave
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::not_connected; }));
    EXPECT_TRUE(logged("uds: the host ended the network, or sent this console away"));
    EXPECT_EQ(client.uds().reason, 4u);

    client.ask({0x000A0000}, 2);
    join_network();
    // Closing the room cuts off both consoles, but each one notices only when it is pumped, hence
    // a separate wait for each.
    room::close_room(room_host);
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::not_connected; }));
    // Reason 4 also stood for the host's Leave above, so only the log line tells the two endings
    // apart.
    EXPECT_EQ(client.uds().reason, 4u);
    EXPECT_TRUE(logged("uds: the room is gone, and the network with it"));
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().status == svc::uds_status::not_connected; }));
    EXPECT_EQ(host.uds().reason, 4u);
    EXPECT_FALSE(host.uds().next_beacon) << "no more beacons";
}

TEST_F(TwoConsoles, BeaconsKeepTheirPhaseAfterAStall) {
    host.initialize();
    ASSERT_EQ(host.begin_hosting(4), (Words{0x001D0040, 0}));
    const std::uint64_t first = host.machine().ticks;
    // The first beacon is due at the very tick hosting starts, not one period later.
    EXPECT_EQ(host.uds().next_beacon, first);
    host.pump();
    // The next time is counted from when the beacon was due, not from when it went out; otherwise
    // each late pump would push the schedule back a little.
    EXPECT_EQ(host.uds().next_beacon, first + svc::uds_beacon_period) << "sent one device tick late";
    const std::uint64_t next = *host.uds().next_beacon;
    host.machine().ticks += 100'000'000;
    host.pump();
    const std::uint64_t now = host.machine().ticks;
    constexpr std::uint64_t p = svc::uds_beacon_period;
    // The next beacon is the first step of the old schedule that lies after now. With p = 10, next
    // = 20 and now = 47, the remainder is 7 and the result 47 + 10 - 7 = 50. Exactly on a step, at
    // 50, it gives 60.
    EXPECT_EQ(host.uds().next_beacon, now + p - (now - next) % p);
    EXPECT_EQ((*host.uds().next_beacon - first) % p, 0u);

    // Each pump sends at most one beacon.
    std::vector<room::ReceivedFrame> heard;
    room::RoomLink listener = room::room_clear_received(client.connection);
    // The two pumps so far sent one beacon each. Both are collected before the next stall, so what
    // comes later can be counted apart from them.
    ASSERT_TRUE(room_test::eventually([&] {
        for (auto& frame : room::take_room_frames(listener)) heard.push_back(std::move(frame));
        return heard.size() >= 2;
    }));
    host.machine().ticks += 100'000'000;
    host.pump();
    // Whatever the pump sent arrives before a mark sent after it.
    Bytes mark;
    ASSERT_TRUE(room::encode_net_message(room::net::Leave{}, mark));
    // The mark goes out over the host's own link, behind the beacon. Once it is the last frame
    // heard, no beacon from that pump can still be on its way.
    svc::send_net_message(host.machine().room_link, client.mac(), room::net::Leave{});
    ASSERT_TRUE(room_test::eventually([&] {
        for (auto& frame : room::take_room_frames(listener)) heard.push_back(std::move(frame));
        return !heard.empty() && heard.back().payload == mark;
    }));
    // Two beacons from before the stall, one after it and the mark. Making up for missed periods
    // would give more.
    EXPECT_EQ(heard.size(), 4u) << "three beacons and the mark";
}

TEST_F(TwoConsoles, TheNewestBeaconOfTheLast15Senders) {
    client.initialize();
    std::vector<RawMember> hosts;
    for (int i = 0; i < 20; ++i) hosts.push_back(RawMember::join(room_host, "H" + std::to_string(i)));
    // Settling each sender before the next one fixes the order in which the client hears them, and
    // the expected list depends on that order.
    for (std::uint8_t i = 0; i < 20; ++i) settle(hosts[i], client, i);
    // A second beacon from a sender already in the list replaces the old entry and moves it to the
    // end.
    settle(hosts[10], client, 50);
    std::vector<std::pair<room::MacAddress, std::uint8_t>> heard;
    for (const auto& beacon : client.uds().beacons) heard.emplace_back(beacon.mac, beacon.channel);
    std::vector<std::pair<room::MacAddress, std::uint8_t>> expected;
    // Senders 0 to 4 were pushed out by later ones. Of 5 to 19, all but 10 keep their place, which
    // makes 14 entries, and sender 10 comes last with its new channel: 15 in all.
    for (std::uint8_t i = 5; i < 20; ++i) {
        if (i != 10) expected.emplace_back(hosts[i].mac, i);
    }
    expected.emplace_back(hosts[10].mac, 50);
    EXPECT_EQ(heard, expected);
}

TEST_F(TwoConsoles, MembersThatBreakTheRules) {
    testkit::LogCapture warnings{"warn"};
    host.initialize();
    client.initialize(0x42);
    ASSERT_EQ(host.begin_hosting(4), (Words{0x001D0040, 0}));
    RawMember raw = RawMember::join(room_host, "Raw");

    // A node block of 60,000 bytes is kept as the 40 the game is handed.
    ASSERT_TRUE(raw.send(host.mac(), join_message(Bytes(60'000, 0x33))));
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 2; }));
    EXPECT_EQ(host.uds().peers[1].node, Bytes(40, 0x33));
    auto welcome = raw.receive_as<room::net::Welcome>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->node_id, 2);
    ASSERT_EQ(client.connect(host), (Words{0x001E0040, 0xC92113FE}));
    ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 3; }));
    ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::client; }));
    EXPECT_EQ(client.uds().node_id, 3);
    ASSERT_EQ(client.uds().peers.size(), 3u);
    // The client learns the shortened block from the host, so the cut is made before the block is
    // passed on.
    EXPECT_EQ(client.uds().peers[1].node, Bytes(40, 0x33));
    std::optional<room::net::Peers> peers;
    // The list sent for this member's own join may come first with only two nodes, so reading goes
    // on until one holds all three.
    for (int i = 0; i < 3 && !(peers && peers->peers.size() == 3); ++i) peers = raw.receive_as<room::net::Peers>();
    ASSERT_TRUE(peers);
    EXPECT_EQ(peers->peers.size(), 3u);
    client.resume();

    host.bind(1);
    struct Crafted {
        const char* what;
        Bytes payload;
    };
    // The sender's node id is part of the message, so a member can claim one it was not given.
    // EXPECT is used because ASSERT cannot return from a lambda that has a result.
    auto data = [](std::uint16_t from, std::size_t size, std::uint32_t network = network_id) {
        Bytes payload;
        EXPECT_TRUE(room::encode_net_message(room::net::Data{network, 1, from, 1, Bytes(size, 5)}, payload));
        return payload;
    };
    // The first three can be decoded and are wrong in one respect each: size, claimed sender or
    // network. The last two cannot be decoded, which accounts for the two warnings counted below.
    for (const Crafted& c : {Crafted{"2,000 bytes", data(2, 2000)}, Crafted{"node 3's name", data(3, 10)},
                             Crafted{"another network", data(2, 10, 1)}, Crafted{"unreadable", {0xFF, 0xFF, 0xFF}},
                             Crafted{"empty", {}}}) {
        ASSERT_TRUE(raw.send_raw(host.mac(), c.payload)) << c.what;
    }
    // Messages from one member arrive in order, so when this good one is queued the five before it
    // have been dealt with. A single packet then means that all five were dropped.
    ASSERT_TRUE(raw.send_raw(host.mac(), data(2, 4)));
    // A reference into the bind list: adding or removing a bind before its last use could leave it
    // dangling.
    auto& packets = host.uds().binds[0].packets;
    ASSERT_TRUE(pump_until(host, [&] { return !packets.empty(); }));
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (svc::ReceivedPacket{2, Bytes(4, 5)}));
    std::size_t unreadable = 0;
    const std::string prefix = fmt::format("uds: {} sent something unreadable, ", room::debug_mac(raw.mac));
    for (const auto& line : warnings.messages("orvane_core::services::uds")) unreadable += line.starts_with(prefix);
    EXPECT_EQ(unreadable, 2u);
    // A member sending nothing but rubbish fills the log only up to a point.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(raw.send_raw(host.mac(), Bytes{0xFF, 0xFF, 0xFF}));
    // The good message gets through after all the rubbish: the limit is on the log lines, and the
    // member is still heard.
    ASSERT_TRUE(raw.send_raw(host.mac(), data(2, 6)));
    ASSERT_TRUE(pump_until(host, [&] { return packets.size() == 2; }));
    unreadable = 0;
    std::size_t silenced = 0;
    for (const auto& line : warnings.messages("orvane_core::services::uds")) {
        unreadable += line.starts_with(prefix);
        silenced += line == "uds: further unreadable messages are not reported";
    }
    // Sixteen lines name the member, then one closing line says that no more will follow. That
    // line does not begin with the prefix, so it is counted separately.
    EXPECT_EQ(unreadable, 16u);
    EXPECT_EQ(silenced, 1u);

    // A host that answers with a description of the wrong size, then
    // welcomes a thread that is gone.
    ASSERT_EQ(client.ask({0x000A0000}, 2), (Words{0x000A0040, 0}));
    // The raw member now plays the host, so this time the Welcome comes from the right sender and
    // only its content can be wrong.
    ASSERT_EQ(client.connect_to(raw.mac), (Words{0x001E0040, 0xC92113FE}));
    ASSERT_TRUE(raw.receive_as<room::net::Join>());
    // Ten bytes instead of network_info_size. The client ignores this Welcome and the join stays
    // open, so a proper one can still complete it.
    ASSERT_TRUE(raw.send(client.mac(), room::net::Welcome{2, Bytes(10, 0), {}}));
    settle(raw, client, 1);
    EXPECT_TRUE(client.uds().pending_join);
    EXPECT_EQ(client.uds().status, svc::uds_status::connecting);

    // The join still names thread 0 as the one waiting. With that thread exited, the valid Welcome
    // below must end the join without writing a result into its command buffer.
    client.machine().kernel.threads[0].state = k::ThreadState::Exited;
    client.machine().kernel.current.reset();
    const Words before = client.sm->words(24);
    ASSERT_TRUE(raw.send(client.mac(), room::net::Welcome{2, Bytes(svc::network_info_size, 0), {}}));
    ASSERT_TRUE(pump_until(client, [&] { return !client.uds().pending_join; }));
    EXPECT_EQ(client.sm->words(24), before) << "no thread's words change";
}

}  // namespace

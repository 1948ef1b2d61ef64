// nwm::UDS through the dispatcher, with the machine joined to a real room on
// 127.0.0.1 and a second member that sees what the service sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/uds.h"
#include "room_fixture.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
namespace room = orvane_core::room;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// The three areas lie 0x200 bytes apart, so a description written at the first one must stay below
// that size or it would run into the passphrase.
constexpr std::uint32_t network_address = data_start;
constexpr std::uint32_t passphrase_address = data_start + 0x200;
constexpr std::uint32_t app_data_address = data_start + 0x400;

// Members are destroyed in reverse order: the machine with its room link goes first, then the two
// connections, and the room they belong to after them.
struct UdsFixture : ::testing::Test {
    testkit::LogCapture log{"info"};
    room::RoomHost host = room_test::open_room("R");
    room::RoomConnection console = room_test::join(host, "Console");
    room::RoomConnection other = room_test::join(host, "Other");
    room::RoomLink other_link;
    ServiceMachine sm;

    void SetUp() override {
        ASSERT_TRUE(console.shared && other.shared);
        other_link = room::room_clear_received(other);
        sm.machine.room_link = room::room_clear_received(console);
    }

    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count) {
        // The buffer is filled with a known pattern first, so that a word the service did not
        // write shows up in the reply instead of passing as a leftover.
        sm.fill(16, untouched);
        sm.set_words(request);
        sm.request("nwm::UDS");
        return sm.words(count);
    }
    Words initialize() {
        // Twelve words: the header, one parameter and the node block in words 2 to 11, which is 10
        // words or 40 bytes.
        std::vector<std::uint32_t> request(12, 0);
        request[0] = 0x001B0302;
        // Stored low byte first, so the block begins 0x41, 0x42, 0x43, 0x44.
        request[2] = 0x44434241;  // the node block's first bytes
        sm.fill(16, untouched);
        sm.set_word_list(request);
        sm.request("nwm::UDS");
        return sm.words(4);
    }
    void put_network(Bytes network) { mem::write_bytes(sm.memory(), network_address, network); }
    Words begin_hosting(std::uint8_t max_nodes) {
        Bytes network(svc::network_info_size, 0);
        // Byte 29 is the most nodes the game asks for. Bytes 24 to 27 hold the network id with the
        // high byte first, here 0xCA0000FE.
        network[29] = max_nodes;
        network[24] = 0xCA;
        network[27] = 0xFE;
        put_network(network);
        mem::write_bytes(sm.memory(), passphrase_address, Bytes{'p', 'w'});
        return ask({0x001D0000, 2, 0, network_address, 0, passphrase_address}, 2);
    }
    std::size_t live_objects() const {
        const auto& slots = sm.machine.kernel.objects.slots;
        // Slots can be empty, so the occupied ones are counted and not the length of the vector.
        return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
    }
};

TEST(UdsWithoutRoom, DeclinesBeforeInitializeAndWarnsOnce) {
    testkit::LogCapture log("warn");
    ServiceMachine sm;
    // Both requests must be declined alike, but only the first may add a warning.
    for (int i = 0; i < 2; ++i) {
        sm.fill(16, untouched);
        sm.set_words({0x001B0302});
        sm.request("nwm::UDS");
        EXPECT_EQ(sm.words(2), (Words{0x001B0040, 0xC9411002}));
    }
    EXPECT_EQ(messages_at(log, platform::log::Level::Warn, "orvane_core::services").size(), 1u)
        << ::testing::PrintToString(log.messages());
}

TEST_F(UdsFixture, InitializeHandsOutTheStatusEventAndStatusReads) {
    Words first = initialize();
    // The fourth word is a handle whose value differs between calls, so only the first three are
    // compared.
    EXPECT_EQ(Words(first.begin(), first.begin() + 3), (Words{0x001B0042, 0, 0}));
    Words second = initialize();
    const auto& handles = sm.machine.kernel.handles;
    // Calling it again hands out a new handle to the same event, so a thread waiting through
    // either one sees the same signal.
    EXPECT_NE(first[3], second[3]);
    EXPECT_EQ(handles.map.at(first[3]), handles.map.at(second[3]));
    EXPECT_EQ(handles.names.at(first[3]), "UDS status event");
    EXPECT_EQ(k::object_as<k::Event>(sm.machine.kernel, handles.map.at(first[3]))->name, "UDS status");
    EXPECT_EQ(sm.machine.uds.own_node.size(), 40u);
    EXPECT_EQ(sm.machine.uds.own_node[0], 0x41);

    ASSERT_EQ(begin_hosting(4), (Words{0x001D0040, 0}));
    Words status = ask({0x000B0000}, 14);
    EXPECT_EQ(status[0], 0x000B0340u);
    EXPECT_EQ(status[1], 0u);
    EXPECT_EQ(status[2], 6u);
    EXPECT_EQ(status[3], 1u);
    // The low half is this console's node id and the high half has one bit for each node that
    // changed. Node 1 is bit 0, so the word is 0x00010001.
    EXPECT_EQ(status[4], 1u | (1u << 16));  // node 1, its bit changed
    EXPECT_EQ(status[5], 1u);               // slot 0 holds node 1
    // One node present, at most four, and a bit for each node in the network: 0x00010401.
    EXPECT_EQ(status[13], 1u | (4u << 8) | (1u << 16));
    // Reading the status clears the changed bits, so a second reader would miss them.
    EXPECT_EQ(ask({0x000B0000}, 14)[4], 1u) << "the second read has no changed nodes";
}

TEST_F(UdsFixture, HostingTakesTheRoomsAddressAndBoundsTheNodes) {
    initialize();
    // The number of nodes is held between 2 and 16. Each round starts hosting again without ending
    // the network before it, and the new description simply takes over.
    for (auto [asked, held] : {std::pair{0, 2}, std::pair{1, 2}, std::pair{20, 16}}) {
        ASSERT_EQ(begin_hosting(static_cast<std::uint8_t>(asked)), (Words{0x001D0040, 0}));
        const Bytes& network = sm.machine.uds.network;
        ASSERT_EQ(network.size(), svc::network_info_size);
        EXPECT_EQ(network[29], held) << asked;
        // The game's copy has zeros here and in the address at the start, so both must have been
        // filled in by the service.
        EXPECT_EQ(Bytes(network.begin() + 12, network.begin() + 16), (Bytes{0x00, 0x1F, 0x32, 0x15}));
        EXPECT_EQ(Bytes(network.begin(), network.begin() + 6), Bytes(console.shared->mac.bytes.begin(), console.shared->mac.bytes.end()));
        EXPECT_EQ(network[6], 11);
        EXPECT_EQ(sm.machine.uds.passphrase, (Bytes{'p', 'w'}));
    }
    // One byte more than the limit of 200, so the same buffer serves for the largest size that is
    // taken and the first that is refused.
    Bytes data(201, 0x5A);
    mem::write_bytes(sm.memory(), app_data_address, data);
    EXPECT_EQ(ask({0x00100000, 200, 0, app_data_address}, 2), (Words{0x00100040, 0}));
    EXPECT_EQ(sm.machine.uds.network[63], 200);
    // Byte 63 holds the length and the data starts at byte 64, so the last of 200 bytes is at 263.
    EXPECT_EQ(sm.machine.uds.network[64 + 199], 0x5A);
    EXPECT_EQ(ask({0x00100000, 201, 0, app_data_address}, 2), (Words{0x00100040, 0xE10113E9}));
    EXPECT_EQ(ask({0x000D0000, 5}, 2), (Words{0x000D0040, 0xE10113FA}));
    Words node = ask({0x000D0000, 1}, 12);
    EXPECT_EQ(node[0], 0x000D02C0u);
    EXPECT_EQ(node[2], 0x44434241u);
    // The node's record starts at word 2 of the reply, and byte 32 is 8 words further on: word 10.
    EXPECT_EQ(node[10], 1u) << "the node id at byte 32";
    EXPECT_EQ(ask({0x001A0000}, 3), (Words{0x001A0080, 0, 11}));
    EXPECT_EQ(ask({0x00080000}, 2), (Words{0x00080040, 0}));
    EXPECT_EQ(sm.machine.uds.status, 3u);
    // The network is already gone, so ending it a second time is an error.
    EXPECT_EQ(ask({0x00080000}, 2), (Words{0x00080040, 0xC8A111EA}));
}

TEST_F(UdsFixture, WithoutAConnectedRoomHostingAndJoiningChangeNothing) {
    initialize();
    room::close_connection(console);
    ASSERT_FALSE(sm.machine.room_link->connected());
    EXPECT_EQ(begin_hosting(4), (Words{0x001D0040, 0xC8A113EA}));
    // A join that has just begun also answers 0xC92113FE, so the reply alone proves little.
    // Comparing the whole state shows that no join was left open.
    auto before = sm.machine.uds;
    EXPECT_EQ(ask({0x001E0000, 1, 0, 0, network_address, 0, passphrase_address}, 2), (Words{0x001E0040, 0xC92113FE}));
    EXPECT_EQ(sm.machine.uds, before);
}

TEST_F(UdsFixture, ConnectingSendsAJoinAndWaits) {
    initialize();
    Bytes network(svc::network_info_size, 0);
    // The first six bytes of the description are the host's address, and that is where the Join is
    // sent: to the other member.
    std::copy(other.shared->mac.bytes.begin(), other.shared->mac.bytes.end(), network.begin());
    network[24] = 0x12;
    network[27] = 0x78;
    put_network(network);
    sm.machine.ticks = 1000;
    EXPECT_EQ(ask({0x001E0000, 1, 0, 0, network_address, 0, passphrase_address}, 2), (Words{0x001E0040, 0xC92113FE}));
    const auto& uds = sm.machine.uds;
    EXPECT_EQ(uds.status, 7u);
    ASSERT_TRUE(uds.pending_join);
    EXPECT_EQ(uds.pending_join->thread, 0u);
    // The deadline is counted from the machine's ticks, set to 1000 above, so it is exactly
    // 1340560280 and does not depend on how fast the test runs.
    EXPECT_EQ(uds.pending_join->deadline, 1000u + 1340559280u);
    // Copied because uds is a reference to the live state, and the second join puts its own event
    // in this place.
    const std::uint32_t first_event = uds.pending_join->event;
    EXPECT_EQ(k::object_as<k::Event>(sm.machine.kernel, first_event)->name, "UDS join");
    EXPECT_EQ(sm.machine.kernel.threads[0].state, k::ThreadState::WaitingObjects);

    std::vector<room::ReceivedFrame> frames;
    ASSERT_TRUE(room_test::eventually([&] {
        for (auto& f : room::take_room_frames(other_link)) frames.push_back(f);
        return !frames.empty();
    }));
    auto join = room::decode_net_message(frames[0].payload);
    ASSERT_TRUE(join);
    auto* message = std::get_if<room::net::Join>(&*join);
    ASSERT_NE(message, nullptr);
    // Bytes 0x12, 0, 0, 0x78 read with the high byte first.
    EXPECT_EQ(message->network_id, 0x12000078u);
    EXPECT_EQ(message->node, uds.own_node);
    EXPECT_EQ(frames[0].from, console.shared->mac);

    // A second join from another thread ends the first one.
    k::Thread second;
    second.index = 1;
    // One tls_size further on, so the second thread has a command buffer of its own and the first
    // thread's reply is left alone.
    second.tls = tls + k::tls_size;
    second.state = k::ThreadState::Running;
    sm.machine.kernel.threads.push_back(second);
    sm.machine.kernel.current = 1;
    auto second_buffer = svc::command_buffer_at(second.tls);
    const Words request = {0x001E0000, 1, 0, 0, network_address, 0, passphrase_address};
    for (std::uint32_t i = 0; i < request.size(); ++i) svc::write_command_word(second_buffer, sm.memory(), i, request[i]);
    sm.request("nwm::UDS");
    ASSERT_TRUE(uds.pending_join);
    EXPECT_EQ(uds.pending_join->thread, 1u);
    const auto& slots = sm.machine.kernel.objects.slots;
    // Signalling the replaced join's event lets the first thread wake, and the service gives up
    // its reference. The count falls from 2 to the 1 held by the wait.
    EXPECT_TRUE(k::object_as<k::Event>(sm.machine.kernel, first_event)->signalled);
    EXPECT_EQ(slots[first_event]->refs, 1u) << "only the first thread's wait holds it";
    EXPECT_EQ(slots[uds.pending_join->event]->refs, 2u) << "the service's and the wait's";

    // Without a current thread nothing changes.
    sm.machine.kernel.current.reset();
    auto before = sm.machine.uds;
    // The reply is written over the request in the same buffer, so the words have to be put back
    // before asking again.
    for (std::uint32_t i = 0; i < request.size(); ++i) svc::write_command_word(second_buffer, sm.memory(), i, request[i]);
    // True means that the request was dealt with, not that it succeeded; the failure is in word 1
    // of the reply.
    EXPECT_TRUE(svc::handle_uds_request(sm.machine, second_buffer, request[0]));
    EXPECT_EQ(svc::read_command_word(second_buffer, sm.memory(), 1), 0xC92113FEu);
    EXPECT_EQ(sm.machine.uds, before);
}

TEST_F(UdsFixture, DroppedBindingsReleaseTheirEvents) {
    initialize();
    // Counted after the first initialize, so the status event is included. Each cycle also ends
    // initialized, which makes the two counts comparable.
    const std::size_t start = live_objects();
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (std::uint32_t id : {1u, 2u}) {
            std::uint32_t event = k::insert_object(sm.machine.kernel, k::Event{"UDS bind", false, k::ResetType::OneShot});
            // This one reference stands for the bind's own hold on its event. No handle or wait
            // adds another, so dropping the bind must free the slot.
            sm.machine.kernel.objects.slots[event]->refs = 1;
            sm.machine.uds.binds.push_back(svc::BindNode{id, 1, 0xFFFF, event, {}});
        }
        // Only the bind with id 1 goes here. The one with id 2 is left on purpose, for the next
        // request to release.
        EXPECT_EQ(ask({0x00130000, 1}, 2), (Words{0x00130040, 0}));
        EXPECT_EQ(sm.machine.uds.binds.size(), 1u);
        EXPECT_EQ(ask({0x00030000}, 2), (Words{0x00030040, 0}));
        EXPECT_TRUE(sm.machine.uds.binds.empty());
        EXPECT_FALSE(sm.machine.uds.initialized);
        initialize();
    }
    // The three cycles made six bind events, so even one that was not released would raise the
    // count.
    EXPECT_EQ(live_objects(), start);
}

}  // namespace

/*
 * Drives emulated consoles through UDS requests and hands back the raw reply words for tests to
 * compare. Each request helper writes its buffers to fixed guest addresses, fills in the command
 * words and sends them to the dispatcher, so a later request can overwrite the buffers of an
 * earlier one. The fixture must attach a console to the room before its address or network is
 * used. Joining takes several steps: the client's request is sent, the host and then the client
 * are pumped until each shows the connection, and the client's thread is resumed. A hand-driven
 * member can stand in for a console and send crafted messages.
 */
#pragma once
// Two consoles on one loopback room: each a machine without a game, with a
// current thread and its TLS page, linked to the room through its own
// connection. Requests go through the dispatcher; time moves only by
// running the room pump's device ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/services/uds.h"
#include "orvane_core/services/uds_data.h"
#include "orvane_core/services/uds_pump.h"
#include "room_fixture.h"
#include "services_fixture.h"

namespace uds_test {

using namespace services_test;
namespace k = orvane_core::kernel;
namespace room = orvane_core::room;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// The areas follow each other without checks. A payload may take 0xC00 bytes (0x1000 - 0x400)
// before it runs into the output area.
inline constexpr std::uint32_t network_address = data_start;
inline constexpr std::uint32_t passphrase_address = data_start + 0x200;
inline constexpr std::uint32_t payload_address = data_start + 0x400;
inline constexpr std::uint32_t output_address = data_start + 0x1000;
inline constexpr std::uint32_t output_size = 0x7000;
inline constexpr std::uint8_t network_id_bytes[4] = {0xCA, 0x00, 0x00, 0xFE};
// The same id as network_id_bytes, which holds it with the most significant byte first, as it lies
// in the network description.
inline constexpr std::uint32_t network_id = 0xCA0000FE;

// One console: its machine and its link to the room.
struct Console {
    room::RoomConnection connection;
    std::unique_ptr<ServiceMachine> sm = std::make_unique<ServiceMachine>();

    core::Machine& machine() { return sm->machine; }
    svc::UdsState& uds() { return sm->machine.uds; }
    // Needs an attached console: `shared` is dereferenced without a check and is set only once the
    // room has been joined.
    room::MacAddress mac() const { return connection.shared->mac; }

    // The command buffer is first filled with a marker, so reply words the service did not write
    // can be told from real zeros. The request must go in after the fill, and the reply is read
    // back from the same buffer.
    Words ask(const Words& request, std::uint32_t count, std::string service = "nwm::UDS") {
        sm->fill(24, untouched);
        sm->set_word_list(request);
        sm->request(std::move(service));
        return sm->words(count);
    }
    Words initialize(std::uint8_t first_byte = 0x41) {
        Words request(12, 0);
        request[0] = 0x001B0302;
        request[2] = first_byte;
        return ask(request, 4);
    }
    // Only the maximum number of nodes (byte 29) and the network id (bytes 24 to 27) are set in
    // the description. The rest stays 0, including the leading bytes where connect_to puts the
    // host's address.
    Words begin_hosting(std::uint8_t max_nodes, Bytes passphrase = {'p', 'w'}) {
        Bytes network(svc::network_info_size, 0);
        network[29] = max_nodes;
        std::copy(std::begin(network_id_bytes), std::end(network_id_bytes), network.begin() + 24);
        mem::write_bytes(sm->memory(), network_address, network);
        mem::write_bytes(sm->memory(), passphrase_address, passphrase);
        return ask({0x001D0000, static_cast<std::uint32_t>(passphrase.size()), 0, network_address, 0, passphrase_address},
                   2);
    }
    // ConnectToNetwork to the host's network as the host's beacons describe it.
    Words connect(const Console& host, bool spectator = false, Bytes passphrase = {'p', 'w'}) {
        return connect_to(host.mac(), spectator, std::move(passphrase));
    }
    // Takes a bare address, so the target can also be a hand-driven member or nobody at all. The
    // second request word is 2 for a spectator and 1 for an ordinary client.
    Words connect_to(const room::MacAddress& host, bool spectator = false, Bytes passphrase = {'p', 'w'}) {
        Bytes network(svc::network_info_size, 0);
        std::copy(host.bytes.begin(), host.bytes.end(), network.begin());
        std::copy(std::begin(network_id_bytes), std::end(network_id_bytes), network.begin() + 24);
        mem::write_bytes(sm->memory(), network_address, network);
        mem::write_bytes(sm->memory(), passphrase_address, passphrase);
        return ask({0x001E0000, spectator ? 2u : 1u, static_cast<std::uint32_t>(passphrase.size()), 0, network_address, 0,
                    passphrase_address},
                   2);
    }
    // The thread waiting in a connect request runs again, as the scheduler
    // would make it once woken.
    void resume() {
        // Thread 0 is the one that made the request. Its wait is ended and it is made current by
        // hand, without a pass through the scheduler.
        auto& thread = machine().kernel.threads[0];
        k::end_wait(machine().kernel, 0);
        thread.state = k::ThreadState::Running;
        thread.wake_tick.reset();
        machine().kernel.current = 0;
    }
    Words bind(std::uint32_t id, std::uint32_t buffer_size = 0x2000, std::uint8_t channel = 1,
               std::uint16_t node = svc::uds_every_node) {
        return ask({0x00120100, id, buffer_size, channel, node}, 4);
    }
    Words send_to(std::uint16_t destination, const Bytes& payload, std::uint32_t flags = 0, std::uint8_t channel = 1) {
        mem::write_bytes(sm->memory(), payload_address, payload);
        return ask({0x00170182, 0, destination, channel, 0, static_cast<std::uint32_t>(payload.size()), flags, 0,
                    payload_address},
                   2);
    }
    Words pull(std::uint32_t id, std::uint32_t limit_words = 370, std::uint32_t largest = 0x2000) {
        // The static buffer tells the service where to put the received data, so it has to be
        // registered before the request is sent.
        sm->set_static_buffer(0, output_address, output_size);
        return ask({0x001400C0, id, limit_words, largest}, 6);
    }
    // One device tick of emulated time, then the room pumps in the run
    // loop's order.
    void pump() {
        // The clock moves first, so that both pumps already see the new tick.
        machine().ticks += core::device_ticks;
        machine().devices.uds_room_pump(machine());
        machine().devices.dlp_host_pump(machine());
    }
    // Released slots stay in the list as empty ones, so its size says nothing; only filled slots
    // are counted. Comparing the count before and after shows whether objects were released.
    std::size_t live_objects() const {
        const auto& slots = sm->machine.kernel.objects.slots;
        return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
    }
};

// Pumps until the condition holds; false when the bound ran out first.
inline bool pump_until(Console& console, const std::function<bool()>& condition) {
    // Each try pumps before it tests, so the condition sees the result of the newest tick. Only
    // this console moves on; the other one's clock stands still.
    return room_test::eventually([&] {
        console.pump();
        return condition();
    });
}

// Members are destroyed in reverse order, so both consoles drop their connections before the room
// host goes, and the log capture outlives them all.
struct TwoConsoles : ::testing::Test {
    testkit::LogCapture log{"info"};
    room::RoomHost room_host = room_test::open_room("R", "", 32);
    Console host;
    Console client;

    void SetUp() override {
        attach(host, "Host");
        attach(client, "Client");
    }
    void attach(Console& console, std::string name) {
        console.connection = room_test::join(room_host, std::move(name));
        ASSERT_TRUE(console.connection.shared);
        console.machine().room_link = room::room_clear_received(console.connection);
    }
    // The client is a member of the host's network, node 2.
    void join_network(std::uint8_t max_nodes = 4) {
        host.initialize();
        client.initialize(0x42);
        ASSERT_EQ(host.begin_hosting(max_nodes), (Words{0x001D0040, 0}));
        // 0xC92113FE is what the reply holds right after the request, before anything has been
        // pumped. Whether the join worked is seen from the status below, not from this word.
        ASSERT_EQ(client.connect(host), (Words{0x001E0040, 0xC92113FE}));
        // The host goes first, because it has to take in the client before the client can learn
        // that it was accepted.
        ASSERT_TRUE(pump_until(host, [&] { return host.uds().peers.size() == 2; }));
        ASSERT_TRUE(pump_until(client, [&] { return client.uds().status == svc::uds_status::client; }));
        client.resume();
    }
    std::vector<std::string> infos() const {
        std::vector<std::string> out;
        for (const auto& record : log.records()) {
            if (record.target == "orvane_core::services::uds" && record.level == platform::log::Level::Info) {
                out.push_back(record.message);
            }
        }
        return out;
    }
    // Compares whole lines, and unlike infos() does not filter them by level.
    bool logged(const std::string& line) const {
        auto lines = log.messages("orvane_core::services::uds");
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// A member that speaks the room protocol by hand and crafts the consoles'
// messages.
struct RawMember {
    room_test::RawPeer peer;
    room::MacAddress mac;

    static RawMember join(const room::RoomHost& host, std::string name) {
        RawMember member{room_test::RawPeer::connect(host.port()), {}};
        auto mac = room_test::admitted_raw(member.peer, std::move(name));
        // ASSERT needs a function returning void, so a refusal is recorded with EXPECT and the
        // member comes back without an assigned address.
        EXPECT_TRUE(mac);
        if (mac) member.mac = *mac;
        return member;
    }
    bool send(const room::MacAddress& to, const room::NetMessage& message) {
        Bytes payload;
        // A message that cannot be encoded is not sent, and false comes back just as for a failed
        // send.
        if (!room::encode_net_message(message, payload)) return false;
        return peer.send(room::member::Forward{to, std::move(payload)});
    }
    // Skips the encoder, so a test can send bytes that form no valid message.
    bool send_raw(const room::MacAddress& to, Bytes payload) {
        return peer.send(room::member::Forward{to, std::move(payload)});
    }
    // The next console message relayed to this member, skipping member
    // lists and beacons.
    std::optional<room::NetMessage> receive() {
        // The bound keeps a steady stream of beacons from holding the test here for good. Payloads
        // that do not decode are skipped too.
        for (int i = 0; i < 256; ++i) {
            auto message = peer.receive();
            if (!message) return std::nullopt;
            if (auto* forwarded = std::get_if<room::host::Forwarded>(&*message)) {
                auto decoded = room::decode_net_message(forwarded->payload);
                if (decoded && !std::holds_alternative<room::net::Beacon>(*decoded)) return *decoded;
            }
        }
        return std::nullopt;
    }
    template <class Kind>
    std::optional<Kind> receive_as() {
        // The message is taken from the connection even if it is of another kind. It is then lost,
        // so calls must follow the order in which messages arrive.
        auto message = receive();
        if (!message || !std::holds_alternative<Kind>(*message)) return std::nullopt;
        return std::get<Kind>(*message);
    }
};

}  // namespace uds_test

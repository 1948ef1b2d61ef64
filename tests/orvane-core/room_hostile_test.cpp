// Peers that break the protocol, stall or flood, while members A and B keep
// using the room.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "room_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace room_test;

// A and B joined; `relays` checks that a frame still gets from A to B.
class RoomHostile : public ::testing::Test {
protected:
    void SetUp() override {
        room = open_room("R");
        a = join(room, "A");
        b = join(room, "B");
        ASSERT_TRUE(a.shared && b.shared);
        link_b = room_clear_received(b);
    }

    bool relays() {
        std::uint8_t mark = next_mark++;
        a.sender.send(member::Forward{b.shared->mac, {mark}});
        return eventually([&] {
            auto frames = take_room_frames(link_b);
            return std::any_of(frames.begin(), frames.end(),
                               [&](const ReceivedFrame& f) { return f.payload == Bytes{mark}; });
        });
    }

    // Declared first, so it outlives the room's threads.
    testkit::LogCapture log{"info"};
    RoomHost room;
    RoomConnection a, b;
    RoomLink link_b;
    std::uint8_t next_mark = 1;
};

void half_close(RawPeer& peer) { ::shutdown(peer.stream.native_handle(), SHUT_WR); }

TEST_F(RoomHostile, BadFirstFramesAreClosedWithoutAnAnswer) {
    std::mt19937 random(7);
    Bytes noise(64);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    auto playing = member_message_frame(member::Playing{"hi"});
    auto greeting = member_message_frame(member::Greeting{1, "Slow", ""});

    struct Case {
        std::string label;
        Bytes bytes;
        bool half_close;
        bool trickle = false;
    };
    const std::vector<Case> cases = {
        {"length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"cut inside the length", {0x07, 0x00}, true},
        {"cut inside the body", {0x07, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
        {"64 random bytes", noise, false},
        {"Playing first", *playing, false},
        {"silent", {}, false},
        {"a greeting a byte every 50 ms", *greeting, false, true},
    };
    for (const auto& c : cases) {
        auto peer = RawPeer::connect(room.port());
        if (c.trickle) {
            for (std::uint8_t byte : c.bytes) {
                if (!peer.send(Bytes{byte})) break;
                std::this_thread::sleep_for(50ms);
            }
        } else if (!c.bytes.empty()) {
            ASSERT_TRUE(peer.send(c.bytes)) << c.label;
        }
        if (c.half_close) half_close(peer);
        EXPECT_TRUE(peer.sees_end()) << c.label;
    }
    // The accepting thread, A's and B's member and writer threads, and their two pairs.
    EXPECT_TRUE(eventually([&] { return room_threads().size() == 9; }));
    EXPECT_TRUE(relays());
}

// A raw peer whose connection comes from `source` (any 127.x.y.z reaches
// the room's loopback listener).
RawPeer connect_from(std::uint32_t source, std::uint16_t port) {
    RawPeer peer{platform::TcpStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = peer.stream.native_handle();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "could not connect from 127.x: " << std::strerror(errno);
    }
    return peer;
}

TEST_F(RoomHostile, OnlySoManyConnectionsWaitForTheirGreeting) {
    RoomOptions options = quick_room();
    options.greeting_timeout = 2000ms;
    auto crowded = open_room("Crowded", "", 16, options);
    // From ten addresses, each within its own share.
    std::vector<RawPeer> silent;
    for (std::size_t i = 0; i < max_waiting_greetings + 8; ++i) {
        const auto source = static_cast<std::uint32_t>(0x7F000010 + i / max_waiting_greetings_per_address);
        silent.push_back(connect_from(source, crowded.port()));
    }
    // Connections are taken in order, so the last eight are the ones closed,
    // while the others still wait out their greeting time.
    for (std::size_t i = max_waiting_greetings; i < silent.size(); ++i) EXPECT_TRUE(silent[i].sees_end()) << i;
    for (std::size_t i = 0; i < max_waiting_greetings; ++i) {
        pollfd entry{silent[i].stream.native_handle(), POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 0), 0) << i;
    }
    EXPECT_TRUE(relays());
    for (std::size_t i = 0; i < max_waiting_greetings; ++i) EXPECT_TRUE(silent[i].sees_end()) << i;
    auto late = join(crowded, "A");
    EXPECT_TRUE(late.shared);
}

// One client holding every waiting place it can, and reopening each one the
// room closes, still leaves the door open to everybody else.
TEST_F(RoomHostile, OneAddressCannotHoldTheDoorShut) {
    RoomOptions options = quick_room();
    options.greeting_timeout = 3000ms;
    auto crowded = open_room("Crowded", "", 16, options);
    std::vector<RawPeer> silent;
    for (std::size_t i = 0; i < max_waiting_greetings; ++i) silent.push_back(RawPeer::connect(crowded.port()));
    // The room takes connections in order: the first four from 127.0.0.1
    // wait, every later one from there is closed at once.
    for (std::size_t i = max_waiting_greetings_per_address; i < silent.size(); ++i) {
        EXPECT_TRUE(silent[i].sees_end(1000ms)) << i;
    }
    for (std::size_t i = 0; i < max_waiting_greetings_per_address; ++i) {
        pollfd entry{silent[i].stream.native_handle(), POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 0), 0) << i;
    }
    auto newcomer = connect_from(0x7F000002, crowded.port());
    ASSERT_TRUE(newcomer.send(member::Greeting{1, "New", ""}));
    auto answer = newcomer.receive(1000ms);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(std::holds_alternative<host::Admitted>(*answer));
}

TEST_F(RoomHostile, AMemberThatStopsReadingIsDroppedAndOthersGoOn) {
    auto stalled = RawPeer::connect(room.port());
    auto mac = admitted_raw(stalled, "Stuck");
    ASSERT_TRUE(mac);
    auto c = join(room, "C");
    ASSERT_TRUE(c.shared);
    auto link_c = room_clear_received(c);
    for (int i = 0; i < 640; ++i) b.sender.send(member::Forward{*mac, Bytes(32 * 1024, 0x22)});
    EXPECT_TRUE(eventually([&] { return log.contains("Stuck left the room"); }, 10000ms));
    EXPECT_TRUE(relays());
    c.sender.send(member::Forward{a.shared->mac, {0x33}});
    auto link_a = room_clear_received(a);
    a.sender.send(member::Forward{c.shared->mac, {0x44}});
    EXPECT_TRUE(eventually([&] {
        auto frames = take_room_frames(link_c);
        return std::any_of(frames.begin(), frames.end(), [](const ReceivedFrame& f) { return f.payload == Bytes{0x44}; });
    }));
}

TEST_F(RoomHostile, AMemberResetByItsPeerLeaves) {
    auto reset = RawPeer::connect(room.port());
    ASSERT_TRUE(admitted_raw(reset, "Ann"));
    linger abrupt{1, 0};
    ::setsockopt(reset.stream.native_handle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    reset.stream.close();
    // Writes towards the reset connection must not end the process.
    for (int i = 0; i < 20; ++i) a.sender.send(member::Forward{broadcast_mac, Bytes(1024, 0)});
    EXPECT_TRUE(eventually([&] { return log.contains("Ann left the room"); }));
    EXPECT_TRUE(relays());
}

// A peer whose receive window is a few KiB, so that once it stops reading
// the host's side of its connection fills after a few frames.
RawPeer narrow_peer(std::uint16_t port) {
    RawPeer peer{platform::TcpStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    int bytes = 4096;
    ::setsockopt(peer.stream.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer.stream.native_handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        peer.stream.close();
    }
    return peer;
}

// The room's own end of the peer's connection gets a small sending buffer
// too, so that the frames it cannot send pile up in the member's queue at
// once; false while the room has not taken the connection yet.
bool narrow_room_side(const RawPeer& peer, std::uint16_t room_port) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(peer.stream.native_handle(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
    bool found = false;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, remote{};
        socklen_t local_length = sizeof local, remote_length = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != room_port || remote.sin_port != own.sin_port) continue;
        int bytes = 4096;
        found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 || found;
    }
    return found;
}

std::size_t count_messages(const testkit::LogCapture& log, std::string_view text) {
    auto messages = log.messages("orvane_core::room");
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

// The room's own deadlines (5 s): a member that stops reading must not hold
// the others up for that long. The stalling peer greets, then sends `Playing`
// without ever reading, so every list the room sends it piles up; it joins
// again each time the room drops it.
TEST(RoomStall, AMemberThatNeverReadsHoldsUpNobodyElse) {
    testkit::LogCapture log("info");
    auto room = open_room("R", "", 16, loopback_room());
    auto a = join(room, "A");
    auto b = join(room, "B");
    ASSERT_TRUE(a.shared && b.shared);
    auto link_b = room_clear_received(b);

    std::atomic<bool> done{false};
    std::thread stalling([&] {
        while (!done) {
            auto peer = narrow_peer(room.port());
            if (!peer.stream.valid() || !peer.send(member::Greeting{1, "Stuck", ""})) continue;
            eventually([&] { return narrow_room_side(peer, room.port()); }, 1000ms);
            // Until the room drops it, which makes these writes fail.
            while (!done && peer.send(member::Playing{std::string(200, 'p')})) std::this_thread::sleep_for(1ms);
            // A rejoin before the old entry is gone would be turned away.
            const std::size_t left = count_messages(log, "Stuck left the room");
            eventually([&] { return done || count_messages(log, "Stuck left the room") > left; }, 2000ms);
        }
    });

    std::uint16_t mark = 0;
    std::chrono::milliseconds slowest{0};
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        ++mark;
        const Bytes payload{static_cast<std::uint8_t>(mark), static_cast<std::uint8_t>(mark >> 8)};
        const auto sent = std::chrono::steady_clock::now();
        a.sender.send(member::Forward{b.shared->mac, payload});
        bool arrived = eventually([&] {
            auto frames = take_room_frames(link_b);
            return std::any_of(frames.begin(), frames.end(), [&](const ReceivedFrame& f) { return f.payload == payload; });
        }, 6000ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_TRUE(arrived) << "frame " << mark;
        slowest = std::max(slowest, took);
        std::this_thread::sleep_until(sent + 200ms);
    }
    done = true;
    stalling.join();
    EXPECT_LT(slowest, 500ms) << "the slowest of " << mark << " frames from A to B took " << slowest.count() << " ms";
    // Dropped round after round, while A and B stayed.
    EXPECT_GE(count_messages(log, "Stuck left the room"), 2u);
    EXPECT_EQ(count_messages(log, "A left the room"), 0u);
    EXPECT_EQ(count_messages(log, "B left the room"), 0u);
    EXPECT_TRUE(a.shared->connected && b.shared->connected);
}

// Run as a process of its own: it lowers the process's descriptor limit.
TEST(RoomDescriptorsProcess, AcceptingGoesOnAfterDescriptorsRanOut) {
    testkit::LogCapture log("info");
    auto room = open_room("R");
    // The peer's socket is made first; it connects once descriptors ran out.
    RawPeer peer{platform::TcpStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    ASSERT_TRUE(peer.stream.valid());
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The lowest free descriptor: with the limit there, no new one can open.
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(room.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = ::connect(peer.stream.native_handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    bool refused = eventually([&] { return log.contains("Too many open files"); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(admitted_raw(peer, "Late"));
}

}  // namespace

// Joining a room and the link's queues: the join's error texts against raw
// hosts, bounded queues both ways, and closing while a link is held.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "room_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace room_test;

// A host that takes one connection and hands it to `serve`.
class RawHost {
public:
    // Port 0 lets the system pick a free port, which `address` then gives. Whatever `serve`
    // captures by reference must be declared before the host, because the thread uses it until the
    // destructor has joined.
    explicit RawHost(std::function<void(platform::TcpStream&)> serve) {
        auto listener = platform::TcpListener::bind("127.0.0.1", 0);
        EXPECT_TRUE(listener);
        listener_ = std::move(*listener);
        port_ = *listener_.local_port();
        // The thread holds `this`, so the host must stay where it was built.
        thread_ = std::thread([this, serve = std::move(serve)] {
            for (;;) {
                auto accepted = listener_.accept();
                if (!accepted) return;
                // An accept without an error may still bring no connection; the loop then tries
                // again, while an error ends the thread.
                if (!accepted->has_value()) continue;
                // The stream is local to the thread, so the connection closes as soon as `serve`
                // returns.
                platform::TcpStream stream = std::move((*accepted)->stream);
                serve(stream);
                return;
            }
        });
    }
    // Waits for `serve` to return, so a test has to connect once and let its handler come to an
    // end.
    ~RawHost() { thread_.join(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// False when nothing comes within two seconds or when the first message is something other than a
// greeting.
bool read_greeting(platform::TcpStream& stream) {
    auto greeting = read_member_message(stream, std::chrono::steady_clock::now() + 2s);
    return greeting && std::holds_alternative<member::Greeting>(*greeting);
}

// Waits until the joining side has closed its end.
void wait_for_end(platform::TcpStream& stream) {
    std::uint8_t byte;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Bytes that arrive are thrown away; the loop ends when a read fails, by the stream's end or
    // by the five-second deadline.
    while (stream.read_exact({&byte, 1}, deadline)) {
    }
}

TEST(RoomJoin, FailuresGiveTheirTextsAndLeaveNoThread) {
    auto unusable = join_room("nohost", "Ann", "", quick_join());
    ASSERT_FALSE(unusable);
    EXPECT_TRUE(unusable.error().message.starts_with("nohost is not an address, ")) << unusable.error().message;

    std::uint16_t closed_port = 0;
    {
        auto listener = platform::TcpListener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener);
        // The listener is dropped at the end of this block, which leaves a port number with nobody
        // listening on it.
        closed_port = *listener->local_port();
    }
    auto closed = join_room("127.0.0.1:" + std::to_string(closed_port), "Ann", "", quick_join());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, fmt::format("could not reach 127.0.0.1:{}, Connection refused", closed_port));

    {
        // The host keeps the connection open without a word, so the join fails by its time-out and
        // not by the stream ending.
        RawHost silent([](platform::TcpStream& stream) { wait_for_end(stream); });
        auto joined = join_room(silent.address(), "Ann", "", quick_join());
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, "the room did not answer, Connection timed out");
    }
    {
        // A whole Admitted, a byte every 50 ms: the answer's time-out covers
        // the frame, not each byte.
        RawHost trickle([](platform::TcpStream& stream) {
            if (!read_greeting(stream)) return;
            auto frame = host_message_frame(host::Admitted{broadcast_mac, "R"});
            for (std::uint8_t byte : *frame) {
                // Once the joining side has given up and closed, writing fails and the handler
                // stops.
                if (!stream.write_all({&byte, 1})) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        auto joined = join_room(trickle.address(), "Ann", "", quick_join());
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, "the room did not answer, Connection timed out");
    }
    {
        RawHost wrong([](platform::TcpStream& stream) {
            // The greeting is read first, so that the join gets a well-formed message that is
            // merely the wrong one for an answer.
            if (!read_greeting(stream)) return;
            (void)write_host_message(stream, host::MemberList{});
            wait_for_end(stream);
        });
        auto joined = join_room(wrong.address(), "Ann", "", quick_join());
        ASSERT_FALSE(joined);
        EXPECT_EQ(joined.error().message, "the room answered something else");
    }
    // The raw hosts have been joined by now, and no thread whose name starts with \"room\" may
    // remain from the four failed joins.
    EXPECT_TRUE(room_threads().empty());
}

TEST(RoomJoin, TheReceivedQueueKeepsTheNewestFrames) {
    auto room = open_room("R");
    auto a = join(room, "A");
    auto b = join(room, "B");
    ASSERT_TRUE(a.shared && b.shared);
    auto early = room_clear_received(b);
    a.sender.send(member::Forward{b.shared->mac, {0xEE}});
    // The frame must have arrived before the next link is made, or there would be nothing old for
    // it to clear.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(b.shared->received_mutex);
        return !b.shared->received.empty();
    }));
    // A new link does not see what came before it.
    auto link = room_clear_received(b);
    // In two halves, so the sending channel's own bound never drops one.
    for (std::uint32_t i = 0; i < 4097; ++i) {
        if (i == 2048) {
            // The second half waits until the first has left the sender's queue.
            ASSERT_TRUE(eventually([&] { return a.sender.queued_bytes() == 0; }));
        }
        // The payload is the frame's number, low byte first, so each frame can be told apart: 258
        // is sent as 2, 1.
        a.sender.send(member::Forward{b.shared->mac, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}});
    }
    auto last_arrived = [&] {
        std::lock_guard lock(b.shared->received_mutex);
        // This is frame 4096, the last one sent: 0x1000 with its low byte first.
        return !b.shared->received.empty() && b.shared->received.back().payload == Bytes{0x00, 0x10};
    };
    ASSERT_TRUE(eventually(last_arrived));
    auto frames = take_room_frames(link);
    ASSERT_EQ(frames.size(), 4096u);
    for (std::uint32_t i = 0; i < 4096; ++i) {
        // 4097 frames were sent and 4096 are kept, so frame 0 is the one dropped and place 0 holds
        // frame 1.
        std::uint32_t sent = i + 1;
        ASSERT_EQ(frames[i].payload, (Bytes{static_cast<std::uint8_t>(sent), static_cast<std::uint8_t>(sent >> 8)}));
    }
    EXPECT_TRUE(take_room_frames(link).empty());
    EXPECT_TRUE(take_room_frames(early).empty());
}

TEST(RoomJoin, ReceivedFramesAreBoundedByBytesToo) {
    RoomShared shared;
    // Calls the queue directly, without a room. Each frame is 1 MiB filled with its own number,
    // and 82 frames are far below the bound of 4096, so just the bound on bytes can act.
    for (int i = 0; i < 82; ++i) queue_received(shared, ReceivedFrame{broadcast_mac, Bytes(1 << 20, std::uint8_t(i))});
    ASSERT_EQ(shared.received.size(), 80u);
    // Frames 0 and 1 made way for the last two, so the oldest one left is number 2.
    EXPECT_EQ(shared.received.front().payload[0], 2);
    EXPECT_EQ(shared.received_bytes, std::size_t{80} << 20);
}

TEST(RoomJoin, QueuedBytesCountWhatWaitsForAStalledHost) {
    constexpr int frames = 400;
    // Both are shared with the host's thread and declared before the host, whose destructor waits
    // for that thread.
    std::atomic<bool> read_them{false};
    std::atomic<int> got{0};
    RawHost stalled([&](platform::TcpStream& stream) {
        if (!read_greeting(stream)) return;
        (void)write_host_message(stream, host::Admitted{broadcast_mac, "R"});
        while (!read_them) std::this_thread::sleep_for(2ms);
        while (got < frames && read_member_message(stream)) ++got;
        // Holds the connection open after the last frame, so the queue is checked on a link that
        // still stands.
        wait_for_end(stream);
    });
    auto joined = join_room(stalled.address(), "Ann", "", quick_join());
    ASSERT_TRUE(joined) << joined.error().message;
    auto link = room_clear_received(*joined);
    // 400 frames of 32 KiB make 12.5 MiB, meant to be well beyond what the sockets take up while
    // the host is not reading.
    for (int i = 0; i < frames; ++i) link.send(member::Forward{broadcast_mac, Bytes(32 * 1024, 0x11)});
    EXPECT_GT(link.queued_bytes(), std::size_t{1} << 20);
    read_them = true;
    EXPECT_TRUE(eventually([&] { return got == frames; }));
    EXPECT_EQ(link.queued_bytes(), 0u);
    // Closing this end lets the host's handler finish its wait.
    close_connection(*joined);
}

TEST(RoomJoin, SendsPastTheChannelsBoundAreDroppedWithOneWarning) {
    testkit::LogCapture log("warn");
    SendChannel channel;
    // The channel is a local variable, so the pointer gets a deleter that does nothing. No thread
    // empties this channel, and what is sent stays queued.
    RoomSender sender(std::shared_ptr<SendChannel>(&channel, [](SendChannel*) {}));
    // Three messages go past the bound, yet the log must hold a single warning.
    for (std::size_t i = 0; i < max_queued_messages + 3; ++i) sender.send(member::Playing{"x"});
    EXPECT_EQ(log.messages("orvane_core::room"),
              std::vector<std::string>{"the room link is behind, messages are being dropped"});
    RoomSender bytes_sender(std::shared_ptr<SendChannel>(new SendChannel));
    for (int i = 0; i < 20; ++i) bytes_sender.send(member::Forward{broadcast_mac, Bytes(1 << 20, 0)});
    EXPECT_LE(bytes_sender.queued_bytes(), max_queued_bytes);
    // The queue must also fill up to near its bound: with messages of 1 MiB, less than two of them
    // may be missing.
    EXPECT_GT(bytes_sender.queued_bytes(), max_queued_bytes - (std::size_t{2} << 20));
}

TEST(RoomJoin, ATooLargeMessageIsDroppedAndTheLinkStays) {
    auto room = open_room("R");
    auto a = join(room, "A");
    auto b = join(room, "B");
    ASSERT_TRUE(a.shared && b.shared);
    auto link = room_clear_received(b);
    a.sender.send(member::Forward{broadcast_mac, Bytes(70000, 0)});
    a.sender.send(member::Forward{broadcast_mac, {7}});
    std::vector<ReceivedFrame> got;
    ASSERT_TRUE(eventually([&] {
        // Taking frames empties the queue, so each poll has to keep what it took.
        for (auto& frame : take_room_frames(link)) got.push_back(frame);
        return !got.empty();
    }));
    // The small frame was sent second and arrives first, which shows that the large one never
    // reached the other member.
    EXPECT_EQ(got.front().payload, Bytes{7});
    EXPECT_TRUE(a.shared->connected);
}

TEST(RoomJoin, DroppingTheConnectionWhileALinkIsHeldEndsItsThreads) {
    testkit::LogCapture log("info");
    auto room = open_room("R");
    // Declared outside the block so that it outlives the connection it comes from.
    RoomLink link;
    {
        auto a = join(room, "A");
        ASSERT_TRUE(a.shared);
        link = room_clear_received(a);
    }
    // Checked without polling: the link must already be down when the connection's destructor
    // returns.
    EXPECT_FALSE(link.connected());
    link.send(member::Playing{"late"});
    EXPECT_EQ(link.queued_bytes(), 0u);
    EXPECT_TRUE(log.contains("left the room"));
    // The host learns of the departure on its own side, so this one is polled.
    EXPECT_TRUE(eventually([&] { return room_member_snapshot(room).empty(); }));
    // The room has threads of its own, which must end before the check for leftover ones.
    close_room(room);
    EXPECT_TRUE(room_threads().empty());
}

TEST(RoomJoin, TheHostClosingTheRoomEndsTheLink) {
    testkit::LogCapture log("info");
    auto room = open_room("R");
    auto a = join(room, "A");
    ASSERT_TRUE(a.shared);
    // The list has to arrive before the room closes, or the last check would have nothing to find.
    ASSERT_TRUE(eventually([&] { return member_names(*a.shared) == std::vector<std::string>{"A"}; }));
    close_room(room);
    EXPECT_TRUE(eventually([&] { return !a.shared->connected.load(); }));
    // The list stays readable after the link is gone.
    EXPECT_EQ(member_names(*a.shared), std::vector<std::string>{"A"});
}

}  // namespace

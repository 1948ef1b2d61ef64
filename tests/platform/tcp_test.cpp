// TCP on 127.0.0.1: binding to port 0, the non-blocking accept, deadlines on
// reads, duplicated handles, shutting down, and the resolver's failures.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;

// Written with the first octet in the top byte: 0x7F is 127 and the low 0x01 is the final 1.
constexpr std::uint32_t loopback = 0x7F000001;

struct Pair {
    TcpListener listener;
    TcpStream client;
    TcpStream server;
};

// Checks here use EXPECT because the fatal ASSERT macros can only be used in functions that return
// void. The listener travels in the pair too, so it stays open as long as the two streams do.
Pair connected_pair() {
    Pair pair;
    auto listener = TcpListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    pair.listener = std::move(*listener);
    EXPECT_TRUE(pair.listener.set_blocking(false));
    auto port = pair.listener.local_port();
    EXPECT_TRUE(port && *port != 0);
    // Nobody has connected yet, so the accept must succeed with no value inside: neither an error
    // nor a wait.
    auto nothing = pair.listener.accept();
    EXPECT_TRUE(nothing && !nothing->has_value());
    auto client = TcpStream::connect({loopback, *port}, 1000ms);
    EXPECT_TRUE(client) << client.error().message;
    pair.client = std::move(*client);
    // The accept may still come up empty right after connect returns, so it is polled up to 1000
    // times with a 1 ms sleep between tries.
    for (int tries = 0; tries < 1000; ++tries) {
        auto accepted = pair.listener.accept();
        EXPECT_TRUE(accepted);
        if (accepted && accepted->has_value()) {
            pair.server = std::move((*accepted)->stream);
            EXPECT_EQ((*accepted)->peer.ipv4, loopback);
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(pair.server.valid());
    return pair;
}

TEST(PlatformTcp, BytesGoBothWaysThroughDuplicatedHandles) {
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.set_no_delay(true));
    auto writer = pair.client.duplicate();
    ASSERT_TRUE(writer);
    std::vector<std::uint8_t> sent = {1, 2, 3, 4, 5};
    // The bytes leave through the duplicate rather than the original handle; both refer to one
    // connection, so the server side reads them as usual.
    ASSERT_TRUE(writer->write_all(sent, std::chrono::steady_clock::now() + 1s));
    std::vector<std::uint8_t> got(5);
    ASSERT_TRUE(pair.server.read_exact(got, std::chrono::steady_clock::now() + 1s));
    EXPECT_EQ(got, sent);
    auto peer = pair.server.peer_address();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(platform::format_socket_address(*peer).starts_with("127.0.0.1:"));
}

TEST(PlatformTcp, AReadPastItsDeadlineTimesOut) {
    auto pair = connected_pair();
    std::uint8_t byte = 0;
    // One byte arrives while two are asked for, so the read gets partway and then has to run into
    // its 20 ms deadline.
    ASSERT_TRUE(pair.client.write_all({&byte, 1}));
    std::vector<std::uint8_t> two(2);
    auto read = pair.server.read_exact(two, std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "Connection timed out");
}

TEST(PlatformTcp, ShuttingDownEndsTheOtherSidesReadAndWritesFailWithoutASignal) {
    auto pair = connected_pair();
    auto reader = pair.server.duplicate();
    ASSERT_TRUE(reader);
    // The client shuts down both directions, which the server's side sees as end of stream. The
    // read goes through a duplicate and has no deadline, so only that end can finish it.
    pair.client.shutdown_both();
    std::uint8_t byte;
    auto read = reader->read_exact({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the connection ended");
    pair.client.close();
    std::vector<std::uint8_t> big(1 << 20, 0);
    bool failed = false;
    // A write after the peer has closed can still be taken into the socket buffer before the reset
    // comes back, so up to eight writes of 1 MiB are tried until one fails. A SIGPIPE with its
    // default action would kill the test program here.
    for (int i = 0; i < 8 && !failed; ++i) failed = !pair.server.write_all(big);
    EXPECT_TRUE(failed);
}

TEST(PlatformTcp, ResolvingNeedsAHostAndAPort) {
    auto local = platform::resolve_host_port("127.0.0.1:24873");
    ASSERT_TRUE(local);
    ASSERT_FALSE(local->empty());
    EXPECT_EQ(local->front(), (platform::SocketAddress{loopback, 24873}));
    // In order: no colon, an empty port, a port one above the 16-bit maximum of 65535, and a port
    // that is not a number.
    for (const char* bad : {"nohost", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x"}) {
        auto resolved = platform::resolve_host_port(bad);
        EXPECT_FALSE(resolved) << bad;
    }
    EXPECT_FALSE(TcpListener::bind("not an address", 0));
}

}  // namespace

// Room frames against hand-typed bytes, and a reader fed bad frames through
// a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "orvane_core/room/frame.h"
#include "orvane_core/state/encoding.h"

namespace {

using namespace orvane_core::room;
using orvane_core::state::encoding_error_message;
using orvane_core::state::EncodingError;
using Bytes = std::vector<std::uint8_t>;

// Checks the frame encoder against bytes typed by hand, then drives the readers over a connected
// pair of local stream sockets, so damaged frames reach them the same way written ones do. A frame
// is a four-byte little-endian length followed by a body whose first byte is the message's index
// in its variant. The tests write through one end and read through the other; where a bad frame is
// needed, the length and body are put together by hand and sent raw. Read failures are compared by
// their message text.
constexpr MacAddress first_member{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x01}};

// A stream socket keeps no message boundaries, so the reader has to find the end of a frame from
// its length. The cases that loop build a new pair each time, so bytes left unread by one case
// can't reach the next.
struct StreamPair {
    platform::TcpStream writer;
    platform::TcpStream reader;
    StreamPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        writer = platform::TcpStream(ends[0]);
        reader = platform::TcpStream(ends[1]);
    }
    // A failed ASSERT here returns from send alone; the calling test carries on with its next
    // line.
    void send(const Bytes& bytes) { ASSERT_TRUE(writer.write_all(bytes)); }
};

// Lowest byte first, counting the body without these four bytes: 65537 is 0x00010001 and gives 01
// 00 01 00.
Bytes frame_of_length(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::string kind_text(EncodingError kind) { return std::string(encoding_error_message(kind)); }

TEST(RoomFrame, MessagesEncodeToTheirTypedBytes) {
    auto greeting = member_message_frame(member::Greeting{1, "Ann", ""});
    ASSERT_TRUE(greeting);
    // The length 7 is one index byte, one version byte, the name's length and its three letters,
    // and one zero length for the empty password.
    EXPECT_EQ(*greeting, (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x41, 0x6E, 0x6E, 0x00}));

    auto admitted = host_message_frame(host::Admitted{first_member, "R"});
    ASSERT_TRUE(admitted);
    // Skips the four length bytes. The address follows the index as six bare bytes with no count,
    // while the room name has its length in front.
    EXPECT_EQ(Bytes(admitted->begin() + 4, admitted->end()),
              (Bytes{0x00, 0x02, 0x4F, 0x52, 0x00, 0x00, 0x01, 0x01, 0x52}));

    // Playing and TurnedAway share the text variant at index 1.
    auto playing = member_message_frame(member::Playing{"X"});
    auto away = host_message_frame(host::TurnedAway{"X"});
    ASSERT_TRUE(playing && away);
    // Nothing in the bytes tells the two apart, so the direction of the connection decides which
    // reader must be used.
    EXPECT_EQ(*playing, *away);
    EXPECT_EQ(*playing, (Bytes{0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 'X'}));
}

TEST(RoomFrame, EveryMessageReadsBackAsWritten) {
    const std::vector<MemberMessage> members = {member::Greeting{7, "ann", "pw"}, member::Playing{""},
                                                member::Forward{broadcast_mac, {1, 2, 3}}};
    for (const auto& message : members) {
        StreamPair pair;
        ASSERT_TRUE(write_member_message(pair.writer, message));
        auto read = read_member_message(pair.reader);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, message);
    }
    // Covers a list with and without members, and a payload of 1000 bytes, whose length no longer
    // fits one varint byte (E8 07).
    const std::vector<HostMessage> hosts = {
        host::Admitted{first_member, "Room"}, host::TurnedAway{"no"},
        host::MemberList{{RoomMember{"Ann", first_member, "Fennix Clash"}, RoomMember{"Bo", broadcast_mac, ""}}},
        host::MemberList{}, host::Forwarded{first_member, Bytes(1000, 0xAB)}};
    for (const auto& message : hosts) {
        StreamPair pair;
        ASSERT_TRUE(write_host_message(pair.writer, message));
        auto read = read_host_message(pair.reader);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, message);
    }
}

TEST(RoomFrame, LengthIsCheckedBeforeTheBodyIsRead) {
    {
        // Exactly 65536: a Forward whose byte string fills the body.
        Bytes body = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The 7 bytes so far are the index and the address, and 3 more hold the payload's length,
        // which leaves 65526. As a varint that is F6 FF 03: 118 + 127 * 128 + 3 * 16384.
        const std::size_t payload = 65536 - body.size() - 3;
        body.insert(body.end(), {static_cast<std::uint8_t>(0x80 | (payload & 0x7F)),
                                 static_cast<std::uint8_t>(0x80 | ((payload >> 7) & 0x7F)),
                                 static_cast<std::uint8_t>(payload >> 14)});
        body.resize(65536, 0x5A);
        StreamPair pair;
        Bytes frame = frame_of_length(65536);
        frame.insert(frame.end(), body.begin(), body.end());
        // The frame may be larger than the socket buffer, and a write from this thread would then
        // block with nobody reading. The join comes before the assertion, because returning with a
        // joinable thread would end the process.
        std::thread writer([&] { pair.send(frame); });
        auto read = read_member_message(pair.reader);
        writer.join();
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(std::get<member::Forward>(*read).payload.size(), payload);
    }
    {
        // 65537 fails at once; the body bytes behind it stay unread.
        StreamPair pair;
        // One byte over the limit is declared but a single body byte is sent. A reader that went
        // for the body would take that byte and wait for more.
        Bytes frame = frame_of_length(65537);
        frame.push_back(0x00);
        pair.send(frame);
        auto read = read_member_message(pair.reader);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, message_too_large);
        // Starts as something other than the sent 0x00, so the comparison shows that the byte
        // really came from the socket.
        std::uint8_t left = 0xFF;
        ASSERT_TRUE(pair.reader.read_exact({&left, 1}));
        EXPECT_EQ(left, 0x00);
    }
}

TEST(RoomFrame, WriterRefusesABodyOverTheLimitAndSendsNothing) {
    StreamPair pair;
    auto written = write_member_message(pair.writer, member::Forward{first_member, Bytes(65536, 0)});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, message_too_large);
    // Ends the stream so that the read below returns instead of waiting. Bytes sent earlier would
    // still be delivered first, so an immediate end means none were.
    pair.writer.shutdown_both();
    std::uint8_t byte;
    auto read = pair.reader.read_exact({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "the connection ended");
}

struct BadBody {
    std::string label;
    bool member;
    Bytes body;
    EncodingError kind;
};

TEST(RoomFrame, BadBodiesFailWithTheEncodingsKind) {
    // The name C3 28 fails because C3 needs a following byte in 80 to BF. FF FF FF FF 0F is a
    // count of 4294967295 with no entries behind it, so the answer has to come from the missing
    // bytes, not from an attempt to make room for that many.
    const std::vector<BadBody> cases = {
        {"empty member body", true, {}, EncodingError::InputEnded},
        {"empty host body", false, {}, EncodingError::InputEnded},
        {"member index 3", true, {0x03}, EncodingError::ReadRefused},
        {"host index 4", false, {0x04}, EncodingError::ReadRefused},
        {"name not UTF-8", true, {0x00, 0x01, 0x02, 0xC3, 0x28, 0x00}, EncodingError::InvalidUtf8},
        {"over-long varint", true, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, EncodingError::VarintTooLong},
        {"member list count past the bytes", false, {0x02, 0x05, 0x00}, EncodingError::InputEnded},
        {"huge member list count", false, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, EncodingError::InputEnded},
    };
    for (const auto& c : cases) {
        StreamPair pair;
        Bytes frame = frame_of_length(static_cast<std::uint32_t>(c.body.size()));
        frame.insert(frame.end(), c.body.begin(), c.body.end());
        // The writer stays open and the length matches the body, so InputEnded here comes from
        // decoding the body and not from the socket closing.
        pair.send(frame);
        std::string error;
        if (c.member) {
            auto message = read_member_message(pair.reader);
            ASSERT_FALSE(message) << c.label;
            error = message.error().message;
        } else {
            auto message = read_host_message(pair.reader);
            ASSERT_FALSE(message) << c.label;
            error = message.error().message;
        }
        EXPECT_EQ(error, kind_text(c.kind)) << c.label;
    }
}

TEST(RoomFrame, ExtraBytesAfterAMessageAreIgnored) {
    StreamPair pair;
    // The length of 5 covers index 2, a count of 0 and three bytes the message has no use for.
    pair.send({0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0xEE, 0xEE, 0xEE});
    auto read = read_host_message(pair.reader);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, HostMessage(host::MemberList{}));
}

TEST(RoomFrame, AFrameCutShortEndsTheRead) {
    // The first cut falls inside the length; the second declares seven body bytes and brings two.
    for (const Bytes& cut : {Bytes{0x07, 0x00}, Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x01}}) {
        StreamPair pair;
        pair.send(cut);
        pair.writer.shutdown_both();
        auto read = read_member_message(pair.reader);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "the connection ended");
    }
}

TEST(RoomFrame, LogTextEscapesControlsAndBadBytes) {
    EXPECT_EQ(escape_for_log("Ann"), "Ann");
    EXPECT_EQ(escape_for_log("Zoë"), "Zoë");
    EXPECT_EQ(escape_for_log("a\nb"), "a\\u{a}b");
    // C2 85 is valid UTF-8 for the control character U+0085, so it is escaped by code point. The
    // lone FF below is no character at all and is escaped as a byte.
    EXPECT_EQ(escape_for_log("\x7F\xC2\x85"), "\\u{7f}\\u{85}");
    EXPECT_EQ(escape_for_log("\xFF" "x"), "\\xffx");
}

}  // namespace

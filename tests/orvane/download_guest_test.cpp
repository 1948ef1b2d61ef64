// The Download Play guest in a room whose host is played by hand: the
// host's frames, from the session's host or any forged sender, are written
// to the guest's connection, and what the guest sends is read back from it.
#include <gtest/gtest.h>

#include <memory>

#include "../orvane-core/room_fixture.h"
#include "orvane/download_guest.h"
#include "testkit/dump_builder.h"
#include "testkit/smdh_builder.h"
#include "testkit/testkit.h"

namespace {

namespace room = orvane_core::room;
namespace net = orvane_core::room::net;
using Bytes = std::vector<std::uint8_t>;
using namespace orvane;

// Without an SMDH title the offer list shows this id as sixteen hex digits, "00040001000F1A20",
// which OffersAndTheirList compares as text.
constexpr std::uint64_t child_id = 0x00040001000F1A20;
const room::MacAddress host_mac{{0x02, 0x4F, 0x52, 0, 0, 1}};
const room::MacAddress guest_mac{{0x02, 0x4F, 0x52, 0, 0, 2}};
// Where the test's own mark goes, behind what the guest sent.
const room::MacAddress mark_mac{{0x02, 0x4F, 0x52, 0xFF, 0xFF, 0xFF}};

// The default content is 0x9000 = 36,864 bytes, more than one 32,768-byte piece, so a transfer of
// this CIA has a first piece and a rest. The title id can be changed to build a well-formed CIA
// that is not the offered child.
Bytes child_cia(std::uint64_t title_id = child_id, std::size_t content = 0x9000) {
    testkit::CiaSpec spec;
    spec.title_id = title_id;
    spec.contents = {{0, 0, 0, Bytes(content, 0x5C)}};
    return testkit::build_cia(spec).bytes;
}

// Members are built in the order they stand, and each needs the ones above: the connection comes
// from the room, the guest from the connection and the clock. A test writes with from or
// host_says, lets poll hand the frames to the guest, then looks at state() and sent(). The guest
// does nothing by itself between polls, so each state can be checked before the next frame goes
// out.
struct Guest : ::testing::Test {
    testkit::FakeClock clock;
    room_test::RawRoomHost room_host;
    room::RoomConnection connection = room_host.admit("Guest", guest_mac, {{"Hostess", host_mac, ""}});
    DownloadGuest guest = new_download_guest(room::room_clear_received(connection), clock);
    // Frames written to the guest that its link has not taken yet.
    std::size_t written = 0;

    // Only writes the frame and counts it; the guest sees it at the next poll. Several calls
    // before one poll give the guest a whole batch at once, as the test of 40 offers does.
    void from(const room::MacAddress& mac, const room::NetMessage& message) {
        ASSERT_TRUE(room_host.forward(mac, message));
        written += 1;
    }
    // Polls once every written frame has reached the link.
    void poll() {
        // The frames cross a real connection, so polling at once could run before they arrive and
        // the test would fail now and then. The lock is needed because another thread fills the
        // received list meanwhile.
        ASSERT_TRUE(room_test::eventually([&] {
            std::lock_guard lock(connection.shared->received_mutex);
            return connection.shared->received.size() >= written;
        }));
        // Counting starts again from zero because the guest's poll below takes what has arrived. A
        // count carried over would make the next wait expect frames that are already gone.
        written = 0;
        dlp_guest_poll(guest);
    }
    void host_says(const room::NetMessage& message) {
        from(host_mac, message);
        poll();
    }
    // What the guest sent, in order: everything the room got before a mark
    // the test sends through the same channel.
    std::vector<room::NetMessage> sent() {
        // The channel keeps its order, so once the mark comes out, everything the guest sent
        // earlier has been read. This proves that nothing was sent without waiting for a timeout.
        connection.sender.send(room::member::Forward{mark_mac, {}});
        std::vector<room::NetMessage> out;
        for (;;) {
            auto message = room_host.receive();
            // Null both when nothing arrived and when the room got something other than a Forward;
            // either ends the loop, so a missing mark cannot hang the test.
            auto* forward = message ? std::get_if<room::member::Forward>(&*message) : nullptr;
            if (forward == nullptr) {
                ADD_FAILURE() << "the mark never came";
                break;
            }
            if (forward->to == mark_mac) break;
            // Whatever the guest sends must be addressed to the host alone.
            EXPECT_EQ(forward->to, host_mac);
            out.push_back(room::decode_net_message(forward->payload).value());
        }
        return out;
    }
    // An offer with no SMDH, 0 of 4 guest places taken and a host that can send the child. The
    // list test varies these last values to get its notes.
    room::Offer offer(std::uint64_t child = child_id) { return room::Offer{child, {}, 1000, 0, 4, true}; }
    // Joined, told to start, with nothing received yet.
    void downloading(std::uint64_t offered = child_id) {
        // The offer goes first, since the guest joins by the host's address. After the join come
        // the host's acceptance and its start, each polled on its own.
        host_says(net::DlpOffer{offer(offered)});
        dlp_guest_join(guest, host_mac, room::make_node_info(1, "Guest"), false);
        host_says(net::DlpTaken{2});
        host_says(net::DlpStart{});
        // Throws away the join and the request for the child, so that a later sent() holds only
        // what the test itself caused.
        sent();
    }
    // Each piece carries its offset and the total of the whole file. For 5,000 bytes there is one
    // piece at 0; for child_cia() the second starts at 32,768 and is shorter. The total is passed
    // separately so a test may state one that differs from the bytes.
    void pieces_of(const Bytes& bytes, std::uint64_t total) {
        for (std::size_t at = 0; at < bytes.size(); at += 32'768) {
            const std::size_t end = std::min(bytes.size(), at + 32'768);
            host_says(net::DlpPiece{at, total, Bytes(bytes.begin() + at, bytes.begin() + end)});
        }
    }
    // Throws when there is no session, so it may be called only after a join.
    const DownloadState& state() { return guest.session.value().state; }
    std::string failure() {
        auto* failed = std::get_if<download::Failed>(&state());
        return failed ? failed->text : "";
    }
};

// Walks one session through its states in order: Asking, Joined, Downloading, Ready, Starting,
// checking the guest's answer at each step that has one.
TEST_F(Guest, JoinsDownloadsAndStarts) {
    host_says(net::DlpOffer{offer()});
    ASSERT_EQ(guest.offers.size(), 1u);
    dlp_guest_join(guest, host_mac, room::make_node_info(7, "Guest"), false);
    auto joined = sent();
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<net::DlpJoin>(joined[0]));
    EXPECT_TRUE(std::holds_alternative<download::Asking>(state()));
    host_says(net::DlpPiece{0, 10, Bytes(10, 1)});
    EXPECT_TRUE(std::holds_alternative<download::Asking>(state())) << "no piece before the start";
    host_says(net::DlpTaken{2});
    EXPECT_TRUE(std::holds_alternative<download::Joined>(state()));
    host_says(net::DlpStart{});
    // The guest joined with false, having no copy of the child, so its answer to the start asks
    // for it.
    EXPECT_EQ(sent(), (std::vector<room::NetMessage>{net::DlpNeed{true}}));

    const Bytes cia = child_cia();
    // The steps below split the file after 32,768 bytes and need something left for a second
    // piece.
    ASSERT_GT(cia.size(), 32'768u);
    host_says(net::DlpPiece{0, cia.size(), Bytes(cia.begin(), cia.begin() + 32'768)});
    auto* progress = std::get_if<download::Downloading>(&state());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->received, 32'768u);
    EXPECT_EQ(progress->total, cia.size());
    // Offset 0 is behind the 32,768 bytes already held. Appending this piece would repeat the
    // start of the file, so the count must not move.
    host_says(net::DlpPiece{0, cia.size(), Bytes(cia.begin(), cia.begin() + 32'768)});
    EXPECT_EQ(std::get<download::Downloading>(state()).received, 32'768u) << "out of order: ignored";
    // This piece starts exactly where the received bytes end and fills the total, which makes the
    // session Ready and sends DlpReady.
    host_says(net::DlpPiece{32'768, cia.size(), Bytes(cia.begin() + 32'768, cia.end())});
    EXPECT_TRUE(std::holds_alternative<download::Ready>(state()));
    EXPECT_EQ(sent(), (std::vector<room::NetMessage>{net::DlpReady{}}));

    // Twelve bytes for a ten-byte passphrase: the first nine are taken and the tenth stays 0, so
    // 10, 11 and 12 are dropped.
    host_says(net::DlpBegin{Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}});
    auto* starting = std::get_if<download::Starting>(&state());
    ASSERT_NE(starting, nullptr);
    EXPECT_EQ(starting->child, cia);
    EXPECT_EQ(starting->host, host_mac);
    EXPECT_EQ(starting->passphrase, (std::array<std::uint8_t, 10>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
    dlp_guest_leave(guest);
    EXPECT_TRUE(sent().empty()) << "a started session leaves without a word";
}

// Joining with true means a copy is at hand: the start leads straight to Ready, without a piece.
// The start also comes here without a DlpTaken before it, and the guest accepts that.
TEST_F(Guest, WithTheChildAtHandNothingIsDownloaded) {
    host_says(net::DlpOffer{offer()});
    dlp_guest_join(guest, host_mac, room::make_node_info(7, "Guest"), true);
    host_says(net::DlpStart{});
    EXPECT_TRUE(std::holds_alternative<download::Ready>(state()));
    auto messages = sent();
    // The join is still in the list ahead of this answer, so only the last message is compared.
    EXPECT_EQ(messages.back(), room::NetMessage{net::DlpNeed{false}});
    // A passphrase shorter than nine bytes leaves the rest at zero.
    host_says(net::DlpBegin{Bytes{1, 2, 3, 4}});
    auto& starting = std::get<download::Starting>(state());
    EXPECT_FALSE(starting.child);
    EXPECT_EQ(starting.passphrase, (std::array<std::uint8_t, 10>{1, 2, 3, 4}));
}

TEST_F(Guest, WhatTheHostSendsMustBeTheOfferedChild) {
    const Bytes cia = child_cia();
    struct Case {
        const char* what;
        std::function<void(Guest&)> send;
    };
    const Case cases[] = {
        {"a total that changes",
         [&](Guest& g) {
             // The second piece continues at the right offset, 100, so the changed total is the
             // only thing that can fail the session.
             g.host_says(net::DlpPiece{0, cia.size(), Bytes(cia.begin(), cia.begin() + 100)});
             g.host_says(net::DlpPiece{100, cia.size() + 1, Bytes(cia.begin() + 100, cia.end())});
         }},
        {"a piece past its total", [&](Guest& g) { g.host_says(net::DlpPiece{0, 10, Bytes(11, 1)}); }},
        {"another title's CIA",
         [&](Guest& g) {
             // The CIA is well formed and complete, with an id that differs only in its last
             // digit, 21 for 20. The failure is checked once DlpBegin has been sent too.
             const Bytes other = child_cia(0x00040001000F1A21);
             g.pieces_of(other, other.size());
             g.host_says(net::DlpBegin{Bytes(9, 1)});
         }},
        {"no CIA at all",
         [&](Guest& g) {
             g.pieces_of(Bytes(5000, 7), 5000);
             g.host_says(net::DlpBegin{Bytes(9, 1)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the failed session of the case before, so each case joins anew.
        guest.session.reset();
        downloading();
        c.send(*this);
        EXPECT_EQ(failure(), wrong_child_text);
    }

    // Ignored as the rules say: the session waits on.
    guest.session.reset();
    downloading();
    // Neither piece fails the session: the first states a total one byte over the limit, the
    // second starts at 5 while nothing has been received. Both leave the count at 0.
    host_says(net::DlpPiece{0, max_download_size + 1, Bytes(10, 1)});
    host_says(net::DlpPiece{5, 100, Bytes(10, 1)});
    auto* progress = std::get_if<download::Downloading>(&state());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->received, 0u);
}

// A second start used to leave the bytes of the first in the buffer, so the
// host's pieces from offset 0 were all ignored and the session waited forever.
TEST_F(Guest, AStartOverTakesTheChildFromItsFirstByte) {
    const Bytes cia = child_cia();
    downloading();
    // Leaves 100 bytes and a total 7 too large behind, so the second start has both to forget.
    host_says(net::DlpPiece{0, cia.size() + 7, Bytes(cia.begin(), cia.begin() + 100)});
    host_says(net::DlpStart{});
    EXPECT_EQ(sent(), (std::vector<room::NetMessage>{net::DlpNeed{true}}));
    auto* progress = std::get_if<download::Downloading>(&state());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->received, 0u);
    pieces_of(cia, cia.size());
    EXPECT_TRUE(std::holds_alternative<download::Ready>(state())) << "another total is no fault after a start";
    host_says(net::DlpBegin{Bytes(9, 1)});
    auto* starting = std::get_if<download::Starting>(&state());
    ASSERT_NE(starting, nullptr);
    // Comparing all the bytes shows that none of the first 100 were kept in front of the new ones.
    EXPECT_EQ(starting->child, cia);
}

TEST_F(Guest, EndsOfASession) {
    struct Case {
        const char* what;
        std::function<void(Guest&)> act;
        std::string_view text;
    };
    // The room's end comes last: nothing follows it.
    const Case cases[] = {
        {"refused", [](Guest& g) { g.host_says(net::DlpRefused{}); }, host_refused_text},
        {"the host leaves", [](Guest& g) { g.host_says(net::DlpLeave{}); }, host_left_text},
        {"the room closes",
         [](Guest& g) {
             g.room_host.close();
             // The guest's poll can report the closed room only once the link knows of it, and the
             // closing arrives from another thread.
             ASSERT_TRUE(room_test::eventually([&] { return !g.guest.link.connected(); }));
             dlp_guest_poll(g.guest);
         },
         room_closed_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        guest.session.reset();
        downloading();
        // Another member's messages change nothing.
        from(room::MacAddress{{2, 0x4F, 0x52, 0, 0, 9}}, net::DlpRefused{});
        poll();
        ASSERT_TRUE(std::holds_alternative<download::Downloading>(state()));
        c.act(*this);
        EXPECT_EQ(failure(), c.text);
        dlp_guest_leave(guest);
        // With the room closed the mark could not arrive, and sent() itself would fail the test.
        if (guest.link.connected()) {
            EXPECT_TRUE(sent().empty()) << "a failed session leaves without a word";
        }
    }
}

TEST_F(Guest, OffersAndTheirList) {
    host_says(net::DlpOffer{offer()});
    // The limit is exact: at 3,999,999,999 ns the offer is still listed, at 4,000,000,000 ns it is
    // gone.
    clock.monotonic = 3'999'999'999;
    poll();
    EXPECT_EQ(guest.offers.size(), 1u);
    clock.monotonic = 4'000'000'000;
    poll();
    EXPECT_TRUE(guest.offers.empty()) << "not repeated for 4 s";

    // Forty hosts offer before a single poll. The list stops at 32 and keeps the earliest, so the
    // last entry is child 31 and hosts 32 to 39 are left out.
    for (std::uint8_t i = 0; i < 40; ++i) from(room::MacAddress{{2, 0x4F, 0x52, 0, 1, i}}, net::DlpOffer{offer(i)});
    poll();
    ASSERT_EQ(guest.offers.size(), 32u);
    EXPECT_EQ(guest.offers.back().offer.child, 31u);
    room::Offer repeated = offer(99);
    from(room::MacAddress{{2, 0x4F, 0x52, 0, 1, 0}}, net::DlpOffer{repeated});
    room::Offer huge = offer(98);
    // One byte over the limit. The host's earlier offer, child 1, stays in the list instead of
    // being replaced.
    huge.smdh = Bytes(max_offer_smdh + 1, 0);
    from(room::MacAddress{{2, 0x4F, 0x52, 0, 1, 1}}, net::DlpOffer{huge});
    poll();
    EXPECT_EQ(guest.offers.front().offer.child, 99u) << "a repeated offer keeps its place";
    EXPECT_EQ(guest.offers[1].offer.child, 1u) << "an SMDH larger than one is dropped";

    testkit::SmdhSpec spec;
    spec.short_titles[testkit::smdh_english] = "Child";
    const Bytes smdh = testkit::build_smdh(spec);
    // Recognises the SMDH by its size alone; the empty ones of the other entries give no title, so
    // the list falls back to the title id.
    auto read_smdh = [&](std::span<const std::uint8_t> bytes) -> std::optional<orvane_core::loader::SmdhTitles> {
        if (bytes.size() != smdh.size()) return std::nullopt;
        return orvane_core::loader::SmdhTitles{"Child", "", ""};
    };
    // The first entry is full, 4 of 4, and its host is a member of the room. The second host
    // cannot send the child and the third can; neither address is among the members, so their host
    // names stay empty.
    std::vector<OfferEntry> entries = {
        {room::Offer{child_id, smdh, 1, 4, 4, true}, 0, host_mac},
        {room::Offer{child_id, {}, 1, 1, 4, false}, 0, room::MacAddress{}},
        {room::Offer{child_id, {}, 1, 1, 4, true}, 0, room::MacAddress{}},
    };
    const std::vector<room::RoomMember> members = {{"Hostess", host_mac, ""}};
    auto without_child = list_download_offers(entries, {}, members, read_smdh);
    ASSERT_EQ(without_child.size(), 3u);
    EXPECT_EQ(without_child[0].title, "Child");
    EXPECT_EQ(without_child[0].host, "Hostess");
    EXPECT_TRUE(without_child[0].icon);
    EXPECT_EQ(without_child[0].note, "The host's game takes no more guests.");
    EXPECT_EQ(without_child[1].title, "00040001000F1A20");
    EXPECT_EQ(without_child[1].host, "");
    EXPECT_EQ(without_child[1].note,
              "The game to download is encrypted on the card, so either player needs a decrypted copy of it: decrypt "
              "the .cia in the card's Download Play partition with GodMode9 and put it in the games folder.");
    EXPECT_FALSE(without_child[2].note) << "the host sends the child";
    // A local copy of the child removes the note about encryption, but it does not make room in a
    // full game.
    auto with_child = list_download_offers(entries, {{"child.cia", child_id}}, members, read_smdh);
    EXPECT_EQ(with_child[0].note, "The host's game takes no more guests.") << "even with the child at hand";
    EXPECT_FALSE(with_child[1].note);
}

}  // namespace

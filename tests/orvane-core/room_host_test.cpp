// A room on 127.0.0.1 with real members: admission and its refusals, the
// relay, the member list, and closing the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "room_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace room_test;

// Opens rooms on the loopback address and joins them with the real client code, or with a raw peer
// where a test needs to see or send the bare messages. The room and its members work on their own
// threads, so most results are polled for with a time limit instead of being checked at once.
// Addresses are given out in joining order and not reused, which is why the tests join one after
// another and compare with fixed addresses. A test that needs a nickname or place again first
// waits until the old entry is gone.
constexpr MacAddress mac_one{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x01}};
constexpr MacAddress mac_two{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x02}};
constexpr MacAddress mac_three{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x03}};

// Gives the text of the refusal, or "admitted". The connection is local to the call, so a caller
// can't go on using a member admitted this way.
std::string refusal_of(const RoomHost& room, std::string name, std::string password = "") {
    auto joined = join_room(address_of(room), name, password, JoinOptions{1000ms, 2000ms});
    return joined ? std::string("admitted") : joined.error().message;
}

TEST(RoomHost, AdmitsMembersWithAddressesInOrderAndListsThemAll) {
    // Declared before the room so that it catches the opening message and is destroyed after the
    // room.
    testkit::LogCapture log("info");
    auto room = open_room("R");
    EXPECT_TRUE(log.contains(fmt::format("room R open on port {}", room.port())));
    auto ann = join(room, "Ann");
    auto bo = join(room, "Bo");
    ASSERT_TRUE(ann.shared && bo.shared);
    EXPECT_EQ(ann.shared->mac, mac_one);
    EXPECT_EQ(bo.shared->mac, mac_two);
    EXPECT_EQ(ann.shared->room, "R");
    const std::vector<std::string> both = {"Ann", "Bo"};
    // Ann's list changes again when Bo joins, and that update travels separately from Bo's own
    // admission, so both lists are polled.
    EXPECT_TRUE(eventually([&] { return member_names(*ann.shared) == both && member_names(*bo.shared) == both; }));
    EXPECT_TRUE(log.contains("joined the room R as Ann"));
    auto lines = log.messages("orvane_core::room");
    // Compares just the start, since the port behind the colon differs from run to run.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("Ann joined the room from 127.0.0.1:"); }));

    // A member that leaves and joins again gets a new address.
    close_connection(bo);
    // Bo's nickname stays taken until the room has removed the old entry, so joining again without
    // this wait could be refused.
    EXPECT_TRUE(eventually([&] { return member_names(*ann.shared) == std::vector<std::string>{"Ann"}; }));
    EXPECT_TRUE(log.contains("Bo left the room"));
    auto again = join(room, "Bo");
    ASSERT_TRUE(again.shared);
    EXPECT_EQ(again.shared->mac, mac_three);
    auto snapshot = room_member_snapshot(room);
    // Stops the test before snapshot[1] would read past a shorter list.
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[1], (RoomMember{"Bo", mac_three, ""}));
}

TEST(RoomHost, CapacityIsAtLeastTwoAndTheNextMemberIsTurnedAway) {
    for (std::size_t asked : {0u, 16u}) {
        auto room = open_room("R", "", asked);
        // Asking for 0 still gives 2 places, while 16 stays 16.
        const std::size_t holds = std::max<std::size_t>(asked, 2);
        // Keeps the connections alive, so their places are still taken when the late one tries.
        std::vector<RoomConnection> members;
        for (std::size_t i = 0; i < holds; ++i) members.push_back(join(room, "P" + std::to_string(i)));
        EXPECT_EQ(refusal_of(room, "late"), "the room turned you away, the room is full") << asked;
    }
}

TEST(RoomHost, RefusalsComeInTheirOrder) {
    auto room = open_room("R", "secret", 2);
    // Wrong case and one extra character both fail, so the password has to match exactly and in
    // full.
    EXPECT_EQ(refusal_of(room, "Ann", "Secret"), "the room turned you away, the password is wrong");
    EXPECT_EQ(refusal_of(room, "Ann", "secret!"), "the room turned you away, the password is wrong");
    auto ann = join(room, "Ann", "secret");
    EXPECT_EQ(refusal_of(room, "Ann", "secret"), "the room turned you away, someone in the room has that nickname");
    EXPECT_EQ(refusal_of(room, std::string(41, 'a'), "secret"),
              "the room turned you away, that nickname can't be used in this room");
    EXPECT_EQ(refusal_of(room, "A\nB", "secret"), "the room turned you away, that nickname can't be used in this room");
    // Nicknames differ by case, so this one is admitted next to Ann. It also takes the second and
    // last place, which the version check below relies on.
    auto lower = join(room, "ann", "secret");
    ASSERT_TRUE(lower.shared);

    // Version first, even into a full room with a wrong password.
    auto raw = RawPeer::connect(room.port());
    // Version, password and capacity would each refuse this greeting; the answer shows which is
    // looked at first. The raw peer gets the bare reason, without the words the joining side puts
    // in front.
    ASSERT_TRUE(raw.send(member::Greeting{2, "Cy", "wrong"}));
    auto answer = raw.receive();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, HostMessage(host::TurnedAway{"the room is for another version of Orvane"}));
    EXPECT_TRUE(raw.sees_end());

    // Ann may come back once she has left.
    close_connection(ann);
    // Leaving is noticed on the room's side some time after the close. Until then both the
    // nickname and the place are still taken.
    EXPECT_TRUE(eventually([&] { return room_member_snapshot(room).size() == 1; }));
    EXPECT_EQ(refusal_of(room, "Ann", "secret"), "admitted");
}

TEST(RoomHost, ARoomWithoutPasswordAdmitsAnyPassword) {
    auto room = open_room("R", "");
    EXPECT_EQ(refusal_of(room, "Ann", "whatever"), "admitted");
}

TEST(RoomHost, ForwardsReachTheAddressedMembersOnly) {
    auto room = open_room("R");
    auto a = join(room, "A");
    auto b = join(room, "B");
    auto c = join(room, "C");
    ASSERT_TRUE(a.shared && b.shared && c.shared);
    auto link_a = room_clear_received(a);
    auto link_b = room_clear_received(b);
    auto link_c = room_clear_received(c);

    // To nobody first, then to everyone: B and C see only the second.
    a.sender.send(member::Forward{MacAddress{{0x02, 0x4F, 0x52, 0x09, 0x09, 0x09}}, {1}});
    // A frame to the sender's own address isn't returned to it. All four go over one connection in
    // order, so by the time {3} arrives the first two have already been dealt with.
    a.sender.send(member::Forward{a.shared->mac, {2}});
    a.sender.send(member::Forward{broadcast_mac, {3}});
    a.sender.send(member::Forward{c.shared->mac, {4}});
    // Frames are gathered over several polls, since B's and C's can arrive at different times and
    // taking them removes them from the link.
    std::vector<ReceivedFrame> at_b, at_c;
    EXPECT_TRUE(eventually([&] {
        for (auto& f : take_room_frames(link_b)) at_b.push_back(f);
        for (auto& f : take_room_frames(link_c)) at_c.push_back(f);
        return at_b.size() >= 1 && at_c.size() >= 2;
    }));
    // The address in a received frame is the sender's, here A's, not the one it was sent to.
    EXPECT_EQ(at_b, (std::vector<ReceivedFrame>{{mac_one, {3}}}));
    EXPECT_EQ(at_c, (std::vector<ReceivedFrame>{{mac_one, {3}}, {mac_one, {4}}}));

    // Playing: every member gets the new list; a long text is cut to 256 bytes.
    b.sender.send(member::Playing{"Fennix Clash"});
    // Lists keep joining order, so index 1 is B. The size is checked first, which keeps the index
    // in range.
    auto plays = [&](const RoomConnection& who, const std::string& text) {
        auto list = room_member_snapshot(*who.shared);
        return list.size() == 3 && list[1].playing == text;
    };
    EXPECT_TRUE(eventually([&] { return plays(a, "Fennix Clash") && plays(b, "Fennix Clash") && plays(c, "Fennix Clash"); }));
    // A character across byte 256 goes whole.
    std::string cut(255, 'x');
    // The two-byte character fills bytes 256 and 257. Cutting at 256 would leave half of it, so
    // 255 bytes remain; the single-byte letters sent by A below fill all 256.
    c.sender.send(member::Playing{std::string(255, 'x') + "\xC3\xA9" + std::string(744, 'y')});
    EXPECT_TRUE(eventually([&] {
        auto list = room_member_snapshot(*a.shared);
        return list.size() == 3 && list[2].playing == cut;
    }));
    a.sender.send(member::Playing{std::string(1000, 'z')});
    EXPECT_TRUE(eventually([&] {
        auto list = room_member_snapshot(*b.shared);
        return list.size() == 3 && list[0].playing == std::string(256, 'z');
    }));
    // Checked last, when everything A sent has long been handled: neither its own broadcast nor
    // the frame to itself came back.
    EXPECT_TRUE(take_room_frames(link_a).empty());
}

TEST(RoomHost, ClosingEndsEveryMemberAndLeavesNoThread) {
    testkit::LogCapture log("info");
    {
        // The inner block destroys the room and its members before the threads are counted at the
        // end.
        auto room = open_room("R");
        std::vector<RoomConnection> members;
        for (const char* name : {"A", "B", "C"}) members.push_back(join(room, name));
        auto raw = RawPeer::connect(room.port());
        ASSERT_TRUE(admitted_raw(raw, "Raw"));
        // Taken while everyone is connected. The members run in this process too, so the list
        // holds their threads as well as the room's.
        std::vector<std::string> names = room_threads();
        for (const char* name : {"room", "room member", "room writer", "room sending", "room receiving"}) {
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
        close_room(room);
        for (auto& member : members) {
            EXPECT_TRUE(eventually([&] { return !member.shared->connected.load(); }, 1000ms));
        }
        // The raw peer has no shared state to ask, so the end of its socket is what shows it was
        // closed.
        EXPECT_TRUE(raw.sees_end());
        EXPECT_TRUE(log.contains("A left the room"));
        EXPECT_TRUE(log.contains("left the room"));
    }
    EXPECT_TRUE(room_threads().empty());
}

TEST(RoomHost, ASnapshotWhileMembersJoinHoldsWholeRecords) {
    auto room = open_room("R");
    std::atomic<bool> done{false};
    // A plain bool is enough: the reader thread alone writes it, and it is read here after join,
    // which orders the two.
    bool torn = false;
    std::thread reader([&] {
        while (!done) {
            for (const auto& member : room_member_snapshot(room)) {
                // A record caught half filled would show as an empty or partial name, or as an
                // address that doesn't begin with 0x02. An empty snapshot before Ann joins passes.
                if ((member.name != "Ann" && member.name != "Bo") || member.mac.bytes[0] != 0x02) torn = true;
            }
        }
    });
    auto ann = join(room, "Ann");
    auto bo = join(room, "Bo");
    // Has to come before the join, or the reader would loop for ever.
    done = true;
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(room_member_snapshot(room).size(), 2u);
}

}  // namespace

// The room glue on the shell fixture's App: rooms on loopback with a host
// played by hand, or a fake connection whose Download Play guest is
// scripted; received children written into a temporary data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../orvane-core/room_fixture.h"
#include "orvane/frame_step.h"
#include "orvane/game.h"
#include "orvane/room_glue.h"
#include "shell_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace room = orvane_core::room;
namespace net = orvane_core::room::net;
using Bytes = std::vector<std::uint8_t>;
using namespace orvane;

constexpr std::uint64_t child_id = 0x0004000100F1A300;
const room::MacAddress host_mac{{0x02, 0x4F, 0x52, 0, 0, 1}};
const room::MacAddress own_mac{{0x02, 0x4F, 0x52, 0, 0, 2}};
const std::array<std::uint8_t, 10> passphrase{'P', 'A', 'S', 'S', 'P', 'H', 'R', 'A', 'S', 'E'};

// A child CIA whose one content is the dump builder's title under `title_id`.
Bytes child_cia(std::uint64_t title_id = child_id) {
    testkit::CiaSpec spec;
    spec.title_id = title_id;
    // The same id goes into the CIA and into the title inside it, so a child built with another id
    // is consistent in itself and differs only from what was expected.
    spec.contents = {{0, 0, 0, shell_test::titled_ncch(title_id)}};
    return testkit::build_cia(spec).bytes;
}

// The 16 bytes the child's boot is given: the host's address, then the
// passphrase.
std::array<std::uint8_t, 16> host_identity() {
    std::array<std::uint8_t, 16> identity{};
    std::copy(host_mac.bytes.begin(), host_mac.bytes.end(), identity.begin());
    // The address takes bytes 0 to 5, and the ten bytes of the passphrase fill 6 to 15 exactly.
    std::copy(passphrase.begin(), passphrase.end(), identity.begin() + 6);
    return identity;
}

struct RoomGlue : ::testing::Test, shell_test::Shell {
    fs::path data() const { return dir.path(); }  // the fixture's data folder, even once the App has none
    std::string notice() const { return app.menus.notice.value_or(""); }
    room::RoomLink* machine_link() { return app.game ? &app.game->machine->room_link.value() : nullptr; }
};

TEST_F(RoomGlue, TheHostClosingTheRoomIsNoticedAtTheNextFrameStep) {
    room_test::RawRoomHost host;
    ASSERT_TRUE(open_game(app, shell_test::release_title(dir)));
    // The connection is put in place by hand, so attach_room has to be called to give the running
    // machine its link. connect_to_room does both.
    app.room = host.admit("Me", own_mac);
    attach_room(app);
    ASSERT_TRUE(app.game->machine->room_link);
    EXPECT_TRUE(app.game->machine->room_link->connected());

    host.close();
    // The loss reaches the connection some time after the host closes. The test waits for the flag
    // to fall, so that a single frame step is enough to notice it.
    ASSERT_TRUE(room_test::eventually([&] { return !app.room->shared->connected.load(); }));
    frame_step(app);
    EXPECT_FALSE(app.room);
    EXPECT_FALSE(app.game->machine->room_link);
    EXPECT_EQ(notice(), "The room closed, or the connection to it was lost.");
}

TEST_F(RoomGlue, JoiningWhileAGameRunsLinksTheMachineAtOnceAndNamesTheGame) {
    room_test::RawRoomHost host;
    ASSERT_TRUE(open_game(app, shell_test::release_title(dir)));
    EXPECT_FALSE(app.game->machine->room_link);
    std::string address;
    // The fake notes the address it was asked for and lets the host admit the player, so the
    // connection that comes back is a real one on loopback.
    app.calls.join_room = [&](std::string_view at, std::string_view nickname, std::string_view) {
        address = at;
        return orvane_core::Result<room::RoomConnection>(host.admit(std::string(nickname), own_mac));
    };
    // The blanks and the line feed around a pasted address must be gone before the join is tried.
    connect_to_room(app, "  " + host.address() + " \n");
    EXPECT_EQ(address, host.address());
    ASSERT_TRUE(app.room);
    ASSERT_TRUE(app.game->machine->room_link);
    EXPECT_TRUE(app.game->machine->room_link->connected());
    auto said = host.receive();
    ASSERT_TRUE(said) << said.error().message;
    EXPECT_EQ(*said, room::MemberMessage(room::member::Playing{app.game->display_name}));

    leave_room(app);
    EXPECT_FALSE(app.room);
    EXPECT_FALSE(app.game->machine->room_link);
}

TEST_F(RoomGlue, JoiningUsesTheShortNicknameAndTheTypedPasswordAndSaysWhyItFailed) {
    struct Case {
        std::string nickname;
        std::string joins_as;
    };
    // Blanks around the name are dropped, a name with nothing left becomes "Player", and a longer
    // one is cut to ten characters: "Bartholomew the Third" joins as "Bartholome".
    const Case cases[] = {{"   ", "Player"}, {"", "Player"}, {"  Ann  ", "Ann"}, {"Bartholomew the Third", "Bartholome"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname);
        std::string nickname, password;
        app.calls.join_room = [&](std::string_view, std::string_view name, std::string_view typed) {
            nickname = name;
            password = typed;
            // The error's text is set into the notice as it stands, so it has to read well in the
            // middle of a sentence.
            return orvane_core::Result<room::RoomConnection>(std::unexpected(orvane_core::Error{"refused"}));
        };
        app.settings.nickname = c.nickname;
        app.menus.room_password = "sesame";
        connect_to_room(app, "127.0.0.1:1");
        EXPECT_EQ(nickname, c.joins_as);
        EXPECT_EQ(password, "sesame");
        EXPECT_EQ(notice(), "Could not join the room, refused.");
        EXPECT_FALSE(app.room);
    }
}

// A joined room that never goes away, whose guest is driven by the test.
struct Download : RoomGlue {
    Download() {
        app.room.emplace();
        app.room->shared = std::make_shared<room::RoomShared>();
        // Stands in for the guest's own network work. A session left in next is handed over at one
        // poll and next is emptied, so later polls leave the guest as the glue left it.
        app.calls.dlp_guest_poll = [this](DownloadGuest& guest) {
            polls += 1;
            if (next) guest.session = std::exchange(next, std::nullopt);
        };
    }
    // The host begins, with the child's bytes or without them.
    void begins(std::optional<Bytes> child) {
        // One pump does the whole job: the poll installs the session, and the glue then finds it
        // in the Starting state and acts on it before pump_room returns.
        DownloadSession session;
        session.host = host_mac;
        session.state = download::Starting{std::move(child), host_mac, passphrase};
        next = std::move(session);
        pump_room(app);
    }
    // The file is named after the title id, as sixteen hex digits.
    fs::path received() const { return data() / "dlp" / "0004000100F1A300.cia"; }

    std::optional<DownloadSession> next;
    int polls = 0;
};

TEST_F(Download, TheGuestRunsOnlyWhileARoomIsJoinedAndNoGameRuns) {
    pump_room(app);
    EXPECT_TRUE(app.dlp_guest);
    EXPECT_EQ(polls, 1);
    ASSERT_TRUE(open_game(app, shell_test::release_title(dir)));
    EXPECT_FALSE(app.dlp_guest);
    // Opening the game has already dropped the guest. One is put back by hand to show that
    // pump_room drops it too while a game runs, and does so without polling it: the count stays at
    // 1.
    app.dlp_guest = new_download_guest({}, clock);
    pump_room(app);
    EXPECT_FALSE(app.dlp_guest);
    EXPECT_EQ(polls, 1);
}

TEST_F(Download, AReceivedChildIsWrittenAndBootedAsTheHostsGuest) {
    const Bytes cia = child_cia();
    begins(cia);
    EXPECT_FALSE(app.menus.notice) << notice();
    EXPECT_EQ(platform::read_file(received()).value(), cia);
    EXPECT_FALSE(fs::exists(received().string() + ".new"));
    ASSERT_TRUE(app.game);
    EXPECT_EQ(app.game->dump, received());
    // This is how the child learns which host to go back to, so it must hold the address and
    // passphrase from the session.
    EXPECT_EQ(app.game->machine->config.launch_parameter, host_identity());
    EXPECT_FALSE(app.dlp_child_host) << "the boot took it";
    EXPECT_FALSE(app.dlp_guest);
}

TEST_F(Download, TheLocalCopyIsOpenedAndNothingWritten) {
    const fs::path local = dir / "own child.cia";
    ASSERT_TRUE(platform::write_file_atomic(local, child_cia()));
    app.dlp_local_child = local;
    // With no bytes from the host, the glue turns to the path in dlp_local_child and opens that
    // file where it lies. The path serves one start and is then cleared.
    begins(std::nullopt);
    EXPECT_FALSE(app.menus.notice) << notice();
    ASSERT_TRUE(app.game);
    EXPECT_EQ(app.game->dump, local);
    EXPECT_EQ(app.game->machine->config.launch_parameter, host_identity());
    EXPECT_FALSE(app.dlp_local_child);
    EXPECT_FALSE(fs::exists(data() / "dlp"));
}

TEST_F(Download, AChildThatCannotStartSaysWhy) {
    struct Case {
        const char* name;
        std::optional<Bytes> child;
        std::string reason;
        bool written;
    };
    // The first two fail before anything is written. The third is a readable CIA, so it is stored
    // under its own id, and only opening it fails; the stored file stays.
    const Case cases[] = {
        {"no CIA", Bytes(4096, 0x5A), "the host sent something that isn't a game", false},
        {"missing", std::nullopt, "the game to download went missing", false},
        {"another game's child", child_cia(0x0004000100ABCDE0), std::string(unsupported_release_text), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one App and one data folder, so the files and the notice of the round
        // before must go first.
        fs::remove_all(data() / "dlp");
        app.menus.notice.reset();
        begins(c.child);
        EXPECT_EQ(notice(), "Download Play could not start the game, " + c.reason + ".");
        EXPECT_FALSE(app.game);
        // The host's identity is dropped after a failure as well; otherwise the next game opened
        // could be booted as this host's guest.
        EXPECT_FALSE(app.dlp_child_host);
        EXPECT_EQ(fs::exists(data() / "dlp" / "0004000100ABCDE0.cia"), c.written);
        EXPECT_FALSE(fs::exists(received()));
    }
}

TEST_F(Download, WithoutADataFolderTheChildGoesToAPrivateFolder) {
    const fs::path temporary = dir / "tmp";
    fs::create_directories(temporary);
    // The system's temporary folder is pointed into the fixture's own, so whatever the glue makes
    // there can be found and is the only entry.
    testkit::ScopedEnv tmpdir{"TMPDIR", temporary.string()};
    app.data_folder.reset();
    begins(child_cia());
    EXPECT_FALSE(app.menus.notice) << notice();
    std::vector<fs::path> made{fs::directory_iterator(temporary), fs::directory_iterator()};
    ASSERT_EQ(made.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner may do everything, group and others
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(app.game);
    EXPECT_EQ(app.game->dump, made[0] / "0004000100F1A300.cia");
}

TEST_F(Download, AStoppedGuestSaysWhyAndForgetsTheLocalChild) {
    app.dlp_local_child = dir / "own child.cia";
    DownloadSession session;
    session.state = download::Failed{"timeout"};
    next = std::move(session);
    pump_room(app);
    EXPECT_EQ(notice(), "Download Play stopped, timeout.");
    EXPECT_FALSE(app.dlp_local_child);
    // The guest itself stays, as the room is still joined. Only the failed session is cleared, or
    // each later pump would raise the notice again.
    ASSERT_TRUE(app.dlp_guest);
    EXPECT_FALSE(app.dlp_guest->session) << "said once";
}

// The real guest in a loopback room whose host hands it something it did
// not offer: the guest's own check stops the session, and nothing is
// written.
TEST_F(RoomGlue, AChildTheGuestRefusesStopsDownloadPlayAndWritesNothing) {
    struct Case {
        const char* name;
        Bytes child;
    };
    // The first is not a CIA at all; the second is a sound one whose title id differs from the
    // child_id in the offer.
    const Case cases[] = {{"no CIA", Bytes(3000, 0x11)}, {"another title", child_cia(0x0004000100ABCDE0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        room_test::RawRoomHost host;
        app.room = host.admit("Me", own_mac, {{"Hostess", host_mac, ""}});
        // Without a guest the next pump makes a new one, which holds no offers from the round
        // before.
        app.dlp_guest.reset();
        app.menus.notice.reset();
        // The offer gives the true size of what will be sent, so a wrong length is not what stops
        // the session.
        ASSERT_TRUE(host.forward(host_mac, net::DlpOffer{room::Offer{child_id, {}, c.child.size(), 0, 4, true}}));
        // The offer arrives in its own time and is taken in only by a pump, so the test pumps
        // until the guest lists it. Joining sooner would find no offer from this host.
        ASSERT_TRUE(room_test::eventually([&] {
            pump_room(app);
            return app.dlp_guest && app.dlp_guest->offers.size() == 1;
        }));
        dlp_guest_join(*app.dlp_guest, host_mac, room::make_node_info(1, "Me"), false);
        ASSERT_TRUE(host.forward(host_mac, net::DlpTaken{2}));
        ASSERT_TRUE(host.forward(host_mac, net::DlpStart{}));
        // A single piece carries the whole child. It has to come before DlpBegin, which tells the
        // guest to start what it has received.
        ASSERT_TRUE(host.forward(host_mac, net::DlpPiece{0, c.child.size(), c.child}));
        ASSERT_TRUE(host.forward(host_mac, net::DlpBegin{Bytes(passphrase.begin(), passphrase.end())}));
        ASSERT_TRUE(room_test::eventually([&] {
            pump_room(app);
            return app.menus.notice.has_value();
        }));
        EXPECT_EQ(notice(), "Download Play stopped, the host sent something other than the game it offered.");
        EXPECT_FALSE(app.game);
        // The guest refuses the child before the glue sees it, so not even the folder is made. In
        // the scripted tests, where this check is bypassed, another game's child does get written.
        EXPECT_FALSE(fs::exists(data() / "dlp"));
    }
}

}  // namespace

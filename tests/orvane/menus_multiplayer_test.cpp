// The Multiplayer window through the scripted Ui.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "menus_scripted_ui.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/multiplayer_page.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/settings.h"
#include "testkit/testkit.h"

namespace {

using menus_test::Kind;
using menus_test::ScriptedUi;
using menus_test::Widget;
using orvane::DownloadOfferItem;
using orvane::MenuAction;
using orvane::menus::DownloadPlayView;
using orvane::menus::RoomView;
using orvane::menus::Ui;
namespace act = orvane::menu_action;

// This is a whole label text, since shows() compares for equality: a reworded sentence in the page
// has to be changed here too. The port in it is the one the hosting case passes.
const std::string port_sentence =
    "Open on port 24873. Others join with this computer's address and that port. Over the internet the router has "
    "to let that port through.";
const std::string no_offers =
    "No one in the room offers a game to download. A game offers one from its own Download Play menu.";

// The state that lasts from frame to frame. Tests change the members, script input on ui, call
// draw() and then read the widgets, the settings and the actions. The same menu and settings go
// into each draw, so a second draw shows what the first one left behind.
struct Multiplayer {
    orvane::MenuState menu;
    orvane::settings::Settings settings = orvane::settings::default_settings();
    std::optional<RoomView> room;
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    // ScriptedUi::window records nothing for a window whose open flag is false, so the page starts
    // open.
    Multiplayer() { menu.multiplayer_open = true; }
    void draw() {
        ui.frame([&](Ui& u) {
            // Replaces the actions of the previous frame, so a test sees what the last draw alone
            // raised. An empty room reaches the page as a null pointer, which stands for being in
            // no room.
            actions = orvane::menus::show_multiplayer_window(u, menu, settings, room ? &*room : nullptr);
        });
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> texts;
        for (const Widget* label : ui.all(Kind::Label)) texts.push_back(label->text);
        return texts;
    }
    bool shows(std::string_view text) const { return ui.find(Kind::Label, text) != nullptr; }
};

// The default is RGBA at one byte a channel: 48 * 48 * 4 = 9216 bytes, the count a 48 by 48
// texture must have.
std::vector<std::uint8_t> icon_pixels(std::size_t size = 48 * 48 * 4) { return std::vector<std::uint8_t>(size, 0x7F); }

// With one guest of at most four, an offer made here draws the row "from Ann, 1 of 4 joined"
// unless a test changes its host.
DownloadOfferItem offer(std::string title, std::uint64_t child, std::optional<std::string> note = {},
                        bool with_icon = true) {
    DownloadOfferItem item{.title = std::move(title), .host = "Ann", .note = std::move(note), .child = child,
                           .guests = 1, .most = 4};
    if (with_icon) item.icon = icon_pixels();
    return item;
}

// Leaves hosted_port unset, so this is a room someone else hosts. download_play is set even when
// the list is empty, which differs from a room without it: only the former gets the Download Play
// heading.
RoomView room_with(std::vector<DownloadOfferItem> offers) {
    return {.name = "Ann's room",
            .members = {{"Ann", "Fennix Clash"}},
            .download_play = DownloadPlayView{.offers = std::move(offers)}};
}

TEST(MultiplayerPage, InNoRoomThePageHasTheJoinAndOpenSections) {
    Multiplayer page;
    page.draw();
    const Widget* window = page.ui.find(Kind::Window, "multiplayer");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->text, "Multiplayer");
    EXPECT_TRUE(window->closable);
    EXPECT_EQ(window->default_size.x, 380.0f);
    // Compares the complete list, so an added, missing or moved label fails too. The texts of
    // buttons are not labels and stay out of it.
    EXPECT_EQ(page.labels(), (std::vector<std::string>{
                                 "Local wireless play with others goes through a room, which one of you opens and "
                                 "the others join over the network.",
                                 "Nickname", "Join a room", "Address", "Password", "Open a room", "Name", "Port",
                                 "The password above, when there is one, is the room's."}));
    EXPECT_TRUE(page.ui.find(Kind::Label, "Join a room")->style.strong);
    EXPECT_TRUE(page.ui.find(Kind::Label, "Open a room")->style.strong);

    const Widget* nickname = page.ui.find(Kind::TextField, "nickname");
    ASSERT_NE(nickname, nullptr);
    EXPECT_EQ(nickname->hint, "Player");
    EXPECT_EQ(nickname->field.max_chars, 10u);
    EXPECT_EQ(nickname->hover,
              "The name others see, and the console's own, which games show. It changes with the next game started.");
    EXPECT_EQ(page.ui.find(Kind::TextField, "room address")->hint, "192.168.0.10:24873");
    const Widget* password = page.ui.find(Kind::TextField, "room password");
    EXPECT_TRUE(password->field.password);
    EXPECT_EQ(password->hint, "none");
    EXPECT_EQ(page.ui.find(Kind::TextField, "room name")->hint, "Fennix Clash Recompiled");
    const Widget* port = page.ui.find(Kind::Drag, "room port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->min, 1024.0);
    EXPECT_EQ(port->max, 65535.0);
    EXPECT_EQ(port->speed, 0.25f);
    EXPECT_FALSE(page.shows("Download Play"));
    EXPECT_TRUE(page.actions.empty()) << "drawing alone changes no setting";
}

TEST(MultiplayerPage, JoinWantsAnAddressThatIsNotBlank) {
    // U+3000 is the ideographic space. Together with a tab it counts as blank, so the page can't
    // look for ASCII spaces alone.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"   ", false}, {"\u3000\t", false}, {" 192.168.0.10:24873 ", true}, {"x", true}};
    for (const auto& [address, enabled] : cases) {
        Multiplayer page;
        page.settings.room_address = address;
        // Scripted in the blank cases too. The disabled button then swallows the click, and the
        // empty action list shows that it raised nothing.
        page.ui.click("Join");
        page.draw();
        EXPECT_EQ(page.ui.find(Kind::Button, "Join")->enabled, enabled) << address;
        EXPECT_EQ(page.actions, enabled ? std::vector<MenuAction>{act::JoinRoom{}} : std::vector<MenuAction>{})
            << address;
        EXPECT_EQ(page.settings.room_address, address) << "the shell trims it";
    }
}

TEST(MultiplayerPage, OpenIsAlwaysEnabled) {
    Multiplayer page;
    page.settings.room_name = "";
    page.settings.nickname = "";
    page.ui.click("Open");
    page.draw();
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::OpenRoom{}});
}

TEST(MultiplayerPage, AChangedSettingRaisesOneApplySettingsBehindTheButtons) {
    // input scripts one edit, and changed tells whether the setting took it. Typed text is
    // appended to what the field holds, so the expected strings also need those three settings to
    // be empty by default.
    struct Case {
        const char* what;
        std::function<void(ScriptedUi&)> input;
        std::function<bool(const orvane::settings::Settings&)> changed;
    };
    const Case cases[] = {
        {"nickname", [](ScriptedUi& ui) { ui.type("nickname", "a"); },
         [](const auto& s) { return s.nickname == "a"; }},
        {"address", [](ScriptedUi& ui) { ui.type("room address", "1"); },
         [](const auto& s) { return s.room_address == "1"; }},
        {"name", [](ScriptedUi& ui) { ui.type("room name", "r"); }, [](const auto& s) { return s.room_name == "r"; }},
        {"port", [](ScriptedUi& ui) { ui.set_value("room port", 30000); },
         [](const auto& s) { return s.room_port == 30000; }},
    };
    for (const Case& c : cases) {
        Multiplayer page;
        page.settings.room_port = 24873;
        c.input(page.ui);
        // Clicked in the same frame as the edit, which pins the order: the button's action comes
        // first and ApplySettings last.
        page.ui.click("Open");
        page.draw();
        // An input whose key matched no widget is listed here, so a renamed field fails as such
        // and not just as an unchanged setting.
        EXPECT_TRUE(page.ui.missed().empty()) << c.what;
        EXPECT_TRUE(c.changed(page.settings)) << c.what;
        EXPECT_EQ(page.actions, (std::vector<MenuAction>{act::OpenRoom{}, act::ApplySettings{}})) << c.what;
        page.draw();
        EXPECT_TRUE(page.actions.empty()) << c.what << ": a frame without a change raises none";
    }
    // All four in one frame still apply once.
    Multiplayer page;
    for (const Case& c : cases) c.input(page.ui);
    page.draw();
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::ApplySettings{}});
}

TEST(MultiplayerPage, ThePasswordStaysInTheMenuState) {
    testkit::LogCapture log{"trace"};
    Multiplayer page;
    page.settings.room_address = "192.168.0.10:24873";
    // Taken after the address is set, so the later comparison shows what typing the password did
    // and nothing else.
    const orvane::settings::Settings before = page.settings;
    page.ui.type("room password", "hunter2secret");
    page.ui.click("Join");
    page.ui.click("Open");
    page.draw();
    EXPECT_EQ(page.menu.room_password, "hunter2secret");
    EXPECT_TRUE(orvane::settings::settings_equal(before, page.settings));
    EXPECT_EQ(page.actions, (std::vector<MenuAction>{act::JoinRoom{}, act::OpenRoom{}}));
    for (const MenuAction& action : page.actions) {
        EXPECT_EQ(menus_test::describe(action).find("hunter2"), std::string::npos);
    }
    EXPECT_FALSE(log.contains("hunter2"));
}

TEST(MultiplayerPage, ThePortStaysWithin1024And65535) {
    // The limits apply to the wide value, before it becomes 16 bits: 70000 gives 65535, where
    // plain narrowing would give 70000 - 65536 = 4464. ScriptedUi does the clamping, with the
    // range the page passes in.
    const std::pair<double, std::uint16_t> cases[] = {{0, 1024}, {1023, 1024}, {1024, 1024}, {24873, 24873},
                                                      {65535, 65535}, {70000, 65535}, {1e9, 65535}};
    for (const auto& [dragged, port] : cases) {
        Multiplayer page;
        page.settings.room_port = 24873;
        page.ui.set_value("room port", dragged);
        page.draw();
        EXPECT_EQ(page.settings.room_port, port) << dragged;
    }
    // A stored port below the range shows as 1024 and stays until dragged.
    Multiplayer page;
    page.settings.room_port = 80;
    page.draw();
    EXPECT_EQ(page.ui.find(Kind::Drag, "room port")->value, "1024");
    EXPECT_EQ(page.settings.room_port, 80);
    EXPECT_TRUE(page.actions.empty());
}

TEST(MultiplayerPage, TheRoomSectionShowsTheRoomAndItsMembers) {
    struct Case {
        // With a port, this computer hosts the room. That decides between Close and Leave and
        // whether the port sentence shows; both buttons raise LeaveRoom.
        std::optional<std::uint16_t> hosted_port;
        const char* button;
    };
    for (const Case& c : {Case{24873, "Close the room"}, Case{std::nullopt, "Leave the room"}}) {
        Multiplayer page;
        page.room = RoomView{.name = "Ann's room", .members = {{"Ann", ""}, {"Ben", "Fennix Clash"}},
                             .hosted_port = c.hosted_port};
        page.ui.click(c.button);
        page.draw();
        const Widget* name = page.ui.find(Kind::Label, "In the room Ann's room");
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(name->style.strong);
        EXPECT_EQ(page.shows(port_sentence), c.hosted_port.has_value());
        EXPECT_TRUE(page.shows("Ann")) << "a member who plays nothing said is listed by name";
        EXPECT_TRUE(page.shows("Ben, playing Fennix Clash"));
        EXPECT_EQ(page.actions, std::vector<MenuAction>{act::LeaveRoom{}}) << c.button;
        EXPECT_EQ(page.ui.all(Kind::Button).size(), 1u);
        EXPECT_FALSE(page.shows("Download Play"));
        EXPECT_FALSE(page.ui.find(Kind::TextField, "room address")) << "no join section in a room";
        EXPECT_TRUE(page.ui.find(Kind::TextField, "nickname"));
    }
}

TEST(MultiplayerPage, OffersAreListedWithTheirHostsAndNotes) {
    Multiplayer page;
    // The second offer has a note and no icon. It still gets its row, but with its button disabled
    // and without an image.
    page.room = room_with({offer("Fennix Clash", 0x0004000100F1A200),
                           offer("Fennix Clash Lite", 0x0004000100F1A300, "The host takes no more guests.", false)});
    page.draw();
    const Widget* heading = page.ui.find(Kind::Label, "Download Play");
    ASSERT_NE(heading, nullptr);
    EXPECT_TRUE(heading->style.strong);
    std::vector<std::string> rows;
    for (const Widget* label : page.ui.all(Kind::Label)) {
        if (label->text.starts_with("from ")) rows.push_back(label->text);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"from Ann, 1 of 4 joined", "from Ann, 1 of 4 joined"}));
    EXPECT_EQ(page.ui.all(Kind::Image).size(), 1u) << "an offer without an icon has none";
    EXPECT_TRUE(page.ui.find(Kind::Button, "join offer 0")->enabled);
    EXPECT_FALSE(page.ui.find(Kind::Button, "join offer 1")->enabled);
    const Widget* note = page.ui.find(Kind::Label, "The host takes no more guests.");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->style.weak);
    // Both pointers go into the one widget list, which is in drawing order, so a positive
    // difference means that the note was drawn later.
    EXPECT_GT(note - page.ui.find(Kind::Button, "join offer 1"), 0) << "the note goes under its row";
    EXPECT_FALSE(page.shows(no_offers));

    // Inputs are matched by key, so their order here doesn't matter. The click on the disabled
    // offer 1 is consumed and marked ignored, which leaves JoinDownload{0} as the one action.
    page.ui.click("join offer 1");
    page.ui.click("join offer 0");
    page.draw();
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::JoinDownload{0}});
    EXPECT_TRUE(page.ui.find(Kind::Button, "join offer 1")->ignored);
}

TEST(MultiplayerPage, WithoutOffersThePageSaysHowAGameOffersOne) {
    Multiplayer page;
    page.room = room_with({});
    page.draw();
    EXPECT_TRUE(page.shows("Download Play"));
    EXPECT_TRUE(page.shows(no_offers));
}

TEST(MultiplayerPage, ASessionShowsItsStatusAndLeaveInPlaceOfTheOffers) {
    // progress is what the room reports and bar is what should be drawn, with nullopt for no bar.
    // The first case has a progress and still no bar, as show_progress decides.
    struct Case {
        bool show_progress;
        float progress;
        std::optional<float> bar;
    };
    // Values are held within 0 to 1: 1.7 and infinity fill the bar, -0.3 and NaN leave it empty.
    // ScriptedUi::progress_bar records the fraction unchanged, so the limiting has to happen in
    // the page.
    const Case cases[] = {{false, 0.5f, std::nullopt},
                          {true, 0.5f, 0.5f},
                          {true, 1.7f, 1.0f},
                          {true, -0.3f, 0.0f},
                          {true, std::numeric_limits<float>::quiet_NaN(), 0.0f},
                          {true, std::numeric_limits<float>::infinity(), 1.0f}};
    for (const Case& c : cases) {
        Multiplayer page;
        page.room = room_with({offer("Fennix Clash", 1)});
        // The status turns the section into a session: the offer is still in the list, yet its
        // button is gone.
        page.room->download_play->status = "Downloading from Ann";
        page.room->download_play->show_progress = c.show_progress;
        page.room->download_play->progress = c.progress;
        page.ui.click("Leave");
        page.draw();
        EXPECT_TRUE(page.shows("Downloading from Ann"));
        EXPECT_FALSE(page.ui.find(Kind::Button, "join offer 0")) << "no offers meanwhile";
        const auto bars = page.ui.all(Kind::ProgressBar);
        ASSERT_EQ(bars.size(), c.bar ? 1u : 0u) << c.progress;
        if (c.bar) {
            EXPECT_EQ(bars[0]->fraction, *c.bar) << c.progress;
        }
        EXPECT_EQ(page.actions, std::vector<MenuAction>{act::LeaveDownload{}});
    }
}

TEST(MultiplayerPage, AnOffersIconIsMadeOncePerChild) {
    Multiplayer page;
    // Three offers but two children: 7 comes twice and shares a texture, 8 gets its own.
    page.room = room_with({offer("Fennix Clash", 7), offer("Fennix Clash", 7), offer("Other", 8)});
    page.draw();
    page.draw();
    // created gathers over all frames, so 2 after two draws means that the second draw reused the
    // icons kept in menu.offer_icons.
    ASSERT_EQ(page.ui.created.size(), 2u);
    EXPECT_EQ(page.ui.created[0].width, 48u);
    EXPECT_EQ(page.menu.offer_icons.size(), 2u);
    const auto images = page.ui.all(Kind::Image);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0]->texture, images[1]->texture);
    EXPECT_EQ(images[0]->size, (orvane::menus::Vec2{48.0f, 48.0f}));
    EXPECT_TRUE(page.ui.released.empty());
}

TEST(MultiplayerPage, IconsOfTheWrongSizeOrPastTheCapAreNotMade) {
    Multiplayer page;
    std::vector<DownloadOfferItem> offers;
    DownloadOfferItem small = offer("Small", 1);
    // 100 bytes instead of 9216, so no texture is made, and the offer takes up no place in the
    // cache either.
    small.icon = icon_pixels(100);
    offers.push_back(small);
    // Children 100 to 399 make 300 offers with usable icons, of which 256 get a texture and 44
    // don't. With the small one in front, the last offer has index 300.
    for (std::uint64_t child = 100; child < 400; ++child) offers.push_back(offer("Many", child));
    page.room = room_with(offers);
    page.draw();
    EXPECT_EQ(page.ui.created.size(), 256u);
    EXPECT_EQ(page.menu.offer_icons.size(), 256u);
    EXPECT_FALSE(page.menu.offer_icons.contains(1));
    EXPECT_EQ(page.ui.all(Kind::Image).size(), 256u);
    EXPECT_TRUE(page.ui.find(Kind::Button, "join offer 300")) << "past the cap an offer shows its texts";
    page.draw();
    EXPECT_EQ(page.ui.created.size(), 256u) << "no more are tried";
}

TEST(MultiplayerPage, PeersTextsAreDrawnAsTheyAreOrLossily) {
    Multiplayer page;
    // The byte 0xFF can't occur in UTF-8 and becomes U+FFFD. The percent signs must come out
    // unchanged, which they wouldn't if the page used the text as a printf format.
    DownloadOfferItem bad = offer("\xFF title", 1, "%s%n note");
    bad.host = "%n%n";
    // 0xC0 and 0xAF are each invalid alone and give two replacement characters, while 0xE3 0x81 is
    // the cut-off start of a three-byte character and gives one.
    page.room = RoomView{.name = "\xC0\xAF room",
                         .members = {{"%s%n", ""}, {"Ann\xE3\x81", "\xFF"}},
                         .download_play = DownloadPlayView{.offers = {bad}}};
    page.draw();
    EXPECT_TRUE(page.shows("In the room \uFFFD\uFFFD room"));
    EXPECT_TRUE(page.shows("%s%n"));
    EXPECT_TRUE(page.shows("Ann\uFFFD, playing \uFFFD"));
    EXPECT_TRUE(page.shows("\uFFFD title"));
    EXPECT_TRUE(page.shows("from %n%n, 1 of 4 joined"));
    EXPECT_TRUE(page.shows("%s%n note"));
}

TEST(MultiplayerPage, TheFrameHandsTheRoomToTheWindow) {
    orvane::MenuState menu;
    menu.multiplayer_open = true;
    orvane::settings::Settings settings = orvane::settings::default_settings();
    ScriptedUi ui;
    // The menu, settings and ui are kept over both passes, so the second one shows the window
    // changing over once a room appears.
    for (const bool in_room : {false, true}) {
        ui.frame([&](Ui& u) {
            orvane::menus::MenuInputs inputs{.menu = menu, .settings = settings};
            if (in_room) inputs.room = RoomView{.name = "Ann's room"};
            orvane::menus::draw_menus(u, inputs);
        });
        EXPECT_EQ(ui.find(Kind::Label, "In the room Ann's room") != nullptr, in_room);
        EXPECT_EQ(ui.find(Kind::Label, "Join a room") != nullptr, !in_room);
    }
}

}  // namespace

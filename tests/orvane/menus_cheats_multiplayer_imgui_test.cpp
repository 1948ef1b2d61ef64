// The Cheats and Multiplayer windows through ImGuiUi in the headless ImGui
// context of menus_headless.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "menus_headless.h"
#include "orvane/menus/cheats_page.h"
#include "orvane/menus/multiplayer_page.h"
#include "orvane/settings/settings.h"
#include "testkit/testkit.h"

namespace {

using menus_test::Headless;
using orvane::MenuAction;
using orvane::menus::CheatView;
using orvane::menus::DrawnItem;
using orvane::menus::RoomView;
using orvane::menus::Ui;

// Keeps the state the Multiplayer window edits between frames, so a test can draw, click and type
// in turn and then look at the settings, the menu state and the actions raised on the way.
struct MultiplayerGui {
    Headless gui;
    orvane::MenuState menu;
    orvane::settings::Settings settings = orvane::settings::default_settings();
    std::optional<RoomView> room;
    std::vector<MenuAction> actions;  // every frame's, in order

    MultiplayerGui() { menu.multiplayer_open = true; }
    void draw(Ui& ui) {
        // An unset room is handed over as a null pointer. Actions are appended, not replaced, so a
        // test that counts from a certain step has to clear them first.
        for (MenuAction& action :
             orvane::menus::show_multiplayer_window(ui, menu, settings, room ? &*room : nullptr)) {
            actions.push_back(std::move(action));
        }
    }
    std::function<void(Ui&)> drawer() {
        // The callable holds this, so it must not outlive the page.
        return [this](Ui& ui) { draw(ui); };
    }
    // The pointer pressed at the right end of a field, past its text, so the
    // cursor goes to the end; the field then has the keyboard focus.
    void focus(std::string_view field) {
        // Looks the field up among the items already drawn, so some frames must have run before. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        const DrawnItem* item = gui.item(field);
        ASSERT_NE(item, nullptr) << field;
        // Three points inside the right edge, at half the field's height.
        gui.click_at({item->max.x - 3.0f, (item->min.y + item->max.y) / 2.0f}, drawer());
        ASSERT_TRUE(gui.editing()) << field;
    }
};

// Joins the text to itself in whole copies, so multi-byte characters are never split. Zero times
// gives an empty string.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(CheatsAndMultiplayerImGui, TheNicknameTakesAtMostTenCharacters) {
    struct Case {
        std::string stored;
        std::string typed;
        std::string kept;
    };
    // The limit counts characters, not bytes. Nine three-byte characters leave room for one more,
    // so of the two typed the first is kept and the second dropped, taking the text from 27 bytes
    // to 30.
    const Case cases[] = {
        {"Ann", "abc", "Annabc"},
        {"abcdefghij", "k", "abcdefghij"},
        {repeated("\u3042", 9), "\u3044\u3046", repeated("\u3042", 9) + "\u3044"},
        {repeated("\u3042", 10), "\u3044", repeated("\u3042", 10)},  // 30 bytes, 10 characters
    };
    for (const Case& c : cases) {
        MultiplayerGui page;
        page.settings.nickname = c.stored;
        page.gui.frames(3, page.drawer());
        page.focus("nickname");
        // Drops whatever the opening frames and the click raised, so the count below is for the
        // typing alone.
        page.actions.clear();
        // The whole string is queued at once and taken in by the single frame that follows: "abc"
        // gives one ApplySettings, not three.
        page.gui.io().AddInputCharactersUTF8(c.typed.c_str());
        page.gui.frame(page.drawer());
        EXPECT_EQ(page.settings.nickname, c.kept) << c.stored;
        const bool changed = c.kept != c.stored;
        EXPECT_EQ(page.actions.size(), changed ? 1u : 0u) << c.stored << ": ApplySettings only for a change";
    }
}

TEST(CheatsAndMultiplayerImGui, DraggingThePortStopsAtTheRangesEnds) {
    MultiplayerGui page;
    // Starts inside the range, so both ends have to be reached by dragging.
    page.settings.room_port = 24873;
    page.gui.frames(3, page.drawer());
    // The drag has no text of its own: it is the item after its label.
    const auto& drawn = page.gui.drawn;
    const auto label = std::ranges::find(drawn, std::string("Port"), &DrawnItem::text);
    // Both checks are needed before label + 1 is read: the label must exist and must not be the
    // last item.
    ASSERT_TRUE(label != drawn.end() && label + 1 != drawn.end());
    const DrawnItem* port = &*(label + 1);
    const float y = (port->min.y + port->max.y) / 2.0f;
    float x = (port->min.x + port->max.x) / 2.0f;
    ImGuiIO& io = page.gui.io();
    // The pointer rests on the item for a frame before the button goes down, so ImGui already has
    // it hovered when the press arrives.
    io.MousePos = ImVec2(x, y);
    page.gui.frame(page.drawer());
    io.MouseDown[0] = true;
    page.gui.frame(page.drawer());
    // Far to the left, then far to the right, in steps a frame each.
    for (int i = 0; i < 10; ++i) {
        x -= 20'000.0f;
        io.MousePos = ImVec2(x, y);
        page.gui.frame(page.drawer());
    }
    EXPECT_EQ(page.settings.room_port, 1024);
    // More steps than to the left, as the way is longer: from 1024 to 65535 is 64511 ports, while
    // from 24873 down to 1024 was 23849. The button stays down throughout, so this is still the
    // same drag.
    for (int i = 0; i < 30; ++i) {
        x += 20'000.0f;
        io.MousePos = ImVec2(x, y);
        page.gui.frame(page.drawer());
    }
    EXPECT_EQ(page.settings.room_port, 65535);
    io.MouseDown[0] = false;
    page.gui.frame(page.drawer());
    // Asks only that the drag raised something, not how many actions or in which frames.
    EXPECT_FALSE(page.actions.empty());
}

TEST(CheatsAndMultiplayerImGui, TypingThePasswordLogsNothingAndChangesNoSetting) {
    // Made before the page, so the opening frames, the click and the typing all run while the log
    // is captured.
    testkit::LogCapture log{"trace"};
    MultiplayerGui page;
    page.gui.frames(3, page.drawer());
    page.focus("room password");
    page.gui.io().AddInputCharactersUTF8("hunter2secret");
    page.gui.frames(2, page.drawer());
    // The password is kept in the menu state, not in the settings, which is why typing it gives no
    // ApplySettings.
    EXPECT_EQ(page.menu.room_password, "hunter2secret");
    // The list was not cleared, so this covers the opening frames and the click as well.
    EXPECT_TRUE(page.actions.empty());
    // Searches for the beginning of the password, so a partly logged one is found too.
    EXPECT_FALSE(log.contains("hunter2"));
}

TEST(CheatsAndMultiplayerImGui, ManyCheatsScrollInsideTheirArea) {
    Headless gui;
    orvane::MenuState menu;
    menu.cheats_open = true;
    std::vector<CheatView> cheats;
    // Far more rows than fit into 320 points, so the area has to scroll.
    for (int i = 0; i < 200; ++i) cheats.push_back({.name = fmt::format("Cheat {}", i)});
    const auto draw = [&](Ui& ui) { orvane::menus::show_cheats_window(ui, menu, cheats); };
    gui.frames(3, draw);
    const DrawnItem* first = gui.item("Cheat 0");
    const DrawnItem* add = gui.item("Add a cheat");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(add, nullptr);
    EXPECT_GT(add->min.y, first->min.y);
    // 360 leaves 40 points beyond the area's 320 for what stands between it and the add section.
    EXPECT_LT(add->min.y - first->min.y, 360.0f) << "the add section stays below the 320-point area";
    bool scrolls = false;
    // ImGui makes the scroll area a child window; a ScrollMax above zero means that its content is
    // taller than the area itself.
    for (const ImGuiWindow* window : gui.gui.context->Windows) {
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && window->ScrollMax.y > 0.0f) scrolls = true;
    }
    EXPECT_TRUE(scrolls);
}

TEST(CheatsAndMultiplayerImGui, OutsideTextsDraw) {
    Headless gui;
    orvane::MenuState menu;
    menu.cheats_open = true;
    menu.multiplayer_open = true;
    std::string note;
    for (int i = 0; i < 500; ++i) note += fmt::format("line {} of the note\n", i);
    // Three kinds of awkward text: very long, not valid UTF-8, and printf directives that must
    // show as they are instead of being used as a format.
    std::vector<CheatView> cheats = {{.name = std::string(10'000, 'n'), .note = note},
                                     {.name = "enhancement", .note = "\xFF", .enhancement = true},
                                     {.name = "bad \xC3\x28", .note = "%s%n"}};
    orvane::settings::Settings settings = orvane::settings::default_settings();
    // Ten characters of four bytes each: 40 bytes, yet exactly at the nickname's limit, so drawing
    // the field must not shorten it.
    settings.nickname = repeated("\U0001F600", 10);
    orvane::DownloadOfferItem offer{.title = "%s%n", .host = "\xFF\xFE", .icon = std::vector<std::uint8_t>(100, 1),
                                    .child = 5, .guests = 255, .most = 255};
    // The room's name is the first half of a four-byte character, cut off.
    const RoomView room{.name = "\xF0\x9F", .members = {{"\xC3\x28", "%s%n"}, {"%s%n", ""}},
                        .download_play = orvane::menus::DownloadPlayView{.offers = {offer}}};
    const auto draw = [&](Ui& ui) {
        // The Cheats window in front, for the pointer to rest on a cheat.
        orvane::menus::show_multiplayer_window(ui, menu, settings, &room);
        orvane::menus::show_cheats_window(ui, menu, cheats);
    };
    gui.frames(3, draw);
    // The pointer on the long-named cheat shows its 500-line note.
    const DrawnItem* box = gui.item(std::string(10'000, 'n'));
    ASSERT_NE(box, nullptr);
    // Two points inside the box's corner; the frames after it give the tooltip time to appear.
    gui.io().MousePos = ImVec2(box->min.x + 2.0f, box->min.y + 2.0f);
    gui.frames(3, draw);
    // 0xC3 wants a continuation byte and 0x28 is none, so 0xC3 alone is replaced and the "("
    // stays.
    EXPECT_TRUE(gui.item("\uFFFD(, playing %s%n"));
    // 0xFF and 0xFE are each replaced on their own, hence two marks.
    EXPECT_TRUE(gui.item("from \uFFFD\uFFFD, 255 of 255 joined"));
    EXPECT_TRUE(gui.gui.textures.created.empty()) << "a 100-byte icon makes no texture";
    EXPECT_EQ(settings.nickname, repeated("\U0001F600", 10)) << "a field nobody edits keeps its text";
    // ImGui's own name for its first tooltip window. The window can outlive the frame that showed
    // it, so Active is checked too.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_TRUE(tooltip != nullptr && tooltip->Active) << "the note shows";
    EXPECT_TRUE(gui.item("bad \uFFFD("));

    // An enhancement's note is a line of the window, however long.
    cheats[1].note = note;
    gui.frames(3, draw);
    EXPECT_TRUE(gui.item("Add a cheat"));
}

}  // namespace

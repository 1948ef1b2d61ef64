// The message window through the scripted Ui.
#include <gtest/gtest.h>

#include <string>

#include "menus_scripted_ui.h"
#include "orvane/menus/message_window.h"

namespace {

using menus_test::Kind;
using menus_test::ScriptedUi;
using orvane::menus::Ui;

// Draws the message window through the scripted Ui and checks its widgets, the clipboard and the
// menu state. The window shows as long as there is a notice. A fault's report is stored with the
// message it belongs to, and the copy button shows only while that message is the notice. A click
// is scripted after one draw and taken by the next, so its effect on the widgets can show a frame
// later still.
const std::string fault = "The game stopped on a fault. an undefined instruction at 0x00100000";

struct Message {
    orvane::MenuState menu;
    ScriptedUi ui;
    void draw() {
        ui.frame([&](Ui& u) { orvane::menus::show_message_window(menu, u); });
    }
    // The same text goes in both places, as the copy button depends on the match.
    void fault_stop() {
        menu.notice = fault;
        menu.fault_report = {{fault, "Game: Fennix Clash\nthe log's end"}};
    }
};

TEST(MessageWindow, NothingWithoutAMessage) {
    Message message;
    message.menu.fault_report = {{fault, "report"}};  // a report alone shows nothing
    message.draw();
    EXPECT_TRUE(message.ui.widgets().empty());
    EXPECT_TRUE(message.ui.clipboard.empty());
}

TEST(MessageWindow, TheWindowHoldsTheTextInAScrollAreaAndARowOfButtons) {
    Message message;
    message.menu.notice = "Could not join the room, refused.";
    message.draw();
    const menus_test::Widget* window = message.ui.find(Kind::Window, "message");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->text, "Fennix Clash Recompiled");
    EXPECT_FALSE(window->closable);
    EXPECT_FALSE(window->collapsible);
    EXPECT_FALSE(window->resizable);
    // Everything below widget 0, the window, at any depth and in the order drawn: the label counts
    // although it lies in the scroll area.
    const auto inside = message.ui.inside(0);
    ASSERT_EQ(inside.size(), 4u);
    EXPECT_EQ(inside[0]->kind, Kind::ScrollArea);
    EXPECT_EQ(inside[1]->kind, Kind::Label);
    EXPECT_EQ(inside[1]->text, "Could not join the room, refused.");
    EXPECT_TRUE(inside[1]->style.wrap);
    EXPECT_EQ(inside[2]->kind, Kind::Row);
    EXPECT_EQ(inside[3]->text, "OK") << "no copy button without a fault report";
}

TEST(MessageWindow, TheTextAreaIsTheScreenLess120PointsButAtLeast60) {
    // 200 - 120 = 80 is used as it is, and 180 - 120 = 60 just meets the minimum. A screen of 100,
    // 0 or -50 would give a negative height and gets 60.
    const std::pair<float, float> cases[] = {{100.0f, 60.0f}, {180.0f, 60.0f}, {200.0f, 80.0f},
                                             {720.0f, 600.0f}, {0.0f, 60.0f},   {-50.0f, 60.0f}};
    for (const auto& [screen, most] : cases) {
        Message message;
        message.menu.notice = "x";
        message.ui.screen.y = screen;
        message.draw();
        const menus_test::Widget* area = message.ui.find(Kind::ScrollArea, "message text");
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->max_height, most) << screen;
    }
}

TEST(MessageWindow, AFaultsReportIsCopiedAsOftenAsAskedWhileItsMessageShows) {
    Message message;
    message.fault_stop();
    message.draw();
    ASSERT_TRUE(message.ui.find(Kind::Button, "Copy info for a report"));
    // Each click needs a draw of its own; two of them must give two copies.
    for (int i = 0; i < 2; ++i) {
        message.ui.click("Copy info for a report");
        message.draw();
    }
    EXPECT_EQ(message.ui.clipboard, (std::vector<std::string>(2, "Game: Fennix Clash\nthe log's end")));
    EXPECT_EQ(message.menu.notice, fault) << "the window stays";
    EXPECT_TRUE(message.menu.fault_report);
    EXPECT_TRUE(message.ui.missed().empty());
}

TEST(MessageWindow, ANewMessageHidesTheCopyButtonAndOkDropsBoth) {
    Message message;
    message.fault_stop();
    message.draw();
    // Only the notice changes. The report keeps the old message's text, which no longer matches.
    message.menu.notice = "The cheats can't be saved: disk full";
    message.draw();
    EXPECT_FALSE(message.ui.find(Kind::Button, "Copy info for a report"));
    EXPECT_TRUE(message.ui.find(Kind::Label, "The cheats can't be saved: disk full"));
    EXPECT_TRUE(message.menu.fault_report) << "kept until OK";

    message.ui.click("OK");
    message.draw();
    EXPECT_FALSE(message.menu.notice);
    EXPECT_FALSE(message.menu.fault_report);
    EXPECT_TRUE(message.ui.find(Kind::Label, "The cheats can't be saved: disk full"))
        << "the frame that took the click still drew the text";
    message.draw();
    EXPECT_TRUE(message.ui.widgets().empty());
    EXPECT_TRUE(message.ui.clipboard.empty());
}

TEST(MessageWindow, AHundredThousandCharactersScroll) {
    Message message;
    std::string text;
    // A line break every 13 characters makes the text far higher than any screen.
    for (int i = 0; text.size() < 100'000; ++i) text += (i % 13 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    text.resize(100'000);
    message.menu.notice = text;
    message.draw();
    // Looked up by the whole text, so a label cut short would not be found.
    const menus_test::Widget* label = message.ui.find(Kind::Label, text);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(message.ui.widgets()[*label->parent].kind, Kind::ScrollArea);
}

}  // namespace

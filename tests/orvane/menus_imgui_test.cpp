// The menus through ImGuiUi in the headless ImGui context of
// menus_headless.h.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "menus_headless.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/imgui_ui.h"
#include "orvane/menus/keyboard_window.h"
#include "orvane/menus/message_window.h"
#include "orvane/window/window.h"

namespace {

using namespace std::chrono_literals;
using orvane::menus::DrawnItem;
using orvane::menus::Ui;
using orvane::menus::Vec2;
using orvane_core::services::Request;
using orvane_core::services::ValidInput;

using menus_test::enter_key;
using menus_test::Headless;

// Draws the menu windows and bare widgets through ImGuiUi in a real ImGui context and checks what
// is left behind: the items drawn, ImGui's own windows, the clipboard, the texture queue and the
// menu state. The state lives outside the draw lambda, which runs once a frame, so a change made
// between two frames shows in the next. The list of drawn items holds the last frame alone, so a
// widget must have been drawn in the frame before it is looked up or clicked.
TEST(MenusImGui, OkOfTheMessageWindowClearsTheMessage) {
    Headless gui;
    orvane::MenuState menu;
    menu.notice = "Could not join the room, refused.";
    const auto draw = [&](Ui& ui) { orvane::menus::show_message_window(menu, ui); };
    gui.frames(3, draw);  // a new window settles its size first
    ASSERT_TRUE(gui.item("Could not join the room, refused."));
    EXPECT_FALSE(gui.item("Copy info for a report"));
    // The click takes three frames, pointer over, button down, button up, so the message is
    // already gone at the check below.
    gui.click("OK", draw);
    EXPECT_FALSE(menu.notice);
    // The frame that took the click may still have drawn the text. One more is needed before the
    // list of drawn items is empty.
    gui.frame(draw);
    EXPECT_TRUE(gui.drawn.empty());
}

TEST(MenusImGui, CopyInfoHandsTheReportToTheClipboard) {
    Headless gui;
    orvane::MenuState menu;
    menu.notice = "The game stopped on a fault. boom";
    // A report is paired with the text of the message it belongs to. The copy button shows only
    // while that text is the notice, so both must be the same string.
    menu.fault_report = {{*menu.notice, "Game: Fennix Clash\nlog lines"}};
    const auto draw = [&](Ui& ui) { orvane::menus::show_message_window(menu, ui); };
    gui.frames(3, draw);
    gui.click("Copy info for a report", draw);
    EXPECT_EQ(gui.clipboard, std::vector<std::string>{"Game: Fennix Clash\nlog lines"});
    // Copying does not answer the message: the window stays until OK.
    EXPECT_TRUE(menu.notice);
}

TEST(MenusImGui, TheOverlaysWindowsGoByTheirIds) {
    Headless gui;
    orvane::MenuState menu;
    orvane::settings::Settings settings = orvane::settings::default_settings();
    // A fixed point in time, not the clock's, so the toast is one second old on any run.
    const auto now = std::chrono::steady_clock::time_point(100s);
    menu.toast = {{"Saved to slot 1", now - 1s}};
    menu.notice = "x";
    gui.frame([&](Ui& ui) {
        orvane::menus::MenuInputs inputs{.running = orvane::menus::RunningGame{.title = "Fennix Clash", .fps = 59.6f},
                                         .menu = menu,
                                         .show_fps = true,
                                         .settings = settings,
                                         .now = now};
        orvane::menus::draw_menus(ui, inputs);
    });
    // ImGui makes a window's id from "###" onwards and leaves out what stands before it. The
    // lookup therefore works whatever the title is, and Active tells that the window was drawn in
    // this frame.
    for (const char* name : {"###message", "###toast", "###fps"}) {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        ASSERT_NE(window, nullptr) << name;
        EXPECT_TRUE(window->Active) << name;
    }
    EXPECT_FALSE(ImGui::FindWindowByName("###fast forward"));
    // 59.6 is rounded to 60; cutting off the decimals would give 59.
    EXPECT_TRUE(gui.item("60 fps"));
    EXPECT_TRUE(gui.repaint) << "the toast asks for frames";
}

TEST(MenusImGui, TheKeyboardFieldTakesTheFocusAndNoMoreCharactersThanAllowed) {
    Headless gui;
    orvane::MenuState menu;
    Request request{.hint = "Your name", .max_length = 2, .buttons = {"OK"}, .valid = ValidInput::NotEmpty};
    const auto draw = [&](Ui& ui) { orvane::menus::show_keyboard_window(menu, ui, request); };
    // The second frame lets a focus asked for in the first one take effect.
    gui.frames(2, draw);
    EXPECT_TRUE(gui.editing()) << "a new request's field takes the focus";

    // Three characters of three bytes each in UTF-8. The field allows 2 and keeps the first two,
    // so the limit counts characters: 2 bytes would not hold even one.
    gui.io().AddInputCharactersUTF8("\u3042\u3044\u3046");
    gui.frame(draw);
    ASSERT_TRUE(menu.keyboard_edit);
    EXPECT_EQ(menu.keyboard_edit->second, "\u3042\u3044");

    // A click elsewhere takes the focus away; the same request does not ask
    // for it again, another one does.
    gui.click_at({1200.0f, 700.0f}, draw);
    EXPECT_FALSE(gui.editing());
    // As many frames as the focus took to arrive at first, so a repeated demand for it would show.
    gui.frames(2, draw);
    EXPECT_FALSE(gui.editing());
    EXPECT_EQ(menu.keyboard_edit->second, "\u3042\u3044");
    // With another hint this is another request. Its text starts over from the request's own,
    // which is empty, and the two characters typed before are dropped.
    request.hint = "Your town";
    gui.frames(2, draw);
    EXPECT_TRUE(gui.editing());
    EXPECT_EQ(menu.keyboard_edit->second, "");
}

TEST(MenusImGui, EnterInTheKeyboardFieldAnswersWithTheLastButton) {
    Headless gui;
    orvane::MenuState menu;
    const Request request{.text = "Ann", .max_length = 8, .buttons = {"Cancel", "OK"}, .valid = ValidInput::NotEmpty};
    std::optional<orvane::MenuAction> answer;
    const auto draw = [&](Ui& ui) {
        // Only a given answer is stored, so a frame without one does not wipe it.
        if (auto given = orvane::menus::show_keyboard_window(menu, ui, request)) answer = given;
    };
    gui.frames(2, draw);
    ASSERT_TRUE(gui.editing());
    // ImGui reads the keys in NewFrame, so the key must be down before the frame. It was up in the
    // frames before and counts as newly pressed.
    gui.io().KeysDown[enter_key] = true;
    gui.frame(draw);
    gui.io().KeysDown[enter_key] = false;
    // Index 1 is "OK", the last of the two buttons, and "Ann" is the request's own text, as
    // nothing was typed.
    EXPECT_EQ(answer, orvane::MenuAction(orvane::menu_action::AnswerKeyboard{"Ann", 1}));
    EXPECT_FALSE(menu.keyboard_edit);
}

TEST(MenusImGui, DrawingASliderNeverChangesItsValue) {
    Headless gui;
    float opacity = 0.35f;
    std::uint32_t resolution = 12;  // outside the slider's range
    // Above the slider's maximum of 1, so clamping while drawing would show.
    float volume = 1.5f;
    const auto draw = [&](Ui& ui) {
        ui.window({.title = "Settings", .id = "settings", .default_size = {460.0f, 400.0f}}, [&] {
            // The slider works on a copy in percent. It is written back only when the slider
            // reports a change, since times 100 and divided by 100 again need not give the same
            // float.
            float percent = opacity * 100.0f;
            if (ui.slider("Opacity", percent, 0.0f, 100.0f, {.suffix = "%", .decimals = 0})) opacity = percent / 100.0f;
            ui.slider("Resolution", resolution, 1, 8, {.suffix = "x"});
            ui.slider("Volume", volume, 0.0f, 1.0f);
        });
    };
    gui.frame(draw);
    // The pointer rests on the slider the whole time.
    const DrawnItem* slider = gui.item("Opacity");
    ASSERT_NE(slider, nullptr);
    gui.io().MousePos = ImVec2((slider->min.x + slider->max.x) / 2.0f, (slider->min.y + slider->max.y) / 2.0f);
    gui.frames(10, draw);
    // The bits of 0.35f. Comparing them catches a change in the last place, which a comparison
    // with a tolerance would let through.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(opacity), 0x3EB33333u);
    EXPECT_EQ(resolution, 12u);
    EXPECT_EQ(volume, 1.5f);

    // Moved by the player, the value is written.
    gui.click_at({slider->min.x + 1.0f, (slider->min.y + slider->max.y) / 2.0f}, draw);
    // One unit in from the left edge gives the minimum exactly, and 0 / 100 is 0.
    EXPECT_EQ(opacity, 0.0f);
    // Using one slider leaves the other's value alone, even one out of range.
    EXPECT_EQ(resolution, 12u);
}

TEST(MenusImGui, RightToLeftRowsAndCentredColumnsMeasureTheirWidgets) {
    Headless gui;
    const auto draw = [&](Ui& ui) {
        ui.window({.title = "Layout", .id = "layout", .default_size = {600.0f, 400.0f}}, [&] {
            ui.row([&] {
                ui.label("Fennix Clash Recompiled", {.heading = true});
                // Placed from the right edge inwards: "Settings", called first, is outermost and
                // "Multiplayer" stands to its left.
                ui.right_to_left([&] {
                    ui.button("Settings");
                    ui.button("Multiplayer");
                });
            });
            ui.centred([&] { ui.button("Choose folder\u2026"); });
        });
    };
    gui.frames(3, draw);
    const ImGuiWindow* window = ImGui::FindWindowByName("###layout");
    ASSERT_NE(window, nullptr);
    // WorkRect is the area ImGui leaves to the window's content, so its right side is where the
    // first button must end.
    const float right = window->WorkRect.Max.x;
    const DrawnItem* title = gui.item("Fennix Clash Recompiled");
    const DrawnItem* settings = gui.item("Settings");
    const DrawnItem* multiplayer = gui.item("Multiplayer");
    const DrawnItem* choose = gui.item("Choose folder\u2026");
    ASSERT_TRUE(title && settings && multiplayer && choose);
    EXPECT_NEAR(settings->max.x, right, 1.0f) << "the first goes to the right edge";
    EXPECT_LT(multiplayer->max.x, settings->min.x);
    EXPECT_GT(multiplayer->min.x, title->max.x);
    EXPECT_NEAR(settings->min.y, multiplayer->min.y, 0.5f);
    EXPECT_GE(choose->min.y, settings->max.y) << "the row ends below its widgets";
    const float middle = (window->WorkRect.Min.x + window->WorkRect.Max.x) / 2.0f;
    EXPECT_NEAR((choose->min.x + choose->max.x) / 2.0f, middle, 1.0f);
}

TEST(MenusImGui, AScrollAreaIsAsHighAsItsContentWithinItsMaximum) {
    Headless gui;
    int lines = 3;
    const auto draw = [&](Ui& ui) {
        ui.window({.title = "Scroll", .id = "scroll", .default_size = {400.0f, 700.0f}}, [&] {
            ui.scroll_area({.id = "lines", .max_height = 300.0f}, [&] {
                for (int i = 0; i < lines; ++i) ui.label("line");
            });
            ui.label("below");
        });
    };
    gui.frames(3, draw);
    // The first item drawn is the first line in the scroll area, so its top stands for the top of
    // the area.
    const float top = gui.drawn.front().min.y;
    // The label after the area starts where the area ends. Its distance from the top is therefore
    // the area's height plus the spacing between the two.
    const float few = gui.item("below")->min.y - top;
    EXPECT_LT(few, 100.0f);
    lines = 200;
    gui.frames(3, draw);
    const float many = gui.item("below")->min.y - top;
    // 200 lines would be far higher than the maximum of 300. The area stops there, and the 30
    // above it leave room for spacing.
    EXPECT_GT(many, 300.0f);
    EXPECT_LT(many, 330.0f);
}

TEST(MenusImGui, TexturesAreQueuedForTheOverlay) {
    Headless gui;
    // Four bytes a pixel, 48 * 48 * 4 = 9,216 in all. The second texture below offers 100 bytes
    // for the same size and is refused.
    const std::vector<std::uint8_t> icon(48 * 48 * 4, 0x80);
    std::optional<orvane::menus::Texture> made;
    std::optional<orvane::menus::Texture> refused;
    gui.frame([&](Ui& ui) {
        made = ui.create_texture({.name = "icon", .width = 48, .height = 48, .rgba = icon, .smooth = false});
        refused = ui.create_texture({.name = "short", .width = 48, .height = 48, .rgba = {icon.data(), 100}});
        if (!made) return;
        ui.image(*made, {.size = {48.0f, 48.0f}});
        // Released in the frame that draws it. The release is queued beside the creation and does
        // not take it back, as the checks below show.
        ui.release_texture(*made);
    });
    ASSERT_TRUE(made);
    EXPECT_FALSE(refused);
    EXPECT_EQ(made->id, 1u) << "0 is the font atlas";
    // The refused texture has left nothing in the queue.
    ASSERT_EQ(gui.gui.textures.created.size(), 1u);
    const orvane::present::TextureSet& set = gui.gui.textures.created[0];
    EXPECT_EQ(set.id, 1u);
    EXPECT_EQ(set.width, 48u);
    EXPECT_EQ(set.filter, 0u);
    EXPECT_EQ(set.pixels, icon);
    EXPECT_EQ(gui.gui.textures.released, std::vector<std::uint64_t>{1});
}

TEST(MenusImGui, OversizedTextsDraw) {
    Headless gui;
    orvane::MenuState menu;
    std::string text;
    // A space every 97 characters gives the text places to wrap.
    for (int i = 0; text.size() < 100'000; ++i) text += (i % 97 == 0) ? ' ' : static_cast<char>('a' + i % 26);
    text.resize(100'000);
    menu.notice = text;
    Request request{.max_length = 0,
                    .buttons = {std::string(5000, 'a'), std::string(5000, 'a'), std::string(5000, 'b')},
                    .valid = ValidInput::FixedLength};
    // The edit is stored with the very request that is drawn, so the window goes on with this
    // text. With another request it would start over from the request's empty one.
    menu.keyboard_edit.emplace(request, "\U0001F600 outside the plane");
    // A hover text of one long paragraph, with the pointer on its button.
    std::string note;
    for (int i = 0; i < 500; ++i) note += fmt::format("sentence {} of a long note about what this cheat does. ", i);
    const auto draw = [&](Ui& ui) {
        orvane::menus::show_keyboard_window(menu, ui, request);
        orvane::menus::show_message_window(menu, ui);
        ui.window({.title = "Note", .id = "note"}, [&] {
            ui.button("note");
            ui.hover_text(note);
        });
    };
    gui.frames(3, draw);
    const DrawnItem* button = gui.item("note");
    ASSERT_NE(button, nullptr);
    // Just inside the button's corner, so that it counts as hovered and its hover text is drawn.
    gui.io().MousePos = ImVec2(button->min.x + 2.0f, button->min.y + 2.0f);
    gui.frames(3, draw);
    EXPECT_TRUE(gui.item(text));
    EXPECT_EQ(menu.keyboard_edit->second, "\U0001F600 outside the plane") << "a field nobody edits keeps its text";
    bool scrolls = false;
    for (const ImGuiWindow* window : gui.gui.context->Windows) {
        // A child window with room to scroll has content higher than itself.
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && window->ScrollMax.y > 0.0f) scrolls = true;
    }
    EXPECT_TRUE(scrolls) << "the message's text area scrolls";
    // The name ImGui gives to its first tooltip window.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_TRUE(tooltip != nullptr && tooltip->Active) << "the note shows";
}

}  // namespace

// The Cheats window through the scripted Ui.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "menus_scripted_ui.h"
#include "orvane/menus/cheats_page.h"

namespace {

using menus_test::Kind;
using menus_test::ScriptedUi;
using menus_test::Widget;
using orvane::MenuAction;
using orvane::menus::CheatView;
using orvane::menus::Ui;
namespace act = orvane::menu_action;

// Expected both for an empty list and for one that holds enhancements only.
const std::string no_cheats =
    "No cheats yet. Add one below, or put the cheat file Darar has for this game in the cheats folder.";

// Drives the Cheats window a frame at a time. Clicks, typing and closing are queued on ui and
// played by the next draw(), which replaces actions, so a test always sees the last frame's
// actions alone.
struct Cheats {
    orvane::MenuState menu;
    std::vector<CheatView> list;
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    Cheats() { menu.cheats_open = true; }
    void draw() {
        ui.frame([&](Ui& u) { actions = orvane::menus::show_cheats_window(u, menu, list); });
    }
    // The window's content as "kind text" lines, labels marked by style.
    std::vector<std::string> outline() const {
        std::vector<std::string> lines;
        // Widget 0 is the window, so a frame must have been drawn. The list is flat: what stands
        // in the scroll area follows the "scroll" line.
        for (const Widget* widget : ui.inside(0)) lines.push_back(line(*widget));
        return lines;
    }
    // Text fields are named by id, as their text is what the user typed; checkboxes also carry
    // their "on" or "off" value.
    static std::string line(const Widget& widget) {
        switch (widget.kind) {
            case Kind::Label: {
                // Strong wins where a label has both styles.
                const char* style = widget.style.strong ? "strong " : widget.style.weak ? "weak " : "";
                return fmt::format("{}label {}", style, widget.text);
            }
            case Kind::Checkbox: return fmt::format("box {} {}", widget.text, widget.value);
            case Kind::Indent: return "indent";
            case Kind::Separator: return "separator";
            case Kind::ScrollArea: return "scroll";
            case Kind::Row: return "row";
            case Kind::TextField: return fmt::format("field {}", widget.id);
            case Kind::Button: return fmt::format("button {}", widget.text);
            // A kind not listed still gives a line, so an unexpected widget breaks the comparison
            // instead of going unnoticed.
            default: return "other";
        }
    }
};

// The four samples pair enhancement or plain cheat with a note or an empty one, so each way of
// showing a note is covered.
const CheatView speed{.name = "Faster walking", .note = "Walks at twice the speed.", .on = true, .enhancement = true};
const CheatView widescreen{.name = "Wide screen", .note = "", .on = false, .enhancement = true};
const CheatView money{.name = "Max money", .note = "Set at the shop.", .on = false};
const CheatView lives{.name = "99 lives", .note = "", .on = true};

// Closes the window whatever the list holds, so the cases below spell out only the part above it.
const std::vector<std::string> add_section = {"separator",
                                              "label Add a cheat",
                                              "field new cheat name",
                                              "field new cheat codes",
                                              "row",
                                              "button Add",
                                              "button Reload",
                                              "button Open the cheats folder"};

// Takes its own copy of the lines and returns it with the add section behind them.
std::vector<std::string> with_add_section(std::vector<std::string> lines) {
    lines.insert(lines.end(), add_section.begin(), add_section.end());
    return lines;
}

TEST(CheatsPage, TheWindowShowsEnhancementsThenCheatsThenTheAddSection) {
    struct Case {
        const char* what;
        std::vector<CheatView> list;
        std::vector<std::string> outline;
    };
    // The scroll area is there even with no cheat to put in it, and enhancements alone still bring
    // the "No cheats yet" line. An enhancement with an empty note keeps its indented label, here
    // "weak label " with nothing after it.
    const Case cases[] = {
        {"an empty list", {}, with_add_section({"weak label " + no_cheats, "scroll"})},
        {"enhancements only",
         {speed, widescreen},
         with_add_section({"strong label Enhancements", "box Faster walking on", "indent",
                           "weak label Walks at twice the speed.", "box Wide screen off", "indent",
                           "weak label ", "separator", "weak label " + no_cheats, "scroll"})},
        {"cheats only", {money, lives}, with_add_section({"scroll", "box Max money off", "box 99 lives on"})},
        // Enhancements gather at the top wherever they stand in the list.
        {"both, mixed",
         {money, speed, lives},
         with_add_section({"strong label Enhancements", "box Faster walking on", "indent",
                           "weak label Walks at twice the speed.", "separator", "scroll", "box Max money off",
                           "box 99 lives on"})},
    };
    for (const Case& c : cases) {
        Cheats cheats;
        cheats.list = c.list;
        cheats.draw();
        EXPECT_EQ(cheats.outline(), c.outline) << c.what;
        // Drawing alone raises nothing; actions come from input.
        EXPECT_TRUE(cheats.actions.empty()) << c.what;
    }
}

TEST(CheatsPage, TheWindowIsCheatsWithItsCloseControl) {
    Cheats cheats;
    cheats.draw();
    const Widget* window = cheats.ui.find(Kind::Window, "cheats");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->text, "Cheats");
    EXPECT_TRUE(window->closable);
    EXPECT_EQ(window->default_size.x, 380.0f);
    const Widget* codes = cheats.ui.find(Kind::TextField, "new cheat codes");
    ASSERT_NE(codes, nullptr);
    EXPECT_EQ(codes->hint, "00000000 00000000");
    EXPECT_EQ(codes->field.rows, 4u);
    EXPECT_TRUE(codes->field.monospace);
    EXPECT_EQ(cheats.ui.find(Kind::TextField, "new cheat name")->hint, "Name");
    EXPECT_EQ(cheats.ui.find(Kind::Button, "Reload")->hover, "Read the cheats again from their file, after changing it.");

    // The next frame takes the close and clears cheats_open; only the frame after that finds the
    // flag down and draws no widget at all.
    cheats.ui.close("cheats");
    cheats.draw();
    EXPECT_FALSE(cheats.menu.cheats_open);
    cheats.draw();
    EXPECT_TRUE(cheats.ui.widgets().empty());
}

TEST(CheatsPage, ATickRaisesSetCheatWithTheIndexInTheWholeList) {
    Cheats cheats;
    // Enhancements count towards the index although they are drawn apart: "Max money" is the first
    // box in the scroll area, but its index is 2.
    cheats.list = {speed, widescreen, money, lives};
    cheats.draw();
    cheats.ui.click("Max money");
    cheats.draw();
    // The action carries the wanted state, the opposite of the one shown: the cheat was off, so
    // true.
    EXPECT_EQ(cheats.actions, (std::vector<MenuAction>{act::SetCheat{2, true}}));
    // The list is the shell's: the box shows what it was given next frame.
    cheats.draw();
    EXPECT_TRUE(cheats.actions.empty());
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, "Max money")->value, "off");

    // Two ticks in one frame give two actions. Both cheats were on, so both ask for false, with
    // their places 0 and 3 in the full list.
    cheats.ui.click("Faster walking");
    cheats.ui.click("99 lives");
    cheats.draw();
    EXPECT_EQ(cheats.actions, (std::vector<MenuAction>{act::SetCheat{0, false}, act::SetCheat{3, false}}));
}

TEST(CheatsPage, CheatsOfOneNameAreTickedApart) {
    Cheats cheats;
    // The names are equal, so the click goes by the id "cheat 1", which is built on the index and
    // picks the second box.
    cheats.list = {lives, lives};
    cheats.draw();
    cheats.ui.click("cheat 1");
    cheats.draw();
    EXPECT_EQ(cheats.actions, (std::vector<MenuAction>{act::SetCheat{1, false}}));
}

// The three samples are a cheat with a note, a cheat without one and an enhancement; only the
// first may have a hover text.
TEST(CheatsPage, ACheatsNoteIsItsTooltipAndAnEnhancementsItsIndentedLine) {
    Cheats cheats;
    cheats.list = {speed, money, lives};
    cheats.draw();
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, "Max money")->hover, "Set at the shop.");
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, "99 lives")->hover, "") << "no tooltip for an empty note";
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, "Faster walking")->hover, "") << "an enhancement's note is its line";
}

TEST(CheatsPage, AddMovesNonBlankCodesIntoAddCheat) {
    struct Case {
        std::string name;
        std::string codes;
        std::vector<MenuAction> actions;
    };
    // Blank means more than ASCII spaces: U+3000 and U+00A0 count as blank as well. An empty name
    // is no obstacle and is passed on empty.
    const Case cases[] = {
        {"Moon jump", "00000000 00000000", {act::AddCheat{"Moon jump", "00000000 00000000"}}},
        {"", "D3000000 00000000\n10000000 0000FFFF", {act::AddCheat{"", "D3000000 00000000\n10000000 0000FFFF"}}},
        // The shell checks the codes; the page only wants some.
        {"Odd", "not a code", {act::AddCheat{"Odd", "not a code"}}},
        {"Moon jump", "", {}},
        {"Moon jump", "   \n \n\t", {}},
        {"Moon jump", "\u3000\u00A0\r\n", {}},
    };
    for (const Case& c : cases) {
        Cheats cheats;
        cheats.menu.new_cheat_name = c.name;
        cheats.menu.new_cheat_codes = c.codes;
        cheats.ui.click("Add");
        cheats.draw();
        EXPECT_EQ(cheats.actions, c.actions) << c.codes;
        // Both texts go together: when the action is raised both fields are emptied for the next
        // cheat, and when it is not, both stay so that nothing typed is lost.
        if (c.actions.empty()) {
            EXPECT_EQ(cheats.menu.new_cheat_name, c.name) << "blank codes clear nothing";
            EXPECT_EQ(cheats.menu.new_cheat_codes, c.codes);
        } else {
            EXPECT_EQ(cheats.menu.new_cheat_name, "");
            EXPECT_EQ(cheats.menu.new_cheat_codes, "");
        }
    }
}

TEST(CheatsPage, TheTextsOfAddACheatAreTypedIntoTheMenuState) {
    Cheats cheats;
    // Queued by field id and played in one frame; the missed() check below catches an id that met
    // no widget.
    cheats.ui.type("new cheat name", "Moon jump");
    cheats.ui.type("new cheat codes", "00000000 00000000");
    cheats.draw();
    EXPECT_TRUE(cheats.ui.missed().empty());
    EXPECT_EQ(cheats.menu.new_cheat_name, "Moon jump");
    EXPECT_EQ(cheats.menu.new_cheat_codes, "00000000 00000000");
    EXPECT_TRUE(cheats.actions.empty());
    // Typed and added in one frame: the click comes after the typing.
    cheats.ui.type("new cheat codes", "\n10000000 00000001");
    // The typed line was added behind the codes already there, so the action holds both lines,
    // along with the name left from the frame before.
    cheats.ui.click("Add");
    cheats.draw();
    EXPECT_EQ(cheats.actions,
              (std::vector<MenuAction>{act::AddCheat{"Moon jump", "00000000 00000000\n10000000 00000001"}}));
}

TEST(CheatsPage, ReloadAndTheFolderButtonRaiseTheirActions) {
    Cheats cheats;
    cheats.ui.click("Reload");
    cheats.ui.click("Open the cheats folder");
    cheats.draw();
    // Both buttons were clicked in the same frame; each gives its own action, in the order they
    // are drawn.
    EXPECT_EQ(cheats.actions, (std::vector<MenuAction>{act::ReloadCheats{}, act::OpenCheatsFolder{}}));
}

TEST(CheatsPage, ManyCheatsStayInsideTheScrollAreaAboveTheAddSection) {
    Cheats cheats;
    for (int i = 0; i < 200; ++i) cheats.list.push_back({.name = fmt::format("Cheat {}", i)});
    cheats.draw();
    const auto& widgets = cheats.ui.widgets();
    std::size_t area = 0;
    while (area < widgets.size() && widgets[area].kind != Kind::ScrollArea) ++area;
    // The search stops at size() when there is no scroll area, which would be out of range for the
    // lines below.
    ASSERT_LT(area, widgets.size());
    EXPECT_EQ(widgets[area].max_height, 320.0f);
    const auto inside = cheats.ui.inside(area);
    // All 200 are handed to the Ui, including those that would be scrolled out of sight.
    ASSERT_EQ(inside.size(), 200u);
    EXPECT_EQ(inside.back()->text, "Cheat 199");
    const Widget* add = cheats.ui.find(Kind::Label, "Add a cheat");
    ASSERT_NE(add, nullptr);
    // The label must not be a child of the area, and its depth must equal the area's: the two
    // stand side by side in the window, so scrolling the list leaves the add section where it is.
    EXPECT_NE(add->parent, area);
    EXPECT_EQ(add->depth, widgets[area].depth);
}

TEST(CheatsPage, BadNamesAndNotesDraw) {
    Cheats cheats;
    std::string note;
    for (int i = 0; i < 500; ++i) note += fmt::format("line {}\n", i);
    // One name of 10,000 characters with a 500-line note, one with broken UTF-8 and one made of
    // printf directives; none may be cut, rejected or used as a format.
    cheats.list = {{.name = std::string(10'000, 'n'), .note = note},
                   {.name = "bad \xC3\x28 name", .note = "\xFF note", .enhancement = true},
                   {.name = "%s%n%s%n", .note = "%s%n"}};
    cheats.draw();
    EXPECT_TRUE(cheats.ui.find(Kind::Checkbox, std::string(10'000, 'n')));
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, std::string(10'000, 'n'))->hover, note);
    // Only the 0xC3 is replaced, as the byte after it does not continue it; that byte is an
    // ordinary "(" and stays.
    EXPECT_TRUE(cheats.ui.find(Kind::Checkbox, "bad \uFFFD( name")) << "shown lossily";
    EXPECT_TRUE(cheats.ui.find(Kind::Label, "\uFFFD note"));
    EXPECT_EQ(cheats.ui.find(Kind::Checkbox, "%s%n%s%n")->hover, "%s%n");
}

}  // namespace

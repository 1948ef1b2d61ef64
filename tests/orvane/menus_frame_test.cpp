// One frame of the menus through the scripted Ui: the order of the windows,
// the overlay over a running game, and the action list.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "menus_scripted_ui.h"
#include "orvane/menus/frame.h"
#include "orvane/settings/settings.h"

namespace {

using namespace std::chrono_literals;
using menus_test::Kind;
using menus_test::ScriptedUi;
using orvane::MenuAction;
using orvane::menus::MenuInputs;
using orvane::menus::MenuPages;
using orvane::menus::RunningGame;
using orvane::menus::Ui;
namespace act = orvane::menu_action;

// Owns what a frame of the menus reads and changes. MenuInputs is built anew by each draw(), while
// the menu state, settings and clock here last from one draw to the next. Tests set the fields,
// draw, then look at ui and actions.
struct Frame {
    orvane::MenuState menu;
    orvane::settings::Settings settings = orvane::settings::default_settings();
    // A fixed time that moves only when a test moves it, so no test waits. It lies far enough from
    // zero to subtract ages such as 60 s.
    std::chrono::steady_clock::time_point now{1000s};
    std::optional<RunningGame> running;
    bool show_fps = false;
    bool fast_forward = false;
    std::optional<std::string> corner_text;
    std::optional<std::vector<orvane::menus::CheatView>> cheats;
    std::optional<orvane_core::services::Request> keyboard;
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    // Setting running is what turns the library into a game with its overlay.
    void game(float fps = 60.0f) { running = RunningGame{.title = "Fennix Clash", .fps = fps}; }

    void draw(const MenuPages& pages) {
        // Changes made through inputs have to reach the members here: the toast test looks at
        // frame.menu after the draw to see whether the toast was dropped.
        MenuInputs inputs{.running = running,
                          .menu = menu,
                          .show_fps = show_fps,
                          .fast_forward = fast_forward,
                          .corner_text = corner_text,
                          .settings = settings,
                          .cheats = cheats,
                          .keyboard = keyboard,
                          .now = now};
        ui.frame([&](Ui& u) { orvane::menus::draw_menus(u, inputs, pages); });
        // Moved out after the frame, as inputs ends with this function. The previous frame's
        // actions are replaced.
        actions = std::move(inputs.actions);
    }
    // The same frame with the program's real pages instead of recording ones.
    void draw() { draw(orvane::menus::default_pages()); }
};

// Slots that draw a label of their own name and give the actions handed
// them, so the record shows where each ran.
MenuPages recording_pages(std::map<std::string, std::vector<MenuAction>> actions = {}) {
    // The actions are captured by value at both levels, so every slot owns its copy and can run
    // after recording_pages has returned. A name without an entry gives an empty list.
    auto slot = [actions](std::string name) {
        return [name, actions](Ui& ui, MenuInputs&) {
            ui.label("slot " + name);
            auto found = actions.find(name);
            return found == actions.end() ? std::vector<MenuAction>{} : found->second;
        };
    };
    return {.library = slot("library"),
            .game_menu = slot("game menu"),
            .settings = slot("settings"),
            .game_settings = slot("game settings"),
            .multiplayer = slot("multiplayer"),
            .cheats = slot("cheats"),
            .keyboard = slot("keyboard"),
            .recompile = slot("recompile"),
            .message = slot("message")};
}

TEST(MenuFrame, WindowsAreDrawnInOrderAndOnlyWhenTheyHaveSomethingToShow) {
    struct Case {
        const char* name;
        std::function<void(Frame&)> set;
        std::vector<std::string> order;  // windows, areas and top-level slots
    };
    // These two slots run in every case, game or not, and come last.
    const std::vector<std::string> windows_after = {"slot recompile", "slot message"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The settings and game settings slots also run each time and are left to draw something or
    // not. The library needs there to be no game, multiplayer needs its open flag, and cheats and
    // keyboard need both a game and a value handed in.
    const Case cases[] = {
        {"no game", [](Frame&) {},
         with({"slot library", "slot settings", "slot game settings"}, windows_after)},
        {"no game, multiplayer open", [](Frame& f) { f.menu.multiplayer_open = true; },
         with({"slot library", "slot settings", "slot game settings", "slot multiplayer"}, windows_after)},
        {"no game: no overlay, cheats or keyboard whatever is handed in",
         [](Frame& f) {
             f.show_fps = true;
             f.fast_forward = true;
             f.corner_text = "x";
             f.menu.menu_open = true;
             f.menu.toast = {{"saved", f.now}};
             f.cheats.emplace();
             f.keyboard.emplace();
         },
         with({"slot library", "slot settings", "slot game settings"}, windows_after)},
        {"a game, nothing over it", [](Frame& f) { f.game(); },
         with({"slot settings", "slot game settings"}, windows_after)},
        {"a game with the whole overlay, cheats and a keyboard request",
         [](Frame& f) {
             // The overlay comes before the windows. The game menu's slot is missing from the
             // expected list because it runs inside "paused", and only the outermost ids are
             // compared.
             f.game();
             f.menu.toast = {{"saved", f.now}};
             f.fast_forward = true;
             f.show_fps = true;
             f.menu.menu_open = true;
             f.corner_text = "x";
             f.menu.multiplayer_open = true;
             // An empty list is enough: the slot runs because the optional holds a value, not
             // because there are cheats in it.
             f.cheats.emplace();
             f.keyboard.emplace();
         },
         with({"toast", "fast forward", "fps", "paused", "overlay corner", "slot settings", "slot game settings",
               "slot multiplayer", "slot cheats", "slot keyboard"},
              windows_after)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        c.set(frame);
        frame.draw(recording_pages());
        EXPECT_EQ(frame.ui.top_level_ids(), c.order);
    }
}

TEST(MenuFrame, TheGameMenuIsThePausedWindowsContent) {
    Frame frame;
    frame.game();
    frame.menu.menu_open = true;
    frame.draw(recording_pages({{"game menu", {act::Resume{}}}}));
    const menus_test::Widget* paused = frame.ui.find(Kind::Window, "paused");
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->text, "Paused");
    EXPECT_FALSE(paused->closable);
    const menus_test::Widget* content = frame.ui.find("slot game menu");
    ASSERT_NE(content, nullptr);
    // A widget's parent is an index into widgets(), so the pointer's distance from the first
    // element gives the paused window's index.
    EXPECT_EQ(content->parent, static_cast<std::size_t>(paused - frame.ui.widgets().data()));
    EXPECT_EQ(frame.actions, (std::vector<MenuAction>{act::Resume{}}));
}

TEST(MenuFrame, ActionsFollowTheDrawingOrderAndAreNeverMergedOrReordered) {
    Frame frame;
    frame.game();
    frame.menu.menu_open = true;
    frame.keyboard.emplace();
    // The map sorts its entries by name, so the order written here has no effect; the expected
    // order comes from the drawing alone. The two equal SaveState actions must both arrive.
    frame.draw(recording_pages({
        {"message", {act::Quit{}}},  // drawn last
        {"game menu", {act::SaveState{}, act::SaveState{}, act::Reset{}}},
        {"keyboard", {act::AnswerKeyboard{"abc", 1}}},
        {"settings", {act::ApplySettings{}}},
        {"game settings", {act::ApplySettings{}}},
    }));
    EXPECT_EQ(frame.actions,
              (std::vector<MenuAction>{act::SaveState{}, act::SaveState{}, act::Reset{}, act::ApplySettings{},
                                       act::ApplySettings{}, act::AnswerKeyboard{"abc", 1}, act::Quit{}}));
}

TEST(MenuFrame, TwoWindowsChangingSettingsInOneFrameEachAskToApply) {
    // Two windows drawn the way the settings windows are: a copy before,
    // the edit, then the comparison behind their own actions.
    MenuPages pages = recording_pages();
    // apply_if_changed appends, so ApplySettings follows the ChooseGamesFolder already in the
    // list.
    pages.settings = [](Ui&, MenuInputs& in) {
        // The copy has to be taken before the edit, or both sides of the comparison would be the
        // same.
        const orvane::settings::Settings before = in.settings;
        std::vector<MenuAction> actions{act::ChooseGamesFolder{}};
        in.settings.show_fps = !in.settings.show_fps;
        orvane::menus::apply_if_changed(before, in.settings, actions);
        return actions;
    };
    // Its copy already holds the show_fps change made by the settings slot earlier in the frame,
    // so only the nickname counts as a change here and it asks for itself.
    pages.multiplayer = [](Ui&, MenuInputs& in) {
        const orvane::settings::Settings before = in.settings;
        std::vector<MenuAction> actions{act::OpenRoom{}};
        in.settings.nickname = "Ann";
        orvane::menus::apply_if_changed(before, in.settings, actions);
        return actions;
    };
    // The per-game window compares the game's entry alone.
    pages.game_settings = [](Ui&, MenuInputs&) {
        std::vector<MenuAction> actions;
        orvane::settings::GameSettings stored;
        orvane::settings::GameSettings working = stored;
        orvane::menus::apply_if_changed(stored, working, actions);  // unchanged: nothing
        working.resolution = 2;
        orvane::menus::apply_if_changed(stored, working, actions);
        return actions;
    };
    Frame frame;
    frame.menu.multiplayer_open = true;
    frame.draw(pages);
    // By slot: the folder choice and an apply from settings, one apply from game settings, then
    // OpenRoom and an apply from multiplayer. The three applies are not folded into one.
    EXPECT_EQ(frame.actions, (std::vector<MenuAction>{act::ChooseGamesFolder{}, act::ApplySettings{},
                                                      act::ApplySettings{}, act::OpenRoom{}, act::ApplySettings{}}));
    // A frame without a change raises nothing.
    pages.settings = [](Ui&, MenuInputs& in) {
        const orvane::settings::Settings before = in.settings;
        std::vector<MenuAction> actions;
        orvane::menus::apply_if_changed(before, in.settings, actions);
        return actions;
    };
    // The three slots that changed something are all replaced; the remaining ones come from
    // recording_pages with no actions.
    pages.multiplayer = pages.settings;
    pages.game_settings = pages.settings;
    frame.draw(pages);
    EXPECT_TRUE(frame.actions.empty());
}

TEST(MenuOverlay, TheToastShowsForTwoAndAHalfSeconds) {
    struct Case {
        const char* name;
        // In nanoseconds, so that the limit can be tested one step short of it.
        std::chrono::nanoseconds age;  // now minus the time it was set
        bool shown;
    };
    // The limit itself is already too old: 2,499,999,999 ns shows and 2,500,000,000 ns does not. A
    // toast stamped later than now has a negative age and counts as fresh.
    const Case cases[] = {
        {"just set", 0ns, true},
        {"2.4 s", 2400ms, true},
        {"one nanosecond short", 2'499'999'999ns, true},
        {"2.5 s", 2500ms, false},
        {"long gone", 60s, false},
        {"set after now", -5s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.game();
        frame.menu.toast = {{"Saved to slot 1", frame.now - c.age}};
        frame.draw();
        const menus_test::Widget* area = frame.ui.find(Kind::Area, "toast");
        EXPECT_EQ(area != nullptr, c.shown);
        EXPECT_EQ(frame.menu.toast.has_value(), c.shown) << "kept while it shows, dropped once its time is up";
        // A shown toast asks for one repaint per frame, so that frames keep coming until its time
        // is up even without input.
        EXPECT_EQ(frame.ui.repaints, c.shown ? 1 : 0);
        // Nothing was drawn, so there is no area to look into.
        if (area == nullptr) continue;
        EXPECT_EQ(area->anchor, orvane::menus::Anchor::TopCentre);
        EXPECT_EQ(area->offset, (orvane::menus::Vec2{0.0f, 8.0f}));
        const auto inside = frame.ui.inside(static_cast<std::size_t>(area - frame.ui.widgets().data()));
        // The box behind the text and the text itself, nothing else.
        ASSERT_EQ(inside.size(), 2u);
        EXPECT_EQ(inside[0]->kind, Kind::Frame);
        EXPECT_EQ(inside[1]->text, "Saved to slot 1");
    }
}

TEST(MenuOverlay, TheToastWaitsUnshownWhileTheLibraryShows) {
    Frame frame;
    // Ten seconds is well past the limit, yet the toast stays stored: without a game the overlay
    // does not run, so its age is not looked at and no repaint is asked for.
    frame.menu.toast = {{"Replay finished", frame.now - 10s}};
    frame.draw();
    EXPECT_TRUE(frame.ui.widgets().empty());
    EXPECT_EQ(frame.ui.repaints, 0);
    EXPECT_TRUE(frame.menu.toast);
}

TEST(MenuOverlay, FastForwardFrameRateAndCorner) {
    Frame frame;
    frame.game(59.6f);
    // Nothing but the game until something is asked for.
    frame.draw();
    EXPECT_TRUE(frame.ui.widgets().empty());
    frame.menu.menu_open = true;
    frame.draw();
    // With the real pages the paused window has content of its own, but that is nested and does
    // not appear among the top-level ids.
    EXPECT_EQ(frame.ui.top_level_ids(), std::vector<std::string>{"paused"});

    frame.menu.menu_open = false;
    frame.show_fps = true;
    frame.fast_forward = true;
    frame.corner_text = "x";
    frame.draw();
    struct Expected {
        const char* id;
        orvane::menus::Anchor anchor;
        orvane::menus::Vec2 offset;
        const char* text;
        bool monospace;
    };
    using orvane::menus::Anchor;
    // Offsets point inwards from the anchored corner, so they are negative for right and bottom
    // edges. The corner text is the one not in monospace.
    const Expected areas[] = {
        {"fast forward", Anchor::TopRight, {-8.0f, 8.0f}, "\u00BB fast forward", true},
        {"fps", Anchor::TopLeft, {8.0f, 8.0f}, "60 fps", true},
        {"overlay corner", Anchor::BottomRight, {-8.0f, -8.0f}, "x", false},
    };
    for (const Expected& e : areas) {
        SCOPED_TRACE(e.id);
        const menus_test::Widget* area = frame.ui.find(Kind::Area, e.id);
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->anchor, e.anchor);
        EXPECT_EQ(area->offset, e.offset);
        const auto inside = frame.ui.inside(static_cast<std::size_t>(area - frame.ui.widgets().data()));
        ASSERT_EQ(inside.size(), 2u);
        EXPECT_EQ(inside[0]->kind, Kind::Frame);
        EXPECT_EQ(inside[1]->text, e.text);
        EXPECT_EQ(inside[1]->style.monospace, e.monospace);
    }
    EXPECT_EQ(frame.ui.repaints, 0) << "only a toast asks for frames";

    frame.fast_forward = false;
    frame.draw();
    EXPECT_FALSE(frame.ui.find(Kind::Area, "fast forward"));
}

TEST(MenuOverlay, FrameRatesRoundToWholeFrames) {
    // Rounded to the nearest, not cut off: 59.6 gives 60 and 119.83 gives 120, where dropping the
    // fraction would give 59 and 119; 29.4 goes down to 29.
    const std::pair<float, const char*> cases[] = {{59.6f, "60 fps"}, {0.0f, "0 fps"}, {29.4f, "29 fps"},
                                                   {119.83f, "120 fps"}};
    for (const auto& [fps, text] : cases) {
        Frame frame;
        frame.game(fps);
        frame.show_fps = true;
        frame.draw();
        EXPECT_TRUE(frame.ui.find(Kind::Label, text)) << text;
    }
}

TEST(MenuFrame, OwnSettingsAreFoundByTheUpperCaseKey) {
    orvane::settings::Settings settings = orvane::settings::default_settings();
    // An entry with nothing set still counts, as being present is what is asked. The key is the
    // title id as 16 upper-case hex digits with leading zeros, so the lower-case entry for
    // ...F1A200 is not found.
    settings.per_game["0004000000F1A300"] = {};
    settings.per_game["0004000000f1a200"] = {};  // written by hand, not the program's key
    EXPECT_TRUE(orvane::menus::has_game_settings(settings, 0x0004000000F1A300));
    EXPECT_FALSE(orvane::menus::has_game_settings(settings, 0x0004000000F1A200));
    EXPECT_FALSE(orvane::menus::has_game_settings(settings, 0));
}

}  // namespace

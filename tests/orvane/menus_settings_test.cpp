// The setting rows, the binding grids and the "Settings" window through the
// scripted Ui, and the page through ImGui in a headless context.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "menus_scripted_ui.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/game_settings.h"
#include "orvane/menus/imgui_ui.h"
#include "orvane/menus/key_bindings.h"
#include "orvane/menus/setting_rows.h"
#include "orvane/menus/settings_page.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/per_game.h"
#include "orvane/settings/settings.h"
#include "orvane/window/window.h"

namespace {

using menus_test::Kind;
using menus_test::ScriptedUi;
using menus_test::Widget;
using orvane::MenuAction;
using orvane::menus::Ui;
namespace act = orvane::menu_action;
namespace menus = orvane::menus;
namespace settings = orvane::settings;

// Reduces records to their texts, in the order given, so that a whole list can be compared in one
// expectation and a failure prints both lists.
std::vector<std::string> texts(const std::vector<const Widget*>& widgets) {
    std::vector<std::string> out;
    for (const Widget* widget : widgets) out.push_back(widget->text);
    return out;
}

// -- Setting rows ------------------------------------------------------------

TEST(SettingRows, EachRowShowsItsLabelRangeSuffixTooltipAndChoices) {
    // The row lambdas below hold this object by reference, so it has to outlive the table. The
    // cases share it, and the last check of the test relies on none of them having written to it.
    settings::Settings s = settings::default_settings();
    struct Case {
        std::function<void(Ui&)> draw;
        Kind kind;
        // The label doubles as the key that find and open use, so it has to match the row's text
        // exactly.
        std::string label;
        std::string shown;
        // The range is compared for sliders only; the other kinds leave it at zero.
        double min = 0;
        double max = 0;
        bool has_tooltip = false;
        // The entries in drawing order, compared for combo boxes only.
        std::vector<std::string> choices;
    };
    const std::vector<Case> cases{
        {[&](Ui& ui) { menus::resolution_row(ui, s.resolution); }, Kind::Slider, "Resolution", "2x", 1, 8, true},
        {[&](Ui& ui) { menus::window_scale_row(ui, s.scale); }, Kind::Slider, "Window scale", "2", 1, 6, false},
        {[&](Ui& ui) { menus::depth_row(ui, s.depth_3d); }, Kind::Slider, "Depth", "50%", 0, 100, true},
        {[&](Ui& ui) { menus::filter_row(ui, s.filter); }, Kind::Combo, "Filter", "Smooth", 0, 0, true,
         {"Smooth", "Sharp", "Pixels"}},
        {[&](Ui& ui) { menus::screens_row(ui, s.layout); }, Kind::Combo, "Screens", "Top over bottom", 0, 0, false,
         {"Top over bottom", "Screens side by side", "Big top screen, small bottom one", "Top screen only",
          "Bottom screen only"}},
        {[&](Ui& ui) { menus::language_row(ui, s.language); }, Kind::Combo, "Language", "English", 0, 0, true,
         {"Japanese", "English", "French", "German", "Italian", "Spanish", "Chinese (Simplified)", "Korean", "Dutch",
          "Portuguese", "Russian", "Chinese (Traditional)"}},
        {[&](Ui& ui) { menus::rotation_row(ui, s.orientation); }, Kind::Combo, "Rotation", "0 degree", 0, 0, false,
         {"0 degree", "90 degree", "180 degree", "270 degree"}},
        {[&](Ui& ui) { menus::stereo_row(ui, s.stereo); }, Kind::Combo, "3D", "Off", 0, 0, true,
         {"Off", "Red and cyan glasses", "Side by side", "Side by side, half width", "Alternate rows"}},
        {[&](Ui& ui) { menus::top_shape_row(ui, s.top_shape); }, Kind::Combo, "Top screen shape",
         "The console's, 5:3", 0, 0, true, {"The console's, 5:3", "16:9", "21:9"}},
        {[&](Ui& ui) { menus::frame_interpolation_row(ui, true, s.frame_interpolation); }, Kind::Checkbox,
         "Frame interpolation", "off", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedUi ui;
        // A closed combo records no entries, so it has to be scripted open before the frame for
        // the choices to be compared.
        if (c.kind == Kind::Combo) ui.open(c.label);
        ui.frame(c.draw);
        const Widget* row = ui.find(c.kind, c.label);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->value, c.shown);
        // Checked both ways: a row listed without a tooltip fails as well if it shows one.
        EXPECT_EQ(!row->hover.empty(), c.has_tooltip) << row->hover;
        if (c.kind == Kind::Slider) {
            EXPECT_EQ(row->min, c.min);
            EXPECT_EQ(row->max, c.max);
        }
        if (c.kind == Kind::Combo) {
            const std::vector<const Widget*> entries = ui.all(Kind::Selectable);
            EXPECT_EQ(texts(entries), c.choices);
            // The current value's entry, and only it, is drawn selected.
            for (const Widget* entry : entries) EXPECT_EQ(entry->value == "on", entry->text == c.shown) << entry->text;
        }
        EXPECT_TRUE(ui.missed().empty());
    }
    EXPECT_TRUE(settings::settings_equal(s, settings::default_settings())) << "drawing changed nothing";
}

TEST(SettingRows, ScreensStoresTheBigTopScreenAndShowsItClosed) {
    settings::Layout layout = settings::Layout::Stacked;
    ScriptedUi ui;
    bool changed = false;
    // The choice opens the combo and clicks the entry within one frame, so the row's result and
    // the stored layout can be checked right after it.
    ui.choose("Screens", "Big top screen, small bottom one");
    ui.frame([&](Ui& u) { changed = menus::screens_row(u, layout); });
    EXPECT_TRUE(changed);
    EXPECT_EQ(layout, settings::Layout::LargeTop);
    // The choice was used up by the frame before. This one draws the combo closed, and its text
    // now comes from the stored layout alone.
    ui.frame([&](Ui& u) { menus::screens_row(u, layout); });
    EXPECT_EQ(ui.find(Kind::Combo, "Screens")->value, "Big top screen, small bottom one");
    EXPECT_TRUE(ui.all(Kind::Selectable).empty()) << "closed";
}

TEST(SettingRows, ChoosingTheSelectedEntryChangesNothing) {
    settings::Language language = settings::Language::German;
    ScriptedUi ui;
    // Starts as the opposite of what is expected, so the check below passes only if the row really
    // ran and returned false.
    bool changed = true;
    ui.choose("Language", "German");
    ui.frame([&](Ui& u) { changed = menus::language_row(u, language); });
    EXPECT_FALSE(changed);
    EXPECT_EQ(language, settings::Language::German);
    // Shows that the entry was found and clicked. Without this, a misspelt entry would leave the
    // language alone too and the test would pass for the wrong reason.
    EXPECT_TRUE(ui.missed().empty());
}

TEST(SettingRows, SlidersStayInTheirRangesInWholeSteps) {
    struct Case {
        const char* label;
        // The three rows tested here share one signature, so a plain function pointer is enough.
        bool (*row)(Ui&, std::uint32_t&);
        std::uint32_t start;
        double moved_to;
        std::uint32_t stored;
    };
    // The scripted Ui clamps and rounds to the range the row hands it, so these cases pin down
    // that range. Resolution moved to -4 stores 1 and to 30 stores 8, while 3.6 becomes 4 and
    // Depth at 49.4 becomes 49.
    const Case cases[] = {
        {"Resolution", menus::resolution_row, 2, -4, 1},   {"Resolution", menus::resolution_row, 2, 30, 8},
        {"Resolution", menus::resolution_row, 2, 3.6, 4},  {"Window scale", menus::window_scale_row, 2, 0, 1},
        {"Window scale", menus::window_scale_row, 2, 9, 6}, {"Depth", menus::depth_row, 50, -1, 0},
        {"Depth", menus::depth_row, 50, 250, 100},         {"Depth", menus::depth_row, 50, 49.4, 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " to " << c.moved_to);
        std::uint32_t value = c.start;
        ScriptedUi ui;
        ui.set_value(c.label, c.moved_to);
        ui.frame([&](Ui& u) { c.row(u, value); });
        EXPECT_EQ(value, c.stored);
    }
}

TEST(SettingRows, ADisabledRowShowsItsValueAndIgnoresInput) {
    std::uint32_t depth = 70;
    settings::ScreenFilter filter = settings::ScreenFilter::Sharp;
    bool interpolation = true;
    ScriptedUi ui;
    // One event is scripted for each row. Every one asks for a value other than the stored one, so
    // an event that got through would show in the checks below.
    ui.set_value("Depth", 10);
    ui.choose("Filter", "Pixels");
    ui.click("Frame interpolation");
    ui.frame([&](Ui& u) {
        u.enabled(false, [&] {
            menus::depth_row(u, depth);
            menus::filter_row(u, filter);
        });
        // This row takes its enabled state as an argument, so it is drawn outside the disabled
        // scope to show that the argument alone greys it.
        menus::frame_interpolation_row(u, false, interpolation);
    });
    EXPECT_EQ(depth, 70u);
    EXPECT_EQ(filter, settings::ScreenFilter::Sharp);
    EXPECT_TRUE(interpolation);
    for (const char* label : {"Depth", "Filter", "Frame interpolation"}) {
        const Widget* row = ui.find(label);
        ASSERT_NE(row, nullptr) << label;
        EXPECT_FALSE(row->enabled) << label;
        // Tells a row that received its event and refused it from one the event never reached.
        EXPECT_TRUE(row->ignored) << label;
    }
    EXPECT_EQ(ui.find("Depth")->value, "70%");
    EXPECT_EQ(ui.find("Filter")->value, "Sharp");
    EXPECT_EQ(ui.find("Frame interpolation")->value, "on");
}

TEST(SettingRows, AStoredValueOutsideTheRangeShowsClampedAndStaysUntilMoved) {
    // The row's range ends at 8, so 12 shows as "8x". The stored number has to stay 12, because
    // drawing may not write the clamped value back; only a real move to 5 replaces it.
    std::uint32_t resolution = 12;
    ScriptedUi ui;
    ui.frame([&](Ui& u) { menus::resolution_row(u, resolution); });
    EXPECT_EQ(ui.find("Resolution")->value, "8x");
    EXPECT_EQ(resolution, 12u);
    ui.set_value("Resolution", 5);
    ui.frame([&](Ui& u) { menus::resolution_row(u, resolution); });
    EXPECT_EQ(resolution, 5u);
}

// -- Key bindings -------------------------------------------------------------

settings::KeyboardKey key(std::string_view name) { return *settings::keyboard_key_from_name(name); }

TEST(KeyBindings, KeyNamesLoseTheirKeyDigitOrArrowPrefix) {
    // Only the three prefixes go: "KeyX" shows as "X" and "Digit1" as "1". "ShiftLeft" and
    // "Numpad4" stay whole, although they too end in a direction or a digit.
    const std::pair<const char*, const char*> cases[] = {
        {"KeyX", "X"},           {"Digit1", "1"},         {"ArrowUp", "Up"},   {"Enter", "Enter"},
        {"Backspace", "Backspace"}, {"ShiftLeft", "ShiftLeft"}, {"Numpad4", "Numpad4"}, {"F5", "F5"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(menus::key_name(key(name)), shown) << name;
    // Goes through the whole key table, so a name that consisted of nothing but a removed prefix
    // would be caught as empty.
    for (std::size_t i = 0; i < settings::keyboard_key_count; ++i) {
        EXPECT_FALSE(menus::key_name({static_cast<std::uint8_t>(i)}).empty()) << settings::keyboard_key_names[i];
    }
    EXPECT_EQ(menus::key_name({255}), "") << "past the table";
}

TEST(KeyBindings, ControllerButtonsShowTheirPlaceNotTheFilesName) {
    // The position in this list is the button's code, from 0 to 19: code 1 is "Bottom face" and
    // code 7 is "LB / L1". A new name therefore has to go in at its code's place.
    const std::vector<std::string> expected{
        "unknown",  "Bottom face",   "Right face", "C",          "Top face",   "Left face",  "Z",
        "LB / L1",  "RB / R1",       "LT / L2",    "RT / R2",    "Back / Select", "Start",  "Home",
        "Left stick", "Right stick", "D-pad up",   "D-pad down", "D-pad left", "D-pad right"};
    for (std::uint16_t code = 0; code < expected.size(); ++code) {
        EXPECT_EQ(menus::pad_button_name({code}), expected[code]) << code;
    }
    // 20 is the first code past the list and 0xFFFF the largest a 16-bit code can hold. Both fall
    // back to the text of code 0 instead of reading past the names.
    EXPECT_EQ(menus::pad_button_name({20}), "unknown");
    EXPECT_EQ(menus::pad_button_name({0xFFFF}), "unknown");
    // The file's name of the same button differs.
    EXPECT_EQ(settings::controller_button_name({1}), "South");
}

struct Bindings {
    // Both grids are drawn in one frame and both are given both waits, which is how a click in one
    // grid can end a wait in the other. The waits outlive a frame, so a test scripts an event on
    // ui, draws, and then reads the waits or the buttons.
    settings::Keys keys = settings::default_keys();
    settings::PadButtons pad = settings::default_pad_buttons();
    std::optional<std::size_t> key_capture;
    std::optional<std::size_t> button_capture;
    ScriptedUi ui;

    void draw() {
        ui.frame([&](Ui& u) {
            u.grid({.id = "controls"}, [&] { menus::draw_key_bindings(u, keys, key_capture, button_capture); });
            u.grid({.id = "controller"}, [&] { menus::draw_pad_bindings(u, pad, key_capture, button_capture); });
        });
    }
    // The id has to be that of a button drawn in the last frame, since the result of find is
    // dereferenced directly. The reference holds only until the next draw, which empties the
    // record.
    const Widget& button(std::string_view id) { return *ui.find(Kind::Button, id); }
};

TEST(KeyBindings, GridsHoldTwoBindingsARowInFieldOrder) {
    Bindings b;
    b.draw();
    struct Case {
        const char* grid;
        std::size_t rows;
        std::vector<std::string> first;
        std::vector<std::string> last;
    };
    // Each row is label, button, label, button. Eleven rows make 22 key bindings and seven make 14
    // pad bindings, so the ids end at "key binding 21" and "pad binding 13".
    const Case cases[] = {
        {"controls", 11, {"A", "X", "B", "Z"}, {"C-stick left", "F", "C-stick right", "H"}},
        {"controller", 7, {"A", "Right face", "B", "Bottom face"}, {"ZL", "LT / L2", "ZR", "RT / R2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid);
        const auto& widgets = b.ui.widgets();
        // find returns a pointer into the record, so subtracting the record's start gives the
        // index that inside expects.
        const std::size_t grid = static_cast<std::size_t>(b.ui.find(Kind::Grid, c.grid) - widgets.data());
        // Cut the grid's content into its rows.
        std::vector<std::vector<std::string>> rows(1);
        // The list starts with one empty row to collect into, and each row end opens another. If
        // the last binding closes its row, one empty row is left at the end; it is checked and
        // dropped before the rows are counted.
        for (const Widget* w : b.ui.inside(grid)) {
            if (w->kind == Kind::GridRowEnd) {
                rows.emplace_back();
                continue;
            }
            rows.back().push_back(w->text);
            if (w->kind == Kind::Button) {
                // The fixed size keeps the columns still when a button's text changes from a short
                // key name to the longer waiting text.
                EXPECT_EQ(w->size, (menus::Vec2{110.0f, 20.0f}));
                EXPECT_TRUE(w->fixed_size);
            }
        }
        ASSERT_TRUE(rows.back().empty()) << "the last binding ends its row";
        rows.pop_back();
        ASSERT_EQ(rows.size(), c.rows);
        for (const auto& row : rows) EXPECT_EQ(row.size(), 4u);
        EXPECT_EQ(rows.front(), c.first);
        EXPECT_EQ(rows.back(), c.last);
    }
}

TEST(KeyBindings, AClickStartsItsRowsWaitAndEndsTheOtherKind) {
    Bindings b;
    b.ui.click("key binding 3");  // "Y"
    b.draw();
    // The second frame is needed for the text: a button is handed its text before it reports the
    // click, so the waiting text appears one frame after the click that started the wait.
    b.draw();
    EXPECT_EQ(b.key_capture, 3u);
    EXPECT_FALSE(b.button_capture);
    EXPECT_EQ(b.button("key binding 3").text, "press a key\u2026");

    b.ui.click("pad binding 12");  // "ZL"
    b.draw();
    b.draw();
    // The click on the pad row cleared the key wait as well as setting its own, so at most one
    // grid is waiting after a click. The key button goes back to the name of its bound key, "A".
    EXPECT_FALSE(b.key_capture);
    EXPECT_EQ(b.button_capture, 12u);
    EXPECT_EQ(b.button("key binding 3").text, "A");
    EXPECT_EQ(b.button("pad binding 12").text, "press a button\u2026");

    // Another row of the same kind takes the wait over; the same row keeps it.
    b.ui.click("pad binding 0");
    b.draw();
    // A second click on the waiting row does not switch the wait off: the index is still 0
    // afterwards.
    b.ui.click("pad binding 0");
    b.draw();
    EXPECT_EQ(b.button_capture, 0u);
    b.draw();
    // Row 12 lost the wait to row 0, so it shows its binding again.
    EXPECT_EQ(b.button("pad binding 12").text, "LT / L2");
}

TEST(KeyBindings, ASharedKeyShowsOnBothRowsAndAWaitTheRowsDidNotMakeShowsNone) {
    Bindings b;
    // Binding 6 already shows "Enter" by default, so this makes two rows share one key. Neither
    // row is cleared or marked for it.
    b.keys.a = key("Enter");
    // The grids number their rows 0 to 21 and 0 to 13, so 40 and 99 match no row. Such a wait has
    // to be harmless: the buttons go on showing their bindings.
    b.key_capture = 40;
    b.button_capture = 99;
    b.pad.x = {0};
    b.draw();
    EXPECT_EQ(b.button("key binding 0").text, "Enter");
    EXPECT_EQ(b.button("key binding 6").text, "Enter");
    EXPECT_EQ(b.button("pad binding 2").text, "unknown");
    for (const Widget* w : b.ui.all(Kind::Button)) {
        // "press" begins both waiting texts, the one for keys and the one for buttons, so one
        // search covers both grids.
        EXPECT_EQ(w->text.find("press"), std::string::npos) << w->id;
    }
}

// -- The Settings window ------------------------------------------------------

struct Page {
    // The menu state, the settings and the scripted Ui last from one draw to the next, so a test
    // can follow a change over several frames.
    orvane::MenuState menu;
    settings::Settings settings = settings::default_settings();
    bool has_game_settings = false;
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    // The window draws nothing while this flag is false, so the page starts with it open.
    Page() { menu.settings_open = true; }
    void draw() {
        // Each draw replaces the actions, so a test sees those of the last frame only and has to
        // check them before drawing again.
        ui.frame([&](Ui& u) { actions = menus::settings_window(menu, u, settings, has_game_settings); });
    }
    const Widget& at(std::string_view key) {
        const Widget* found = ui.find(key);
        if (found == nullptr) ADD_FAILURE() << "no widget " << key;
        static const Widget missing;
        return found ? *found : missing;
    }
    // The first widget of the window's content.
    const Widget& first() { return ui.widgets().at(1); }
};

TEST(SettingsWindow, IsTheSettingsWindowSizedToTheScreen) {
    Page page;
    // The window stays 16 points below the screen's height, so 700 gives 684 for both the default
    // and the greatest height.
    page.ui.screen = {1280.0f, 700.0f};
    page.draw();
    const Widget& window = page.ui.widgets().at(0);
    EXPECT_EQ(window.kind, Kind::Window);
    EXPECT_EQ(window.text, "Settings");
    EXPECT_EQ(window.id, "settings");
    EXPECT_TRUE(window.closable);
    EXPECT_TRUE(window.scroll);
    EXPECT_EQ(window.default_size, (menus::Vec2{460.0f, 684.0f}));
    EXPECT_EQ(window.max_height, 684.0f);
    EXPECT_TRUE(page.actions.empty());

    // Closed, the page records nothing at all, not even an empty window.
    page.menu.settings_open = false;
    page.draw();
    EXPECT_TRUE(page.ui.widgets().empty());
}

TEST(SettingsWindow, TheOwnSettingsNoteComesFirstOnlyForAGameWithAnEntry) {
    Page page;
    page.draw();
    EXPECT_EQ(page.first().text, "Games");
    EXPECT_TRUE(page.first().style.heading);
    page.has_game_settings = true;
    page.draw();
    EXPECT_EQ(page.first().text,
              "This game has settings of its own, which go over these. They are in Settings for this game, in the "
              "menu.");
    EXPECT_TRUE(page.first().style.weak);

    // The frame works the flag out from the running title's entry.
    for (const bool entry : {false, true}) {
        Page framed;
        // The entry is empty and overrides no setting. Its presence under the running title's key
        // is what brings up the note.
        if (entry) framed.settings.per_game[settings::title_key(0x0004000000F1A300)] = {};
        framed.ui.frame([&](Ui& u) {
            menus::MenuInputs inputs{.running = menus::RunningGame{.title = "Fennix Clash"},
                                     .menu = framed.menu,
                                     .title_id = 0x0004000000F1A300,
                                     .settings = framed.settings};
            menus::draw_menus(u, inputs);
        });
        const Widget* window = framed.ui.find(Kind::Window, "settings");
        ASSERT_NE(window, nullptr);
        // The whole menu frame may record other widgets before this window, so its first content
        // is looked up as the record after the window's own instead of at a fixed index.
        const Widget& first = framed.ui.widgets().at(static_cast<std::size_t>(window - framed.ui.widgets().data()) + 1);
        // One comparison serves both rounds: without an entry the window begins with "Games", with
        // one it begins with something else.
        EXPECT_EQ(first.text == "Games", !entry);
    }
}

TEST(SettingsWindow, EnablingScopesFollowTheRowsAboveThemInTheSameFrame) {
    struct Case {
        const char* name;
        std::function<void(Page&)> act;
        // The watched labels expected to be disabled. Those not listed here have to be enabled, so
        // each case checks all five rows.
        std::vector<std::string> greyed;
    };
    const std::vector<std::string> watched{"Resolution", "Texture packs", "Frame interpolation", "Depth", "Opacity"};
    // By default 3D is off and there is no background, which greys Depth and Opacity. The other
    // cases change one setting each, and the rows that depend on it have to follow within the
    // single frame drawn.
    const std::vector<Case> cases{
        {"defaults", [](Page&) {}, {"Depth", "Opacity"}},
        {"GPU unticked", [](Page& p) { p.ui.click("Draw the 3D on the GPU"); },
         {"Resolution", "Texture packs", "Frame interpolation", "Depth", "Opacity"}},
        {"OpenGL", [](Page& p) { p.ui.choose("Presented with", "OpenGL"); }, {"Frame interpolation", "Depth", "Opacity"}},
        {"3D on", [](Page& p) { p.ui.choose("3D", "Alternate rows"); }, {"Opacity"}},
        {"a background", [](Page& p) { p.settings.background = "/pictures/sky.png"; }, {"Depth"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        c.act(page);
        page.draw();
        for (const std::string& label : watched) {
            const bool greyed = std::ranges::find(c.greyed, label) != c.greyed.end();
            EXPECT_EQ(page.at(label).enabled, !greyed) << label;
        }
    }
}

TEST(SettingsWindow, ThreeDOffGreysDepthAndKeepsItsValue) {
    Page page;
    page.settings.stereo = settings::StereoMode::Anaglyph;
    page.settings.depth_3d = 80;
    // The 3D row is drawn before Depth, so the choice already greys Depth in this frame. The
    // stored 80 has to survive, both in the settings and on the greyed slider, so that turning 3D
    // on again brings it back.
    page.ui.choose("3D", "Off");
    page.draw();
    EXPECT_EQ(page.settings.stereo, settings::StereoMode::Off);
    EXPECT_FALSE(page.at("Depth").enabled);
    EXPECT_EQ(page.at("Depth").value, "80%");
    EXPECT_EQ(page.settings.depth_3d, 80u);
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::ApplySettings{}});
}

TEST(SettingsWindow, ThePictureRowShowsOnlyWithAPictureAndKeepsThePathWhenHidden) {
    Page page;
    // The path is stored while the cameras are not set to a picture, so the row has to depend on
    // the camera setting and not on whether a path exists.
    page.settings.camera_picture = "/home/ann/Pictures/cat.png";
    page.draw();
    EXPECT_FALSE(page.ui.find(Kind::Button, "choose camera picture"));
    page.ui.choose("Cameras", "A picture");
    page.draw();
    ASSERT_TRUE(page.ui.find(Kind::Label, "Picture"));
    EXPECT_TRUE(page.ui.find(Kind::Label, "cat.png"));
    page.ui.click("choose camera picture");
    page.draw();
    // Asking for a file changes no setting by itself, so the request comes without an
    // ApplySettings.
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::ChooseCameraPicture{}});

    page.ui.choose("Cameras", "Nothing");
    page.draw();
    EXPECT_FALSE(page.ui.find(Kind::Label, "Picture"));
    // Choosing "Nothing" only hides the row. The path is kept for the next time a picture is
    // chosen.
    EXPECT_EQ(page.settings.camera_picture, std::filesystem::path("/home/ann/Pictures/cat.png"));
}

TEST(SettingsWindow, PictureRowsNameTheFileOrNone) {
    struct Case {
        std::optional<std::filesystem::path> path;
        std::string shown;
        bool weak;
    };
    // A path that ends in a slash has an empty file name; it shows as an empty label in normal
    // style, distinct from the weak "none" of no path at all. In the last case each of the two
    // bytes that are not valid UTF-8 turns into one replacement character.
    const Case cases[] = {
        {std::nullopt, "none", true},
        {"/pictures/sky.png", "sky.png", false},
        {"/pictures/", "", false},
        {std::filesystem::path(std::string("/p/\xFF\xFEsky.png")), "\uFFFD\uFFFDsky.png", false},
    };
    for (const Case& c : cases) {
        Page page;
        page.settings.background = c.path;
        page.draw();
        const Widget& title = page.at("Library background");
        // The file name carries no id of its own, so it is found as the record directly after the
        // row's title.
        const Widget& name = page.ui.widgets().at(static_cast<std::size_t>(&title - page.ui.widgets().data()) + 1);
        EXPECT_EQ(name.kind, Kind::Label);
        EXPECT_EQ(name.text, c.shown);
        EXPECT_EQ(name.style.weak, c.weak);
    }
}

TEST(SettingsWindow, RemoveEmptiesTheBackgroundAndGreysOpacityAtOnce) {
    Page page;
    page.draw();
    EXPECT_FALSE(page.ui.find(Kind::Button, "Remove"));
    page.settings.background = "/pictures/sky.png";
    // The button exists only while a background is set, so the path has to be stored before the
    // frame that takes this click. Opacity is drawn later in the same frame and already finds the
    // background gone.
    page.ui.click("Remove");
    page.draw();
    EXPECT_FALSE(page.settings.background);
    EXPECT_FALSE(page.at("Opacity").enabled);
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::ApplySettings{}});
    page.draw();
    EXPECT_FALSE(page.ui.find(Kind::Button, "Remove"));
    // The removal is reported once; a frame without a new change asks for nothing.
    EXPECT_TRUE(page.actions.empty());
}

TEST(SettingsWindow, OneApplySettingsFollowsThePagesOwnActions) {
    struct Case {
        const char* name;
        std::function<void(ScriptedUi&)> script;
        std::vector<MenuAction> actions;
    };
    // Actions come in the page's drawing order, not in the order of the script: in "several" the
    // library picture is clicked before the games folder, yet the games folder comes first. The
    // four changed settings there add up to a single ApplySettings at the end. Clicking the radio
    // button that is already selected changes nothing and yields no action.
    const std::vector<Case> cases{
        {"nothing", [](ScriptedUi&) {}, {}},
        {"games folder", [](ScriptedUi& ui) { ui.click("choose games folder"); }, {act::ChooseGamesFolder{}}},
        {"data folder", [](ScriptedUi& ui) { ui.click("Open data folder"); }, {act::OpenDataFolder{}}},
        {"library picture", [](ScriptedUi& ui) { ui.click("choose library picture"); },
         {act::ChooseLibraryPicture{}}},
        {"several",
         [](ScriptedUi& ui) {
             ui.click("Mute");
             ui.click("choose library picture");
             ui.set_value("Volume", 0.5);
             ui.click("choose games folder");
             ui.click("Interpreter only");
             ui.choose("Language", "Korean");
         },
         {act::ChooseGamesFolder{}, act::ChooseLibraryPicture{}, act::ApplySettings{}}},
        {"the selected radio", [](ScriptedUi& ui) { ui.click("Recompiled code when there is some"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        c.script(page.ui);
        page.draw();
        EXPECT_TRUE(page.ui.missed().empty());
        EXPECT_EQ(page.actions, c.actions);
    }
}

TEST(SettingsWindow, TheDefaultButtonsAndClosingEndTheWaits) {
    Page page;
    // Both sets of bindings are moved off their defaults, so each button has something to restore
    // and its ApplySettings can be seen. Both kinds of wait are started as well, to show that each
    // button ends only its own.
    page.settings.keys.a = key("KeyM");
    page.settings.pad.a = {6};
    page.menu.key_capture = 2;
    page.menu.button_capture = 5;
    page.ui.click("Default controls");
    page.draw();
    EXPECT_EQ(page.settings.keys, settings::default_keys());
    EXPECT_FALSE(page.menu.key_capture);
    EXPECT_EQ(page.menu.button_capture, 5u);
    EXPECT_EQ(page.actions, std::vector<MenuAction>{act::ApplySettings{}});

    // The key wait is started again because the first button ended it; the pad wait still stands
    // from before. Now the roles are swapped: the pad wait ends and the key wait stays.
    page.menu.key_capture = 2;
    page.ui.click("Default controller");
    page.draw();
    EXPECT_EQ(page.settings.pad, settings::default_pad_buttons());
    EXPECT_EQ(page.menu.key_capture, 2u);
    EXPECT_FALSE(page.menu.button_capture);

    // Already the defaults: no change to apply.
    page.ui.click("Default controls");
    page.draw();
    EXPECT_TRUE(page.actions.empty());

    // Both waits are set again so that closing the window has to end the two together. A wait left
    // behind would have no row on screen to show it.
    page.menu.key_capture = 2;
    page.menu.button_capture = 5;
    page.ui.close("settings");
    page.draw();
    EXPECT_FALSE(page.menu.settings_open);
    EXPECT_FALSE(page.menu.key_capture);
    EXPECT_FALSE(page.menu.button_capture);
    // And while closed, a wait set from outside does not survive a frame.
    page.menu.key_capture = 1;
    page.draw();
    EXPECT_FALSE(page.menu.key_capture);
}

TEST(SettingsWindow, OpacityReadsAsAWholePercentage) {
    // The float is shown times 100 and rounded, so 0.996 reads as "100%".
    const std::pair<float, const char*> cases[] = {{0.35f, "35%"}, {1.0f, "100%"}, {0.0f, "0%"}, {0.996f, "100%"}};
    for (const auto& [opacity, shown] : cases) {
        Page page;
        page.settings.background = "/pictures/sky.png";
        page.settings.background_opacity = opacity;
        page.draw();
        EXPECT_EQ(page.at("Opacity").value, shown);
        // Compares the bits, because passing the value through a percentage and back could alter
        // the float slightly even when nobody moved the slider.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(page.settings.background_opacity), std::bit_cast<std::uint32_t>(opacity));
    }
    Page page;
    page.settings.background = "/pictures/sky.png";
    // The slider works in percent, so the scripted number is 60 and the stored one 0.6. Volume
    // shows its stored number directly, with three decimals, which is why it reads "1.000" and not
    // a percentage.
    page.ui.set_value("Opacity", 60);
    page.draw();
    EXPECT_FLOAT_EQ(page.settings.background_opacity, 0.6f);
    EXPECT_EQ(page.at("Volume").value, "1.000");
}

// Gives both float settings the same awkward value. The background is set so that the opacity
// slider is enabled and would be able to write.
settings::Settings odd_floats(float value) {
    settings::Settings s = settings::default_settings();
    s.volume = value;
    s.background_opacity = value;
    s.background = "/pictures/sky.png";
    return s;
}

void expect_same_bits(const settings::Settings& a, const settings::Settings& b) {
    // The bit comparisons add to the general one, since float equality alone would let some
    // differences pass, such as 0.0 against -0.0.
    EXPECT_TRUE(settings::settings_equal(a, b));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.volume), std::bit_cast<std::uint32_t>(b.volume));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.background_opacity), std::bit_cast<std::uint32_t>(b.background_opacity));
}

TEST(SettingsWindow, DrawingAloneChangesNothing) {
    // These values are lost if what a slider shows is written back: 1e-8 would become 0 and
    // 0.999999 would become 1. 0.1 has no exact binary form, so a conversion there and back might
    // shift its last bit.
    for (const settings::Settings& start : {settings::default_settings(), odd_floats(0.1f), odd_floats(1e-8f),
                                            odd_floats(0.999999f)}) {
        SCOPED_TRACE(start.volume);
        Page page;
        page.settings = start;
        // Brings up the camera picture row too, so that it is covered by the comparison.
        page.settings.camera = settings::CameraSetting::Picture;
        const settings::Settings before = page.settings;
        for (int i = 0; i < 3; ++i) page.draw();
        expect_same_bits(page.settings, before);
        EXPECT_TRUE(page.actions.empty());
    }
}

TEST(SettingsWindow, BadValuesDrawSafely) {
    Page page;
    std::string games(4000, 'a');
    // Every seventh byte becomes one from 0xC0 to 0xF1 with a plain "a" after it. In UTF-8 these
    // bytes may not stand before an "a", so the long path is full of broken sequences.
    for (std::size_t i = 0; i < games.size(); i += 7) games[i] = static_cast<char>(0xC0 + i % 50);
    page.settings.games = std::filesystem::path(games);
    page.settings.pad.zr = {0};
    page.menu.key_capture = 40;
    // Ten points are fewer than the 16 the window leaves free, so plain subtraction would give -6.
    // The height has to stop at 0.
    page.ui.screen = {1280.0f, 10.0f};
    page.draw();
    const Widget& window = page.ui.widgets().at(0);
    EXPECT_EQ(window.default_size.y, 0.0f);
    EXPECT_EQ(window.max_height, 0.0f);
    // Binding 13 is "ZR", the last pad row. Code 0 is shown as text like any other and is not
    // replaced by the default.
    EXPECT_EQ(page.at("pad binding 13").text, "unknown");
    EXPECT_TRUE(page.actions.empty());
}

// -- Through ImGui ------------------------------------------------------------

// A 1280 × 720 display with its font atlas built and nothing rendered.
struct HeadlessGui {
    orvane::window::Gui gui;
    HeadlessGui() {
        gui.context.reset(ImGui::CreateContext());
        // ImGui's functions work on one global current context, so it has to be set before the
        // calls below.
        ImGui::SetCurrentContext(gui.context.get());
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name ImGui neither loads nor saves window positions, so a run cannot be
        // affected by an earlier one and leaves no file behind.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        // Asking for the pixels builds the font atlas, which NewFrame requires. The pixels
        // themselves are not used, since nothing is rendered.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        // ImGui takes this position to mean that there is no mouse, so no widget is hovered or
        // clicked.
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    void frame(const std::function<void(Ui&)>& draw) {
        // Another HeadlessGui may have made its own context current since the last frame, so this
        // one is selected again.
        ImGui::SetCurrentContext(gui.context.get());
        // ImGui expects a time step above zero from each frame after the first.
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        menus::ImGuiUi ui(gui);
        draw(ui);
        // Ends the frame, which ImGui needs before the next NewFrame. The draw lists it produces
        // are left unused.
        ImGui::Render();
    }
};

TEST(SettingsWindowImGui, TenFramesWithoutInputChangeNoBit) {
    for (const settings::Settings& start : {settings::default_settings(), odd_floats(0.1f), odd_floats(1e-8f),
                                            odd_floats(0.999999f)}) {
        SCOPED_TRACE(start.volume);
        HeadlessGui gui;
        orvane::MenuState menu;
        menu.settings_open = true;
        settings::Settings s = start;
        s.camera = settings::CameraSetting::Picture;
        s.resolution = 12;  // out of range, shown clamped
        const settings::Settings before = s;
        std::vector<MenuAction> actions;
        // ImGui settles window sizes and layout over the first frames, so several are drawn to
        // catch a value written back only later.
        for (int i = 0; i < 10; ++i) {
            gui.frame([&](Ui& ui) {
                // Collects the actions of all ten frames, so a single stray one in any of them
                // fails the test.
                for (MenuAction& a : menus::settings_window(menu, ui, s, true)) actions.push_back(std::move(a));
            });
        }
        expect_same_bits(s, before);
        EXPECT_TRUE(actions.empty());
        EXPECT_TRUE(menu.settings_open);
    }
}

TEST(SettingsWindowImGui, ThePerGameWindowLeavesItsEntryAsItWas) {
    HeadlessGui gui;
    orvane::MenuState menu;
    // This value is what opens the per-game window and tells it the title; it has to name the same
    // id as the entry below.
    menu.menu_text.emplace(0x0004000000F1A200, "Fennix Clash");
    settings::Settings s = settings::default_settings();
    settings::GameSettings& entry = s.per_game[settings::title_key(0x0004000000F1A200)];
    // Fits in 32 bits but lies far above the slider's end at 100. The real slider shows it clamped
    // and may not store what it shows.
    entry.depth_3d = 4'000'000'000u;
    entry.layout = settings::Layout::LargeTop;
    entry.recompiled = false;
    // An empty entry of another title, which has to survive as well: drawing one game's window may
    // not tidy away an entry that overrides nothing.
    s.per_game["0004000000F1A300"] = {};
    const settings::Settings before = s;
    std::vector<MenuAction> actions;
    for (int i = 0; i < 10; ++i) {
        gui.frame([&](Ui& ui) {
            for (MenuAction& a : menus::game_settings_window(menu, ui, s)) actions.push_back(std::move(a));
        });
    }
    EXPECT_TRUE(settings::settings_equal(s, before));
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(menu.menu_text);
}

TEST(SettingsWindowImGui, ALowScreenGivesTheWindowItsLeastHeight) {
    HeadlessGui gui;
    // The constructor made this Gui's context current, so the call reaches the right display size.
    // It replaces the 720 points set there.
    ImGui::GetIO().DisplaySize = ImVec2(1280.0f, 10.0f);
    orvane::MenuState menu;
    menu.settings_open = true;
    menu.key_capture = 40;
    settings::Settings s = settings::default_settings();
    s.pad.a = {0};
    for (int i = 0; i < 3; ++i) gui.frame([&](Ui& ui) { menus::settings_window(menu, ui, s, false); });
    // ImGui derives a window's identity from "###" onwards, so the lookup depends on the id
    // "settings" and not on the visible title.
    const ImGuiWindow* window = ImGui::FindWindowByName("Settings###settings");
    ASSERT_NE(window, nullptr);
    // The height computed for the page is 0 here, and ImGui applies a least size of its own, so
    // the test sets an upper bound instead of an exact height.
    EXPECT_LE(window->Size.y, 60.0f) << "no higher than its title bar needs";
}

}  // namespace

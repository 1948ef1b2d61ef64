// The game menu, the per-game settings window, the "Recompile" window and
// the progress of recompile jobs, through the scripted Ui.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "menus_scripted_ui.h"
#include "orvane/menus/frame.h"
#include "orvane/menus/game_menu.h"
#include "orvane/menus/game_settings.h"
#include "orvane/menus/recompile_window.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/per_game.h"
#include "orvane/settings/settings.h"

namespace {

using namespace std::chrono_literals;
using menus_test::Kind;
using menus_test::ScriptedUi;
using menus_test::Widget;
using orvane::MenuAction;
using orvane::menus::Ui;
namespace act = orvane::menu_action;
namespace menus = orvane::menus;
namespace recompile = orvane::recompile;
namespace settings = orvane::settings;

using Clock = std::chrono::steady_clock;
// Every start and drawing time in these tests is measured from this one instant, so a text such as
// "2:05" doesn't depend on when the test runs.
const Clock::time_point now{10000s};

// Turns a widget pointer into its drawing position by subtracting the start of the array. The
// pointer must lie in the array that `ui.widgets()` returns at this moment; a null pointer, or one
// from another Ui, makes the subtraction undefined.
std::size_t index_of(const ScriptedUi& ui, const Widget* widget) {
    return static_cast<std::size_t>(widget - ui.widgets().data());
}

// -- Progress -----------------------------------------------------------------

recompile::RecompileJob job(recompile::RecompileStatus status, Clock::duration ago,
                            std::optional<Clock::duration> finished_after = std::nullopt, std::uint64_t title = 1) {
    // `ago` counts back from `now`, so a negative value puts the start in the future: -30s gives a
    // job that starts 30 seconds after `now`.
    recompile::RecompileJob j{.name = "Fennix Clash", .started = now - ago, .title_id = title};
    j.status = std::make_shared<recompile::SharedStatus>(std::move(status));
    if (finished_after) {
        // The finish is counted from the start and not from `now`. With `ago` 300s and
        // `finished_after` 90s the job ends 210s before `now`, and its running time is 90s.
        const Clock::time_point end = j.started + *finished_after;
        // The finish time lives inside the shared status, and the callback gets it by reference.
        // `end` is captured by value; the status argument stays as constructed.
        j.status->update([end](recompile::RecompileStatus&, std::optional<Clock::time_point>& f) { f = end; });
    }
    return j;
}

// Draws the job at the fixed `now` and gives its bar. Anything but exactly one bar returns null,
// so a missing bar and a doubled one both fail the caller's null check. The result points into the
// widgets of `ui`, so `ui` must outlive it.
const Widget* drawn_bar(ScriptedUi& ui, const recompile::RecompileJob& j) {
    ui.frame([&](Ui& u) { menus::draw_job_progress(u, j, now); });
    const auto bars = ui.all(Kind::ProgressBar);
    return bars.size() == 1 ? bars[0] : nullptr;
}

TEST(JobProgress, StageTimeAndFraction) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An empty `finished_after` is a job without a finish time, whose running time is counted up
    // to `now`. `text` is the whole caption and `fraction` the filled part of the bar.
    struct Case {
        recompile::RecompileStatus status;
        Clock::duration ago;
        std::optional<Clock::duration> finished_after;
        std::string text;
        float fraction;
    };
    // The rows pin the edges. 125s reads 2:05, but 3600s reads 60:00, as minutes never roll over
    // into hours. A total of 0 still gives a finite fraction, and 200 of 100 stops at 1.0 while
    // the text keeps both counts. Download fractions are held to 0 through 1 for both bar and
    // text: 7.0 reads 100%, and -1.0 and NaN read 0%.
    const Case cases[] = {
        {recompile::CompilingCode{30, 120}, 125s, {}, "compiling 30 of 120, 2:05",
         recompile::compiling_fraction(30, 120)},
        {recompile::CompilingCode{0, 1}, 0s, {}, "compiling 0 of 1, 0:00", 0.05f},
        {recompile::CompilingCode{1, 0}, 59s, {}, "compiling 1 of 0, 0:59", 0.95f},
        {recompile::CompilingCode{7, 0}, 3600s, {}, "compiling 7 of 0, 60:00", 1.0f},
        {recompile::CompilingCode{200, 100}, 10s, {}, "compiling 200 of 100, 0:10", 1.0f},
        {recompile::Downloading{0.456f}, 5s, {}, "downloading the compiler, 46%, 0:05", 0.456f},
        {recompile::Downloading{7.0f}, 5s, {}, "downloading the compiler, 100%, 0:05", 1.0f},
        {recompile::Downloading{-1.0f}, 5s, {}, "downloading the compiler, 0%, 0:05", 0.0f},
        {recompile::Downloading{nan}, 5s, {}, "downloading the compiler, 0%, 0:05", 0.0f},
        {recompile::Reading{}, 1s, {}, "finding the code, 0:01", 0.05f},
        {recompile::Installing{}, 61s, {}, "installing, 1:01", 0.95f},
        {recompile::Ready{}, 300s, 90s, "done, 1:30", 1.0f},
        // The time stops when the job ends.
        {recompile::Failed{"boom"}, 1000s, 61s, "failed, boom, 1:01", 1.0f},
        // A start after now (or a finish before the start) reads as no time.
        {recompile::Reading{}, -30s, {}, "finding the code, 0:00", 0.05f},
        {recompile::Failed{"cancelled"}, 10s, -20s, "failed, cancelled, 0:00", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new Ui for each row keeps the widgets of an earlier job out of the count in
        // `drawn_bar`.
        ScriptedUi ui;
        const Widget* bar = drawn_bar(ui, job(c.status, c.ago, c.finished_after));
        // The assertion ends the test here, before the null pointer would be read in the lines
        // below.
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->text, c.text);
        // Compared with the tolerance for floats because the fraction may come out of a division;
        // the width below is a plain constant and is compared exactly.
        EXPECT_FLOAT_EQ(bar->fraction, c.fraction);
        EXPECT_EQ(bar->size.x, 220.0f);
    }
}

TEST(JobProgress, APoisonedStatusReadsLostTrack) {
    recompile::RecompileJob j = job(recompile::CompilingCode{3, 9}, 75s);
    // The exception is thrown inside the update callback and must not come out of `update`, or the
    // test itself would fail here. What remains is a status that can no longer be read as
    // compiling 3 of 9.
    j.status->update([](recompile::RecompileStatus&, std::optional<Clock::time_point>&) {
        throw std::runtime_error("a worker died");
    });
    ScriptedUi ui;
    const Widget* bar = drawn_bar(ui, j);
    ASSERT_NE(bar, nullptr);
    // No finish time was set, so the time still runs to `now`: 75s gives 1:15. The bar is full, as
    // for any other failed job.
    EXPECT_EQ(bar->text, "failed, lost track, 1:15");
    EXPECT_EQ(bar->fraction, 1.0f);
}

// -- The "Recompile" window ---------------------------------------------------

struct Prompt {
    // The menu state outlives the frames, which lets a test see in the next draw that an answer
    // has closed the question.
    orvane::MenuState menu;
    ScriptedUi ui;
    std::optional<MenuAction> answer;
    void draw() {
        // `answer` is overwritten by each frame, so it holds what the last draw returned and an
        // earlier answer doesn't linger.
        ui.frame([&](Ui& u) { answer = menus::draw_recompile_window(u, menu); });
    }
};

// Two games, to show that the answer carries the whole list in its order and not just its first
// entry.
const std::vector<orvane::QueuedGame> targets{{"/games/a.3ds", 0x0004000000F1A200},
                                              {"/games/b.cia", 0x0004000000F1A300}};

// Walks the prompt through its states: nothing asked, asked and waiting, accepted, and declined.
// `recompile_prompt` alone decides whether the window is drawn.
TEST(RecompileWindow, AsksBeforeTheDownload) {
    Prompt p;
    p.draw();
    EXPECT_TRUE(p.ui.widgets().empty());
    EXPECT_FALSE(p.answer);

    // The list is both the switch that opens the window and the content of the later action.
    p.menu.recompile_prompt = targets;
    p.draw();
    ASSERT_FALSE(p.ui.widgets().empty());
    EXPECT_EQ(p.ui.widgets()[0].text, "Recompile");
    EXPECT_TRUE(p.ui.find(Kind::Label,
                          "Recompiling needs a C compiler, and Fennix Clash Recompiled didn't find one on this "
                          "computer. It can download Zig, a compiler that needs no installing, into its own folder, "
                          "57 MB to download and around 400 MB once unpacked."));
    // Drawing the question is no answer: the prompt stays set, so the window comes back every
    // frame until a button is clicked.
    EXPECT_FALSE(p.answer);
    EXPECT_TRUE(p.menu.recompile_prompt);

    // Input is scripted first and takes effect in the next draw, so each `click` here needs a
    // `draw` after it.
    p.ui.click("Download it and recompile");
    p.draw();
    // The action takes over the targets in the same frame that clears the prompt. The window is
    // gone one frame later, which the next draw checks.
    EXPECT_EQ(p.answer, MenuAction(act::DownloadCompilerAndRecompile{targets}));
    EXPECT_FALSE(p.menu.recompile_prompt);
    p.draw();
    EXPECT_TRUE(p.ui.widgets().empty());

    // The prompt was cleared by the first answer and has to be set again before the second button
    // can be tried. Declining clears it too, but gives no action.
    p.menu.recompile_prompt = targets;
    p.ui.click("Not now");
    p.draw();
    EXPECT_FALSE(p.answer);
    EXPECT_FALSE(p.menu.recompile_prompt);
}

// -- Per-game settings ----------------------------------------------------------

constexpr std::uint64_t title_a = 0x0004000000F1A200;
// The digits differ from `title_a` in one place, so the two ids give two different settings keys.
constexpr std::uint64_t title_b = 0x0004000000F1A300;

// Holds the menu state, the settings and the Ui across frames, as edits are made in one frame and
// checked in that one or a later one. `actions` holds just the last frame's result.
struct GameWindow {
    orvane::MenuState menu;
    settings::Settings settings = settings::default_settings();
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    // Filling `menu_text` with an id and a name is what opens the window; without it nothing is
    // drawn.
    explicit GameWindow(std::uint64_t title = title_a, std::string name = "Fennix Clash") {
        menu.menu_text.emplace(title, std::move(name));
    }
    void draw() {
        ui.frame([&](Ui& u) { actions = menus::game_settings_window(menu, u, settings); });
    }
    // Gives the stored entry of a title, or null when it has none. That difference matters to the
    // tests: an entry whose values are all empty isn't the same as no entry.
    const settings::GameSettings* entry(std::uint64_t title = title_a) const {
        auto found = settings.per_game.find(settings::title_key(title));
        return found == settings.per_game.end() ? nullptr : &found->second;
    }
    // The widget drawn after the row's own box.
    const Widget* row_widget(std::string_view own_id) const {
        // Relies on the drawing order: the box that makes a setting the game's own comes directly
        // before the widget that edits it. An unknown id gives null, and `at` throws if the box
        // were the last widget.
        const Widget* box = ui.find(Kind::Checkbox, own_id);
        if (box == nullptr) return nullptr;
        return &ui.widgets().at(index_of(ui, box) + 1);
    }
};

// A frame that changes the game's settings is expected to give this one action, however many
// values changed; a frame without changes gives an empty list.
const std::vector<MenuAction> apply{act::ApplySettings{}};

TEST(GameSettingsWindow, IsTheGameSettingsWindowOfTheNamedTitle) {
    GameWindow w;
    // The window stays 16 below the screen's height, so 500 gives 484. The taller screen further
    // down would allow 884, but there the default height stops at 540.
    w.ui.screen = {1280.0f, 500.0f};
    w.draw();
    const Widget& window = w.ui.widgets().at(0);
    EXPECT_EQ(window.text, "Settings for Fennix Clash");
    EXPECT_EQ(window.id, "game settings");
    EXPECT_TRUE(window.closable);
    EXPECT_TRUE(window.scroll);
    EXPECT_EQ(window.default_size, (menus::Vec2{420.0f, 484.0f}));
    EXPECT_EQ(window.max_height, 484.0f);
    w.ui.screen = {1280.0f, 900.0f};
    w.draw();
    EXPECT_EQ(w.ui.widgets().at(0).default_size, (menus::Vec2{420.0f, 540.0f}));
    // Opening the window and drawing it writes no entry and asks for nothing to be applied.
    EXPECT_TRUE(w.actions.empty());
    EXPECT_TRUE(w.settings.per_game.empty());

    // Another title takes the same window.
    w.menu.menu_text.emplace(title_b, "Fennix Clash (Europe)");
    // `emplace` replaces the title already held. The caption follows the new name while the id
    // stays the same, so the Ui sees one window and not two.
    w.draw();
    EXPECT_EQ(w.ui.widgets().at(0).text, "Settings for Fennix Clash (Europe)");
    EXPECT_EQ(w.ui.widgets().at(0).id, "game settings");

    // Clearing `menu_text` closes the window from outside.
    w.menu.menu_text.reset();
    w.draw();
    EXPECT_TRUE(w.ui.widgets().empty());
}

TEST(GameSettingsWindow, FourteenRowsInWindowOrder) {
    GameWindow w;
    w.draw();
    std::vector<std::string> rows;
    for (const Widget* box : w.ui.all(Kind::Checkbox)) {
        // The boxes that make a setting the game's own have no text and are found by id. Rows
        // whose value is itself a checkbox do have text, and counting those too would list them
        // twice.
        if (!box->text.empty()) continue;
        EXPECT_EQ(box->hover, "This game's own, rather than the general setting.");
        EXPECT_EQ(box->value, "off");
        const Widget& widget = w.ui.widgets().at(index_of(w.ui, box) + 1);
        // With no entry every row follows the general setting, so its editing widget is drawn but
        // can't be used.
        EXPECT_FALSE(widget.enabled) << widget.text;
        rows.push_back(widget.text);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Draw the 3D on the GPU", "Resolution", "Texture packs",
                                              "Frame interpolation", "Window scale", "Screens", "Rotation", "Filter",
                                              "Scale by whole numbers only", "Top screen shape", "3D", "Depth",
                                              "Language", "Recompiled code when there is some"}));
    // The two headings sit before the first and the thirteenth row.
    const auto headings = w.ui.all(Kind::Label);
    std::vector<std::string> heading_texts;
    for (const Widget* label : headings) {
        // Other labels may be drawn in the window as well, so the headings are picked out by
        // style.
        if (label->style.heading) heading_texts.push_back(label->text);
    }
    EXPECT_EQ(heading_texts, (std::vector<std::string>{"Graphics", "Emulation"}));
    // There is no entry to remove yet, so the button is disabled.
    EXPECT_FALSE(w.ui.find(Kind::Button, "Follow the general settings in everything")->enabled);
}

TEST(GameSettingsWindow, OwnValuesStartFromTheGeneralOnesAndGoWithTheirLastRow) {
    GameWindow w;
    // A general value set by the test shows that ticking the box copies the value in force, here
    // 3.
    w.settings.resolution = 3;
    w.ui.click("own resolution");
    w.draw();
    ASSERT_NE(w.entry(), nullptr);
    // Everything but the resolution stays empty in `expected`, so the comparison also proves that
    // one tick makes only one setting the game's own.
    settings::GameSettings expected;
    expected.resolution = 3;
    EXPECT_TRUE(settings::game_settings_equal(*w.entry(), expected));
    EXPECT_EQ(w.actions, apply);
    EXPECT_TRUE(w.row_widget("own resolution")->enabled) << "editable in the frame it was ticked";

    // Two changes in one frame: a new value for a row already owned and a tick on another row.
    // Both are stored, and together they give a single apply action.
    w.ui.set_value("Resolution", 6);
    w.ui.click("own language");
    w.draw();
    EXPECT_EQ(w.entry()->resolution, 6u);
    EXPECT_EQ(w.entry()->language, settings::Language::English);
    EXPECT_EQ(w.actions, apply);
    // The effective settings put the game's value over the general one: 6 for this title, while
    // the general resolution is still 3.
    EXPECT_EQ(settings::effective_settings(w.settings, title_a).resolution, 6u);
    EXPECT_EQ(w.settings.resolution, 3u) << "the general value is left alone";

    // A frame without input must not repeat the action, or the settings would be applied again on
    // every frame the window is open.
    w.draw();
    EXPECT_TRUE(w.actions.empty());
    EXPECT_TRUE(w.ui.find(Kind::Button, "Follow the general settings in everything")->enabled);

    // Unticking empties that one value. The entry stays while the language is still the game's own
    // and goes when that is unticked too.
    w.ui.click("own resolution");
    w.draw();
    EXPECT_FALSE(w.entry()->resolution);
    w.ui.click("own language");
    w.draw();
    EXPECT_EQ(w.entry(), nullptr) << "no all-none entry is written";
    EXPECT_EQ(w.actions, apply);
}

TEST(GameSettingsWindow, FollowTheGeneralSettingsRemovesTheEntryAtOnce) {
    GameWindow w;
    // Two own values, so that the button has to drop the whole entry and not a single row.
    w.settings.per_game[settings::title_key(title_a)].stereo = settings::StereoMode::Anaglyph;
    w.settings.per_game[settings::title_key(title_a)].recompiled = false;
    w.ui.click("Follow the general settings in everything");
    w.draw();
    EXPECT_EQ(w.entry(), nullptr);
    EXPECT_EQ(w.actions, apply);
}

TEST(GameSettingsWindow, AHandWrittenAllNoneEntryStaysThroughOpeningAndClosing) {
    GameWindow w;
    // This entry has the key but no values. It isn't the window's own work, so neither drawing nor
    // closing may tidy it away; only a change to a row removes an entry that ends up empty.
    w.settings.per_game[settings::title_key(title_a)] = {};
    w.draw();
    w.ui.close("game settings");
    w.draw();
    // Closing the window clears `menu_text`, so the next frame won't draw it.
    EXPECT_FALSE(w.menu.menu_text);
    EXPECT_NE(w.entry(), nullptr);
    EXPECT_TRUE(w.actions.empty());
}

TEST(GameSettingsWindow, AChangeInTheClosingFrameIsStored) {
    GameWindow w;
    // The tick and the close arrive in the same frame. The change has to be stored before the
    // window lets go of the title, or it would be lost.
    w.ui.click("own filter");
    w.ui.close("game settings");
    w.draw();
    EXPECT_FALSE(w.menu.menu_text);
    ASSERT_NE(w.entry(), nullptr);
    // The tick copied the general filter, which is Smooth in the default settings.
    EXPECT_EQ(w.entry()->filter, settings::ScreenFilter::Smooth);
    EXPECT_EQ(w.actions, apply);
}

TEST(GameSettingsWindow, RowsShowTheValueInForceAndEditOnlyWhenOwn) {
    // `general` prepares the general settings, `edit` scripts one change to the row, `shown` is
    // the row's value while it follows the general setting, and `stored` checks the game's entry
    // after the edit.
    struct Case {
        const char* own_id;
        std::function<void(settings::Settings&)> general;
        std::function<void(ScriptedUi&)> edit;
        std::string shown;
        std::function<bool(const settings::GameSettings&)> stored;
    };
    // Each edit picks a value other than the general one. With a general scale of 4 the edit sets
    // 1, so an entry that had merely copied the general value would fail `stored`. The last row is
    // edited through its second choice, "Interpreter only", while `shown` reads the first.
    const std::vector<Case> cases{
        {"own hardware_rasterizer", [](auto& s) { s.hardware_rasterizer = false; },
         [](auto& ui) { ui.click("Draw the 3D on the GPU"); }, "off",
         [](const auto& g) { return g.hardware_rasterizer == true; }},
        {"own texture_packs", [](auto&) {}, [](auto& ui) { ui.click("Texture packs"); }, "on",
         [](const auto& g) { return g.texture_packs == false; }},
        {"own frame_interpolation", [](auto&) {}, [](auto& ui) { ui.click("Frame interpolation"); }, "off",
         [](const auto& g) { return g.frame_interpolation == true; }},
        {"own scale", [](auto& s) { s.scale = 4; }, [](auto& ui) { ui.set_value("Window scale", 1); }, "4",
         [](const auto& g) { return g.scale == 1u; }},
        {"own layout", [](auto&) {}, [](auto& ui) { ui.choose("Screens", "Top screen only"); }, "Top over bottom",
         [](const auto& g) { return g.layout == settings::Layout::TopOnly; }},
        {"own orientation", [](auto& s) { s.orientation = settings::Orientation::West; },
         [](auto& ui) { ui.choose("Rotation", "90 degree"); }, "270 degree",
         [](const auto& g) { return g.orientation == settings::Orientation::East; }},
        {"own integer_scale", [](auto&) {}, [](auto& ui) { ui.click("Scale by whole numbers only"); }, "off",
         [](const auto& g) { return g.integer_scale == true; }},
        {"own top_shape", [](auto&) {}, [](auto& ui) { ui.choose("Top screen shape", "21:9"); },
         "The console's, 5:3", [](const auto& g) { return g.top_shape == settings::TopShape::Wide21x9; }},
        {"own stereo", [](auto&) {}, [](auto& ui) { ui.choose("3D", "Alternate rows"); }, "Off",
         [](const auto& g) { return g.stereo == settings::StereoMode::Interlaced; }},
        {"own depth_3d", [](auto&) {}, [](auto& ui) { ui.set_value("Depth", 20); }, "50%",
         [](const auto& g) { return g.depth_3d == 20u; }},
        {"own recompiled", [](auto&) {}, [](auto& ui) { ui.click("Interpreter only"); }, "on",
         [](const auto& g) { return g.recompiled == false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own_id);
        GameWindow w;
        c.general(w.settings);
        // Taken after `general` has run, so the comparison at the end covers this row's own
        // preparation.
        const settings::Settings general = w.settings;
        // Not own: the general value shows and a click goes nowhere.
        c.edit(w.ui);
        w.draw();
        EXPECT_EQ(w.row_widget(c.own_id)->value, c.shown);
        EXPECT_FALSE(w.row_widget(c.own_id)->enabled);
        // The scripted edit reached a disabled widget, and the Ui marks such a widget as ignored.
        // This proves that the edit was tried and refused, not that its target was missing.
        EXPECT_TRUE(std::ranges::any_of(w.ui.widgets(), [](const Widget& x) { return x.ignored; }));
        EXPECT_TRUE(w.settings.per_game.empty());
        // Own: the edit is the game's.
        w.ui.click(c.own_id);
        // The tick gets a frame of its own, so the action checked below comes from the edit and
        // not from the tick.
        w.draw();
        c.edit(w.ui);
        w.draw();
        ASSERT_NE(w.entry(), nullptr);
        EXPECT_TRUE(c.stored(*w.entry()));
        EXPECT_EQ(w.actions, apply);
        // The game's entry is expected to differ, so it is removed before the settings are
        // compared with the copy, which has none.
        w.settings.per_game.clear();
        EXPECT_TRUE(settings::settings_equal(w.settings, general)) << "general settings untouched";
    }
}

TEST(GameSettingsWindow, TheKeyIsTheUpperCaseIdAndOtherSpellingsAreLeftAlone) {
    GameWindow w;
    // Two entries whose keys differ only in case. The window must read and write the upper-case
    // one: it shows 3 and not 5, and the new value 6 goes there. The count of 2 shows that the
    // other spelling was neither merged nor dropped.
    w.settings.per_game["0004000000f1a200"].scale = 5;
    w.settings.per_game["0004000000F1A200"].scale = 3;
    w.draw();
    EXPECT_EQ(w.row_widget("own scale")->value, "3");
    w.ui.set_value("Window scale", 6);
    w.draw();
    EXPECT_EQ(w.settings.per_game.at("0004000000F1A200").scale, 6u);
    EXPECT_EQ(w.settings.per_game.at("0004000000f1a200").scale, 5u);
    EXPECT_EQ(w.settings.per_game.size(), 2u);
}

TEST(GameSettingsWindow, BadValuesDrawSafely) {
    GameWindow w(title_a, std::string(3000, 'x'));
    // Far above the 100% the row can show, yet within 32 bits. The display is limited but the
    // stored number isn't, so merely looking at the window doesn't rewrite the settings.
    w.settings.per_game[settings::title_key(title_a)].depth_3d = 4'000'000'000u;
    // A screen of 12 less the margin of 16 would give -4, so the height has to stop at 0.
    w.ui.screen = {1280.0f, 12.0f};
    w.draw();
    EXPECT_EQ(w.row_widget("own depth_3d")->value, "100%");
    EXPECT_EQ(w.entry()->depth_3d, 4'000'000'000u) << "kept until moved";
    EXPECT_TRUE(w.actions.empty());
    EXPECT_EQ(w.ui.widgets().at(0).default_size.y, 0.0f);
    EXPECT_EQ(w.ui.widgets().at(0).max_height, 0.0f);
}

// -- The game menu --------------------------------------------------------------

struct GameMenu {
    // These members are the menu's inputs, and tests set them between frames. The defaults
    // describe a running game with a title id, an empty save slot, no last match, no jobs and no
    // queue.
    orvane::MenuState menu;
    settings::Settings settings = settings::default_settings();
    menus::RunningGame game{.title = "Fennix Clash"};
    std::optional<std::uint64_t> title_id = title_a;
    // Empty means that nothing is saved in the slot, which also disables loading.
    std::optional<std::string> slot_age;
    bool last_match = false;
    std::vector<recompile::RecompileJob> jobs;
    std::vector<orvane::QueuedGame> queue;
    ScriptedUi ui;
    std::vector<MenuAction> actions;

    void draw() {
        ui.frame([&](Ui& u) {
            // The inputs are built anew for each frame, so a change to a member shows in the next
            // draw. Changes the menu makes to the slot or to its open windows reach `menu` and
            // last.
            menus::MenuInputs inputs{.running = game,
                                     .menu = menu,
                                     .title_id = title_id,
                                     .last_match_available = last_match,
                                     .recompile_jobs = jobs,
                                     .recompile_queue = queue,
                                     .slot_age = slot_age,
                                     .settings = settings,
                                     .now = now};
            menus::game_menu(u, game, inputs);
            // The inputs end with this callback, so the actions are moved out here. They replace
            // those of the frame before.
            actions = std::move(inputs.actions);
        });
    }
    // Null when no button has this exact text, which lets a test check for absence as well.
    const Widget* button(std::string_view text) const { return ui.find(Kind::Button, text); }
};

TEST(GameMenu, ButtonsInOrderWithTheirSizesAndActions) {
    // An empty `action` marks a button that changes only the menu state and asks the caller for
    // nothing.
    struct Case {
        const char* text;
        menus::Vec2 size;
        std::optional<MenuAction> action;
        bool has_tooltip;
    };
    // The order is the layout order and is compared as a whole. Buttons that share a row are 98
    // wide, so a pair takes 196 of the 200 that a full-width button has.
    const Case cases[] = {
        {"Resume", {200, 28}, act::Resume{}, false},
        {"Advance one frame (F2)", {200, 28}, act::AdvanceFrame{}, true},
        {"Reset", {200, 28}, act::Reset{}, false},
        {"Fullscreen", {200, 28}, act::ToggleFullscreen{}, false},
        {"Save state", {98, 28}, act::SaveState{}, true},
        {"Load state", {98, 28}, act::LoadState{}, true},
        {"Record match from restart (F6)", {200, 28}, act::StartRecording{}, true},
        {"Replay last match (F7)", {200, 28}, act::ReplayLastMatch{}, false},
        {"Open recordings folder", {200, 26}, act::OpenRecordingsFolder{title_a}, false},
        {"Open save data", {98, 26}, act::OpenSaveData{title_a}, true},
        {"Open save states", {98, 26}, act::OpenSaveStates{title_a}, true},
        {"Settings", {200, 28}, std::nullopt, false},
        {"Settings for this game", {200, 28}, std::nullopt, false},
        {"Cheats", {200, 28}, std::nullopt, false},
        {"Multiplayer", {200, 28}, std::nullopt, false},
        {"Show the camera a picture", {200, 28}, act::ChooseCameraPicture{}, true},
        {"Copy info for a report", {200, 28}, act::CopyReport{}, false},
        {"Back to the library", {200, 28}, act::BackToLibrary{}, false},
        {"Quit", {200, 28}, act::Quit{}, false},
    };
    GameMenu m;
    // A saved slot and a last match enable "Load state" and "Replay last match"; without them
    // those two clicks would give no action.
    m.slot_age = "saved 2 minutes ago";
    m.last_match = true;
    // The section starts folded, and its three buttons would be missing from the list.
    m.ui.open("Match replays");
    m.draw();
    std::vector<std::string> drawn;
    for (const Widget* b : m.ui.all(Kind::Button)) drawn.push_back(b->text);
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.text);
    EXPECT_EQ(drawn, expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Widget* b = m.button(c.text);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, c.size);
        EXPECT_FALSE(b->fixed_size);
        EXPECT_EQ(!b->hover.empty(), c.has_tooltip);
        m.ui.click(c.text);
        m.draw();
        EXPECT_EQ(m.actions, c.action ? std::vector<MenuAction>{*c.action} : std::vector<MenuAction>{});
    }
    // The four buttons without an action are checked by what they leave behind: three flags and
    // the title with its name.
    EXPECT_TRUE(m.menu.settings_open);
    EXPECT_TRUE(m.menu.cheats_open);
    EXPECT_TRUE(m.menu.multiplayer_open);
    EXPECT_EQ(m.menu.menu_text, (std::pair<std::uint64_t, std::string>{title_a, "Fennix Clash"}));
}

TEST(GameMenu, ClicksOfOneFrameComeInLayoutOrder) {
    GameMenu m;
    // Scripted from the bottom of the menu upwards. The actions still come out from top to bottom,
    // because each button adds its action when it is drawn and not when it was clicked.
    m.ui.click("Quit");
    m.ui.click("Save state");
    m.ui.click("Reset");
    m.draw();
    EXPECT_EQ(m.actions, (std::vector<MenuAction>{act::Reset{}, act::SaveState{}, act::Quit{}}));
}

TEST(GameMenu, TheTitleAndWhatRunsIt) {
    for (const bool recompiled : {true, false}) {
        GameMenu m;
        m.game.recompiled = recompiled;
        m.draw();
        // The title and the line on how the game runs are found by position, so nothing may be
        // drawn ahead of them.
        const Widget& title = m.ui.widgets().at(0);
        EXPECT_EQ(title.text, "Fennix Clash");
        EXPECT_TRUE(title.style.strong);
        const Widget& runs = m.ui.widgets().at(1);
        EXPECT_EQ(runs.text, recompiled ? "running its recompiled code" : "interpreted");
        EXPECT_TRUE(runs.style.weak);
    }
}

TEST(GameMenu, TheSlotAgeEnablesLoading) {
    GameMenu m;
    m.draw();
    EXPECT_TRUE(m.ui.find(Kind::Label, "empty")->style.weak);
    EXPECT_FALSE(m.button("Load state")->enabled);
    EXPECT_TRUE(m.button("Save state")->enabled);
    // A click on the disabled button must give no action, or the menu would ask to load from an
    // empty slot.
    m.ui.click("Load state");
    m.draw();
    EXPECT_TRUE(m.actions.empty());

    m.slot_age = "saved 2 minutes ago";
    m.draw();
    EXPECT_TRUE(m.ui.find(Kind::Label, "saved 2 minutes ago")->style.weak);
    EXPECT_FALSE(m.ui.find(Kind::Label, "empty"));
    EXPECT_TRUE(m.button("Load state")->enabled);
}

TEST(GameMenu, TheSlotNeverLeavesOneToNine) {
    struct Case {
        std::uint8_t start;
        // Empty means that the field isn't touched, so the row checks what drawing alone does to
        // the starting slot.
        std::optional<double> typed;
        std::uint8_t slot;
        std::string shown;
    };
    // Typed values are held to 1 through 9: 0 and -3 become 1, and 10 becomes 9. A slot that is
    // already out of range is corrected by drawing alone, 0 to 1 and 200 to 9.
    const Case cases[] = {
        {3, std::nullopt, 3, "Slot 3"}, {3, 0, 1, "Slot 1"},  {3, 10, 9, "Slot 9"},
        {3, -3, 1, "Slot 1"},           {3, 7, 7, "Slot 7"},  {0, std::nullopt, 1, "Slot 1"},
        {200, std::nullopt, 9, "Slot 9"},
    };
    for (const Case& c : cases) {
        // The cast makes the 8-bit slot print as a number and not as a character; -100 stands for
        // nothing typed.
        SCOPED_TRACE(testing::Message() << int{c.start} << " typed " << c.typed.value_or(-100));
        GameMenu m;
        m.menu.slot = c.start;
        if (c.typed) m.ui.set_value("slot", *c.typed);
        m.draw();
        EXPECT_EQ(m.menu.slot, c.slot);
        const Widget* field = m.ui.find(Kind::Drag, "slot");
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->value, c.shown);
        EXPECT_EQ(field->speed, 0.25f);
        EXPECT_EQ(field->min, 1);
        EXPECT_EQ(field->max, 9);
    }
}

TEST(GameMenu, MatchReplaysFollowRecordingAndReplaying) {
    struct Case {
        bool recording;
        bool replaying;
        bool last_match;
        std::vector<std::string> content;  // texts, with the enabled state of buttons
    };
    // Recording swaps the record button for a notice and a stop button, and replaying does the
    // same to the replay button. "Stop replay" is enabled even without a last match, while "Replay
    // last match" needs one.
    const Case cases[] = {
        {false, false, false,
         {"Record match from restart (F6)", "Replay last match (F7) (disabled)", "Open recordings folder"}},
        {false, false, true, {"Record match from restart (F6)", "Replay last match (F7)", "Open recordings folder"}},
        {true, false, true,
         {"Recording from the start of this run", "Stop and save recording (F6)", "Replay last match (F7)",
          "Open recordings folder"}},
        {false, true, false,
         {"Record match from restart (F6)", "Playing a recording; live controls are ignored", "Stop replay (F7)",
          "Open recordings folder"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.recording << c.replaying << c.last_match);
        GameMenu m;
        m.game.recording = c.recording;
        m.game.replaying = c.replaying;
        m.last_match = c.last_match;
        m.draw();
        const Widget* section = m.ui.find(Kind::Collapsing, "Match replays");
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->value, "off") << "folded at first";
        // A folded section draws nothing inside it, so its content can be read only after it was
        // opened.
        EXPECT_TRUE(m.ui.inside(index_of(m.ui, section)).empty());
        m.ui.open("Match replays");
        m.draw();
        m.draw();  // stays open
        std::vector<std::string> content;
        for (const Widget* w : m.ui.inside(index_of(m.ui, m.ui.find(Kind::Collapsing, "Match replays")))) {
            // The suffix folds the enabled state into the text, so one comparison of lists covers
            // content, order and state.
            content.push_back(w->text + (w->enabled ? "" : " (disabled)"));
        }
        EXPECT_EQ(content, c.content);
        if (c.recording) {
            EXPECT_TRUE(m.ui.find(Kind::Label, "Recording from the start of this run")->style.strong);
        }
        if (c.replaying) {
            EXPECT_TRUE(m.ui.find(Kind::Label, "Playing a recording; live controls are ignored")->style.weak);
            m.ui.click("Stop replay (F7)");
        } else if (c.recording) {
            m.ui.click("Stop and save recording (F6)");
        } else {
            // With neither recording nor replaying there is no stop button to try.
            continue;
        }
        m.draw();
        EXPECT_EQ(m.actions.size(), 1u);
        // Stopping a replay sends the same action as starting one, so whoever handles
        // `ReplayLastMatch` has to tell the two apart by whether a replay is running.
        EXPECT_EQ(m.actions.at(0),
                  c.replaying ? MenuAction(act::ReplayLastMatch{}) : MenuAction(act::FinishRecording{}));
    }
}

TEST(GameMenu, WithoutATitleIdTheFolderRowsAndOwnSettingsAreAbsent) {
    GameMenu m;
    // The folder actions and the game's own settings are all keyed by the title id, so without one
    // their buttons aren't drawn at all. The rest of the menu stays.
    m.title_id.reset();
    m.ui.open("Match replays");
    m.draw();
    for (const char* absent : {"Open recordings folder", "Open save data", "Open save states", "Settings for this game"}) {
        EXPECT_FALSE(m.button(absent)) << absent;
    }
    for (const char* present : {"Resume", "Save state", "Record match from restart (F6)", "Settings", "Cheats", "Quit"}) {
        EXPECT_TRUE(m.button(present)) << present;
    }
    EXPECT_EQ(m.ui.widgets().back().text, "Quit") << "nothing follows without jobs or a queue";
}

TEST(GameMenu, JobsAtWorkShowTheirProgressAndTheQueueItsLength) {
    GameMenu m;
    // Four different title ids, so no job replaces another. Ids 1 and 3 have ended and get no bar,
    // which leaves the bars of 2 and 4.
    m.jobs.push_back(job(recompile::Failed{"boom"}, 100s, 50s, 1));
    m.jobs.push_back(job(recompile::CompilingCode{30, 120}, 125s, std::nullopt, 2));
    m.jobs.push_back(job(recompile::Ready{}, 100s, 50s, 3));
    m.jobs.push_back(job(recompile::Reading{}, 5s, std::nullopt, 4));
    m.jobs.back().name = "Fennix Clash (Japan)";
    m.draw();
    const auto bars = m.ui.all(Kind::ProgressBar);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0]->text, "compiling 30 of 120, 2:05");
    EXPECT_EQ(bars[1]->text, "finding the code, 0:05");
    EXPECT_EQ(m.ui.all(Kind::Separator).size(), 2u);
    const std::size_t second = index_of(m.ui, bars[1]);
    // Each job is drawn as a separator, its name and its bar, in that order, so the name is one
    // widget before the bar and the separator two.
    EXPECT_EQ(m.ui.widgets().at(second - 1).text, "Fennix Clash (Japan)");
    EXPECT_EQ(m.ui.widgets().at(second - 2).kind, Kind::Separator);
    EXPECT_EQ(m.ui.widgets().back().kind, Kind::ProgressBar) << "no queue, no line";

    // A title's last job is its job: an older one still marked at work is
    // not shown twice.
    m.jobs.push_back(job(recompile::Installing{}, 1s, std::nullopt, 2));
    // The queue is only counted, not listed: three games give one line.
    m.queue = {{"/games/a.3ds", 5}, {"/games/b.3ds", 6}, {"/games/c.3ds", 7}};
    m.draw();
    const auto later = m.ui.all(Kind::ProgressBar);
    // Five jobs are held now, and still two bars: title 2 is shown by its newer job. That job
    // stands last in the list, so its bar comes after the one of title 4.
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]->text, "finding the code, 0:05");
    EXPECT_EQ(later[1]->text, "installing, 0:01");
    const Widget& last = m.ui.widgets().back();
    EXPECT_EQ(last.text, "3 more waiting to recompile");
    EXPECT_TRUE(last.style.weak);
}

TEST(GameMenu, ThroughTheFrameTheSlotShownIsTheSlotSaved) {
    orvane::MenuState menu;
    // This test goes through `draw_menus`, which draws the game menu only when it is open, inside
    // the "paused" window.
    menu.menu_open = true;
    menu.slot = 4;
    settings::Settings s = settings::default_settings();
    ScriptedUi ui;
    // The new slot and the save come in one frame. The action carries no slot number, so
    // `menu.slot` must already be 6 when the action is handled, or the state would go to slot 4.
    ui.set_value("slot", 6);
    ui.click("Save state");
    std::vector<MenuAction> actions;
    ui.frame([&](Ui& u) {
        menus::MenuInputs inputs{.running = menus::RunningGame{.title = "Fennix Clash"},
                                 .menu = menu,
                                 .title_id = title_a,
                                 .settings = s,
                                 .now = now};
        menus::draw_menus(u, inputs);
        actions = std::move(inputs.actions);
    });
    EXPECT_EQ(actions, std::vector<MenuAction>{act::SaveState{}});
    EXPECT_EQ(menu.slot, 6);
    const Widget* paused = ui.find(Kind::Window, "paused");
    ASSERT_NE(paused, nullptr);
    // A parent means that the field was drawn inside another widget and not loose on the screen.
    EXPECT_NE(ui.find(Kind::Drag, "slot")->parent, std::nullopt);
}

TEST(GameMenu, ALongTitleDrawsSafely) {
    GameMenu m;
    m.game.title = std::string(3000, 'y');
    // The click copies the title into `menu_text`. The length check below proves that the name is
    // kept whole, whatever the Ui can show of it.
    m.ui.click("Settings for this game");
    m.draw();
    EXPECT_EQ(m.menu.menu_text->second.size(), 3000u);
}

}  // namespace

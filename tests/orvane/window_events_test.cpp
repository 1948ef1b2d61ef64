// The window's events on an App whose window, GUI and presenter are fakes:
// hotkeys, key capture, fast forward, keyboard ownership, the pointer's
// touch and tilt.
#include <gtest/gtest.h>

#include "orvane/game.h"
#include "orvane/present/layout.h"
#include "orvane/window/events.h"
#include "orvane/window/keys.h"
#include "platform/file.h"
#include "shell_fixture.h"

namespace {

using orvane::settings::Layout;
using orvane::settings::Orientation;
using orvane::window::window_event;
using orvane::window::WindowEvent;
using shell_test::Shell;
namespace w = orvane::window;

// These tests send made-up window events to window_event and check two things: the state left in
// the App, and the calls that the fakes noted in rec. Window sets up the shared Shell with a
// window and a presenter. A game or a GUI is added only by the tests that need one, because both
// change who receives a key or a click. State carries over from one event to the next, so the
// order of the steps in a test matters. The key helper takes the names used in the settings file,
// and a name it cannot resolve fails at value().
orvane::settings::KeyboardKey key(std::string_view name) { return orvane::settings::keyboard_key_from_name(name).value(); }

// Repeat marks the presses that the system sends by itself while a key stays down; it is off
// unless a test asks for it.
WindowEvent key_event(std::string_view name, bool pressed, bool repeat = false) {
    return {w::KeyInput{key(name), pressed, repeat}};
}

// Short forms for sending events. A press alone leaves the key held, which the tests on held keys
// rely on.
struct Window : Shell {
    Window() {
        with_window();
        with_presenter(false);
    }
    void press(std::string_view name, bool repeat = false) { window_event(app, key_event(name, true, repeat)); }
    void release(std::string_view name) { window_event(app, key_event(name, false)); }
    // The release is sent too, so a toggle that also acted on releases would undo itself and fail
    // the tests.
    void tap(std::string_view name) {
        press(name);
        release(name);
    }
    // Positions are in physical pixels; where a test sets a scale factor, the logical distance is
    // smaller.
    void move(float x, float y) { window_event(app, {w::PointerMoved{x, y}}); }
    void button(w::MouseButton b, bool pressed) { window_event(app, {w::MouseInput{b, pressed}}); }
    // A file that cannot be read gives empty text, so a search in it fails instead of throwing.
    std::string settings_file() { return platform::read_text_file(dir / "settings.toml").value_or(""); }
};

TEST(WindowHotkeys, ThoseThatNeedAGameDoNothingWithoutOne) {
    Window shell;
    // Without a game, each of these keys must leave the slots, the pause state and the menu alone.
    for (auto name : {"F2", "F5", "F6", "F7", "F8", "Escape"}) shell.tap(name);
    EXPECT_TRUE(shell.rec.slot_calls.empty());
    EXPECT_FALSE(shell.app.paused);
    EXPECT_FALSE(shell.app.advance_one_frame);
    EXPECT_FALSE(shell.app.menus.menu_open);

    shell.pattern_game();
    for (auto name : {"F5", "F6", "F7", "F8"}) shell.tap(name);
    shell.press("F5", true);  // a repeat fires nothing
    // The whole list is compared, so it fixes which key does what and also shows that the repeated
    // F5 added no second save.
    EXPECT_EQ(shell.rec.slot_calls, (std::vector<std::string>{"save", "record", "replay", "load"}));

    // A held button and a clock moved on by three seconds give F2 something to change. It must let
    // go of the button, and the old deadline would no longer equal the current time.
    shell.app.input.buttons = 0x1;
    shell.advance(std::chrono::seconds(3));
    shell.tap("F2");
    EXPECT_TRUE(shell.app.paused);
    // F2 pauses a running game and asks for one frame at the same time; the deadline set to now
    // makes that frame due at once.
    EXPECT_TRUE(shell.app.advance_one_frame);
    EXPECT_EQ(shell.app.input.buttons, 0u);
    EXPECT_EQ(shell.app.frame_deadline, shell.now());
}

TEST(WindowHotkeys, F1PausesAndResumesWithOrWithoutAGame) {
    Window shell;
    testkit::LogCapture log("info");
    shell.tap("F1");
    EXPECT_TRUE(shell.app.paused);
    shell.tap("F1");
    EXPECT_FALSE(shell.app.paused);
    // Comparing the full list also catches a message logged twice or on a key release.
    EXPECT_EQ(log.messages("orvane"), (std::vector<std::string>{"paused", "resumed"}));
}

// F9 steps through the five layouts and starts from Stacked, the default, so the fifth tap comes
// back to it.
TEST(WindowHotkeys, F9CyclesTheLayoutsSavingAndFittingEach) {
    Window shell;
    // At scale 2 the top screen is 800 x 480 and the bottom one 640 x 480. Side by side they are
    // 800 + 640 = 1440 wide, and stacked they are 480 + 480 = 960 high. LargeTop leaves the bottom
    // screen at scale 1, so it is 800 + 320 = 1120 wide.
    const std::pair<Layout, std::tuple<int, int, bool>> cycle[] = {
        {Layout::SideBySide, {1440, 480, false}}, {Layout::LargeTop, {1120, 480, false}},
        {Layout::TopOnly, {800, 480, false}},     {Layout::BottomOnly, {640, 480, false}},
        {Layout::Stacked, {800, 960, false}},
    };
    for (const auto& [layout, size] : cycle) {
        shell.tap("F9");
        EXPECT_EQ(shell.app.settings.layout, layout);
        EXPECT_EQ(shell.app.effective_settings.layout, layout);
        EXPECT_EQ(shell.app.applied_layout, layout);
        ASSERT_FALSE(shell.rec.sizes.empty());
        EXPECT_EQ(shell.rec.sizes.back(), size);
    }
    // Five taps gave five size requests, so no tap asked twice.
    EXPECT_EQ(shell.rec.sizes.size(), 5u);
    // One more tap moves on from Stacked to SideBySide, the name looked for in the saved file.
    shell.tap("F9");
    EXPECT_NE(shell.settings_file().find("layout = \"side_by_side\""), std::string::npos) << shell.settings_file();
}

TEST(WindowHotkeys, F10SwapsOnlyTopAndBottomOnly) {
    Window shell;
    // Stacked shows both screens, so there is nothing to swap, and no new size is requested
    // either.
    shell.tap("F10");
    EXPECT_EQ(shell.app.settings.layout, Layout::Stacked);
    EXPECT_TRUE(shell.rec.sizes.empty());
    // The layout is set directly, because reaching TopOnly by F9 would take three taps.
    orvane::window::set_layout(shell.app, Layout::TopOnly);
    shell.tap("F10");
    EXPECT_EQ(shell.app.settings.layout, Layout::BottomOnly);
    shell.tap("F10");
    EXPECT_EQ(shell.app.settings.layout, Layout::TopOnly);
}

// A layout chosen during a game is saved where the layout in force came from: in the game's own
// entry if that sets one, otherwise in the general settings.
TEST(WindowHotkeys, F9SavesIntoTheGamesOwnEntryWhenItSetsALayout) {
    for (bool own_layout : {true, false}) {
        SCOPED_TRACE(own_layout ? "the entry sets a layout" : "the entry sets none");
        Window shell;
        // Indexing the map creates the entry, and it has to exist before the game is opened below.
        auto& entry = shell.app.settings.per_game["0004000000F1A200"];
        if (own_layout) entry.layout = Layout::TopOnly;
        // The scale is set in both runs, so that the entry exists and is in force even when it
        // says nothing about the layout.
        entry.scale = 1;
        ASSERT_TRUE(orvane::open_game(shell.app, shell_test::small_title(shell.dir)));
        shell.tap("F9");
        if (own_layout) {
            // TopOnly is followed by BottomOnly in the cycle, and the general layout stays at
            // Stacked.
            EXPECT_EQ(shell.app.settings.per_game["0004000000F1A200"].layout, Layout::BottomOnly);
            EXPECT_EQ(shell.app.settings.layout, Layout::Stacked);
            EXPECT_EQ(shell.app.effective_settings.layout, Layout::BottomOnly);
        } else {
            // The entry must not gain a layout here, or the game would stop following the general
            // setting.
            EXPECT_FALSE(shell.app.settings.per_game["0004000000F1A200"].layout);
            EXPECT_EQ(shell.app.settings.layout, Layout::SideBySide);
        }
        // The entry's own scale stays in force.
        EXPECT_EQ(shell.app.applied_scale, 1u);
    }
}

TEST(WindowHotkeys, F11TogglesFullscreenAndLeavingItAppliesAPendingRefit) {
    struct Case {
        const char* name;
        bool maximized_before;
        bool layout_changed;
        // How many size requests are expected once fullscreen has been left.
        std::size_t sizes;
    };
    // A new size is requested only when the layout changed in fullscreen and the window was not
    // maximized before. The last row still has a refit pending, but a window that goes back to
    // being maximized is not resized.
    const Case cases[] = {
        {"no refit pending", false, false, 0},
        {"layout changed while fullscreen", false, true, 1},
        {"maximized before", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window shell;
        shell.rec.maximized = c.maximized_before;
        shell.tap("F11");
        EXPECT_TRUE(shell.rec.fullscreen);
        // The maximized state is noted on entering fullscreen, since it decides later whether a
        // refit may change the window.
        EXPECT_EQ(shell.app.was_maximized, c.maximized_before);
        if (c.layout_changed) shell.tap("F9");
        EXPECT_EQ(shell.app.refit_after_fullscreen, c.layout_changed);
        // While fullscreen lasts, a layout change only marks the refit as pending.
        EXPECT_TRUE(shell.rec.sizes.empty());
        shell.tap("F11");
        EXPECT_EQ(shell.rec.fullscreen_changes, (std::vector<bool>{true, false}));
        ASSERT_EQ(shell.rec.sizes.size(), c.sizes);
        if (c.sizes != 0) {
            // F9 went from Stacked to SideBySide, hence 1440 x 480.
            EXPECT_EQ(shell.rec.sizes[0], (std::tuple<int, int, bool>{1440, 480, false}));
        }
    }
}

TEST(WindowHotkeys, LeavingFullscreenWithWholeNumberScalingAsksForWholePixels) {
    Window shell;
    // The flag is set in the saved settings and in the effective ones, so both agree whichever the
    // handler reads.
    shell.app.settings.integer_scale = true;
    shell.app.effective_settings.integer_scale = true;
    shell.rec.scale_factor = 1.25;  // 2 x 1.25 rounds to 3 pixels a console pixel
    shell.tap("F11");
    shell.tap("F9");
    shell.tap("F11");
    // At 3 pixels a console pixel, SideBySide is (400 + 320) x 3 = 2160 wide and 240 x 3 = 720
    // high. The final true asks for physical pixels; the other tests expect false, for logical
    // ones.
    EXPECT_EQ(shell.rec.sizes, (std::vector<std::tuple<int, int, bool>>{{2160, 720, true}}));
}

// Each Escape undoes one thing only, in a fixed order.
TEST(WindowCapture, EscapeCancelsTheButtonCaptureThenTheKeyCaptureThenTogglesTheMenu) {
    Window shell;
    shell.pattern_game();
    // Both captures wait at once, so the test can see which one the first Escape ends.
    shell.app.menus.button_capture = 3;
    shell.app.menus.key_capture = 5;
    shell.tap("Escape");
    EXPECT_FALSE(shell.app.menus.button_capture);
    // The key capture must survive both the press and the release of the first Escape.
    EXPECT_EQ(shell.app.menus.key_capture, 5u);
    shell.tap("Escape");
    EXPECT_FALSE(shell.app.menus.key_capture);
    // The Escape that ended the capture must not open the menu as well.
    EXPECT_FALSE(shell.app.menus.menu_open);
    shell.tap("Escape");
    EXPECT_TRUE(shell.app.menus.menu_open);
    shell.tap("Escape");
    EXPECT_FALSE(shell.app.menus.menu_open);
}

TEST(WindowCapture, AnyKeyIsBoundWhileACaptureWaitsHotkeysIncluded) {
    Window shell;
    shell.pattern_game();
    shell.app.menus.key_capture = 18;  // c_up
    // Normally F5 would save a slot; during a capture it is only bound, which the empty slot_calls
    // below confirms.
    shell.press("F5");
    // The binding goes into the settings, which are saved, and into the live input, so it works
    // without a restart.
    EXPECT_EQ(shell.app.settings.keys.c_up, key("F5"));
    EXPECT_EQ(shell.app.input.keys.c_up, key("F5"));
    EXPECT_FALSE(shell.app.menus.key_capture);
    EXPECT_TRUE(shell.rec.slot_calls.empty());
    EXPECT_NE(shell.settings_file().find("c_up = \"F5\""), std::string::npos);

    // An index past the bindings binds nothing but ends the capture.
    const auto keys = shell.app.settings.keys;
    shell.app.menus.key_capture = 22;
    shell.press("KeyJ");
    EXPECT_EQ(shell.app.settings.keys, keys);
    EXPECT_FALSE(shell.app.menus.key_capture);
}

// One key may drive several controls at once, and letting go of it must clear all of them.
TEST(WindowKeys, BoundKeysPressButtonsAndDirections) {
    Window shell;
    shell.pattern_game();
    shell.app.input.keys.circle_up = key("KeyW");  // also R
    shell.app.input.keys.c_up = key("KeyW");
    shell.press("KeyX");  // A
    shell.press("KeyW");
    // A is bit 0x1 and R is bit 0x100. KeyW keeps its binding to R besides the two directions set
    // above, both of which use index 0 for up.
    EXPECT_EQ(shell.app.input.buttons, 0x1u | 0x100u);
    EXPECT_TRUE(shell.app.input.circle[0]);
    EXPECT_TRUE(shell.app.input.c_stick[0]);
    shell.release("KeyW");
    // Only what KeyW had set is cleared; A stays down because KeyX is still held.
    EXPECT_EQ(shell.app.input.buttons, 0x1u);
    EXPECT_FALSE(shell.app.input.circle[0]);
    EXPECT_FALSE(shell.app.input.c_stick[0]);
    // An unidentified key reaches the GUI only.
    shell.with_gui();
    // An empty key stands for one that has no name in the settings, so no binding can match it.
    window_event(shell.app, {w::KeyInput{std::nullopt, true, false}});
    EXPECT_EQ(shell.rec.gui_events.size(), 1u);
    EXPECT_EQ(shell.app.input.buttons, 0x1u);
}

// A press is ignored while something else has the keyboard, but a release goes through regardless.
// If releases were held back too, a button could stay down after its key was let go.
TEST(WindowKeys, AKeyHeldElsewhereIsNotPressedButAlwaysReleased) {
    struct Case {
        const char* name;
        // Puts the shell into the state that takes the keyboard away; it runs after the GUI and
        // the game are in place.
        std::function<void(Window&)> hold;
    };
    const Case cases[] = {
        {"menu open", [](Window& s) { s.app.menus.menu_open = true; }},
        {"bindings open", [](Window& s) { s.app.menus.bindings_open = true; }},
        {"settings open", [](Window& s) { s.app.menus.settings_open = true; }},
        {"menu text", [](Window& s) { s.app.menus.menu_text = {{0x0004000000F1A300, "x"}}; }},
        {"the GUI consumes", [](Window& s) { s.rec.gui_consumes = true; }},
        {"the GUI wants the keyboard", [](Window& s) { s.rec.gui_wants_keyboard = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window shell;
        shell.with_gui();
        shell.pattern_game();
        c.hold(shell);
        shell.press("KeyX");
        EXPECT_EQ(shell.app.input.buttons, 0u);
    }
    // Pressed while the menu was open, released after it closed.
    Window shell;
    shell.pattern_game();
    shell.app.menus.menu_open = true;
    shell.press("KeyX");
    shell.app.menus.menu_open = false;
    shell.release("KeyX");
    // Letting go of a key whose press was ignored changes nothing.
    EXPECT_EQ(shell.app.input.buttons, 0u);
    // Pressed in the game, released with the menu open.
    shell.press("KeyX");
    EXPECT_EQ(shell.app.input.buttons, 0x1u);
    shell.app.menus.menu_open = true;
    shell.release("KeyX");
    // The menu is open, yet the release still clears the button.
    EXPECT_EQ(shell.app.input.buttons, 0u);
    // Held while Escape opens the menu: the input is cleared.
    shell.app.menus.menu_open = false;
    shell.press("KeyX");
    shell.tap("Escape");
    EXPECT_TRUE(shell.app.menus.menu_open);
    // KeyX was not released here; opening the menu dropped it.
    EXPECT_EQ(shell.app.input.buttons, 0u);
}

TEST(WindowKeys, TabFastForwardsOnlyUnboundAndWithAGame) {
    Window shell;
    // Without a game there is nothing to speed up, so the press must not be remembered either.
    shell.press("Tab");
    EXPECT_FALSE(shell.app.tab_held);
    shell.release("Tab");
    shell.pattern_game();
    shell.press("Tab");
    EXPECT_TRUE(shell.app.tab_held);
    shell.release("Tab");
    EXPECT_FALSE(shell.app.tab_held);

    // Once Tab is bound to a button, the binding wins: the key presses A and no longer fast
    // forwards. It is set in the settings and in the live input, as a real binding would be.
    shell.app.settings.keys.a = key("Tab");
    shell.app.input.keys.a = key("Tab");
    shell.press("Tab");
    EXPECT_FALSE(shell.app.tab_held);
    EXPECT_EQ(shell.app.input.buttons, 0x1u);
}

// The count of events passed to the GUI tells where each Tab went.
TEST(WindowKeys, TabReachesTheGuiOnlyWhileSomethingOfTheMenusIsUpAndNeverAsARepeat) {
    Window shell;
    shell.with_gui();
    shell.press("Tab", true);  // no game: the GUI gets every Tab
    EXPECT_EQ(shell.rec.gui_events.size(), 1u);
    shell.pattern_game();
    shell.press("Tab", true);
    shell.press("Tab");
    // With a game running and no menu up, neither the repeat nor the plain press was added to the
    // count.
    EXPECT_EQ(shell.rec.gui_events.size(), 1u);
    // The plain press went to fast forward instead.
    EXPECT_TRUE(shell.app.tab_held);
    shell.app.menus.menu_open = true;
    shell.press("Tab", true);
    // Even with the menu open, a repeated Tab is not passed on; only the fresh press below raises
    // the count.
    EXPECT_EQ(shell.rec.gui_events.size(), 1u);
    shell.press("Tab");
    EXPECT_EQ(shell.rec.gui_events.size(), 2u);
    // The Settings window over a running game takes Tab as well.
    shell.app.menus.menu_open = false;
    shell.app.menus.settings_open = true;
    shell.release("Tab");
    shell.press("Tab");
    // The release and the press each count once, which takes the total from two to four.
    EXPECT_EQ(shell.rec.gui_events.size(), 4u);
}

TEST(WindowKeys, KeyMBlowsIntoTheMicrophoneWhileTheGameHasTheKeyboard) {
    Window shell;
    shell.pattern_game();
    testkit::LogCapture log("debug");
    shell.press("KeyM");
    // The flag is read through load() because it is an atomic.
    EXPECT_TRUE(shell.app.blowing->load());
    shell.press("KeyM", true);
    shell.release("KeyM");
    EXPECT_FALSE(shell.app.blowing->load());
    shell.press("KeyM");
    shell.app.menus.menu_open = true;
    shell.release("KeyM");  // a release held elsewhere still ends it
    EXPECT_FALSE(shell.app.blowing->load());
    shell.press("KeyM");  // a press held elsewhere is ignored
    EXPECT_FALSE(shell.app.blowing->load());
    // Four messages for this whole sequence show that neither the repeated press nor the ignored
    // one was logged, and that each blow has its own end.
    EXPECT_EQ(log.messages("orvane"),
              (std::vector<std::string>{"blowing into the microphone", "no longer blowing into the microphone",
                                        "blowing into the microphone", "no longer blowing into the microphone"}));
}

// Key releases that happen while another window has the focus do not arrive here, so anything
// still held would stay held for good.
TEST(WindowEvents, FocusLossLetsGoOfEverything) {
    Window shell;
    shell.pattern_game();
    shell.press("Tab");
    shell.press("KeyM");
    shell.press("KeyX");
    // The touch is set directly, since this test is about dropping it and not about where a click
    // lands.
    shell.app.input.touch = std::pair<std::uint16_t, std::uint16_t>{1, 2};
    window_event(shell.app, {w::FocusLost{}});
    EXPECT_FALSE(shell.app.tab_held);
    EXPECT_FALSE(shell.app.blowing->load());
    EXPECT_EQ(shell.app.input.buttons, 0u);
    EXPECT_FALSE(shell.app.input.touch);
}

TEST(WindowEvents, ResizeCloseAndRedraw) {
    Window shell;
    window_event(shell.app, {w::Resized{0, 300}});
    // A width of zero is raised to 1, while the height of 300 passes through unchanged.
    EXPECT_EQ(shell.rec.resizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 300}}));
    window_event(shell.app, {w::RedrawRequested{}});
    EXPECT_EQ(shell.rec.menus, 1);  // one frame step
    EXPECT_FALSE(shell.rec.exited);
    window_event(shell.app, {w::CloseRequested{}});
    // The optional stays empty until an exit is requested, and it must hold a value before the
    // next line looks inside.
    ASSERT_TRUE(shell.rec.exited);
    EXPECT_FALSE(*shell.rec.exited);
    // With no presenter left, a resize has nothing to act on: it must neither crash nor be
    // recorded.
    shell.app.presenter.reset();
    window_event(shell.app, {w::Resized{10, 10}});
    EXPECT_EQ(shell.rec.resizes.size(), 1u);
}

TEST(WindowPointer, ARightDragTiltsByAHundredthALogicalPixelUpToAQuarterTurn) {
    Window shell;
    shell.pattern_game();
    shell.rec.scale_factor = 2.0;
    // The drag is measured from where the pointer stood when the button went down, so this move
    // has to come first.
    shell.move(100, 100);
    shell.button(w::MouseButton::Right, true);
    shell.move(500, 100);  // 200 logical pixels
    // 400 physical pixels at factor 2 are 200 logical ones, which would give 2.0; the tilt stops
    // at half of pi.
    EXPECT_FLOAT_EQ(shell.app.input.tilt[0], 1.5707964f);
    EXPECT_FLOAT_EQ(shell.app.input.tilt[1], 0.0f);
    shell.move(200, 100);
    // From the start at 100 to 200 is 50 logical pixels, so 0.5. The tilt follows the distance
    // from the start and does not add up move by move, so the earlier overshoot leaves no trace.
    EXPECT_FLOAT_EQ(shell.app.input.tilt[0], 0.5f);
    EXPECT_FLOAT_EQ(shell.app.input.tilt[1], 0.0f);
    shell.move(100, 100);
    EXPECT_EQ(shell.app.input.tilt, (std::array<float, 2>{0, 0}));
    shell.move(100, 40);  // 30 logical pixels up
    // Moving up makes the second value negative: 60 physical pixels are 30 logical ones, so -0.3.
    EXPECT_FLOAT_EQ(shell.app.input.tilt[1], -0.3f);
    shell.button(w::MouseButton::Right, false);
    EXPECT_EQ(shell.app.input.tilt, (std::array<float, 2>{0, 0}));
    // With the button up, moving the pointer no longer tilts.
    shell.move(300, 40);
    EXPECT_EQ(shell.app.input.tilt, (std::array<float, 2>{0, 0}));
}

TEST(WindowPointer, ClicksOnTheBottomScreenTouchIt) {
    using Touch = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    Window shell;
    shell.pattern_game();
    // The default window at scale 2: the bottom screen at (80, 480), 640 x 480.
    shell.move(80, 480);
    shell.button(w::MouseButton::Left, true);
    // The corner of the screen's rectangle belongs to it and maps to console pixel 0, 0.
    EXPECT_EQ(shell.app.input.touch, (Touch{{0, 0}}));
    shell.move(719.9f, 959.9f);
    // (719.9 - 80) / 2 is 319.95 and (959.9 - 480) / 2 is 239.95. Both are cut down, not rounded
    // up, so the result stays inside 320 x 240.
    EXPECT_EQ(shell.app.input.touch, (Touch{{319, 239}}));
    shell.move(720, 600);  // dx = w
    EXPECT_FALSE(shell.app.input.touch);
    shell.move(400, 720);  // back while still held
    // (400 - 80) / 2 = 160 and (720 - 480) / 2 = 120. No new click was needed: the button still
    // counts as held after the pointer left the screen.
    EXPECT_EQ(shell.app.input.touch, (Touch{{160, 120}}));
    shell.move(400, 479);  // on the top screen
    EXPECT_FALSE(shell.app.input.touch);
    shell.move(400, 720);
    shell.button(w::MouseButton::Left, false);
    EXPECT_FALSE(shell.app.input.touch);

    // Turned east, the bottom screen's top-left corner is the console's
    // bottom-left one.
    shell.app.applied_orientation = Orientation::East;
    // The two numbers are the stacked window's 800 x 960 swapped, as the quarter turn requires.
    shell.rec.inner_size = {960, 800};
    // The rectangle is computed with the window size set above, so the test need not repeat the
    // layout's arithmetic.
    auto layout = orvane::present::layout_screens(960, 800, Layout::Stacked, Orientation::East, 400, false);
    shell.move(layout.bottom[0], layout.bottom[1]);
    shell.button(w::MouseButton::Left, true);
    EXPECT_EQ(shell.app.input.touch, (Touch{{0, 239}}));
    // Without the bottom screen there is nothing to touch.
    shell.app.applied_layout = Layout::TopOnly;
    // The button is still held and the point lies inside the old rectangle, so only the layout
    // without a bottom screen can end the touch.
    shell.move(layout.bottom[0] + 1, layout.bottom[1] + 1);
    EXPECT_FALSE(shell.app.input.touch);
}

TEST(WindowPointer, AClickTheGuiWantsGivesNoTouchAndNoTilt) {
    Window shell;
    shell.with_gui();
    shell.pattern_game();
    shell.rec.gui_wants_pointer = true;
    shell.move(400, 720);
    shell.button(w::MouseButton::Left, true);
    shell.button(w::MouseButton::Right, true);
    shell.move(600, 720);
    // The press was not even noted as held, so the later move could not start a touch either.
    EXPECT_FALSE(shell.app.left_held);
    EXPECT_FALSE(shell.app.input.touch);
    EXPECT_EQ(shell.app.input.tilt, (std::array<float, 2>{0, 0}));
    // Nor without a game, or with the menu open.
    shell.rec.gui_wants_pointer = false;
    shell.app.menus.menu_open = true;
    shell.button(w::MouseButton::Left, true);
    EXPECT_FALSE(shell.app.left_held);
}

// SDL's key numbers must lead to the same names that the settings file uses, or a binding would
// not match the key pressed.
TEST(WindowKeys, ScancodesByTheSettingsNames) {
    struct Case {
        int scancode;
        const char* name;
    };
    // SDL's numbers: USB keyboard usages.
    const Case cases[] = {{4, "KeyA"}, {29, "KeyZ"}, {39, "Digit0"}, {40, "Enter"}, {41, "Escape"}, {43, "Tab"},
                          {58, "F1"},  {68, "F11"}, {79, "ArrowRight"}, {224, "ControlLeft"}, {231, "SuperRight"},
                          {88, "NumpadEnter"}, {115, "F24"}};
    for (const Case& c : cases) {
        auto got = w::key_from_scancode(c.scancode);
        ASSERT_TRUE(got) << c.name;
        // Going on to the name checks both directions, the number to the key and the key to its
        // text.
        EXPECT_EQ(orvane::settings::keyboard_key_name(*got), c.name);
    }
    // SDL uses 0 for an unknown key, and -1, 512 and 100000 lie outside its range of numbers; each
    // gives an empty result.
    for (int unnamed : {0, -1, 512, 100000, 257 /* mode switch */}) EXPECT_FALSE(w::key_from_scancode(unnamed)) << unnamed;
}

}  // namespace

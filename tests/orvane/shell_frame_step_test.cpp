// The windowed step on a fake clock, with the window, presenter, sound and
// controllers as recording fakes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orvane/frame_input.h"
#include "orvane/frame_step.h"
#include "orvane/game.h"
#include "orvane/lifecycle.h"
#include "orvane_core/front_end.h"
#include "platform/file.h"
#include "shell_fixture.h"
#include "testkit/dump_builder.h"

namespace {

using namespace std::chrono_literals;
using orvane::FrameRun;
using orvane::frame_period;
using orvane::settings::controller_button_from_name;
using shell_test::Shell;

// Shortens the lookup for the tests. The name must be a known one, since the result is
// dereferenced without a check.
orvane::settings::ControllerButton button(std::string_view name) { return *controller_button_from_name(name); }

TEST(FramePacing, SlowFramesSkipPresentingOnlyWhenPresentingBlocks) {
    struct Case {
        const char* name;
        bool presenter;
        bool fifo;
        // How many of the 20 steps run the menus, which is also the number of presents when there
        // is a presenter.
        int shown;
    };
    // Skipping pays off only where presenting itself waits for the display. There one step in five
    // is shown, 20 / 5 = 4; in the other two cases a skip would gain nothing, so all 20 are shown.
    const Case cases[] = {
        {"presenting that blocks on the display", true, true, 4},
        {"a presenter that does not wait for the display", true, false, 20},
        {"no presenter", false, false, 20},
    };
    for (const Case& c : cases) {
        Shell shell;
        if (c.presenter) shell.with_presenter(c.fifo);
        shell.pattern_game();
        // At 30 ms a frame takes longer than its period, so each step ends further behind its
        // deadline.
        shell.rec.frame_cost_ns = 30'000'000;
        for (int i = 0; i < 20; ++i) orvane::frame_step(shell.app);
        EXPECT_EQ(shell.rec.frames, 20) << c.name;
        EXPECT_EQ(shell.rec.menus, c.shown) << c.name;
        // Without a presenter the menus still run in each step, but nothing is presented.
        EXPECT_EQ(shell.rec.presents, c.presenter ? c.shown : 0) << c.name;
        // Behind all the way: the step never sleeps.
        EXPECT_TRUE(shell.sleeper.waits.empty()) << c.name;
    }
}

TEST(FramePacing, FourSkipsThenTheFifthIsShown) {
    Shell shell;
    shell.with_presenter(true);
    shell.pattern_game();
    shell.rec.frame_cost_ns = 30'000'000;
    // Running totals after each step. They pin down which steps were shown, the fifth and the
    // tenth, where a final count of 2 would also fit two shown in a row.
    std::vector<int> shown_after;
    for (int i = 0; i < 10; ++i) {
        orvane::frame_step(shell.app);
        shown_after.push_back(shell.rec.menus);
    }
    EXPECT_EQ(shown_after, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 1, 2}));
}

TEST(FramePacing, FarBehindMovesTheDeadlineAndRunsOneFrame) {
    Shell shell;
    shell.pattern_game();
    // Puts the game many periods behind before its first step. Catching up would mean a burst of
    // frames; the step gives the lost time up instead.
    shell.advance(250ms);
    const auto start = shell.now();
    orvane::frame_step(shell.app);
    EXPECT_EQ(shell.rec.frames, 1);
    // The new deadline counts from the time of this step, not from the old deadline 250 ms
    // earlier. Frames cost nothing here, so the step then sleeps one whole period.
    EXPECT_EQ(shell.app.frame_deadline, start + frame_period);
    ASSERT_EQ(shell.sleeper.waits.size(), 1u);
    EXPECT_EQ(shell.sleeper.waits[0], static_cast<std::uint64_t>(frame_period.count()));
}

TEST(FramePacing, OnTimeStepsSleepToTheirDeadline) {
    Shell shell;
    shell.pattern_game();
    shell.rec.frame_cost_ns = 5'000'000;
    orvane::frame_step(shell.app);
    ASSERT_EQ(shell.sleeper.waits.size(), 1u);
    // The sleep is what remains of the period after the 5 ms the frame took. The fake sleeper
    // moves the clock by as much, which is why the time afterwards equals the deadline exactly.
    EXPECT_EQ(shell.sleeper.waits[0], static_cast<std::uint64_t>(frame_period.count()) - 5'000'000);
    EXPECT_EQ(shell.now(), shell.app.frame_deadline);
}

TEST(FrameStatistics, TitleAndRateLineEveryHalfSecond) {
    Shell shell;
    shell.with_window();
    auto& machine = shell.pattern_game();
    // Opened after the game has started and at debug level, so that the rate line is captured and
    // the messages of the start are not.
    testkit::LogCapture log("debug");
    orvane::frame_step(shell.app);
    // Too little time has passed for a report, but the measurements have already begun to collect.
    EXPECT_TRUE(shell.rec.titles.empty());
    EXPECT_GT(shell.app.emulate_time.count, 0u);
    // Takes the clock past the half second, so the next step writes both the title and the rate
    // line.
    shell.advance(500ms);
    orvane::frame_step(shell.app);
    ASSERT_EQ(shell.rec.titles.size(), 1u);
    EXPECT_EQ(shell.rec.titles[0], fmt::format("Fennix Clash Recomp - test pattern - {}", orvane_core::status_line(machine)));
    auto lines = log.messages("orvane::fps");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" frames emulated and "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", emulating took "), std::string::npos) << lines[0];
    // The snapshots reset what they took.
    EXPECT_EQ(shell.app.emulate_time.count, 0u);
    EXPECT_EQ(shell.app.show_time.count, 0u);
    // Both the count and the total go back to zero. If just one did, the next average would mix
    // two intervals.
    EXPECT_EQ(shell.app.emulate_time.total, 0ns);
}

TEST(RunDecision, HoldsTable) {
    struct Case {
        const char* name;
        std::function<void(orvane::App&)> set;
        // None runs nothing, Frame is the normal run and Single is one frame on request, which
        // leaves the game paused.
        FrameRun run;
    };
    // The cases also fix which condition wins. A request for one frame beats both the pause and
    // the open menu, but a waiting software keyboard beats the request, as the frame could not go
    // on without an answer.
    const Case cases[] = {
        {"no game", [](orvane::App& app) { app.game.reset(); }, FrameRun::None},
        {"running", [](orvane::App&) {}, FrameRun::Frame},
        {"paused", [](orvane::App& app) { app.paused = true; }, FrameRun::None},
        {"paused with one frame asked for",
         [](orvane::App& app) {
             app.paused = true;
             app.menus.menu_open = true;
             app.advance_one_frame = true;
         },
         FrameRun::Single},
        {"a software keyboard waits, even for one frame",
         [](orvane::App& app) {
             app.advance_one_frame = true;
             app.game->machine->keyboard_request.emplace();
         },
         FrameRun::None},
        {"per-game settings open", [](orvane::App& app) { app.menus.menu_text = {{0x0004000000F1A300, "game"}}; }, FrameRun::None},
        {"menu open", [](orvane::App& app) { app.menus.menu_open = true; }, FrameRun::None},
        {"bindings open", [](orvane::App& app) { app.menus.bindings_open = true; }, FrameRun::None},
        // The Settings window lets the game run on behind it.
        {"settings open", [](orvane::App& app) { app.menus.settings_open = true; }, FrameRun::Frame},
    };
    for (const Case& c : cases) {
        // A fresh Shell for each case, so that flags set by one cannot decide the next.
        Shell shell;
        shell.pattern_game();
        c.set(shell.app);
        EXPECT_EQ(orvane::run_decision(shell.app), c.run) << c.name;
    }
}

TEST(RunDecision, OneFrameWhilePausedStaysPaused) {
    Shell shell;
    shell.pattern_game();
    shell.app.paused = true;
    shell.app.advance_one_frame = true;
    shell.app.tab_held = true;  // never fast forward for a single step
    orvane::frame_step(shell.app);
    // The first step uses up the request, so this second one must run nothing. That is why the
    // count below is 1 after two steps.
    orvane::frame_step(shell.app);
    EXPECT_EQ(shell.rec.frames, 1);
    EXPECT_FALSE(shell.app.advance_one_frame);
    EXPECT_TRUE(shell.app.paused);
    EXPECT_FALSE(shell.app.fast_forwarding);
}

TEST(RunDecision, AHeldGameKeepsTheSoundStarvedWithoutWarning) {
    Shell shell;
    shell.with_audio();
    shell.pattern_game();
    shell.app.menus.menu_open = true;
    // Captured at the lowest level, so the missing warning below means it was not written, not
    // that it was filtered out.
    testkit::LogCapture log("trace");
    for (int i = 0; i < 3; ++i) {
        // Set again in each round because taking the underruns clears them. The half second added
        // next brings each step to the point where it reports.
        shell.rec.underruns = 5;
        shell.advance(500ms);
        orvane::frame_step(shell.app);
    }
    EXPECT_EQ(shell.rec.frames, 0);
    // One hold for each step: a game that is held produces no sound, so running dry is expected
    // and not a sign of slowness.
    EXPECT_EQ(shell.rec.holds, 3);
    EXPECT_FALSE(log.contains("the sound ran dry"));

    // A running game that ran dry is warned about.
    shell.app.menus.menu_open = false;
    shell.rec.underruns = 5;
    shell.advance(500ms);
    orvane::frame_step(shell.app);
    // The message says 5 and not 20, so the underruns from the three held steps were not carried
    // over into the warning.
    EXPECT_TRUE(log.contains("the sound ran dry 5 times, the emulation is falling behind"));
}

TEST(FastForward, TabDropsTheSoundAndShowsOnePicturePerPeriod) {
    Shell shell;
    shell.with_audio();
    shell.with_presenter(true);
    shell.pattern_game();
    shell.rec.samples = {1, 2, 3};
    // A normal step for comparison: its three samples are pushed as one block.
    orvane::frame_step(shell.app);
    EXPECT_EQ(shell.rec.pushed, (std::vector<std::size_t>{3}));

    shell.app.tab_held = true;
    shell.rec.frame_cost_ns = 1'000'000;
    // Forgets the present and the sleep of the normal step. The frame count is kept, which is why
    // 35 is expected below: 1 + 34.
    shell.rec.presents = 0;
    shell.sleeper.waits.clear();
    for (int i = 0; i < 34; ++i) orvane::frame_step(shell.app);
    EXPECT_EQ(shell.rec.frames, 35);
    EXPECT_EQ(shell.rec.pushed.size(), 1u);  // every fast frame's sound dropped
    EXPECT_TRUE(shell.app.fast_forwarding);
    // While fast forwarding the deadline moves along with the clock. Left behind or run ahead, it
    // would cause a rush or a long wait on release.
    EXPECT_EQ(shell.app.frame_deadline, shell.now());
    EXPECT_TRUE(shell.sleeper.waits.empty());
    EXPECT_EQ(shell.rec.presents, 3);  // at 1, 17 and 34 ms
    EXPECT_EQ(shell.rec.clears, 0);

    shell.app.tab_held = false;
    // Free frames again, so that each of the two steps takes exactly one period of sleep.
    shell.rec.frame_cost_ns = 0;
    const auto released = shell.now();
    orvane::frame_step(shell.app);
    orvane::frame_step(shell.app);
    EXPECT_FALSE(shell.app.fast_forwarding);
    // Cleared once on the change back and not again in the second step, which would throw away
    // sound that has just been pushed.
    EXPECT_EQ(shell.rec.clears, 1);
    // One block from before the fast forward and one from each of the two steps since.
    EXPECT_EQ(shell.rec.pushed.size(), 3u);
    // Restarted from the release, one period a step since.
    EXPECT_EQ(shell.app.frame_deadline, released + 2 * frame_period);
}

TEST(FastForward, ControllerButtonIsTheFirstUnbound) {
    struct Case {
        const char* name;
        std::optional<std::string_view> zl, zr;
        std::optional<std::string_view> expected;
    };
    // The candidates are tried in order: RightTrigger2, then RightThumb. With zr on RightTrigger2
    // the choice moves on to RightThumb, and with both taken there is no button for it. This keeps
    // a button the game uses from also speeding it up.
    const Case cases[] = {
        {"neither bound", "LeftTrigger2", "RightTrigger", "RightTrigger2"},
        {"RightTrigger2 bound", "LeftTrigger2", "RightTrigger2", "RightThumb"},
        {"both bound", "RightThumb", "RightTrigger2", std::nullopt},
    };
    for (const Case& c : cases) {
        auto pad = orvane::settings::default_pad_buttons();
        // The dereferences rely on each case above naming both buttons.
        pad.zl = button(*c.zl);
        pad.zr = button(*c.zr);
        auto found = orvane::fast_forward_button(pad);
        if (c.expected) {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(*found, button(*c.expected)) << c.name;
        } else {
            EXPECT_FALSE(found) << c.name;
        }
    }
    Shell shell;
    shell.pattern_game();
    // The same rule seen through a whole step: holding the button bound to zr does not fast
    // forward, while holding the next free one does.
    shell.app.settings.pad.zr = button("RightTrigger2");
    shell.rec.held = {button("RightTrigger2")};
    orvane::frame_step(shell.app);
    EXPECT_FALSE(shell.app.fast_forwarding);
    shell.rec.held = {button("RightThumb")};
    orvane::frame_step(shell.app);
    EXPECT_TRUE(shell.app.fast_forwarding);
}

// A title whose first instruction is "svc 0x03" (ExitProcess).
std::filesystem::path exiting_title(const testkit::TempDir& dir) {
    // The rest of the page stays zero. The four bytes are the little-endian form of 0xEF000003, an
    // ARM svc instruction with its number, 3, in the low bits.
    std::vector<std::uint8_t> code(0x1000, 0);
    const std::uint8_t svc_exit[4] = {0x03, 0x00, 0x00, 0xEF};
    std::copy(svc_exit, svc_exit + 4, code.begin());
    return shell_test::small_title(dir, std::move(code), "exit");
}

TEST(FrameOutcomes, ATitleThatExitsIsClosed) {
    Shell shell;
    shell.with_audio();
    ASSERT_TRUE(orvane::open_game(shell.app, exiting_title(shell.dir)));
    ASSERT_TRUE(shell.app.game);
    // Hands frames to the core's own `run_frame`, because the default hook would report a
    // completed frame without executing the title's instruction.
    shell.rec.frame = [](orvane_core::Machine& machine) { return orvane_core::run_frame(machine); };
    testkit::LogCapture log("info");
    // Allows up to three frames for the exit to arrive and stops as soon as the game is gone,
    // since closing it is what the test waits for.
    for (int i = 0; i < 3 && shell.app.game; ++i) orvane::frame_step(shell.app);
    EXPECT_FALSE(shell.app.game);
    EXPECT_TRUE(log.contains("the title exited"));
}

TEST(FrameOutcomes, AFaultLeavesANoticeAndAReport) {
    Shell shell;
    shell.with_window();
    shell.pattern_game();
    shell.rec.frame = [](orvane_core::Machine& machine) {
        // Two messages, to show how they are joined: the notice puts "; " between them, after its
        // opening sentence.
        machine.fatal_errors = {"a", "b"};
        return orvane_core::FrameOutcome::Faulted;
    };
    // A report from an earlier fault, which the new one must replace.
    shell.app.menus.fault_report = {"old", "old report"};
    testkit::LogCapture log("info");
    orvane::frame_step(shell.app);
    EXPECT_FALSE(shell.app.game);
    EXPECT_EQ(shell.app.menus.notice, "The game stopped on a fault. a; b");
    ASSERT_TRUE(shell.app.menus.fault_report);
    EXPECT_EQ(shell.app.menus.fault_report->first, "The game stopped on a fault. a; b");
    // The problem report, with the fault's own log lines at its end.
    const std::string& report = shell.app.menus.fault_report->second;
    EXPECT_TRUE(report.starts_with("Name: test pattern\nSerial: unknown\n")) << report;
    // The log lines of the fault are part of the report, so they must be written before the report
    // is put together. Reversing the two steps would leave out the very lines a reader needs.
    EXPECT_NE(report.find("ERROR orvane] the title stopped on a fault\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("ERROR orvane] a; b\n```\n")) << report;
    EXPECT_TRUE(log.contains("the title stopped on a fault"));
    shell.advance(500ms);
    orvane::frame_step(shell.app);
    // With the game closed, the next half-second report falls back to the bare program name.
    EXPECT_EQ(shell.rec.titles, (std::vector<std::string>{"Fennix Clash Recomp"}));
}

TEST(FrameOutcomes, FailedPresentationEndsTheLoopAsAFailure) {
    Shell shell;
    shell.with_presenter(false);
    // An out-of-date surface is a passing condition, as after a resize, so the step carries on and
    // the loop is not ended.
    shell.rec.present_error = orvane::present::PresentError{orvane::present::OutOfDate{}};
    orvane::frame_step(shell.app);
    EXPECT_FALSE(shell.rec.exited);
    shell.rec.present_error = orvane::present::PresentError{orvane::present::PresentFailed{"lost device"}};
    testkit::LogCapture log("info");
    orvane::frame_step(shell.app);
    ASSERT_TRUE(shell.rec.exited);
    // The outer optional was checked above; this one makes sure that the exit carries an error and
    // so counts as a failure.
    ASSERT_TRUE(*shell.rec.exited);
    EXPECT_EQ((*shell.rec.exited)->message, "presentation failed: lost device");
    EXPECT_TRUE(log.contains("presentation failed: lost device"));
}

TEST(FrameInput, AReplayAtItsEndFrameStopsBeforeTheFrame) {
    Shell shell;
    auto& machine = shell.pattern_game();
    // The machine already stands at the replay's end frame, so the check has to come before the
    // frame is run. Checked afterwards, one frame too many would run without recorded input.
    machine.frame_count = 7;
    orvane_core::loader::InputReplay replay;
    replay.end_frame = 7;
    shell.app.game->replay = replay;
    orvane::frame_step(shell.app);
    EXPECT_EQ(shell.rec.frames, 0);
    // Ending the replay drops it, pauses the game and opens the menu together, so live keys do not
    // silently take over from the recording.
    EXPECT_FALSE(shell.app.game->replay);
    EXPECT_TRUE(shell.app.paused);
    EXPECT_TRUE(shell.app.menus.menu_open);
    ASSERT_TRUE(shell.app.menus.toast);
    EXPECT_EQ(shell.app.menus.toast->first, "Replay finished");
}

TEST(FrameInput, AReplayOutweighsTheKeysAndKeepsItsLastInput) {
    Shell shell;
    auto& machine = shell.pattern_game();
    orvane_core::ConsoleInput first, second;
    first.buttons = 0x1;
    second.buttons = 0x2;
    second.circle_x = 0.5f;
    orvane_core::loader::InputReplay replay;
    // Lists only the frames at which the input changes. Frames 0 to 3 therefore see 0x1, 0x1, 0x2,
    // 0x2: frame 1 repeats the entry of frame 0, and frame 3 that of frame 2.
    replay.changes = {{0, first}, {2, second}};
    shell.app.game->replay = replay;
    // Live input that must not show up. A button or direction mixed into the replay would make it
    // drift from what was recorded.
    shell.app.input.buttons = 0x800;
    shell.app.input.circle = {true, false, false, false};
    std::vector<std::uint32_t> seen;
    for (std::uint64_t frame = 0; frame < 4; ++frame) {
        // Set by hand because `frame_input` only chooses the input; no frame is run here to
        // advance the count.
        machine.frame_count = frame;
        auto input = orvane::frame_input(shell.app);
        ASSERT_TRUE(input);
        // The chosen input is both returned and stored in the machine, and the two must match.
        EXPECT_EQ(machine.input, *input);
        seen.push_back(input->buttons);
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x1, 0x1, 0x2, 0x2}));
    EXPECT_EQ(machine.input, second);
}

TEST(FrameInput, LiveDirectionsTable) {
    struct Case {
        std::array<bool, 4> held;  // up, down, left, right
        float x, y;
    };
    // Right and up are positive, and opposite directions cancel: left with right gives 0. Each
    // axis is worked out by itself, so a diagonal such as down and left gives -1 on both and is
    // not scaled to length 1.
    const Case cases[] = {
        {{false, false, true, true}, 0.0f, 0.0f},   {{false, false, false, true}, 1.0f, 0.0f},
        {{false, false, true, false}, -1.0f, 0.0f}, {{true, false, false, false}, 0.0f, 1.0f},
        {{true, true, false, false}, 0.0f, 0.0f},   {{false, true, true, false}, -1.0f, -1.0f},
    };
    for (const Case& c : cases) {
        orvane::InputState state;
        // The same four flags drive both sticks, so each row checks that they follow the same
        // rule.
        state.circle = c.held;
        state.c_stick = c.held;
        auto input = orvane::live_input(state);
        EXPECT_EQ(input.circle_x, c.x);
        EXPECT_EQ(input.circle_y, c.y);
        EXPECT_EQ(input.c_stick_x, c.x);
        EXPECT_EQ(input.c_stick_y, c.y);
    }
    orvane::InputState state;
    // Tilt, touch and buttons have no such conversion and come through unchanged.
    state.tilt = {0.25f, -0.5f};
    state.touch = std::pair<std::uint16_t, std::uint16_t>{10, 20};
    state.buttons = 0x8;
    auto input = orvane::live_input(state);
    EXPECT_EQ(input.tilt_x, 0.25f);
    EXPECT_EQ(input.tilt_y, -0.5f);
    EXPECT_EQ(input.touch, state.touch);
    EXPECT_EQ(input.buttons, 0x8u);
}

TEST(FrameInput, LiveInputGoesThroughTheControllersAndTheRecording) {
    Shell shell;
    shell.pattern_game();
    // Replaces the installed hook, which passes the input through untouched, with one that adds a
    // button of its own.
    shell.app.calls.apply_gamepads = [](orvane::App&, orvane_core::ConsoleInput input) {
        input.buttons |= 0x400;
        return input;
    };
    shell.app.game->recording = orvane_core::loader::InputRecording{};
    shell.app.input.buttons = 0x1;
    auto input = orvane::frame_input(shell.app);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->buttons, 0x401u);
    ASSERT_EQ(shell.rec.recorded_inputs.size(), 1u);
    // The keyboard's 0x1 and the controller's 0x400 make 0x401, and that is what is recorded.
    // Recording before the controllers are applied would lose their presses on replay.
    EXPECT_EQ(shell.rec.recorded_inputs[0].buttons, 0x401u);
}

TEST(PadEvents, CaptureAndTheMenuButton) {
    const auto mode = button("Mode");
    {
        Shell shell;
        shell.pattern_game();
        // Capture slot 3 stands for the y binding. The press is used up by the capture: it changes
        // the binding, saves the settings and refreshes the controller bindings once, but does not
        // open the menu as Mode otherwise would.
        shell.app.menus.button_capture = 3;
        shell.rec.pressed = {mode};
        orvane::handle_pad_events(shell.app);
        EXPECT_EQ(shell.app.settings.pad.y, mode);
        EXPECT_FALSE(shell.app.menus.button_capture);
        EXPECT_FALSE(shell.app.menus.menu_open);
        EXPECT_EQ(shell.rec.binding_updates, 1);
        EXPECT_TRUE(std::filesystem::exists(shell.dir / "settings.toml"));
    }
    {
        Shell shell;
        shell.pattern_game();
        const auto before = shell.app.settings.pad;
        // No binding has this number. The press changes nothing in the pad but is still used up,
        // so the menu stays closed, and the settings are saved all the same.
        shell.app.menus.button_capture = 20;
        shell.rec.pressed = {mode};
        orvane::handle_pad_events(shell.app);
        EXPECT_EQ(shell.app.settings.pad, before);
        EXPECT_FALSE(shell.app.menus.menu_open);
        EXPECT_TRUE(std::filesystem::exists(shell.dir / "settings.toml"));
    }
    {
        Shell shell;
        // Without a game the menu button has nothing to open a menu over, so the press is ignored.
        shell.rec.pressed = {mode};
        orvane::handle_pad_events(shell.app);
        EXPECT_FALSE(shell.app.menus.menu_open);
    }
    {
        Shell shell;
        shell.pattern_game();
        shell.app.input.buttons = 0x1;
        shell.app.input.touch = std::pair<std::uint16_t, std::uint16_t>{1, 2};
        // Several events in one poll are handled one after the other. The three Mode presses leave
        // the menu open, and South between them does not disturb that.
        shell.rec.pressed = {mode, button("South"), mode, mode};
        orvane::handle_pad_events(shell.app);
        EXPECT_TRUE(shell.app.menus.menu_open);
        // Opening the menu lets go of held buttons and touch. Their release may go to the menu
        // instead, and the game would otherwise find them still held when it resumes.
        EXPECT_EQ(shell.app.input.buttons, 0u);
        EXPECT_FALSE(shell.app.input.touch);
    }
}

TEST(Screens, EmptyWithoutAGameAndThePatternWithOne) {
    // A null machine is allowed and gives pictures that have their sizes but no content, so
    // callers can lay out the screens before any game is open.
    auto empty = orvane::frame_screens(nullptr, orvane::settings::StereoMode::Anaglyph);
    const std::pair<const orvane::ScreenImage*, std::uint32_t> sized[] = {
        {&empty.top, 400}, {&empty.bottom, 320}, {&empty.right_eye, 400}};
    for (auto [image, width] : sized) {
        EXPECT_EQ(image->width, width);
        EXPECT_EQ(image->height, 240u);
        EXPECT_FALSE(image->pixels);
        EXPECT_FALSE(image->gpu);
    }

    Shell shell;
    auto& machine = shell.pattern_game();
    auto screens = orvane::frame_screens(&machine, orvane::settings::StereoMode::Anaglyph);
    ASSERT_TRUE(screens.top.pixels);
    EXPECT_EQ(screens.top.width, 400u);
    EXPECT_EQ(screens.bottom.width, 320u);
    // Guards the read of the first four bytes below, which would run past the end of a shorter
    // buffer.
    ASSERT_GE(screens.top.pixels->size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(screens.top.pixels->begin(), screens.top.pixels->begin() + 4),
              (std::vector<std::uint8_t>{220, 40, 40, 255}));
    // Stereo on, but the top framebuffer is not in 3D mode.
    EXPECT_FALSE(screens.right_eye.pixels);
    // The right eye keeps its full size even when it has no pixels, just as it does without a
    // game.
    EXPECT_EQ(screens.right_eye.width, 400u);
    EXPECT_EQ(screens.right_eye.height, 240u);
}

}  // namespace

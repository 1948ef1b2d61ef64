/*
 * Runs an App whose outside calls go through the hooks in `app.calls`, each of which notes its use
 * in one shared Recorded or answers from values the test put there. Shell builds the App, installs
 * the hooks and owns the clock, the sleeper and a temporary folder. A test adds the optional parts
 * it needs with the `with_` methods, starts a game, adjusts the record and then calls the code
 * under test. Time moves only through the clock, so pacing is exact and repeatable. The title
 * builders write small dumps for tests that open a game from disk.
 */
#pragma once
// An App on a fake clock whose window, presenter, sound output, controllers
// and menus are recording fakes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "orvane/app.h"
#include "orvane/audio/output.h"
#include "orvane/headless.h"
#include "platform/file.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace shell_test {

using orvane_core::FrameOutcome;

// Holds traffic in both directions. Counters and lists are filled by the hooks, while fields such
// as `inner_size`, `fifo`, `present_error`, `samples` and `held` are answers a test sets
// beforehand. Nothing resets the counters between steps, so a test that wants a fresh count clears
// it itself.
struct Recorded {
    // The window.
    std::vector<std::string> titles;
    // Width, height and whether the size was asked for in physical units.
    std::vector<std::tuple<int, int, bool>> sizes;
    // The outer optional tells whether the loop was asked to end, the inner one whether an error
    // came with it. A test must check the outer one before it looks inside.
    std::optional<std::optional<orvane::Error>> exited;
    bool fullscreen = false;
    bool maximized = false;
    double scale_factor = 1.0;
    // Keeps each request in order, while `fullscreen` holds just the latest state, so a request
    // that repeats the current state still shows here.
    std::vector<bool> fullscreen_changes;
    std::pair<std::uint32_t, std::uint32_t> inner_size{800, 960};
    // The GUI.
    std::vector<orvane::window::WindowEvent> gui_events;
    bool gui_consumes = false;
    bool gui_wants_pointer = false;
    bool gui_wants_keyboard = false;
    // The presenter.
    int presents = 0;
    bool fifo = true;
    // When false, the options hook hands out a null pointer instead of the address of `options`.
    bool has_options = true;
    orvane::present::PresentOptions options;
    // Returned by each present until the test changes it; it is not used up by the first one.
    std::optional<orvane::present::PresentError> present_error;
    std::vector<orvane::FrameScreens> screens;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resizes;
    // The state slots and the recording, by the key's name.
    std::vector<std::string> slot_calls;
    // The sound.
    int holds = 0;
    int clears = 0;
    // The number of samples in each push, not the samples themselves.
    std::vector<std::size_t> pushed;
    // Taking the count sets it back to zero, so a test that wants underruns in several steps must
    // set it before each.
    std::uint64_t underruns = 0;
    // Stays at -1 until a volume is set, which tells "no call" apart from a volume of 0.
    float volume = -1.0f;
    std::vector<std::uint32_t> samples;  // queued by each frame
    // The controllers.
    std::vector<orvane::settings::ControllerButton> pressed;
    // Stays as set until the test changes it, unlike `pressed`, which one poll empties.
    std::vector<orvane::settings::ControllerButton> held;
    int binding_updates = 0;
    // The menus.
    int menus = 0;
    // Sources.
    int webcams = 0;
    int microphones = 0;
    std::vector<bool> microphone_computer;
    // Frames.
    int frames = 0;
    // Added to the clock by each frame run: 30'000'000 makes a frame take 30 ms.
    std::uint64_t frame_cost_ns = 0;
    // Decides the outcome of a frame and may alter the machine. Left empty, each frame counts as
    // completed without the machine running at all.
    std::function<FrameOutcome(orvane_core::Machine&)> frame;
    std::vector<orvane_core::ConsoleInput> recorded_inputs;
};

// Counts its own drops so a test sees which source went.
class FakeCamera final : public orvane_core::CameraSource {
public:
    void set_active(bool) override {}
    // Returns null each time, so there is no picture to be had from this source.
    std::shared_ptr<const orvane_core::CameraFrame> frame() override { return nullptr; }
};

// The last function frees the int that `make_microphone` allocates as the source's state. The two
// must agree on the type, because the void pointer between them does not carry it. The second
// function leaves the float span as it found it.
inline const orvane_core::MicrophoneOps silent_microphone{
    [](void*, bool) {}, [](void*, double, std::span<float>) {}, [](void* self) { delete static_cast<int*>(self); }};

// Must stay where it was built: the hooks hold a reference to `rec` and the Shell's own address,
// so a copied or moved Shell would have hooks that still point at the old one.
struct Shell {
    Shell() : Shell(orvane::settings::default_settings()) {}
    explicit Shell(orvane::settings::Settings settings, orvane::cli::CommandLine line = {}) {
        // Set before `make_app` is handed `now()`, so the App's first idea of the time is one
        // second and later steps count on from there.
        clock.monotonic = 1'000'000'000;
        app = orvane::make_app(std::move(line), std::move(settings), dir.path(), now());
        // Has to follow the assignment above, which replaces the whole App and with it any hooks
        // already installed.
        install();
    }

    // Presents the fake clock in the App's own time type, so that tests can compare it directly
    // with `frame_deadline`.
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock.monotonic));
    }
    void advance(std::chrono::nanoseconds by) { clock.monotonic += static_cast<std::uint64_t>(by.count()); }

    void install() {
        auto& calls = app.calls;
        Recorded& r = rec;
        calls.clock = &clock;
        calls.sleeper = &sleeper;
        calls.set_title = [&r](orvane::App&, const std::string& title) { r.titles.push_back(title); };
        calls.scale_factor = [&r](orvane::App&) { return r.scale_factor; };
        calls.is_fullscreen = [&r](orvane::App&) { return r.fullscreen; };
        calls.is_maximized = [&r](orvane::App&) { return r.maximized; };
        calls.request_inner_size = [&r](orvane::App&, int w, int h, bool physical) { r.sizes.emplace_back(w, h, physical); };
        calls.exit_event_loop = [&r](orvane::App&, std::optional<orvane::Error> e) { r.exited = std::move(e); };
        // Also updates the state that `is_fullscreen` reports, so a toggle followed by another
        // sees the result of the first.
        calls.set_fullscreen = [&r](orvane::App&, bool on) {
            r.fullscreen = on;
            r.fullscreen_changes.push_back(on);
        };
        calls.inner_size = [&r](orvane::App&) { return r.inner_size; };
        calls.gui_event = [&r](orvane::App&, const orvane::window::WindowEvent& e) {
            r.gui_events.push_back(e);
            return r.gui_consumes;
        };
        calls.gui_wants_pointer = [&r](orvane::App&) { return r.gui_wants_pointer; };
        calls.gui_wants_keyboard = [&r](orvane::App&) { return r.gui_wants_keyboard; };
        calls.resize_presenter = [&r](orvane::App&, std::uint32_t w, std::uint32_t h) { r.resizes.emplace_back(w, h); };
        // The four hooks from here share one list, which keeps their order relative to each other.
        calls.save_state_slot = [&r](orvane::App&) { r.slot_calls.push_back("save"); };
        calls.load_state_slot = [&r](orvane::App&) { r.slot_calls.push_back("load"); };
        calls.toggle_recording = [&r](orvane::App&) { r.slot_calls.push_back("record"); };
        calls.play_last_match = [&r](orvane::App&) { r.slot_calls.push_back("replay"); };
        calls.present = [&r](orvane::App&, const orvane::FrameScreens& screens, const orvane::present::OverlayFrame&) {
            r.presents += 1;
            r.screens.push_back(screens);
            return r.present_error;
        };
        calls.paced_by_fifo = [&r](orvane::App&) { return r.fifo; };
        calls.present_options = [&r](orvane::App&) { return r.has_options ? &r.options : nullptr; };
        calls.push_audio = [&r](orvane::audio::AudioOutput&, std::span<const std::uint32_t> s) { r.pushed.push_back(s.size()); };
        calls.clear_audio = [&r](orvane::audio::AudioOutput&) { r.clears += 1; };
        calls.hold_audio = [&r](orvane::audio::AudioOutput&) { r.holds += 1; };
        calls.take_underruns = [&r](orvane::audio::AudioOutput&) { return std::exchange(r.underruns, 0); };
        calls.set_volume = [&r](orvane::audio::AudioOutput&, float v) { r.volume = v; };
        calls.take_samples = [&r](orvane_core::Machine&) { return r.samples; };
        calls.poll_gamepad_events = [&r](orvane::App&) { return std::exchange(r.pressed, {}); };
        calls.apply_gamepads = [](orvane::App&, orvane_core::ConsoleInput input) { return input; };
        calls.gamepad_holds = [&r](orvane::App&, orvane::settings::ControllerButton b) {
            return std::ranges::find(r.held, b) != r.held.end();
        };
        calls.set_gamepad_bindings = [&r](orvane::App&, const orvane::settings::PadButtons&) { r.binding_updates += 1; };
        calls.run_menus = [&r](orvane::App&) {
            r.menus += 1;
            return orvane::present::OverlayFrame{};
        };
        calls.make_webcam = [&r](orvane::App&) -> std::unique_ptr<orvane_core::CameraSource> {
            r.webcams += 1;
            return std::make_unique<FakeCamera>();
        };
        calls.make_microphone = [&r](orvane::App&, bool computer) {
            r.microphones += 1;
            r.microphone_computer.push_back(computer);
            return orvane_core::MicrophoneSource(&silent_microphone, new int(0));
        };
        calls.record_input_frame = [&r](orvane_core::loader::RunningGame&, const orvane_core::ConsoleInput& input) {
            r.recorded_inputs.push_back(input);
        };
        // The clock moves before the test's own `frame` function runs, so that function already
        // sees the time at the end of the frame. It captures the Shell instead of the record
        // because it needs the clock as well.
        calls.run_frame = [this](orvane_core::Machine& machine) {
            rec.frames += 1;
            clock.monotonic += rec.frame_cost_ns;
            return rec.frame ? rec.frame(machine) : FrameOutcome::Completed;
        };
    }

    void with_window() { app.window.emplace(); }
    // Also sets whether presenting waits for the display, which the pacing takes into account when
    // it falls behind.
    void with_presenter(bool fifo) {
        app.presenter.emplace();
        rec.fifo = fifo;
    }
    void with_audio() { app.audio.emplace(); }
    void with_gui() { app.gui.emplace(); }

    // The test-pattern machine as a running, unpaused game.
    // The pattern with its 3D drawn in software: the shell's tests are not
    // about the GPU.
    orvane_core::Machine& pattern_game() {
        app.settings.hardware_rasterizer = false;
        // Raised for this one start and lowered again below, so that a title opened later in the
        // same test is not replaced by the pattern.
        app.command_line.test_pattern = true;
        EXPECT_TRUE(orvane::start_emulator(app));
        app.command_line.test_pattern = false;
        // Set by hand so that the first step runs a frame, whatever state the start left behind.
        // The returned reference is good only while the game stays open.
        app.paused = false;
        return *app.game->machine;
    }

    // The order of these members matters. The folder must exist before the settings path is
    // derived from it, and the clock before the sleeper that takes it. The App comes last, so it
    // is destroyed first, while the record and clock its hooks refer to are still alive.
    testkit::TempDir dir;
    // Sends saved settings into the temporary folder, so a test can look for the file there.
    testkit::ScopedEnv settings_path{"FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string()};
    testkit::FakeClock clock;
    testkit::FakeSleeper sleeper{clock};
    Recorded rec;
    orvane::App app;
};

// A booted title (the dump builder's, release 0004000000F1A200) in
// "<name>.cxi", its one code page `code` (zeros unless given).
inline std::filesystem::path small_title(const testkit::TempDir& dir,
                                         std::vector<std::uint8_t> code = std::vector<std::uint8_t>(0x1000, 0),
                                         const std::string& name = "title") {
    // Page count, text size and the default code agree: one page of 0x1000 bytes. A caller that
    // passes its own code should keep to that size or change these fields with it.
    testkit::ExheaderSpec ex;
    ex.text_address = 0x00100000;
    ex.text_pages = 1;
    ex.text_size = 0x1000;
    ex.stack_size = 0x4000;
    ex.priority = 0x30;
    ex.descriptors = {testkit::kernel_version_descriptor(0x22B), testkit::kernel_flags_descriptor(1, false)};
    testkit::NcchSpec spec;
    spec.exheader = ex;
    spec.exefs = {{".code", std::move(code)}};
    auto path = dir / (name + ".cxi");
    // A failed write marks the test as failed but does not stop it, so the path is returned either
    // way.
    EXPECT_TRUE(platform::write_file_atomic(path, testkit::build_ncch(spec).bytes));
    return path;
}

// A bootable NCCH of the dump builder under `title_id` (the American
// release unless given).
inline std::vector<std::uint8_t> titled_ncch(std::uint64_t title_id = 0x0004000000F1A300) {
    testkit::ExheaderSpec ex;
    ex.text_pages = 1;
    ex.text_size = 0x1000;
    ex.descriptors = {testkit::kernel_version_descriptor(0x22B), testkit::kernel_flags_descriptor(1, false)};
    testkit::NcchSpec spec;
    // Both ids are set to the same value, so the title identifies itself alike whichever of the
    // two is read.
    spec.partition_id = title_id;
    spec.program_id = title_id;
    spec.exheader = ex;
    spec.exefs = {{".code", std::vector<std::uint8_t>(0x1000, 0)}};
    return testkit::build_ncch(spec).bytes;
}

// The American release in "<name>.cxi".
inline std::filesystem::path release_title(const testkit::TempDir& dir, const std::string& name = "game") {
    // Written with the default id of `titled_ncch`, so overrides filed under "0004000000F1A300"
    // apply to it.
    auto path = dir / (name + ".cxi");
    EXPECT_TRUE(platform::write_file_atomic(path, titled_ncch()));
    return path;
}

}  // namespace shell_test

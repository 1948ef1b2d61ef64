/*
 * Drives one step of the main loop: background work, at most one emulated frame, one presentation
 * unless skipped, statistics, and a sleep until the frame deadline. Two deadlines in the App steer
 * it: frame_deadline paces the emulation and present_deadline limits how often fast forward shows
 * a picture. Emulating can close the game, so the code after it looks at app.game again.
 */
#include "orvane/frame_step.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane/frame_input.h"
#include "orvane/lifecycle.h"
#include "orvane_core/front_end.h"
#include "platform/log.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";
constexpr char fps_target[] = "orvane::fps";
constexpr char window_title[] = "Fennix Clash Recomp";
// A stall of 500 ms is forgiven whole, as the deadline jumps to the present. One of 150 ms is
// caught up by steps that do not sleep.
constexpr auto catch_up_limit = std::chrono::milliseconds(200);
constexpr auto statistics_period = std::chrono::milliseconds(500);
constexpr std::uint32_t most_skips = 4;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void add_time(StepTimes& times, Clock::duration spent) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spent);
    times.total += ns;
    times.longest = std::max(times.longest, ns);
    times.count += 1;
}

// Returns the gathered times and leaves zeros behind, so the next period starts afresh.
StepTimes take_snapshot(StepTimes& times) { return std::exchange(times, StepTimes{}); }

void hold_sound(App& app) {
    if (app.audio) app.calls.hold_audio(*app.audio);
}

// Tab wins outright. The controller is asked only when fast_forward_button finds a button that no
// binding uses.
bool fast_forward_wanted(App& app) {
    if (app.tab_held) return true;
    auto button = fast_forward_button(app.settings.pad);
    return button && app.calls.gamepad_holds(app, *button);
}

void fault(App& app) {
    orvane_core::Machine& machine = *app.game->machine;
    platform::log::error(log_target, "the title stopped on a fault");
    std::string joined = fmt::format("{}", fmt::join(machine.fatal_errors, "; "));
    if (!joined.empty()) platform::log::error(log_target, "{}", joined);
    std::string notice = fmt::format("The game stopped on a fault. {}", joined);
    // The report and the joined errors are taken before close_game, while the machine they
    // describe still exists.
    app.menus.fault_report = {notice, app.calls.report_text(app)};
    app.menus.notice = std::move(notice);
    close_game(app);
}

// Step 8: one emulated frame with its input, rate, sound and outcome.
void emulate(App& app, bool fast_forward) {
    auto input = frame_input(app);
    if (!input) return;  // the replay just ended
    orvane_core::Machine& machine = *app.game->machine;
    auto outcome = app.calls.run_frame(machine);

    const std::uint64_t now_ns = app.calls.clock->monotonic_ns();
    // Zero marks a rate that has not started, so the first frame opens the measuring window.
    if (machine.rate_since_ns == 0) machine.rate_since_ns = now_ns;
    machine.rate_frames += 1;
    const double elapsed = static_cast<double>(now_ns - machine.rate_since_ns) / 1e9;
    if (elapsed >= 0.5) {
        // For example, 30 frames in 0.5 seconds give 30 / 0.5 = 60 a second, and then the count
        // starts again.
        machine.emulated_fps = static_cast<float>(machine.rate_frames / elapsed);
        machine.rate_frames = 0;
        machine.rate_since_ns = now_ns;
    }

    // Samples are taken out of the machine in fast forward too, but are then dropped instead of
    // played.
    auto samples = app.calls.take_samples(machine);
    if (app.audio && !fast_forward) app.calls.push_audio(*app.audio, samples);

    // Exiting and faulting both close the game, so the machine reference must not be used after
    // this switch.
    switch (outcome) {
        case orvane_core::FrameOutcome::Completed: break;
        case orvane_core::FrameOutcome::Exited:
            platform::log::info(log_target, "the title exited");
            close_game(app);
            break;
        case orvane_core::FrameOutcome::Faulted: fault(app); break;
    }
}

bool skip_presenting(App& app, FrameRun run, bool fast_forward) {
    auto now = shell_now(app);
    // Fast forward runs frames without waiting but shows one only when its presentation time has
    // come.
    if (fast_forward) return now < app.present_deadline;
    bool blocks = app.presenter && app.calls.paced_by_fifo(app);
    bool behind = blocks && now > app.frame_deadline;
    // When presenting blocks and the step is late, up to four pictures in a row are skipped, then
    // one is shown even if still late. A held game is not skipped, so its menus keep running.
    return behind && app.consecutive_skips < most_skips && run != FrameRun::None;
}

void present_frame(App& app) {
    app.consecutive_skips = 0;
    auto start = shell_now(app);
    present::OverlayFrame overlay = app.calls.run_menus(app);
    // The game is looked up after the menus have run, so a game closed by them would not be drawn
    // through an old pointer.
    orvane_core::Machine* machine = app.game ? app.game->machine.get() : nullptr;
    FrameScreens screens = frame_screens(machine, app.effective_settings.stereo);
    if (app.presenter) {
        auto failed = app.calls.present(app, screens, overlay);
        if (failed) {
            if (const auto* error = std::get_if<present::PresentFailed>(&*failed)) {
                platform::log::error(log_target, "presentation failed: {}", error->text);
                app.calls.exit_event_loop(app, Error{fmt::format("presentation failed: {}", error->text)});
            }
        }
    }
    auto now = shell_now(app);
    // The deadline moves on by one period but trails the present by one at most. With a period of
    // 16 ms, a deadline at 100 and the time at 300, it becomes 284 rather than 116, so a long gap
    // causes no burst of pictures.
    app.present_deadline = std::max(app.present_deadline + frame_period, now - frame_period);
    add_time(app.show_time, now - start);
    app.shown_frames += 1;
}

void statistics(App& app, FrameRun run) {
    auto now = shell_now(app);
    // Steps inside the period return here, and the counters go on adding up until it has passed.
    if (now - app.stats_since < statistics_period) return;
    const double shown_rate = app.shown_frames / seconds(now - app.stats_since);
    // The real elapsed time is used, since a step can end well after the period: 30 pictures in
    // 0.6 seconds count as 50 a second.
    app.shown_frames = 0;
    app.stats_since = now;
    orvane_core::Machine* machine = app.game ? app.game->machine.get() : nullptr;
    if (machine != nullptr) {
        StepTimes emulating = take_snapshot(app.emulate_time);
        StepTimes showing = take_snapshot(app.show_time);
        platform::log::debug(fps_target, "{:.1f} frames emulated and {:.1f} shown a second, emulating took {}, showing {}",
                             machine->emulated_fps, shown_rate, step_times_text(emulating), step_times_text(showing));
    }
    if (app.window) {
        app.calls.set_title(app, machine == nullptr ? std::string(window_title)
                                                    : fmt::format("{} - {} - {}", window_title, app.game->display_name,
                                                                  orvane_core::status_line(*machine)));
    }
    if (app.audio) {
        std::uint64_t underruns = app.calls.take_underruns(*app.audio);
        // Underruns are fetched in a held step as well, but warned about only when a frame ran,
        // since holding starves the sound on purpose.
        if (run != FrameRun::None && underruns != 0) {
            platform::log::warn(log_target, "the sound ran dry {} times, the emulation is falling behind", underruns);
        }
    }
}

}  // namespace

// The order matters: an open keyboard request holds even a single step, while a single step goes
// ahead of an open menu or a pause.
FrameRun run_decision(const App& app) {
    if (!app.game || !app.game->machine) return FrameRun::None;
    if (app.game->machine->keyboard_request) return FrameRun::None;
    if (app.advance_one_frame) return FrameRun::Single;
    const MenuState& menus = app.menus;
    if (menus.menu_text || menus.menu_open || menus.bindings_open || app.paused) return FrameRun::None;
    return FrameRun::Frame;
}

// Offers the first of two buttons that no pad field is bound to. If RightTrigger2 is bound,
// RightThumb is tried, and with both bound there is no fast forward on the controller.
std::optional<settings::ControllerButton> fast_forward_button(const settings::PadButtons& pad) {
    for (std::string_view name : {"RightTrigger2", "RightThumb"}) {
        auto button = settings::controller_button_from_name(name);
        if (!button) continue;
        bool bound = std::ranges::any_of(settings::pad_fields,
                                         [&](const settings::PadField& field) { return pad.*field.member == *button; });
        if (!bound) return button;
    }
    return std::nullopt;
}

// Call this once per turn of the main loop. The run decision comes after the polling, since a
// controller press may have just opened or closed the menu.
void frame_step(App& app) {
    // 1. Never make up more than 200 ms.
    if (auto now = shell_now(app); now > app.frame_deadline + catch_up_limit) app.frame_deadline = now;

    // 2 to 5. Background work, the controllers' presses, the room.
    app.calls.poll_library(app);
    app.calls.poll_recompile_jobs(app);
    app.calls.start_recompile(app);
    handle_pad_events(app);
    app.calls.pump_room(app);

    // 6 and 7.
    const FrameRun run = run_decision(app);
    // A single step does not fast forward, even with the button held.
    const bool fast_forward = run == FrameRun::Frame && fast_forward_wanted(app);
    if (fast_forward) {
        hold_sound(app);
        app.fast_forwarding = true;
    } else if (app.fast_forwarding) {
        app.fast_forwarding = false;
        if (app.audio) app.calls.clear_audio(*app.audio);
        // Normal pacing starts from this moment, with the queued sound already cleared.
        app.frame_deadline = shell_now(app);
    }

    // 8. A held game keeps the sound starved, so it raises no underrun
    // warning.
    if (run != FrameRun::None) {
        auto start = shell_now(app);
        // The request is used up before the frame runs, so a paused game is held again in the next
        // step.
        if (run == FrameRun::Single) app.advance_one_frame = false;
        emulate(app, fast_forward);
        add_time(app.emulate_time, shell_now(app) - start);
    } else {
        hold_sound(app);
    }

    // 9.
    app.frame_deadline += frame_period;
    // Setting the deadline to the present undoes the advance above, so the wait at the end does
    // not sleep.
    if (fast_forward) app.frame_deadline = shell_now(app);

    // 10 and 11. The menus do not run in a skipped step.
    if (skip_presenting(app, run, fast_forward)) {
        app.consecutive_skips += 1;
    } else {
        present_frame(app);
    }

    // 12.
    statistics(app, run);

    // 13.
    auto now = shell_now(app);
    // A late step does not sleep, and its deadline stays in the past so the following steps can
    // make up the time.
    if (now < app.frame_deadline) {
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(app.frame_deadline - now);
        app.calls.sleeper->sleep_ns(static_cast<std::uint64_t>(wait.count()));
    }
}

}  // namespace orvane

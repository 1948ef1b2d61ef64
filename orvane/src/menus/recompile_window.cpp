/*
 * Draws the offer to download a compiler and the progress bar of a recompile job. The offer shows
 * while the menu state holds a prompt, and either button clears it. For a job, the status is read
 * once and turned into both a text and a bar fraction, and the elapsed time is put after the text.
 * A job that has lost its status is shown as failed.
 */
#include "orvane/menus/recompile_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "orvane/zig/download.h"

namespace orvane::menus {
namespace {

using namespace recompile;

// NaN reads as nothing done.
float clamped(float fraction) { return std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f); }

// A job without a status gets a Failed made up here, so the text and the bar need no case for a
// null pointer.
RecompileStatus status_of(const RecompileJob& job) {
    return job.status ? recompile_status(job) : RecompileStatus{Failed{std::string(lost_track_text)}};
}

}  // namespace

std::optional<MenuAction> draw_recompile_window(Ui& ui, MenuState& menu) {
    if (!menu.recompile_prompt) return std::nullopt;
    // The offer names the download this computer would fetch, in whole
    // megabytes.
    const std::uint64_t megabytes = zig::host_release().size / 1'000'000;
    // The size comes from a whole-number division by 1,000,000, so 48,900,000 bytes reads as 48
    // MB. The 400 MB is fixed text and doesn't follow the release.
    const std::string text = fmt::format(
        "Recompiling needs a C compiler, and Fennix Clash Recompiled didn't find one on this computer. It can "
        "download Zig, a compiler that needs no installing, into its own folder, {} MB to download and around 400 MB "
        "once unpacked.",
        megabytes);
    std::optional<MenuAction> answer;
    // Kept apart from the answer because "Not now" closes the prompt without giving an action.
    bool answered = false;
    ui.window({.title = "Recompile", .id = "recompile", .default_size = {420.0f, 0.0f}, .fit_height = true}, [&] {
        ui.label(text, {.wrap = true});
        ui.row([&] {
            // The button comes first in the test so that it is drawn whether or not there is an
            // answer yet.
            if (ui.button("Download it and recompile") && !answered) {
                answer = menu_action::DownloadCompilerAndRecompile{*menu.recompile_prompt};
                answered = true;
            }
            if (ui.button("Not now")) answered = true;
        });
    });
    // Cleared after the window, since its content still reads the prompt to build the action.
    if (answered) menu.recompile_prompt.reset();
    return answer;
}

std::chrono::seconds job_elapsed(const RecompileJob& job, std::chrono::steady_clock::time_point now) {
    // The stage is read before the finish time, so a job seen at work has
    // either no finish yet or one that ends its time.
    const std::optional<SharedStatus::Instant> finished = job.status ? job.status->finished() : std::nullopt;
    // A finished job's time stands still at its finish, while one at work counts up to now.
    const auto end = finished.value_or(now);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - job.started);
    // A job can start after the caller took now, which would give a time below zero.
    return std::max(elapsed, std::chrono::seconds::zero());
}

// The last branch takes what is left, which must have a text member. A new stage without one stops
// the build here, but in stage_fraction it would quietly count as a full bar.
std::string stage_text(const RecompileStatus& status) {
    return std::visit(
        [](const auto& stage) -> std::string {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, Downloading>) {
                // A fraction of 0.456 reads as 46%, since the format rounds to a whole number.
                return fmt::format("downloading the compiler, {:.0f}%", clamped(stage.fraction) * 100.0f);
            } else if constexpr (std::is_same_v<T, Reading>) {
                return "finding the code";
            } else if constexpr (std::is_same_v<T, CompilingCode>) {
                return fmt::format("compiling {} of {}", stage.done, stage.total);
            } else if constexpr (std::is_same_v<T, Installing>) {
                return "installing";
            } else if constexpr (std::is_same_v<T, Ready>) {
                return "done";
            } else {
                return fmt::format("failed, {}", stage.text);
            }
        },
        status);
}

// Downloading and compiling each use the whole bar, while Reading and Installing have fixed places
// at 5% and 95%. The bar can therefore go back when the stage changes. Ready and Failed both fill
// it, and the text tells them apart.
float stage_fraction(const RecompileStatus& status) {
    return std::visit(
        [](const auto& stage) -> float {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, Downloading>) {
                return clamped(stage.fraction);
            } else if constexpr (std::is_same_v<T, Reading>) {
                return 0.05f;
            } else if constexpr (std::is_same_v<T, CompilingCode>) {
                return clamped(compiling_fraction(stage.done, stage.total));
            } else if constexpr (std::is_same_v<T, Installing>) {
                return 0.95f;
            } else {
                return 1.0f;
            }
        },
        status);
}

void draw_job_progress(Ui& ui, const RecompileJob& job, std::chrono::steady_clock::time_point now) {
    // Must stay ahead of job_elapsed. The other way round, a job ending between the two reads
    // would show as done with its time still counted to now.
    const RecompileStatus status = status_of(job);
    const std::int64_t seconds = job_elapsed(job, now).count();
    // 125 seconds reads as 2:05. There are no hours, so 75 minutes reads as 75:00.
    const std::string line = fmt::format("{}, {}:{:02}", stage_text(status), seconds / 60, seconds % 60);
    ui.progress_bar(stage_fraction(status), line, 220.0f);
}

}  // namespace orvane::menus

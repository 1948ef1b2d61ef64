/*
 * Builds the shell's starting state from the command line and the settings, and formats recorded
 * step times as a mean and a maximum.
 */
#include "orvane/app.h"

#include <fmt/format.h>

namespace orvane {

App::App() = default;
App::App(App&&) = default;
App& App::operator=(App&&) = default;
App::~App() = default;

std::string step_times_text(const StepTimes& times) {
    double total_ms = std::chrono::duration<double, std::milli>(times.total).count();
    double longest_ms = std::chrono::duration<double, std::milli>(times.longest).count();
    // With no steps counted the divisor is 1, so the mean is the plain total and nothing is
    // divided by zero.
    double mean = total_ms / (times.count == 0 ? 1.0 : static_cast<double>(times.count));
    return fmt::format("{:.1f} ms, at most {:.1f}", mean, longest_ms);
}

App make_app(cli::CommandLine command_line, settings::Settings settings,
             std::optional<std::filesystem::path> data_folder, std::chrono::steady_clock::time_point now) {
    App app;
    // A scale on the command line wins over the one in the settings, and a 0 from either becomes
    // 1.
    std::uint32_t scale = command_line.scale.value_or(settings.scale);
    app.applied_scale = scale == 0 ? 1 : scale;
    app.applied_layout = settings.layout;
    app.applied_orientation = settings.orientation;
    app.applied_top_shape = settings.top_shape;
    app.frame_deadline = app.present_deadline = app.stats_since = now;
    app.input.keys = settings.keys;
    // Copied first, because the next line moves the settings away.
    app.effective_settings = settings;
    app.settings = std::move(settings);
    app.command_line = std::move(command_line);
    app.data_folder = std::move(data_folder);
    return app;
}

}  // namespace orvane

/*
 * Creates the SDL window together with its presenter and gui, and changes its size and fullscreen
 * state later. The functions that take a Window accept one with an empty handle and then do
 * nothing or return a neutral value. resumed runs the start sequence: window and presenter first,
 * then present options, fullscreen, gui and finally the emulator, each step relying on what the
 * earlier ones stored in App. resumed and toggle_fullscreen reach the window's fullscreen state
 * through app.calls rather than by calling the functions here directly.
 */
#include "orvane/window/window.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "orvane/app.h"
#include "orvane/headless.h"
#include "orvane/lifecycle.h"
#include "orvane/present/presenter.h"
#include "platform/log.h"
#include "orvane/window/gui.h"
#include "window/x11_class.h"

namespace orvane::window {
namespace {

constexpr char log_target[] = "orvane";

// SDL takes int sizes, so a larger value is clamped instead of wrapping to a negative one:
// 3,000,000,000 becomes 2,147,483,647.
int saturated(std::uint64_t value) {
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

// The command line wins over the settings; a setting other than Opengl means Vulkan.
cli::Renderer chosen_renderer(const App& app) {
    if (app.command_line.renderer) return *app.command_line.renderer;
    return app.settings.renderer == settings::RendererSetting::Opengl ? cli::Renderer::OpenGl : cli::Renderer::Vulkan;
}

// "--fullscreen", or the console-like mode the launcher asks for with
// exactly "bigpicture".
bool fullscreen_at_start(const App& app) {
    if (app.command_line.fullscreen) return true;
    const char* mode = std::getenv("VELDRAKE_MODE");
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined.
    return mode != nullptr && std::string_view(mode) == "bigpicture";
}

}  // namespace

// SDL counts the users of a subsystem, so this gives back the one reference make_window took,
// after the window that depends on it is gone.
void WindowDeleter::operator()(SDL_Window* window) const {
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Result<Window> make_window(const WindowAttributes& attributes, std::uint32_t flags) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(Error{SDL_GetError()});
    // Made hidden, so the window manager reads the class when it is shown.
    SDL_Window* raw = SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       saturated(attributes.width), saturated(attributes.height),
                                       SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | flags);
    if (raw == nullptr) {
        // The text is copied before the subsystem is shut down, which may change SDL's current
        // error. No Window owns the reference yet, so it is released by hand.
        Error error{SDL_GetError()};
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return std::unexpected(std::move(error));
    }
    Window window{std::unique_ptr<SDL_Window, WindowDeleter>(raw)};
    set_x11_class(raw, attributes.class_name);
    SDL_ShowWindow(raw);
    return window;
}

void set_title(const Window& window, const std::string& title) {
    if (window.handle) SDL_SetWindowTitle(window.handle.get(), title.c_str());
}

// Pixels per logical unit, measured on the width alone: 2560 pixels across 1280 units give 2.0.
// The fallback of 1.0 keeps the result above zero, so request_inner_size can divide by it.
double scale_factor(const Window& window) {
    if (!window.handle) return 1.0;
    int width = 0, height = 0, pixels = 0, pixel_rows = 0;
    SDL_GetWindowSize(window.handle.get(), &width, &height);
    SDL_GetWindowSizeInPixels(window.handle.get(), &pixels, &pixel_rows);
    if (width <= 0 || pixels <= 0) return 1.0;
    return static_cast<double>(pixels) / width;
}

bool is_fullscreen(const Window& window) {
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains this bit, so the mode set_fullscreen uses is
    // recognised too.
    return window.handle && (SDL_GetWindowFlags(window.handle.get()) & SDL_WINDOW_FULLSCREEN) != 0;
}

bool is_maximized(const Window& window) {
    return window.handle && (SDL_GetWindowFlags(window.handle.get()) & SDL_WINDOW_MAXIMIZED) != 0;
}

void set_fullscreen(const Window& window, bool on) {
    if (!window.handle) return;
    if (SDL_SetWindowFullscreen(window.handle.get(), on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        platform::log::warn(log_target, "could not {} fullscreen, {}", on ? "go" : "leave", SDL_GetError());
    }
}

void request_inner_size(const Window& window, int width, int height, bool physical) {
    if (!window.handle) return;
    if (physical) {
        // The library sizes windows in logical units only.
        const double scale = scale_factor(window);
        // 1500 pixels at a scale of 1.5 become 1000 units. The floor of 1.0 is applied before the
        // cast because converting a negative double to an unsigned type is undefined.
        width = saturated(static_cast<std::uint64_t>(std::max(1.0, std::round(width / scale))));
        height = saturated(static_cast<std::uint64_t>(std::max(1.0, std::round(height / scale))));
    }
    SDL_SetWindowSize(window.handle.get(), std::max(width, 1), std::max(height, 1));
}

std::pair<std::uint32_t, std::uint32_t> inner_size(const Window& window) {
    if (!window.handle) return {0, 0};
    int width = 0, height = 0;
    SDL_GetWindowSizeInPixels(window.handle.get(), &width, &height);
    return {static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0))};
}

void resumed(App& app) {
    // A window that already exists is kept, so a repeated call builds nothing twice.
    if (app.window) return;

    auto [width, height] = layout_size(app.applied_layout, app.applied_orientation, app.applied_top_shape);
    // Widening the first factor makes the product 64-bit; make_window clamps it to int afterwards.
    const WindowAttributes attributes{std::uint64_t{width} * app.applied_scale,
                                      std::uint64_t{height} * app.applied_scale, first_title, class_name};
    const cli::Renderer asked = chosen_renderer(app);
    auto made = present::create_presenter(attributes, asked);
    // The fallback goes one way: a failed OpenGL start is not retried with Vulkan.
    if (!made && asked == cli::Renderer::Vulkan) {
        platform::log::warn(log_target, "could not start the Vulkan backend, {}, presenting with OpenGL instead",
                            made.error().message);
        made = present::create_presenter(attributes, cli::Renderer::OpenGl);
    }
    if (!made) {
        app.calls.exit_event_loop(app, Error{fmt::format("could not start the {} backend: {}",
                                                         present::renderer_name(asked), made.error().message)});
        return;
    }
    // The name is read here because the presenter is moved into app just below.
    platform::log::info(log_target, "presenting with the {} backend", present::backend_name(made->presenter));
    app.window = std::move(made->window);
    app.presenter = std::move(made->presenter);

    if (present::PresentOptions* options = app.calls.present_options(app)) {
        const settings::Settings& s = app.effective_settings;
        options->layout = app.applied_layout;
        options->orientation = app.applied_orientation;
        options->top_width = present::top_width(s.top_shape);
        options->integer_scale = s.integer_scale;
        options->filter = s.filter;
        options->swap_eyes = s.swap_eyes;
        options->stereo = s.stereo;
    }
    if (fullscreen_at_start(app)) app.calls.set_fullscreen(app, true);

    app.gui = make_gui(*app.window, app.calls.scale_factor(app), app.calls.load_overlay_fonts);

    if (auto started = start_emulator(app); !started) {
        std::fprintf(stderr, "Fennix Clash Recomp: %s\n", started.error().message.c_str());
        app.calls.exit_event_loop(app, Error{});  // reported
    }
}

void toggle_fullscreen(App& app) {
    if (!app.window) return;
    if (!app.calls.is_fullscreen(app)) {
        // Recorded before the switch, because the way back needs to know how the window stood
        // earlier. The refit flag starts cleared, so size_window runs on leaving only if the flag
        // was set during fullscreen and the window had not been maximized.
        app.was_maximized = app.calls.is_maximized(app);
        app.refit_after_fullscreen = false;
        app.calls.set_fullscreen(app, true);
        return;
    }
    app.calls.set_fullscreen(app, false);
    if (app.refit_after_fullscreen && !app.was_maximized) size_window(app);
}

}  // namespace orvane::window

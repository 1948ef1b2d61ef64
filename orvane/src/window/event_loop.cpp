#include "orvane/window/event_loop.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "orvane/app.h"
#include "orvane/gamepad/controllers.h"
#include "orvane/window/events.h"
#include "orvane/window/keys.h"
#include "orvane/window/window.h"

namespace orvane::window {
namespace {

// Whether the SDL_VIDEODRIVER list (names split by commas, any case) holds
// `driver`.
bool asked_for(std::string_view driver) {
    const char* hint = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    if (hint == nullptr) return false;
    std::string_view list(hint);
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (name.size() == driver.size() && SDL_strncasecmp(name.data(), driver.data(), name.size()) == 0) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool controller_event(const SDL_Event& event) {
    return event.type >= SDL_CONTROLLERAXISMOTION && event.type <= SDL_CONTROLLERSENSORUPDATE;
}

MouseButton mouse_button(std::uint8_t button) {
    if (button == SDL_BUTTON_LEFT) return MouseButton::Left;
    if (button == SDL_BUTTON_RIGHT) return MouseButton::Right;
    return MouseButton::Other;
}

// The library's event as the shell's; events for other windows and kinds
// nobody handles are `OtherEvent`.
WindowEventKind translate(const App& app, const SDL_Event& event) {
    switch (event.type) {
        case SDL_QUIT: return CloseRequested{};
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_SIZE_CHANGED: {
                    auto [width, height] = app.window ? inner_size(*app.window) : std::pair<std::uint32_t, std::uint32_t>{};
                    return Resized{width, height};
                }
                case SDL_WINDOWEVENT_CLOSE: return CloseRequested{};
                case SDL_WINDOWEVENT_FOCUS_GAINED: return FocusGained{};
                case SDL_WINDOWEVENT_FOCUS_LOST: return FocusLost{};
                default: return OtherEvent{};
            }
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            return KeyInput{key_from_scancode(event.key.keysym.scancode), event.type == SDL_KEYDOWN,
                            event.key.repeat != 0};
        case SDL_MOUSEMOTION: {
            // Window coordinates to pixels.
            const double scale = app.window ? scale_factor(*app.window) : 1.0;
            return PointerMoved{static_cast<float>(event.motion.x * scale), static_cast<float>(event.motion.y * scale)};
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return MouseInput{mouse_button(event.button.button), event.type == SDL_MOUSEBUTTONDOWN};
        default: return OtherEvent{};
    }
}

class SdlEventLoop final : public EventLoop {
public:
    ~SdlEventLoop() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

    Result<void> run(App& app) override {
        // The frame step and the window's events end the loop through the
        // shell's table; the first request holds.
        std::optional<std::optional<Error>> ended;
        auto before = std::exchange(app.calls.exit_event_loop, [&ended](App&, std::optional<Error> error) {
            if (!ended) ended = std::move(error);
        });
        resumed(app);
        SDL_Event event;
        // No redraw event exists: one redraw follows each drained batch, and
        // the frame step sleeps until its deadline.
        while (!ended) {
            while (!ended && SDL_PollEvent(&event) != 0) {
                // The controllers' events would never reach them otherwise.
                if (controller_event(event) && app.gamepads) gamepad::gamepad_event(*app.gamepads, event);
                window_event(app, WindowEvent{translate(app, event), &event});
                // A dropped file's or text's name is ours to free.
                if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) SDL_free(event.drop.file);
            }
            if (!ended) window_event(app, WindowEvent{RedrawRequested{}});
        }
        app.calls.exit_event_loop = std::move(before);
        if (*ended) return std::unexpected(std::move(**ended));
        return {};
    }
};

}  // namespace

Result<std::unique_ptr<EventLoop>> sdl_event_loop() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return std::unexpected(Error{fmt::format("the window system could not start, {}", SDL_GetError())});
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    for (std::string_view nowhere : {"offscreen", "dummy"}) {
        if (driver != nullptr && driver == nowhere && !asked_for(nowhere)) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            return std::unexpected(Error{"there is no display to open a window on"});
        }
    }
    return std::unique_ptr<EventLoop>(std::make_unique<SdlEventLoop>());
}

}  // namespace orvane::window

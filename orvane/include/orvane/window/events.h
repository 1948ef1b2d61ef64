#pragma once
// The window's events as the shell handles them: the GUI sees each first,
// then keys, the left mouse button and right-button drags become the App's
// input, the hotkeys run, a key is captured for a binding the menus asked
// for, and each redraw runs one frame step.
#include <cstdint>
#include <optional>
#include <variant>

#include "orvane/settings/bindings.h"
#include "orvane/settings/settings.h"

union SDL_Event;

namespace orvane {
struct App;
}

namespace orvane::window {

struct Resized {
    std::uint32_t width = 0;  // pixels
    std::uint32_t height = 0;
};
struct CloseRequested {};
struct FocusGained {};
struct FocusLost {};
// A physical key; none when the key has no name in the settings' list.
struct KeyInput {
    std::optional<settings::KeyboardKey> key;
    bool pressed = false;
    bool repeat = false;
};
struct PointerMoved {
    float x = 0.0f;  // window pixels
    float y = 0.0f;
};
enum class MouseButton : std::uint8_t { Left, Right, Other };
struct MouseInput {
    MouseButton button = MouseButton::Other;
    bool pressed = false;
};
struct RedrawRequested {};
struct OtherEvent {};

using WindowEventKind = std::variant<OtherEvent, Resized, CloseRequested, FocusGained, FocusLost, KeyInput,
                                     PointerMoved, MouseInput, RedrawRequested>;

struct WindowEvent {
    WindowEventKind kind;
    // The library's own event, for the GUI; absent for the redraw the loop
    // makes and in tests.
    const SDL_Event* raw = nullptr;
};

void window_event(App& app, const WindowEvent& event);

// Recomputes the touch point from the cursor and the left button over the
// bottom screen as it is presented.
void pointer_to_touch(App& app);

// Makes `layout` the layout in force: in the running game's own entry when
// that sets a layout, else in the general settings; saves and refits.
void set_layout(App& app, settings::Layout layout);

// The cycle of F9, from the layout in force.
settings::Layout next_layout(settings::Layout layout);

}  // namespace orvane::window

#pragma once
// The program's one window: made with its presenter when the event loop
// starts (`resumed`), switched between windowed and borderless fullscreen,
// and the GUI context the menus draw with. The library's handles stay behind
// opaque pointers here.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "orvane/error.h"
#include "orvane/window/gui_textures.h"

struct SDL_Window;
struct ImGuiContext;
union SDL_Event;

namespace orvane {
struct App;
}

namespace orvane::window {

// The window's title until the first statistics step names the program.
inline constexpr char first_title[] = "Fennix Clash";
// The window's class on X11.
inline constexpr char class_name[] = "Window Class";

struct WindowDeleter {
    void operator()(SDL_Window* window) const;
};
// Each window holds a start of the library's video part, given back when the
// window goes. Tests make one without a handle.
struct Window {
    std::unique_ptr<SDL_Window, WindowDeleter> handle;
};

struct WindowAttributes {
    std::uint64_t width = 0;  // logical units; held within the library's int
    std::uint64_t height = 0;
    std::string title;
    std::string class_name;
};

// Makes the window from the attributes, resizable and at the display's full
// pixel density, with the library's window flags the presenter needs (its
// Vulkan or OpenGL surface), and shows it; a failure is the library's own
// text.
Result<Window> make_window(const WindowAttributes& attributes, std::uint32_t flags = 0);

struct GuiDeleter {
    void operator()(ImGuiContext* context) const;
};
// The GUI context with its window integration. Tests make one without a
// context.
struct Gui {
    std::unique_ptr<ImGuiContext, GuiDeleter> context;
    float pixels_per_point = 1.0f;
    GuiTextures textures;
};

// Creates the window, its presenter and the GUI once, then starts the game
// the command line names. A failure ends the event loop.
void resumed(App& app);

// Windowed to borderless fullscreen and back; leaving fullscreen applies a
// refit asked for meanwhile, unless the window was maximized before.
void toggle_fullscreen(App& app);

// The library's window operations behind the shell's table; each does
// nothing (or answers a neutral value) for a window without a handle.
void set_title(const Window& window, const std::string& title);
// Pixels per logical unit: the pixel width over the window's width, 1 when
// the window reports no width.
double scale_factor(const Window& window);
bool is_fullscreen(const Window& window);
bool is_maximized(const Window& window);
void set_fullscreen(const Window& window, bool on);
// Logical units, or pixels when `physical`.
void request_inner_size(const Window& window, int width, int height, bool physical);
std::pair<std::uint32_t, std::uint32_t> inner_size(const Window& window);

// The GUI's side of the table: its intake of the library's event (whether it
// consumed the event, by the event's kind), and whether it wants the pointer
// or the keyboard.
bool gui_take_event(Gui& gui, const SDL_Event& event);
bool gui_wants_pointer(const Gui& gui);
bool gui_wants_keyboard(const Gui& gui);

}  // namespace orvane::window

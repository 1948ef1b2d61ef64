#pragma once
#include <string>

struct SDL_Window;

namespace orvane::window {

// Gives a window made hidden its X11 class before it is shown; nothing on
// other window systems, which have no such attribute.
void set_x11_class(SDL_Window* window, const std::string& name);

}  // namespace orvane::window

// The library takes the X11 class only from an environment variable read at
// window creation, and changing the environment while other threads run is
// a race; so the class is set on the X window itself.
#include "window/x11_class.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace orvane::window {

void set_x11_class(SDL_Window* window, const std::string& name) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
    // XSetClassHint takes writable strings.
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    XClassHint hint{text.data(), text.data()};
    XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
    XFlush(info.info.x11.display);
}

}  // namespace orvane::window

#pragma once
// The windowed program's event loop on the main thread.
#include "orvane/run.h"

namespace orvane::window {

// Starts the library's video part. Without a display the library would fall
// back to drawing nowhere, leaving a program nobody can close; so its
// "offscreen" and "dummy" drivers are refused unless SDL_VIDEODRIVER asks for
// them.
Result<std::unique_ptr<EventLoop>> sdl_event_loop();

}  // namespace orvane::window

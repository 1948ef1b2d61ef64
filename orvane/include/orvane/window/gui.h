#pragma once
// Making the GUI context with its window integration.
#include <functional>

#include "orvane/window/window.h"

namespace orvane::window {

// A new context whose fonts `load_fonts` adds to, integrated with the
// window at `scale` pixels per point.
Gui make_gui(const Window& window, double scale, const std::function<void(ImGuiContext&)>& load_fonts);

}  // namespace orvane::window

#pragma once
// Making the GUI context with its window integration.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "orvane/present/frame.h"
#include "orvane/window/window.h"

namespace orvane::window {

// A new context whose fonts `load_fonts` adds to, integrated with the
// window at `scale` pixels per point.
Gui make_gui(const Window& window, double scale, const std::function<void(ImGuiContext&)>& load_fonts);

// One pass of the GUI over a window of `size` pixels: the window events
// taken since the last pass become its input (through the window
// integration, which also sets the cursor shape), `content` draws, and what
// was drawn becomes the overlay frame with the atlas and the pictures made
// or released since. A context without the window integration (tests, tools)
// draws at the size over its pixels per point, a sixtieth of a second a pass.
present::OverlayFrame gui_pass(Gui& gui, std::pair<std::uint32_t, std::uint32_t> size,
                               const std::function<void()>& content);

// Hands the text to the clipboard through the GUI's platform side (the
// system clipboard when the window integration is in, the context's own
// otherwise).
void copy_text(Gui& gui, const std::string& text);

}  // namespace orvane::window

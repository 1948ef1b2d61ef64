#pragma once
// The window's presenter: what shows the screens and the overlay, by the
// backend chosen. The OpenGL and Vulkan presenters join the variant as they
// are built; until then only the one that shows nothing exists.
#include <string_view>
#include <variant>

#include "orvane/cli/command_line.h"
#include "orvane/error.h"
#include "orvane/window/window.h"

namespace orvane::present {

// The "software" renderer: every frame presents nothing.
struct NonePresenter {};

using Presenter = std::variant<NonePresenter>;

// "opengl", "vulkan" or "none", as the log names the presenter.
std::string_view backend_name(const Presenter& presenter);

// "Software", "OpenGl" or "Vulkan".
std::string_view renderer_name(cli::Renderer renderer);

struct WindowAndPresenter {
    window::Window window;
    Presenter presenter;
};

// Makes the window from the attributes and its presenter for the backend.
Result<WindowAndPresenter> create_presenter(const window::WindowAttributes& attributes, cli::Renderer renderer);

}  // namespace orvane::present

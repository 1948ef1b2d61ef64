#pragma once
// The window's presenter: what shows the screens and the overlay, by the
// backend chosen: Vulkan, OpenGL, or none at all. The backends' own records
// stay behind pointers here, so their libraries' headers stay in their
// files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "orvane/cli/command_line.h"
#include "orvane/error.h"
#include "orvane/present/frame.h"
#include "orvane/window/window.h"

namespace orvane {
struct FrameScreens;
}
namespace orvane_core {
struct GraphicsDevice;
}

namespace orvane::present {

// The "software" renderer: every frame presents nothing.
struct NonePresenter {};

struct VulkanPresenter;  // present/vulkan_presenter.h
struct VulkanPresenterDeleter {
    void operator()(VulkanPresenter* presenter) const;  // tears it down
};
using VulkanPresenterBox = std::unique_ptr<VulkanPresenter, VulkanPresenterDeleter>;

struct GlPresenter;  // present/gl_presenter.h
struct GlPresenterDeleter {
    void operator()(GlPresenter* presenter) const;
};
struct GlContextDeleter {
    void operator()(void* context) const;  // the library's GL context
};

// The window's GL surface (the window itself, which outlives the presenter),
// its current context and the GL presenter drawing into it; the presenter
// goes before the context.
struct OpenGlPresenter {
    SDL_Window* surface = nullptr;
    std::unique_ptr<void, GlContextDeleter> context;
    std::unique_ptr<GlPresenter, GlPresenterDeleter> gl;
};

using Presenter = std::variant<NonePresenter, OpenGlPresenter, VulkanPresenterBox>;

// "opengl", "vulkan" or "none", as the log names the presenter.
std::string_view backend_name(const Presenter& presenter);

// "Software", "OpenGl" or "Vulkan".
std::string_view renderer_name(cli::Renderer renderer);

struct WindowAndPresenter {
    window::Window window;
    Presenter presenter;
};

// Makes the window from the attributes and its presenter for the backend.
// Whatever a failing step had made is gone when the error returns.
Result<WindowAndPresenter> create_presenter(const window::WindowAttributes& attributes, cli::Renderer renderer);

// Presents one frame of the three screens and the overlay; nothing for the
// presenter that shows nothing.
std::optional<PresentError> present(Presenter& presenter, const FrameScreens& screens, const OverlayFrame& overlay);
// The window's new inner size in pixels.
void resize(Presenter& presenter, std::uint32_t width, std::uint32_t height);
// Presenting blocks on the display: an OpenGL presenter, or a Vulkan one
// whose swapchain presents in FIFO mode.
bool paced_by_fifo(const Presenter& presenter);
// The options the presenter draws with; none for the one that shows nothing.
PresentOptions* present_options(Presenter& presenter);
// The Vulkan presenter's device when the hardware rasterizer may draw on it.
std::shared_ptr<orvane_core::GraphicsDevice> shared_device(const Presenter& presenter);

}  // namespace orvane::present

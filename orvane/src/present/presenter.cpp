/*
 * Makes a window together with the presenter that draws to it, and forwards later calls to
 * whichever backend was chosen. create_presenter picks OpenGL, Vulkan or none, and the result
 * travels as a variant beside its window. The remaining functions look at that variant: present
 * shows a frame, resize passes on a new size, and the others report on the backend or reach its
 * options and device. A backend that cannot start returns its error, and no other one is tried in
 * its place.
 */
#include "orvane/present/presenter.h"

#include <SDL2/SDL.h>

#include <algorithm>

#include <fmt/format.h>

#include "orvane/present/gl_presenter.h"
#include "orvane/present/vulkan_presenter.h"
#include "orvane/screens.h"
#include "orvane_core/graphics_device.h"

namespace orvane::present {

namespace {

// Joins several lambdas into one visitor for std::visit. Each alternative of the variant needs a
// case, so a new backend fails to compile until it is handled.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};

// The window with a GL configuration of 8-bit channels for a 3.3 core
// context; the library offers the one configuration it finds, with the most
// samples it has.
Result<WindowAndPresenter> create_opengl(const window::WindowAttributes& attributes) {
    // The attributes below can only be set once SDL's video part runs. SDL counts the starts, so
    // this one is paired with the quit further down.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::unexpected(Error{SDL_GetError()});
    for (SDL_GLattr channel : {SDL_GL_RED_SIZE, SDL_GL_GREEN_SIZE, SDL_GL_BLUE_SIZE, SDL_GL_ALPHA_SIZE})
        SDL_GL_SetAttribute(channel, 8);
    // SDL reads these attributes when it makes the window and the context, so they must be set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    auto made = window::make_window(attributes, SDL_WINDOW_OPENGL);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);  // the window holds its own start
    if (!made) return std::unexpected(Error{fmt::format("no OpenGL configuration: {}", made.error().message)});

    // Declared after the window, so an early return destroys the context before the window it
    // belongs to.
    OpenGlPresenter gl;
    // A borrowed pointer: the window handle stays the owner and leaves in the same pair.
    gl.surface = made->handle.get();
    gl.context.reset(SDL_GL_CreateContext(gl.surface));
    if (!gl.context) return std::unexpected(Error{fmt::format("could not create an OpenGL 3.3 context: {}", SDL_GetError())});
    // The window is the library's surface for its context.
    if (SDL_GL_MakeCurrent(gl.surface, gl.context.get()) != 0)
        return std::unexpected(Error{fmt::format("could not make the context current: {}", SDL_GetError())});
    // Presenting waits for the display where the driver can; where it cannot
    // the frame step paces alone.
    SDL_GL_SetSwapInterval(1);
    const auto [width, height] = window::inner_size(*made);
    // The context must be current by now, because the GL functions are looked up and called
    // through it. A side of 0 is raised to 1 so that the presenter starts with a usable size.
    auto presenter = create_gl_presenter(SDL_GL_GetProcAddress, std::max(width, 1u), std::max(height, 1u));
    if (!presenter) return std::unexpected(Error{std::move(presenter.error())});
    gl.gl = std::move(*presenter);
    return WindowAndPresenter{std::move(*made), std::move(gl)};
}

// Here SDL only makes a window fit for Vulkan; the device and the rest come from
// create_vulkan_presenter.
Result<WindowAndPresenter> create_vulkan(const window::WindowAttributes& attributes) {
    auto made = window::make_window(attributes, SDL_WINDOW_VULKAN);
    if (!made) return std::unexpected(std::move(made.error()));
    auto presenter = create_vulkan_presenter(*made);
    if (!presenter) return std::unexpected(Error{std::move(presenter.error())});
    return WindowAndPresenter{std::move(*made), std::move(*presenter)};
}

}  // namespace

void GlContextDeleter::operator()(void* context) const { SDL_GL_DeleteContext(context); }

// Names the backend actually held, in lower case, whereas renderer_name spells the one that was
// asked for.
std::string_view backend_name(const Presenter& presenter) {
    return std::visit(Overloaded{[](const NonePresenter&) { return std::string_view("none"); },
                                 [](const OpenGlPresenter&) { return std::string_view("opengl"); },
                                 [](const VulkanPresenterBox&) { return std::string_view("vulkan"); }},
                      presenter);
}

std::string_view renderer_name(cli::Renderer renderer) {
    switch (renderer) {
        case cli::Renderer::OpenGl: return "OpenGl";
        case cli::Renderer::Vulkan: return "Vulkan";
        case cli::Renderer::Software: break;
    }
    return "Software";
}

Result<WindowAndPresenter> create_presenter(const window::WindowAttributes& attributes, cli::Renderer renderer) {
    switch (renderer) {
        case cli::Renderer::OpenGl: return create_opengl(attributes);
        case cli::Renderer::Vulkan: return create_vulkan(attributes);
        case cli::Renderer::Software: break;
    }
    // Software gets a plain window and a presenter that draws nothing; any value outside the enum
    // lands here as well.
    auto made = window::make_window(attributes);
    if (!made) return std::unexpected(std::move(made.error()));
    return WindowAndPresenter{std::move(*made), NonePresenter{}};
}

// Only Vulkan can return an error. The GL branch relies on gl.gl being filled, as create_opengl
// leaves it, and must draw before it swaps, since the swap is what shows the finished picture.
std::optional<PresentError> present(Presenter& presenter, const FrameScreens& screens, const OverlayFrame& overlay) {
    return std::visit(Overloaded{[](NonePresenter&) { return std::optional<PresentError>{}; },
                                 [&](OpenGlPresenter& gl) {
                                     gl_present(*gl.gl, screens.top, screens.bottom, screens.right_eye, overlay);
                                     SDL_GL_SwapWindow(gl.surface);
                                     return std::optional<PresentError>{};
                                 },
                                 [&](VulkanPresenterBox& vulkan) { return present_frame(*vulkan, screens, overlay); }},
                      presenter);
}

void resize(Presenter& presenter, std::uint32_t width, std::uint32_t height) {
    // At most one of the two branches runs, and with no backend neither does.
    if (auto* vulkan = std::get_if<VulkanPresenterBox>(&presenter)) resize(**vulkan, width, height);
    // The GL surface is the window and follows it by itself; the presenter
    // draws to its new size.
    if (auto* gl = std::get_if<OpenGlPresenter>(&presenter); gl && gl->gl) resize_gl_presenter(*gl->gl, width, height);
}

bool paced_by_fifo(const Presenter& presenter) {
    return std::visit(Overloaded{[](const NonePresenter&) { return false; },
                                 [](const OpenGlPresenter&) { return true; },
                                 [](const VulkanPresenterBox& vulkan) { return vulkan->swapchain.paced_by_fifo; }},
                      presenter);
}

// Points into the presenter itself, so changes take effect in place and the pointer must not
// outlive the presenter or a change of backend. It is null when there is no backend.
PresentOptions* present_options(Presenter& presenter) {
    return std::visit(Overloaded{[](NonePresenter&) -> PresentOptions* { return nullptr; },
                                 [](OpenGlPresenter& gl) -> PresentOptions* { return &gl.gl->options; },
                                 [](VulkanPresenterBox& vulkan) -> PresentOptions* { return &vulkan->options; }},
                      presenter);
}

// Null for any backend but Vulkan, and for a Vulkan presenter that has no context to share. Each
// successful call wraps the context in a new GraphicsDevice, so callers should not compare these
// pointers to tell devices apart.
std::shared_ptr<orvane_core::GraphicsDevice> shared_device(const Presenter& presenter) {
    const auto* vulkan = std::get_if<VulkanPresenterBox>(&presenter);
    if (vulkan == nullptr) return nullptr;
    auto context = shared_context(**vulkan);
    if (!context) return nullptr;
    return std::make_shared<orvane_core::GraphicsDevice>(orvane_core::GraphicsDevice{std::move(context)});
}

}  // namespace orvane::present

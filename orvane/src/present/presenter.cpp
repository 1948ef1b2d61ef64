#include "orvane/present/presenter.h"

namespace orvane::present {

std::string_view backend_name(const Presenter& presenter) {
    return std::visit([](const NonePresenter&) { return std::string_view("none"); }, presenter);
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
        case cli::Renderer::OpenGl: return std::unexpected(Error{"the OpenGL presenter is not built yet"});
        case cli::Renderer::Vulkan: return std::unexpected(Error{"the Vulkan presenter is not built yet"});
        case cli::Renderer::Software: break;
    }
    auto made = window::make_window(attributes);
    if (!made) return std::unexpected(std::move(made.error()));
    return WindowAndPresenter{std::move(*made), NonePresenter{}};
}

}  // namespace orvane::present

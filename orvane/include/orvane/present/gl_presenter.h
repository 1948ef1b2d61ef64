#pragma once
// The OpenGL 3.3 presenter's drawing of the screens and the overlay, on the
// context its window holds current.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "orvane/present/frame.h"
#include "orvane/present/presenter.h"

namespace orvane::present {

struct GlPresenter {
    PresentOptions options;
};

// The context's function loader: a GL function's address by name.
using GlLoader = void* (*)(const char* name);

// Makes the GL presenter for a window of the given inner size, each side at
// least 1.
std::expected<std::unique_ptr<GlPresenter, GlPresenterDeleter>, std::string> create_gl_presenter(
    GlLoader loader, std::uint32_t width, std::uint32_t height);

}  // namespace orvane::present

#include "orvane/present/gl_presenter.h"

namespace orvane::present {

void GlPresenterDeleter::operator()(GlPresenter* presenter) const { delete presenter; }

std::expected<std::unique_ptr<GlPresenter, GlPresenterDeleter>, std::string> create_gl_presenter(GlLoader,
                                                                                                 std::uint32_t,
                                                                                                 std::uint32_t) {
    return std::unexpected(std::string{"the OpenGL presenter is not built yet"});
}

}  // namespace orvane::present

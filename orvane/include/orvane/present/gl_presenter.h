#pragma once
// The OpenGL 3.3 presenter's drawing of the screens and the overlay, on the
// context its window holds current. Each frame uploads the screen pictures
// it is given into three textures, clears the window, draws every screen
// quad with one oversized triangle of the plain or the stereo program, and
// paints the overlay's meshes over them with premultiplied alpha; swapping
// the window's buffers is the caller's.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "orvane/present/frame.h"
#include "orvane/present/gl_functions.h"
#include "orvane/present/presenter.h"

namespace orvane {
struct ScreenImage;  // orvane/screens.h
}

namespace orvane::present {

// One overlay texture and its size, which partial updates must fit.
struct GlOverlayTexture {
    GLuint name = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// This backend's overlay painter: the overlay's textures by id, its program
// and the vertex array of its one vertex and one index buffer, refilled for
// every mesh.
struct GlOverlayPainter {
    std::unordered_map<std::uint64_t, GlOverlayTexture> textures;
    GLuint program = 0;
    GLuint vertex_array = 0;
    GLuint vertex_buffer = 0;
    GLuint index_buffer = 0;
};

inline constexpr std::uint32_t gl_screen_textures = 3;  // top, bottom, top's right eye

// A name of 0 was never made; dropping the presenter skips it.
struct GlPresenter {
    GlFunctions gl;
    GlOverlayPainter overlay;
    // Each screen texture's size as last specified; (0, 0) before the first.
    std::array<std::array<std::uint32_t, 2>, gl_screen_textures> uploaded{};
    std::uint32_t width = 1;  // the window's inner size, each side at least 1
    std::uint32_t height = 1;
    GLuint plain_program = 0;
    GLuint stereo_program = 0;
    GLuint screen_vertex_array = 0;
    std::array<GLuint, gl_screen_textures> screen_textures{};
    PresentOptions options;
};

// Makes the GL presenter for a window of the given inner size, each side at
// least 1, on the context current on this thread: its functions, "OpenGL
// {version} on {renderer}" logged, both screen programs, the screen vertex
// array, the three screen textures and the overlay painter. A failure leaves
// no GL object behind.
std::expected<std::unique_ptr<GlPresenter, GlPresenterDeleter>, std::string> create_gl_presenter(
    GlLoader loader, std::uint32_t width, std::uint32_t height);

// Deletes every GL object the presenter made, with its context current.
void drop_gl_presenter(GlPresenter& presenter);

// A program of the vertex and fragment sources, each given in parts that
// are joined in order: "shader failed to compile: {log}", "program failed to
// link: {log}", "Unable to create Program object", "Unable to create Shader
// object". A failure leaves nothing behind.
std::expected<GLuint, std::string> build_gl_program(const GlFunctions& gl, std::span<const char* const> vertex,
                                                    std::span<const char* const> fragment);

// The overlay's program, vertex array and buffers, the layout of its 20-byte
// vertices set; no texture yet.
std::expected<GlOverlayPainter, std::string> create_gl_overlay_painter(const GlFunctions& gl);

// Makes the program current with the options' filter and orientation (and
// texture unit 0 for the picture); a uniform the program lacks is skipped.
void use_screen_program(const GlPresenter& presenter, GLuint program);

// The picture into screen texture `index`: replaced in place when its size
// is the one last specified, else specified anew at its size.
void upload_screen_texture(GlPresenter& presenter, std::uint32_t index, const ScreenImage& picture);

// One frame of the pictures and the overlay, drawn into the window's back
// buffer. A picture counts when it has both sides and all its pixels; one
// that does not is not uploaded, and the top and bottom screens are then not
// drawn (the right eye shows its texture's last picture).
void gl_present(GlPresenter& presenter, const ScreenImage& top, const ScreenImage& bottom,
                const ScreenImage& right_eye, const OverlayFrame& overlay);

// The window's new inner size, each side at least 1.
void resize_gl_presenter(GlPresenter& presenter, std::uint32_t width, std::uint32_t height);

}  // namespace orvane::present

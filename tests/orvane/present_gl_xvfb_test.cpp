// The OpenGL presenter on Mesa's llvmpipe, in a window on the virtual X
// server. The pictures are drawn into the window's back buffer and read
// back before any swap; a presenter given a smaller window size than the
// real one draws into the window's bottom-left corner, which is what is
// read. Its functions come through a loader that counts the objects made
// and deleted and can refuse a function or an object.
#include "orvane/present/gl_presenter.h"

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/present/layout.h"
#include "orvane/present/presenter.h"
#include "orvane/present/vulkan_presenter.h"
#include "orvane/screens.h"
#include "orvane/window/window.h"
#include "testkit/golden.h"
#include "testkit/testkit.h"
#include "testkit/vulkan_driver.h"
#include "present_pictures.h"
#include "window_pixels.h"

namespace {

using namespace orvane::present;
using namespace present_pictures;

// What the counting loader knows: the real functions it stands in front of,
// the objects alive, and what it refuses.
struct Loader {
    std::string missing;        // a name the loader has no address for
    std::string refused_kind;   // objects of this kind come back as 0
    // The kind is part of the key because GL numbers its kinds of object separately: a texture 1
    // and a buffer 1 can be alive together.
    std::set<std::pair<std::string, GLuint>> live;
    int tex_images = 0;
    int tex_sub_images = 0;
    // The driver's own functions, which the wrappers below forward to. They are null until the
    // fixture's `SetUp` has made a context and looked them up.
    PFNGLCREATEPROGRAMPROC create_program = nullptr;
    PFNGLDELETEPROGRAMPROC delete_program = nullptr;
    PFNGLCREATESHADERPROC create_shader = nullptr;
    PFNGLDELETESHADERPROC delete_shader = nullptr;
    PFNGLGENVERTEXARRAYSPROC gen_vertex_arrays = nullptr;
    PFNGLDELETEVERTEXARRAYSPROC delete_vertex_arrays = nullptr;
    PFNGLGENBUFFERSPROC gen_buffers = nullptr;
    PFNGLDELETEBUFFERSPROC delete_buffers = nullptr;
    PFNGLGENTEXTURESPROC gen_textures = nullptr;
    PFNGLDELETETEXTURESPROC delete_textures = nullptr;
    PFNGLTEXIMAGE2DPROC tex_image = nullptr;
    PFNGLTEXSUBIMAGE2DPROC tex_sub_image = nullptr;
};
// The loader is a plain function, so what it knows lives here, for one test
// at a time.
Loader* loader_state = nullptr;

// SDL needs a current GL context for this, so it is called after the context is made.
void* real(const char* name) { return SDL_GL_GetProcAddress(name); }

// A name of 0 is how GL reports that it made nothing, so it is not counted. The name is handed
// back so that a wrapper can return it directly.
GLuint made(const char* kind, GLuint name) {
    if (name != 0) loader_state->live.insert({kind, name});
    return name;
}
// Erasing a name that is not in the set does nothing, so deleting 0, which GL ignores, needs no
// case of its own.
void gone(const char* kind, GLuint name) { loader_state->live.erase({kind, name}); }
void made_names(const char* kind, GLsizei n, GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) made(kind, names[i]);
}
void gone_names(const char* kind, GLsizei n, const GLuint* names) {
    for (GLsizei i = 0; i < n; ++i) gone(kind, names[i]);
}
bool refused(const char* kind) { return loader_state->refused_kind == kind; }

// A refusal answers 0 without calling the driver, so there is no real object behind it to be left
// over.
GLuint APIENTRY create_program() {
    return refused("program") ? 0 : made("program", loader_state->create_program());
}
void APIENTRY delete_program(GLuint program) {
    gone("program", program);
    loader_state->delete_program(program);
}
GLuint APIENTRY create_shader(GLenum stage) {
    return refused("shader") ? 0 : made("shader", loader_state->create_shader(stage));
}
// A shader counts as gone from the moment its deletion is asked for, though GL keeps one that is
// still attached until its program lets go of it.
void APIENTRY delete_shader(GLuint shader) {
    gone("shader", shader);
    loader_state->delete_shader(shader);
}
// The functions that make several names return nothing, so a refusal shows as zeros written over
// the caller's names. Without the fill the caller would read whatever was there before.
void APIENTRY gen_vertex_arrays(GLsizei n, GLuint* names) {
    if (refused("vertex array")) {
        std::fill(names, names + n, 0u);
        return;
    }
    loader_state->gen_vertex_arrays(n, names);
    made_names("vertex array", n, names);
}
void APIENTRY delete_vertex_arrays(GLsizei n, const GLuint* names) {
    gone_names("vertex array", n, names);
    loader_state->delete_vertex_arrays(n, names);
}
void APIENTRY gen_buffers(GLsizei n, GLuint* names) {
    if (refused("buffer")) {
        std::fill(names, names + n, 0u);
        return;
    }
    loader_state->gen_buffers(n, names);
    made_names("buffer", n, names);
}
void APIENTRY delete_buffers(GLsizei n, const GLuint* names) {
    gone_names("buffer", n, names);
    loader_state->delete_buffers(n, names);
}
void APIENTRY gen_textures(GLsizei n, GLuint* names) {
    if (refused("texture")) {
        std::fill(names, names + n, 0u);
        return;
    }
    loader_state->gen_textures(n, names);
    made_names("texture", n, names);
}
void APIENTRY delete_textures(GLsizei n, const GLuint* names) {
    gone_names("texture", n, names);
    loader_state->delete_textures(n, names);
}
// Gives a texture its size and storage. It is counted apart from the replacement below, so that a
// test can tell which of the two an upload used.
void APIENTRY tex_image(GLenum target, GLint level, GLint internal, GLsizei width, GLsizei height, GLint border,
                        GLenum format, GLenum type, const void* pixels) {
    ++loader_state->tex_images;
    loader_state->tex_image(target, level, internal, width, height, border, format, type, pixels);
}
void APIENTRY tex_sub_image(GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height,
                            GLenum format, GLenum type, const void* pixels) {
    ++loader_state->tex_sub_images;
    loader_state->tex_sub_image(target, level, x, y, width, height, format, type, pixels);
}

// Has the plain signature the presenter takes for its loader, so its state comes through
// `loader_state`, which must be set first. The missing name is tested before the table, so a
// wrapped function can be withheld as well as an unwrapped one.
void* counting_loader(const char* name) {
    Loader& l = *loader_state;
    const std::string_view asked = name;
    if (asked == l.missing) return nullptr;
    // Just the functions that make, delete or upload are wrapped. Others, such as glDrawElements,
    // come straight from the driver and are not counted.
    const std::map<std::string_view, void*> wrapped = {
        {"glCreateProgram", reinterpret_cast<void*>(&create_program)},
        {"glDeleteProgram", reinterpret_cast<void*>(&delete_program)},
        {"glCreateShader", reinterpret_cast<void*>(&create_shader)},
        {"glDeleteShader", reinterpret_cast<void*>(&delete_shader)},
        {"glGenVertexArrays", reinterpret_cast<void*>(&gen_vertex_arrays)},
        {"glDeleteVertexArrays", reinterpret_cast<void*>(&delete_vertex_arrays)},
        {"glGenBuffers", reinterpret_cast<void*>(&gen_buffers)},
        {"glDeleteBuffers", reinterpret_cast<void*>(&delete_buffers)},
        {"glGenTextures", reinterpret_cast<void*>(&gen_textures)},
        {"glDeleteTextures", reinterpret_cast<void*>(&delete_textures)},
        {"glTexImage2D", reinterpret_cast<void*>(&tex_image)},
        {"glTexSubImage2D", reinterpret_cast<void*>(&tex_sub_image)},
    };
    auto found = wrapped.find(asked);
    return found == wrapped.end() ? real(name) : found->second;
}

// The driver's function under its own type, past the counting. The caller must name the type that
// belongs to the name, since the cast checks nothing.
template <class Function>
Function function(const char* name) {
    return reinterpret_cast<Function>(real(name));
}

// What a window pixel reads as where no screen is drawn.
constexpr Rgb black{0, 0, 0};
// The window library unloads the GL library with its last window, and
// Mesa's one-time set-up is then reachable from nothing: the leak check
// would blame blocks that are the driver's own. Holding the libraries for
// the whole run keeps them reachable.
void keep_gl_driver_loaded() {
    // RTLD_NODELETE keeps a library mapped even when its last handle is closed. The results are
    // ignored: a library that is not on this machine has nothing to hold.
    for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0", "libglapi.so.0",
                                "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        ::dlopen(library, RTLD_NOW | RTLD_NODELETE);
}

// A window with a 3.3 core context, as the program makes it, and a GL
// presenter on it through the counting loader.
struct PresentGlXvfb : ::testing::Test {
    // Runs once before the suite's first test, so the libraries are held before any of its windows
    // opens.
    static void SetUpTestSuite() { keep_gl_driver_loaded(); }
    // Large enough for the biggest pictures drawn: 1440 across for the side-by-side layout and 960
    // down for the stacked one.
    static constexpr std::uint32_t window_width = 1440;
    static constexpr std::uint32_t window_height = 960;
    testkit::LogCapture log{"info"};
    Loader loader;
    SDL_Window* window = nullptr;
    SDL_GLContext context = nullptr;
    std::unique_ptr<GlPresenter, GlPresenterDeleter> p;
    PFNGLREADPIXELSPROC read_pixels = nullptr;

    void SetUp() override {
        // Comes first because the wrappers go through this pointer, and no presenter can be made
        // without them.
        loader_state = &loader;
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // Eight bits a channel let the read-back colours be compared with the pictures' own bytes.
        // The attributes have to be set before the window is made, which is when SDL uses them.
        for (SDL_GLattr channel : {SDL_GL_RED_SIZE, SDL_GL_GREEN_SIZE, SDL_GL_BLUE_SIZE, SDL_GL_ALPHA_SIZE})
            SDL_GL_SetAttribute(channel, 8);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        window = SDL_CreateWindow("gl test", 0, 0, window_width, window_height, SDL_WINDOW_OPENGL);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        context = SDL_GL_CreateContext(window);
        ASSERT_NE(context, nullptr) << SDL_GetError();
        ASSERT_EQ(SDL_GL_MakeCurrent(window, context), 0) << SDL_GetError();
        loader.create_program = function<PFNGLCREATEPROGRAMPROC>("glCreateProgram");
        loader.delete_program = function<PFNGLDELETEPROGRAMPROC>("glDeleteProgram");
        loader.create_shader = function<PFNGLCREATESHADERPROC>("glCreateShader");
        loader.delete_shader = function<PFNGLDELETESHADERPROC>("glDeleteShader");
        loader.gen_vertex_arrays = function<PFNGLGENVERTEXARRAYSPROC>("glGenVertexArrays");
        loader.delete_vertex_arrays = function<PFNGLDELETEVERTEXARRAYSPROC>("glDeleteVertexArrays");
        loader.gen_buffers = function<PFNGLGENBUFFERSPROC>("glGenBuffers");
        loader.delete_buffers = function<PFNGLDELETEBUFFERSPROC>("glDeleteBuffers");
        loader.gen_textures = function<PFNGLGENTEXTURESPROC>("glGenTextures");
        loader.delete_textures = function<PFNGLDELETETEXTURESPROC>("glDeleteTextures");
        loader.tex_image = function<PFNGLTEXIMAGE2DPROC>("glTexImage2D");
        loader.tex_sub_image = function<PFNGLTEXSUBIMAGE2DPROC>("glTexSubImage2D");
        read_pixels = function<PFNGLREADPIXELSPROC>("glReadPixels");
    }
    // Kept out of `SetUp` so that a test can first tell the loader what to refuse.
    void make_presenter() {
        auto created = create_gl_presenter(counting_loader, window_width, window_height);
        ASSERT_TRUE(created) << created.error();
        p = std::move(*created);
        // GL keeps an error until it is asked for, so one left by creation would otherwise be
        // blamed on a later draw.
        ASSERT_EQ(p->gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    void TearDown() override {
        // The presenter goes while its context is still current, since its deletions are GL calls.
        // After that the set must be empty, which makes a leak check of each test that made a
        // presenter.
        if (p) {
            p.reset();
            EXPECT_EQ(loader.live, (std::set<std::pair<std::string, GLuint>>{}));
        }
        // The tests guard against a `SetUp` that stopped half way, as this runs then too. The
        // context goes before the window it was made for.
        if (context) SDL_GL_DeleteContext(context);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        loader_state = nullptr;
    }

    // One frame for a window of `width` x `height`, read back from the back
    // buffer's bottom-left corner, rows from the top; no GL error is left.
    testkit::Picture draw(std::uint32_t width, std::uint32_t height, const orvane::FrameScreens& screens,
                          const PresentOptions& options, const OverlayFrame& overlay = {}) {
        p->options = options;
        // This changes the presenter's idea of the size; the real window stays 1440 x 960.
        resize_gl_presenter(*p, width, height);
        gl_present(*p, screens.top, screens.bottom, screens.right_eye, overlay);
        // Four bytes a pixel make each row a multiple of four, so GL's default row alignment adds
        // no padding.
        std::vector<std::uint8_t> rows(std::size_t{width} * height * 4);
        read_pixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                    rows.data());
        EXPECT_EQ(p->gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        testkit::Picture picture{width, height, std::vector<std::uint8_t>(rows.size())};
        const std::size_t row = std::size_t{width} * 4;
        // GL's first row is the bottom one. With a height of 10, row 0 of the picture is copied
        // from row 9 of what was read.
        for (std::uint32_t y = 0; y < height; ++y)
            std::memcpy(picture.rgba.data() + y * row, rows.data() + (height - 1 - y) * row, row);
        // The window's alpha is no part of the picture, so it is made opaque and comparisons rest
        // on the colours.
        for (std::size_t i = 3; i < picture.rgba.size(); i += 4) picture.rgba[i] = 255;
        return picture;
    }
};

TEST_F(PresentGlXvfb, CreationLogsTheDriverAndDrawsWithTheFirstOptions) {
    make_presenter();
    const auto lines = log.messages("orvane_gpu::backend::gl");
    ASSERT_EQ(lines.size(), 1u);
    // "OpenGL 4.5 (Core Profile) Mesa 22.3.6 on llvmpipe (LLVM 15.0.6, 256 bits)"
    EXPECT_TRUE(lines[0].starts_with("OpenGL ")) << lines[0];
    EXPECT_NE(lines[0].find(" on llvmpipe (LLVM "), std::string::npos) << lines[0];
    EXPECT_EQ(p->options, PresentOptions{});
    EXPECT_EQ(p->width, window_width);
    EXPECT_EQ(p->height, window_height);
    // A size of 0 x 0 stands for nothing uploaded yet, so the first picture counts as a new size.
    EXPECT_EQ(p->uploaded, (std::array<std::array<std::uint32_t, 2>, 3>{}));
    EXPECT_NE(p->plain_program, 0u);
    EXPECT_NE(p->stereo_program, 0u);
    for (GLuint texture : p->screen_textures) EXPECT_NE(texture, 0u);
    EXPECT_TRUE(p->overlay.textures.empty());
    // Three screen textures, two screen programs and the overlay's, two
    // vertex arrays and two buffers; the shaders went after linking.
    std::map<std::string, int> kinds;
    for (const auto& [kind, name] : loader.live) ++kinds[kind];
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"buffer", 2}, {"program", 3}, {"texture", 3}, {"vertex array", 2}}));
}

TEST_F(PresentGlXvfb, FailedCreationsNameTheirCauseAndLeaveNothing) {
    struct Case {
        const char* missing;
        const char* refused_kind;
        const char* error;
    };
    // glGenVertexArrays is a wrapped function and glDrawElements an unwrapped one, so both ways
    // through the loader are refused once. The rest let the loading succeed and refuse an object
    // later in creation.
    const Case cases[] = {
        {"glGenVertexArrays", "", "the OpenGL driver lacks glGenVertexArrays"},
        {"glDrawElements", "", "the OpenGL driver lacks glDrawElements"},
        {"", "program", "Unable to create Program object"},
        {"", "shader", "Unable to create Shader object"},
        {"", "vertex array", "Unable to create VertexArray object"},
        {"", "texture", "Unable to create Texture object"},
        {"", "buffer", "Unable to create Buffer object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Both fields are set anew in each round, so a refusal does not carry over into the next
        // case.
        loader.missing = c.missing;
        loader.refused_kind = c.refused_kind;
        auto created = create_gl_presenter(counting_loader, 64, 64);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), c.error);
        // Objects made before the refused one have to be deleted on the way out; no presenter
        // exists that could delete them later.
        EXPECT_EQ(loader.live, (std::set<std::pair<std::string, GLuint>>{}));
    }
}

TEST_F(PresentGlXvfb, ProgramsThatDoNotBuildGiveTheDriversLog) {
    make_presenter();
    // The presenter's own objects are alive throughout, so a failed build is compared with this
    // set and not with an empty one.
    const auto before = loader.live;
    const char* vertex[] = {"#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n"};
    struct Case {
        const char* fragment;
        const char* starts;
    };
    // The first shader uses a name that is not declared, which fails at compiling. The second
    // compiles but has no main, which shows when the program is linked.
    const Case cases[] = {
        {"#version 330 core\nout vec4 c;\nvoid main() { c = no_such_value; }\n", "shader failed to compile: "},
        {"#version 330 core\nout vec4 c;\nvec4 helper() { return vec4(1.0); }\n", "program failed to link: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starts);
        const char* fragment[] = {c.fragment};
        auto built = build_gl_program(p->gl, vertex, fragment);
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().starts_with(c.starts)) << built.error();
        // The prefix alone would pass the check above; a longer text shows that the driver's log
        // was put behind it.
        EXPECT_GT(built.error().size(), std::string_view(c.starts).size()) << "no log";
        EXPECT_EQ(loader.live, before);
    }
    const char* good[] = {"#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n"};
    auto built = build_gl_program(p->gl, vertex, good);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(loader.live.size(), before.size() + 1);  // the program alone
    // The program belongs to the caller. Deleting it through the presenter's table also takes it
    // out of the counted set, which must be empty at the end.
    p->gl.glDeleteProgram(*built);
}

TEST_F(PresentGlXvfb, PixelsAndSharpEnlargeWithHardOrNarrowEdges) {
    make_presenter();
    // A 4 x 4 checker at 2.5 times: texel edges fall at window columns 2.5,
    // 5 and 7.5 (and the same rows).
    orvane::FrameScreens screens;
    screens.top = screen_picture(4, 4, checker);
    const testkit::Picture pixels = draw(10, 10, screens, square_top(orvane::settings::ScreenFilter::Pixels));
    expect_pixels_enlarged(pixels);

    // Sharp: only the window column or row that an edge crosses is blended.
    const testkit::Picture sharp = draw(10, 10, screens, square_top(orvane::settings::ScreenFilter::Sharp));
    // The edges at 2.5 and 7.5 cut through window columns 2 and 7. The one at 5 falls between
    // columns 4 and 5, so nothing is blended there.
    expect_sharp_enlarged(sharp);
}

TEST_F(PresentGlXvfb, ShrinkingAveragesUpToFourByFourTaps) {
    make_presenter();
    // Into 12 x 12: a picture of 24 spans 2 picture pixels a window pixel
    // (2 x 2 taps), one of 60 spans 5, past the cap of 4 x 4. Every filter
    // shrinks the same way.
    struct Case {
        std::uint32_t side;
        int taps;
        orvane::settings::ScreenFilter filter;
    };
    // 24 / 12 is 2 picture pixels to a window pixel, so 2 taps a side; 60 / 12 is 5, which is held
    // to 4.
    const Case cases[] = {
        {24, 2, orvane::settings::ScreenFilter::Smooth},
        {60, 4, orvane::settings::ScreenFilter::Smooth},
        {60, 4, orvane::settings::ScreenFilter::Pixels},
        {60, 4, orvane::settings::ScreenFilter::Sharp},
    };
    // Different along x and y, so swapped axes show up. The first two channels reach 59 * 4 = 236
    // at most and stay in a byte; the third is wrapped at 256.
    const auto gradient = [](std::uint32_t x, std::uint32_t y) {
        return Rgb{static_cast<int>(x * 4), static_cast<int>(y * 4), static_cast<int>((x * 7 + y * 3) % 256)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " with filter " << static_cast<int>(c.filter));
        orvane::FrameScreens screens;
        screens.top = screen_picture(c.side, c.side, gradient);
        const testkit::Picture shrunk = draw(12, 12, screens, square_top(c.filter));
        // How many picture pixels a window pixel covers along one side. It is the true span, so
        // capped taps are spread wider rather than leaving the rim out.
        const double covered = c.side / 12.0;
        for (std::uint32_t y = 0; y < 12; ++y) {
            for (std::uint32_t x = 0; x < 12; ++x) {
                const double u = (x + 0.5) / 12.0, v = (y + 0.5) / 12.0;
                std::array<double, 3> sum{};
                for (int ty = 0; ty < c.taps; ++ty) {
                    for (int tx = 0; tx < c.taps; ++tx) {
                        // Taps sit in the middle of equal parts of the covered span. For the
                        // picture of 24 they lie half a picture pixel to either side of the
                        // centre, so window column 0 averages the centres of picture columns 0 and
                        // 1. For 60 they lie at 0.625 and 1.875 pixels to either side.
                        const double du = ((tx + 0.5) / c.taps - 0.5) * covered / c.side;
                        const double dv = ((ty + 0.5) / c.taps - 0.5) * covered / c.side;
                        const auto tap =
                            bilinear(screens.top, std::clamp(u + du, 0.0, 1.0), std::clamp(v + dv, 0.0, 1.0));
                        for (int k = 0; k < 3; ++k) sum[k] += tap[k];
                    }
                }
                // llvmpipe weighs its bilinear samples in steps of 1/256.
                const Rgb seen = rgb_at(shrunk, x, y);
                // `bilinear` gives channels from 0 to 1, so the mean over all taps is scaled to
                // bytes before comparing.
                for (int k = 0; k < 3; ++k)
                    ASSERT_NEAR(seen[k], sum[k] / (c.taps * c.taps) * 255.0, 1.5)
                        << x << ", " << y << " channel " << k;
            }
        }
    }
}

TEST_F(PresentGlXvfb, TurningEastPutsThePicturesFirstColumnAlongTheTop) {
    make_presenter();
    // The picture's top-left 8 x 8 corner is white, its bottom-left one red.
    orvane::FrameScreens screens;
    // Marks on two corners settle the turn: with one alone, a turn and a mirrored turn could look
    // the same.
    screens.top = screen_picture(400, 240, [](std::uint32_t x, std::uint32_t y) {
        if (x < 8 && y < 8) return Rgb{255, 255, 255};
        if (x < 8 && y >= 232) return Rgb{255, 0, 0};
        return Rgb{0, 80, 0};
    });
    PresentOptions options;
    options.layout = orvane::settings::Layout::TopOnly;
    options.orientation = orvane::settings::Orientation::East;
    options.filter = orvane::settings::ScreenFilter::Pixels;
    // The window is the picture's size with its sides exchanged, so one picture pixel fills one
    // window pixel and the corners can be checked exactly.
    const testkit::Picture turned = draw(240, 400, screens, options);
    // A quarter turn clockwise: the first column runs along the top, its
    // first row at the right end and its last row at the left end.
    EXPECT_EQ(rgb_at(turned, 239, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(turned, 232, 7), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(turned, 0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(rgb_at(turned, 7, 7), (Rgb{255, 0, 0}));
    // Picture pixel (x, y) lands on window pixel (239 - y, x). So (231, 0) is picture pixel (0,
    // 8), and (239, 8) is (8, 0), each one step outside the white corner; (239, 399) is the far
    // end of the first row.
    EXPECT_EQ(rgb_at(turned, 231, 0), (Rgb{0, 80, 0}));
    EXPECT_EQ(rgb_at(turned, 239, 8), (Rgb{0, 80, 0}));
    EXPECT_EQ(rgb_at(turned, 239, 399), (Rgb{0, 80, 0}));
}

// The two eyes differ in all three channels, so a channel taken from the wrong eye is noticed.
constexpr Rgb left_colour{200, 100, 50};
constexpr Rgb right_colour{30, 60, 90};

// With the top screen alone, the stereo picture is the whole of what is drawn and the bottom
// screen plays no part.
PresentOptions stereo_options(orvane::settings::StereoMode stereo, bool swap) {
    PresentOptions options;
    options.layout = orvane::settings::Layout::TopOnly;
    options.stereo = stereo;
    options.swap_eyes = swap;
    return options;
}

TEST_F(PresentGlXvfb, StereoMixesBothEyes) {
    make_presenter();
    orvane::FrameScreens screens;
    // Flat pictures keep their colour when they are shrunk, so the scaling to 40 x 24 does not
    // disturb the expected mix.
    screens.top = flat(400, 240, left_colour);
    screens.right_eye = flat(400, 240, right_colour);
    struct Case {
        const char* name;
        bool swap;
        std::array<double, 3> expected;
    };
    // Swapping the eyes has to give the same result as exchanging the two pictures, so the second
    // case reverses the arguments.
    const Case cases[] = {
        {"anaglyph", false, anaglyph(left_colour, right_colour)},
        {"anaglyph, eyes swapped", true, anaglyph(right_colour, left_colour)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testkit::Picture mixed = draw(40, 24, screens, stereo_options(orvane::settings::StereoMode::Anaglyph,
                                                                             c.swap));
        // The first, a middle and the last row, both even and odd, so a mix that depended on the
        // row would not pass.
        for (std::uint32_t y : {0u, 11u, 23u}) {
            const Rgb seen = rgb_at(mixed, 20, y);
            for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(seen[channel], c.expected[channel], 1.0);
        }
    }

    // Interlaced rows count from the window's top: row 0 is the left eye,
    // or the right one with the eyes swapped.
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "interlaced, eyes swapped" : "interlaced");
        const testkit::Picture rows =
            draw(40, 23, screens, stereo_options(orvane::settings::StereoMode::Interlaced, swap));
        // Row 0 unswapped compares true with false and expects the left eye; swapped, it compares
        // true with true and expects the right one.
        for (std::uint32_t y = 0; y < 23; ++y)
            EXPECT_EQ(rgb_at(rows, 5, y), (y % 2 == 0) != swap ? left_colour : right_colour) << y;
    }

    // Without a right-eye picture the top screen is the left eye alone.
    screens.right_eye = orvane::ScreenImage{};
    EXPECT_EQ(rgb_at(draw(40, 24, screens, stereo_options(orvane::settings::StereoMode::Anaglyph, false)), 20, 12),
              left_colour);
}

TEST_F(PresentGlXvfb, UploadsRespecifyOnlyForANewSize) {
    make_presenter();
    // The first frame's bottom picture has no width: only the top is
    // uploaded and drawn.
    orvane::FrameScreens screens;
    screens.top = flat(400, 240, {220, 40, 40});
    // Width 0 with a height of 240 and an empty but present buffer: the size has to be looked at,
    // not just whether there is a buffer.
    screens.bottom = orvane::ScreenImage{std::make_shared<std::vector<std::uint8_t>>(), 0, 240, std::nullopt};
    const testkit::Picture first = draw(400, 480, screens, PresentOptions{});
    EXPECT_EQ(rgb_at(first, 200, 120), (Rgb{220, 40, 40}));
    EXPECT_EQ(rgb_at(first, 200, 360), black);
    EXPECT_EQ(loader.tex_images, 1);
    EXPECT_EQ(loader.tex_sub_images, 0);
    // The size is recorded for the top texture, while the skipped bottom one keeps 0 x 0.
    EXPECT_EQ(p->uploaded[0], (std::array<std::uint32_t, 2>{400, 240}));
    EXPECT_EQ(p->uploaded[1], (std::array<std::uint32_t, 2>{0, 0}));

    // The same size is replaced in place; a new one is specified once, then
    // replaced in place again.
    struct Step {
        std::uint32_t width, height;
        int tex_images, tex_sub_images;
    };
    // The counts run on from the first frame, which left 1 and 0. The same 400 x 240 adds a
    // replacement, 800 x 480 adds one specification, and the two repeats add a replacement each.
    const Step steps[] = {{400, 240, 1, 1}, {800, 480, 2, 1}, {800, 480, 2, 2}, {800, 480, 2, 3}};
    // With no bottom picture, both counters belong to the top texture alone.
    screens.bottom = {};
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.width << " x " << step.height);
        // Green follows the first frame's red, so the first step fails if the replacement is
        // counted but the old picture is still shown.
        screens.top = flat(step.width, step.height, {40, 200, 40});
        const testkit::Picture shown = draw(400, 480, screens, PresentOptions{});
        EXPECT_EQ(rgb_at(shown, 200, 120), (Rgb{40, 200, 40}));
        EXPECT_EQ(loader.tex_images, step.tex_images);
        EXPECT_EQ(loader.tex_sub_images, step.tex_sub_images);
        screens.top = flat(step.width, step.height, {220, 40, 40});
    }
    EXPECT_EQ(p->uploaded[0], (std::array<std::uint32_t, 2>{800, 480}));
}

TEST_F(PresentGlXvfb, AScreenWithoutAPictureThisFrameIsNotDrawn) {
    make_presenter();
    // A picture missing, short of its pixels, or kept on the GPU (which this
    // presenter never reads) leaves its screen black, even though its
    // texture still holds the last frame's picture.
    orvane::FrameScreens both;
    both.top = flat(400, 240, {220, 40, 40});
    both.bottom = flat(320, 240, {40, 90, 220});
    struct Case {
        const char* name;
        orvane::ScreenImage top;
    };
    // The short buffer lacks one byte of the 384,000 that 400 x 240 pixels need; uploading it
    // would read past its end. The picture on the GPU has a size but no bytes at all.
    const Case cases[] = {
        {"no picture", orvane::ScreenImage{}},
        {"too few pixels",
         orvane::ScreenImage{std::make_shared<std::vector<std::uint8_t>>(400 * 240 * 4 - 1), 400, 240, std::nullopt}},
        {"on the GPU", orvane::ScreenImage{nullptr, 400, 240, orvane::GpuPlace{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Draws good pictures first in each round, so the red one is in the texture again when the
        // unusable one comes.
        const testkit::Picture drawn = draw(400, 480, both, PresentOptions{});
        EXPECT_EQ(rgb_at(drawn, 200, 120), (Rgb{220, 40, 40}));
        orvane::FrameScreens next = both;
        next.top = c.top;
        const testkit::Picture shown = draw(400, 480, next, PresentOptions{});
        EXPECT_EQ(rgb_at(shown, 200, 120), black);
        // The good bottom picture must still be drawn in the same frame: one unusable screen does
        // not cost the other.
        EXPECT_EQ(rgb_at(shown, 200, 360), (Rgb{40, 90, 220}));
    }
    // Bottom missing, top shown.
    orvane::FrameScreens top_only = both;
    top_only.bottom = {};
    const testkit::Picture shown = draw(400, 480, top_only, PresentOptions{});
    EXPECT_EQ(rgb_at(shown, 200, 120), (Rgb{220, 40, 40}));
    EXPECT_EQ(rgb_at(shown, 200, 360), black);
}

TEST_F(PresentGlXvfb, TheTestPatternInTheWindowsLayouts) {
    make_presenter();
    // The same pictures as the Vulkan presenter's, which the program's
    // window checks compare their screenshots with.
    orvane::FrameScreens screens;
    screens.top = flat(400, 240, {220, 40, 40});
    screens.bottom = flat(320, 240, {40, 90, 220});
    struct Case {
        const char* golden;
        orvane::settings::Layout layout;
        std::uint32_t width, height;
    };
    // Both sizes show the screens at exactly twice their size: stacked they are 400 x 480, side by
    // side 400 + 320 = 720 x 240. No edge falls inside a window pixel, which lets the comparison
    // be exact.
    const Case cases[] = {
        {"window-test-pattern-stacked", orvane::settings::Layout::Stacked, 800, 960},
        {"window-test-pattern-side-by-side", orvane::settings::Layout::SideBySide, 1440, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        PresentOptions options;
        options.layout = c.layout;
        EXPECT_TRUE(testkit::matches_golden(c.golden, draw(c.width, c.height, screens, options)));
    }
}

TEST_F(PresentGlXvfb, TheOverlayIsDrawnOverTheScreens) {
    make_presenter();
    const PresentOptions options = square_top(orvane::settings::ScreenFilter::Pixels);
    const testkit::Picture picture = draw(64, 64, grey_screen(), options, synthetic_overlay());
    // Blending may round differently from one driver to another, hence the allowance of 1 a
    // channel.
    EXPECT_TRUE(testkit::matches_golden_within("overlay-synthetic", picture, 1));
    EXPECT_EQ(rgb_at(picture, 6, 6), (Rgb{255, 0, 0}));
    EXPECT_EQ(rgb_at(picture, 26, 6), (Rgb{0, 255, 0}));
    EXPECT_EQ(rgb_at(picture, 50, 10), (Rgb{100, 100, 100}));  // cut by the clip
    const Rgb blended = rgb_at(picture, 16, 48);
    // The source is already multiplied by its alpha: 128 of red is added to what remains of the
    // grey 100, which is 127 / 255 of it. That gives about 178 in red and 50 in green.
    EXPECT_NEAR(blended[0], 128 + 100.0 * 127 / 255, 1.0);
    EXPECT_NEAR(blended[1], 100.0 * 127 / 255, 1.0);

    // The next frame draws the same without texture changes; once the
    // textures are freed no mesh is drawn and they are gone.
    OverlayFrame again = synthetic_overlay();
    // Textures belong to the presenter from the frame that sets them, so later frames can name
    // them without sending the pixels again.
    again.texture_sets.clear();
    EXPECT_EQ(draw(64, 64, grey_screen(), options, again).rgba, picture.rgba);
    again.texture_frees = {1, 2, 3, 99};
    // This frame's picture is not looked at; what matters is that the frees have been carried out
    // by its end.
    draw(64, 64, grey_screen(), options, again);
    EXPECT_TRUE(p->overlay.textures.empty());
    again.texture_frees.clear();
    const testkit::Picture bare = draw(64, 64, grey_screen(), options, again);
    EXPECT_EQ(rgb_at(bare, 6, 6), (Rgb{100, 100, 100}));
    // Counts the driver's objects as well, since an emptied table alone would not show that the GL
    // textures were deleted.
    std::size_t textures = 0;
    for (const auto& [kind, name] : loader.live) textures += kind == "texture";
    EXPECT_EQ(textures, 3u);  // the screens' own
}

TEST_F(PresentGlXvfb, MeshesAndUpdatesThatCannotBeUsedAreSkipped) {
    make_presenter();
    const PresentOptions options = square_top(orvane::settings::ScreenFilter::Pixels);
    OverlayFrame made;
    // Texture 7 is 2 x 2 and white, 16 bytes in all. The meshes below use it, so one that was
    // wrongly drawn would stand out against the grey screen.
    made.texture_sets.push_back({7, std::nullopt, 2, 2, std::vector<std::uint8_t>(16, 255), 0});
    draw(64, 64, grey_screen(), options, made);
    // The GL name is remembered to tell later whether the texture was changed in place or made
    // anew.
    const GLuint texture = p->overlay.textures.at(7).name;

    OverlayMesh without_indices = quad(4, 4, 28, 28, white, 7, whole_window);
    without_indices.indices.clear();
    OverlayMesh past_its_vertices = quad(4, 4, 28, 28, white, 7, whole_window);
    // The quad has four vertices, numbered 0 to 3, so 4 is the first index outside them.
    past_its_vertices.indices[2] = 4;
    OverlayMesh short_vertices = quad(4, 4, 28, 28, white, 7, whole_window);
    // A vertex takes 20 bytes, so this leaves 79 of the 80: the last vertex starts inside the data
    // but does not end there.
    short_vertices.vertices.resize(3 * 20 + 19);  // the fourth vertex is cut
    struct Case {
        const char* name;
        OverlayFrame overlay;
    };
    const auto meshes = [](OverlayMesh mesh) {
        OverlayFrame overlay;
        overlay.meshes.push_back(std::move(mesh));
        return overlay;
    };
    // Puts a texture change and a good quad using texture 7 into one frame, so what the change did
    // to the texture can be seen in the same picture.
    const auto updates = [](TextureSet change) {
        OverlayFrame overlay;
        overlay.texture_sets.push_back(std::move(change));
        overlay.meshes.push_back(quad(4, 4, 28, 28, white, 7, whole_window));
        return overlay;
    };
    // The first two clips start at or beyond the window's edge of 64, and the third has its left
    // and right both at 10, so none leaves an area to draw.
    const Case cases[] = {
        {"clipped right of the window", meshes(quad(4, 4, 28, 28, white, 7, {70, 0, 90, 64}))},
        {"clipped below the window", meshes(quad(4, 4, 28, 28, white, 7, {0, 64, 64, 90}))},
        {"an empty clip", meshes(quad(4, 4, 28, 28, white, 7, {10, 10, 10, 30}))},
        {"without indices", meshes(without_indices)},
        {"an index past its vertices", meshes(past_its_vertices)},
        {"too few vertex bytes", meshes(short_vertices)},
        {"an unknown texture", meshes(quad(4, 4, 28, 28, white, 8, whole_window))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testkit::Picture seen = draw(64, 64, grey_screen(), options, c.overlay);
        // Looks at every third pixel, 484 of them, which is fine enough to meet any part of a quad
        // 24 pixels wide.
        for (std::uint32_t y = 0; y < 64; y += 3)
            for (std::uint32_t x = 0; x < 64; x += 3)
                ASSERT_EQ(rgb_at(seen, x, y), (Rgb{100, 100, 100})) << x << ", " << y;
    }

    // Updates that cannot be applied change nothing and leave no error:
    // the white texture stays white.
    const TextureSet red_corner{7, std::array<std::uint32_t, 2>{1, 1}, 1, 1, {255, 0, 0, 255}, 0};
    // The second update starts at column 1 and is 2 wide, so it would reach 3 in a texture of 2.
    // The third has 3 bytes for a pixel of 4. The last names a known id, so failing to make the
    // new texture must not lose the old one.
    const Case skipped[] = {
        {"an update of an unknown id", updates({9, std::array<std::uint32_t, 2>{0, 0}, 1, 1, {255, 0, 0, 255}, 0})},
        {"an update past its texture", updates({7, std::array<std::uint32_t, 2>{1, 1}, 2, 1,
                                                {255, 0, 0, 255, 255, 0, 0, 255}, 0})},
        {"an update short of its pixels", updates({7, std::array<std::uint32_t, 2>{0, 0}, 1, 1, {255, 0, 0}, 0})},
        {"a new texture of no width", updates({7, std::nullopt, 0, 1, {}, 0})},
    };
    for (const Case& c : skipped) {
        SCOPED_TRACE(c.name);
        const testkit::Picture seen = draw(64, 64, grey_screen(), options, c.overlay);
        // The quad runs from 4 to 28 and its texels meet at 16, so these two points look at the
        // first and the last of the four texels.
        EXPECT_EQ(rgb_at(seen, 6, 6), (Rgb{255, 255, 255}));
        EXPECT_EQ(rgb_at(seen, 26, 26), (Rgb{255, 255, 255}));
        // An unchanged name shows that the texture was not deleted and made again.
        EXPECT_EQ(p->overlay.textures.at(7).name, texture);
    }
    // A fitting update changes its rectangle only.
    const testkit::Picture updated = draw(64, 64, grey_screen(), options, updates(red_corner));
    EXPECT_EQ(rgb_at(updated, 6, 6), (Rgb{255, 255, 255}));
    EXPECT_EQ(rgb_at(updated, 26, 26), (Rgb{255, 0, 0}));
    // A whole update of a known id replaces its texture.
    draw(64, 64, grey_screen(), options, updates({7, std::nullopt, 1, 1, {0, 0, 255, 255}, 0}));
    // A freed name may be handed out again by GL, so a different name together with the old one
    // gone asks that the new texture is made before the old is deleted.
    EXPECT_NE(p->overlay.textures.at(7).name, texture);
    EXPECT_EQ(loader.live.count({"texture", texture}), 0u);
}

// The presenter as the program makes it, in a window it resizes.
struct PresentGlXvfbWindow : ::testing::Test {
    // This suite has no window or loader of its own: `create_presenter` makes both window and
    // context, and the GL functions are not counted here.
    static void SetUpTestSuite() { keep_gl_driver_loaded(); }
    testkit::LogCapture log{"info"};
    const orvane::window::WindowAttributes attributes{640, 480, "gl presenter test", orvane::window::class_name};
};

TEST_F(PresentGlXvfbWindow, ManyFramesWithResizesLeaveNoGlError) {
    auto made = create_presenter(attributes, orvane::cli::Renderer::OpenGl);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(backend_name(made->presenter), "opengl");
    EXPECT_TRUE(paced_by_fifo(made->presenter));
    ASSERT_NE(present_options(made->presenter), nullptr);
    // A reference into the presenter held by `made`, good for as long as that lives. It gives the
    // test the sizes and GL's error state.
    GlPresenter& gl = *std::get<OpenGlPresenter>(made->presenter).gl;
    EXPECT_EQ(gl.width, 640u);
    EXPECT_EQ(gl.height, 480u);

    orvane::FrameScreens screens;
    screens.top = flat(400, 240, {220, 40, 40});
    screens.bottom = flat(320, 240, {40, 90, 220});
    OverlayFrame overlay = synthetic_overlay();
    const std::array<std::uint32_t, 2> sizes[] = {{900, 700}, {333, 201}, {1, 1}, {1280, 720}, {640, 480}};
    for (int frame = 0; frame < 300; ++frame) {
        // True at frames 30, 90, 150, 210 and 270, which pick sizes 0 to 4 in turn. Each size then
        // stays for a stretch of frames, 1 x 1 among them.
        if (frame % 60 == 30) {
            const auto [width, height] = sizes[frame / 60];
            SDL_SetWindowSize(made->window.handle.get(), static_cast<int>(width), static_cast<int>(height));
            // The presenter is told at once instead of waiting for a window event, so for a few
            // frames its size and the real window's may differ. That must not raise a GL error
            // either.
            resize(made->presenter, width, height);
            EXPECT_EQ(gl.width, width);
            EXPECT_EQ(gl.height, height);
        }
        // The layout changes with every frame and the others after 7, 11 and 13, so their changes
        // drift apart and many combinations come up in 300 frames.
        PresentOptions& options = *present_options(made->presenter);
        options.layout = static_cast<orvane::settings::Layout>(frame % 5);
        options.stereo = static_cast<orvane::settings::StereoMode>(frame / 7 % 5);
        options.orientation = static_cast<orvane::settings::Orientation>(frame / 11 % 4);
        options.filter = static_cast<orvane::settings::ScreenFilter>(frame / 13 % 3);
        // Even frames carry a right eye and odd ones do not, so the stereo modes also run with
        // that picture missing.
        screens.right_eye = frame % 2 == 0 ? flat(400, 240, {30, 60, 90}) : orvane::ScreenImage{};
        EXPECT_FALSE(present(made->presenter, screens, overlay)) << frame;
        ASSERT_EQ(gl.gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << frame;
        // The textures are sent with the first frame only; the other 299 draw from what the
        // presenter kept, through all the resizes.
        overlay.texture_sets.clear();
    }
    // The size given never falls below 1 a side.
    resize(made->presenter, 0, 0);
    EXPECT_EQ(gl.width, 1u);
    EXPECT_EQ(gl.height, 1u);
    // Shows that a frame can still be drawn at the smallest size.
    EXPECT_FALSE(present(made->presenter, screens, overlay));
    EXPECT_EQ(gl.gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Both presenters given the same stereo pictures, each in a window of its
// own, agree to within 1 a channel.
TEST_F(PresentGlXvfbWindow, AnaglyphEqualsTheVulkanPresenters) {
    testkit::keep_vulkan_driver_loaded();
    orvane::FrameScreens screens;
    screens.top = flat(400, 240, left_colour);
    screens.right_eye = flat(400, 240, right_colour);
    const PresentOptions options = stereo_options(orvane::settings::StereoMode::Anaglyph, false);
    // Has the proportions of the 400 x 240 picture, so the top screen alone fills it and its
    // middle is sure to be picture.
    const orvane::window::WindowAttributes small{200, 120, "anaglyph", orvane::window::class_name};

    // Runs the same steps for either renderer. The window and presenter end with the call, so the
    // two are never open together, and an empty result stands for a failure already reported.
    const auto shown = [&](orvane::cli::Renderer renderer) -> std::optional<Rgb> {
        auto made = create_presenter(small, renderer);
        EXPECT_TRUE(made) << made.error().message;
        if (!made) return std::nullopt;
        *present_options(made->presenter) = options;
        // The first Vulkan frames may meet a swapchain still being made.
        for (int frame = 0; frame < 5; ++frame) {
            auto failed = present(made->presenter, screens, OverlayFrame{});
            // A swapchain that is out of date is let pass in any of the five frames; any other
            // failure is an error.
            if (failed) EXPECT_TRUE(std::holds_alternative<OutOfDate>(*failed)) << frame;
        }
        // Presenting hands work to the GPU and returns, so Vulkan is waited for before the window
        // is looked at.
        if (auto* vulkan = std::get_if<VulkanPresenterBox>(&made->presenter))
            (*vulkan)->device->functions().vkDeviceWaitIdle((*vulkan)->device->device());
        // The picture reaches the window through the X server in its own time, so it is given a
        // moment before the pixels are taken.
        SDL_Delay(200);
        const testkit::Picture picture = window_pixels(made->window.handle.get());
        EXPECT_EQ(picture.width, 200u);
        // A picture of another size would make the reading at (100, 60) meaningless or out of
        // range.
        if (picture.width != 200u || picture.height != 120u) return std::nullopt;
        return rgb_at(picture, 100, 60);
    };
    const auto vulkan = shown(orvane::cli::Renderer::Vulkan);
    const auto gl = shown(orvane::cli::Renderer::OpenGl);
    ASSERT_TRUE(vulkan && gl);
    const auto expected = anaglyph(left_colour, right_colour);
    for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR((*gl)[channel], (*vulkan)[channel], 1) << channel;
        // The formula is checked as well, so two presenters that are wrong in the same way do not
        // pass by agreeing.
        EXPECT_NEAR((*gl)[channel], expected[channel], 1.0) << channel;
    }
}

}  // namespace

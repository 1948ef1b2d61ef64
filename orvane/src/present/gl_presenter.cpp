/*
 * Draws a frame with OpenGL: the pictures of two screens and a right eye, then an overlay of
 * textured meshes on top. create_gl_presenter loads the driver's functions first, then makes
 * programs, textures and buffers, which the presenter owns until drop_gl_presenter deletes them.
 * In gl_present the pictures go to their textures, compose_screens gives the quads to draw, and
 * the overlay's texture changes, meshes and texture frees follow in that order. A GL name of 0
 * stands for an object not made, so one cleanup also serves a half-built presenter. The OpenGL
 * context must be current on the calling thread.
 */
#include "orvane/present/gl_presenter.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvane/present/glsl.h"
#include "orvane/present/layout.h"
#include "orvane/present/overlay_use.h"
#include "orvane/screens.h"
#include "platform/guest_math.h"
#include "platform/log.h"

namespace orvane::present {

namespace {

constexpr std::string_view log_target = "orvane_gpu::backend::gl";

// The parts of each program's sources, joined in order by the driver.
constexpr const char* screen_vertex[] = {glsl::gl_screen_vert};
// The order counts: the driver reads the parts as one text, and GLSL wants a name declared before
// its use.
constexpr const char* plain_fragment[] = {glsl::gl_screen_common_glsl, glsl::shown_glsl, glsl::gl_screen_plain_glsl};
constexpr const char* stereo_fragment[] = {glsl::gl_screen_common_glsl, glsl::shown_glsl, glsl::stereo_glsl,
                                           glsl::gl_screen_stereo_glsl};
constexpr const char* overlay_vertex[] = {glsl::gl_overlay_vert};
constexpr const char* overlay_fragment[] = {glsl::gl_overlay_frag};

// glGetString gives null on an error, and a std::string can't be built from null.
std::string text_of(const GLubyte* text) {
    return text == nullptr ? std::string{} : std::string{reinterpret_cast<const char*>(text)};
}

// A shader's or a program's info log.
template <class Length, class Read>
std::string info_log(GLuint object, Length length_of, Read read) {
    GLint length = 0;
    length_of(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) return {};
    // GL_INFO_LOG_LENGTH counts the closing zero and written does not, so a log of 10 characters
    // is read into 11 bytes and cut to 10. The clamp keeps the new size within the buffer.
    std::string log(static_cast<std::size_t>(length), '\0');
    GLsizei written = 0;
    read(object, length, &written, log.data());
    log.resize(static_cast<std::size_t>(std::clamp<GLsizei>(written, 0, length)));
    return log;
}

// On success the caller owns the shader; on failure it is already deleted.
std::expected<GLuint, std::string> compile_shader(const GlFunctions& gl, GLenum stage,
                                                  std::span<const char* const> parts) {
    const GLuint shader = gl.glCreateShader(stage);
    if (shader == 0) return std::unexpected(std::string{"Unable to create Shader object"});
    // With no lengths given, each part must end in a zero byte.
    gl.glShaderSource(shader, static_cast<GLsizei>(parts.size()), parts.data(), nullptr);
    gl.glCompileShader(shader);
    GLint compiled = GL_FALSE;
    gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        // Read before the shader is deleted, since its log goes with it.
        std::string log = info_log(shader, gl.glGetShaderiv, gl.glGetShaderInfoLog);
        gl.glDeleteShader(shader);
        return std::unexpected(fmt::format("shader failed to compile: {}", log));
    }
    return shader;
}

// This and the two makers below return 0 when the driver makes nothing, as name then keeps its
// first value; the callers test for that.
GLuint make_vertex_array(const GlFunctions& gl) {
    GLuint name = 0;
    gl.glGenVertexArrays(1, &name);
    return name;
}
GLuint make_texture(const GlFunctions& gl) {
    GLuint name = 0;
    gl.glGenTextures(1, &name);
    return name;
}
GLuint make_buffer(const GlFunctions& gl) {
    GLuint name = 0;
    gl.glGenBuffers(1, &name);
    return name;
}

// Also works on a painter that was only partly built, since names still 0 are passed over. The
// reset at the end makes a second call harmless.
void delete_overlay_painter(const GlFunctions& gl, GlOverlayPainter& painter) {
    for (auto& [id, texture] : painter.textures) gl.glDeleteTextures(1, &texture.name);
    painter.textures.clear();
    if (painter.index_buffer != 0) gl.glDeleteBuffers(1, &painter.index_buffer);
    if (painter.vertex_buffer != 0) gl.glDeleteBuffers(1, &painter.vertex_buffer);
    if (painter.vertex_array != 0) gl.glDeleteVertexArrays(1, &painter.vertex_array);
    if (painter.program != 0) gl.glDeleteProgram(painter.program);
    painter = {};
}

// A picture worth drawing: both sides and every pixel of them.
bool present_picture(const ScreenImage& picture) {
    // Counted in 64 bits: 32768 by 32768 pixels of 4 bytes is 2^32, which would wrap to 0 in 32
    // bits and let a buffer of any size pass.
    return picture.width != 0 && picture.height != 0 && picture.pixels &&
           picture.pixels->size() >= std::uint64_t{picture.width} * picture.height * 4;
}

// GL takes signed sizes, so 3000000000 becomes 2147483647 here instead of turning negative.
GLsizei side(std::uint32_t value) {
    return static_cast<GLsizei>(std::min<std::uint32_t>(value, static_cast<std::uint32_t>(INT32_MAX)));
}

// The program must be the one in use, because glUniform writes to the current program. A uniform
// the linked program lacks has location -1 and is passed over. Callers spell out GLint or GLfloat
// to choose between the two overloads.
void set_uniform(const GlFunctions& gl, GLuint program, const char* name, GLint value) {
    const GLint at = gl.glGetUniformLocation(program, name);
    if (at >= 0) gl.glUniform1i(at, value);
}
void set_uniform(const GlFunctions& gl, GLuint program, const char* name, GLfloat value) {
    const GLint at = gl.glGetUniformLocation(program, name);
    if (at >= 0) gl.glUniform1f(at, value);
}

// The unit stays active afterwards, so the order of two calls decides where later glBindTexture
// calls land.
void bind_on_unit(const GlFunctions& gl, GLenum unit, GLuint texture) {
    gl.glActiveTexture(unit);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
}

// A quad's viewport: its corner and sides truncated to whole pixels with
// the window's rows counted from the bottom.
void set_viewport(const GlPresenter& p, const ScreenQuad& quad) {
    // With a window 960 high, a quad at y 0 and 480 high gets its bottom at 480, the upper half in
    // GL's terms.
    const double bottom =
        static_cast<double>(p.height) - static_cast<double>(quad.y) - static_cast<double>(quad.height);
    p.gl.glViewport(platform::saturate_to_i32(quad.x), platform::saturate_to_i32(bottom),
                    std::max(platform::saturate_to_i32(quad.width), 0),
                    std::max(platform::saturate_to_i32(quad.height), 0));
}

// A quad whose top or bottom picture is missing is left out, and the black of the clear shows
// there. The screen vertex array must be bound by the caller.
void draw_screens(GlPresenter& p, bool top_present, bool bottom_present, bool right_present) {
    const GlFunctions& gl = p.gl;
    for (const ScreenQuad& quad : compose_screens(p.width, p.height, p.options, right_present)) {
        switch (quad.kind) {
            case QuadKind::TopLeft:
                if (!top_present) continue;
                use_screen_program(p, p.plain_program);
                bind_on_unit(gl, GL_TEXTURE0, p.screen_textures[0]);
                break;
            case QuadKind::TopRight:
                // Its texture keeps the last right eye it was given.
                use_screen_program(p, p.plain_program);
                bind_on_unit(gl, GL_TEXTURE0, p.screen_textures[2]);
                break;
            case QuadKind::Bottom:
                if (!bottom_present) continue;
                use_screen_program(p, p.plain_program);
                bind_on_unit(gl, GL_TEXTURE0, p.screen_textures[1]);
                break;
            case QuadKind::TopStereo:
                if (!top_present) continue;
                use_screen_program(p, p.stereo_program);
                set_uniform(gl, p.stereo_program, "right_eye", GLint{1});
                // Anaglyph is 1 in the shader, and any other mode that reaches this quad is 2.
                set_uniform(gl, p.stereo_program, "stereo",
                            GLint{p.options.stereo == settings::StereoMode::Anaglyph ? 1 : 2});
                set_uniform(gl, p.stereo_program, "swap", GLint{p.options.swap_eyes ? 1 : 0});
                set_uniform(gl, p.stereo_program, "height", static_cast<GLfloat>(p.height));
                // Unit 0 comes last and so stays active, which is where the texture changes after
                // this, naming no unit themselves, do their binding.
                bind_on_unit(gl, GL_TEXTURE1, p.screen_textures[2]);
                bind_on_unit(gl, GL_TEXTURE0, p.screen_textures[0]);
                break;
        }
        set_viewport(p, quad);
        // One triangle without vertex data: the bound vertex array has no attributes enabled, so
        // the vertex shader makes the corners itself. The viewport set above limits it to the
        // quad.
        gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    }
}

// One texture change of the overlay, or nothing when it cannot be used.
void apply_texture_set(const GlFunctions& gl, GlOverlayPainter& painter, const TextureSet& change) {
    if (!texture_set_complete(change)) return;
    // With a position, the change patches part of a texture already held; an id not known is
    // ignored. Without one, it makes a whole new texture under that id.
    if (change.position) {
        auto found = painter.textures.find(change.id);
        if (found == painter.textures.end()) return;
        // Reaching past the texture would be refused by the driver and leave
        // its error pending.
        if (!texture_set_fits(change, found->second.width, found->second.height)) return;
        gl.glBindTexture(GL_TEXTURE_2D, found->second.name);
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, side((*change.position)[0]), side((*change.position)[1]),
                           side(change.width), side(change.height), GL_RGBA, GL_UNSIGNED_BYTE, change.pixels.data());
        return;
    }
    // The new texture is made before the old one is touched, so when that fails the id keeps its
    // earlier picture.
    const GLuint name = make_texture(gl);
    if (name == 0) return;
    auto [at, inserted] = painter.textures.try_emplace(change.id);
    // An id already in the map would otherwise lose the name of its old texture, which could then
    // no longer be deleted.
    if (!inserted) gl.glDeleteTextures(1, &at->second.name);
    at->second = {name, change.width, change.height};
    gl.glBindTexture(GL_TEXTURE_2D, name);
    const GLint filter = change.filter == 0 ? GL_NEAREST : GL_LINEAR;
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side(change.width), side(change.height), 0, GL_RGBA,
                    GL_UNSIGNED_BYTE, change.pixels.data());
}

// Draws the meshes in their given order, so later ones cover earlier ones. It expects the frame's
// texture changes to be applied already.
void draw_overlay(GlPresenter& p, const OverlayFrame& overlay) {
    const GlFunctions& gl = p.gl;
    GlOverlayPainter& painter = p.overlay;
    if (overlay.meshes.empty()) return;
    gl.glViewport(0, 0, side(p.width), side(p.height));
    gl.glEnable(GL_BLEND);
    gl.glBlendEquation(GL_FUNC_ADD);
    // For colours already multiplied by their alpha: 0.5 with alpha 0.5 over a white 1.0 gives 0.5
    // + 1.0 * 0.5 = 1.0. The alpha channel has its own factors, which keep the window's alpha at 1
    // once the clear has set it there.
    gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_ONE);
    gl.glEnable(GL_SCISSOR_TEST);
    gl.glUseProgram(painter.program);
    const GLint size = gl.glGetUniformLocation(painter.program, "size");
    if (size >= 0) gl.glUniform2f(size, static_cast<GLfloat>(p.width), static_cast<GLfloat>(p.height));
    set_uniform(gl, painter.program, "image", GLint{0});
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindVertexArray(painter.vertex_array);
    gl.glBindBuffer(GL_ARRAY_BUFFER, painter.vertex_buffer);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, painter.index_buffer);
    if (!painter.textures.empty()) {
        for (const OverlayMesh& mesh : overlay.meshes) {
            auto texture = painter.textures.find(mesh.texture);
            // A mesh whose texture was never given, or has been freed, is skipped.
            if (texture == painter.textures.end()) continue;
            const auto clip = drawn_clip(mesh, p.width, p.height);
            if (!clip) continue;
            const auto [x0, y0, x1, y1] = *clip;
            // Scissor rows count from the bottom: in a window 720 high, a clip ending at y1 = 100
            // starts at row 620. This needs y1 to be no more than the window's height.
            gl.glScissor(side(x0), static_cast<GLint>(p.height - y1), side(x1 - x0), side(y1 - y0));
            gl.glBindTexture(GL_TEXTURE_2D, texture->second.name);
            // The two buffers are filled anew for each mesh. GL still draws the earlier meshes
            // from the data they were issued with.
            gl.glBufferData(GL_ARRAY_BUFFER,
                            static_cast<GLsizeiptr>(overlay_vertex_count(mesh) * overlay_vertex_bytes),
                            mesh.vertices.data(), GL_STREAM_DRAW);
            gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.indices.size() * 4),
                            mesh.indices.data(), GL_STREAM_DRAW);
            // The null pointer is an offset of 0 into the bound index buffer, whose indices are 32
            // bits each.
            gl.glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh.indices.size()), GL_UNSIGNED_INT, nullptr);
        }
    }
    gl.glBindVertexArray(0);
    // Scissoring also limits glClear, so left on it would confine the next frame's clear and
    // screens to the last mesh's clip.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glDisable(GL_BLEND);
}

}  // namespace

// The GL objects go first, while the presenter still holds the functions needed to delete them.
void GlPresenterDeleter::operator()(GlPresenter* presenter) const {
    if (presenter == nullptr) return;
    drop_gl_presenter(*presenter);
    delete presenter;
}

std::expected<GlFunctions, std::string> load_gl_functions(GlLoader loader) {
    GlFunctions functions;
// The name serves as struct member, as the text given to the loader and in the error. The first
// function that is missing ends the load.
#define ORVANE_GL_LOAD(type, name)                                                        \
    functions.name = reinterpret_cast<type>(loader(#name));                               \
    if (functions.name == nullptr) return std::unexpected(std::string{"the OpenGL driver lacks " #name});
    ORVANE_GL_FUNCTIONS(ORVANE_GL_LOAD)
#undef ORVANE_GL_LOAD
    return functions;
}

// Compiles both stages and links them; the caller owns the returned program. On failure nothing
// made here is left behind.
std::expected<GLuint, std::string> build_gl_program(const GlFunctions& gl, std::span<const char* const> vertex,
                                                    std::span<const char* const> fragment) {
    const GLuint program = gl.glCreateProgram();
    if (program == 0) return std::unexpected(std::string{"Unable to create Program object"});
    GLuint shaders[2] = {0, 0};
    // Can run at any step: a shader still 0 was never attached and is passed over.
    const auto fail = [&](std::string text) -> std::expected<GLuint, std::string> {
        for (GLuint shader : shaders) {
            if (shader == 0) continue;
            gl.glDetachShader(program, shader);
            gl.glDeleteShader(shader);
        }
        gl.glDeleteProgram(program);
        return std::unexpected(std::move(text));
    };
    const std::span<const char* const> sources[2] = {vertex, fragment};
    const GLenum stages[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    for (int i = 0; i < 2; ++i) {
        auto shader = compile_shader(gl, stages[i], sources[i]);
        if (!shader) return fail(std::move(shader.error()));
        shaders[i] = *shader;
        gl.glAttachShader(program, *shader);
    }
    gl.glLinkProgram(program);
    GLint linked = GL_FALSE;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE)
        return fail(fmt::format("program failed to link: {}", info_log(program, gl.glGetProgramiv,
                                                                        gl.glGetProgramInfoLog)));
    // A linked program keeps its own executable, so the shaders are no longer needed. They are
    // detached as well, because a deleted shader lives on while it is attached.
    for (GLuint shader : shaders) {
        gl.glDetachShader(program, shader);
        gl.glDeleteShader(shader);
    }
    return program;
}

std::expected<GlOverlayPainter, std::string> create_gl_overlay_painter(const GlFunctions& gl) {
    GlOverlayPainter painter;
    const auto fail = [&](std::string text) -> std::expected<GlOverlayPainter, std::string> {
        delete_overlay_painter(gl, painter);
        return std::unexpected(std::move(text));
    };
    auto program = build_gl_program(gl, overlay_vertex, overlay_fragment);
    // Nothing has been stored in the painter yet, so there is nothing for fail to delete.
    if (!program) return std::unexpected(std::move(program.error()));
    painter.program = *program;
    painter.vertex_array = make_vertex_array(gl);
    if (painter.vertex_array == 0) return fail("Unable to create VertexArray object");
    painter.vertex_buffer = make_buffer(gl);
    if (painter.vertex_buffer == 0) return fail("Unable to create Buffer object");
    painter.index_buffer = make_buffer(gl);
    if (painter.index_buffer == 0) return fail("Unable to create Buffer object");

    gl.glBindVertexArray(painter.vertex_array);
    gl.glBindBuffer(GL_ARRAY_BUFFER, painter.vertex_buffer);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, painter.index_buffer);
    // The attributes lie at bytes 0, 8 and 16: two floats, two floats and four bytes. GL_TRUE
    // scales those bytes, so 255 reaches the shader as 1.0.
    constexpr auto stride = static_cast<GLsizei>(overlay_vertex_bytes);
    gl.glEnableVertexAttribArray(0);
    // Each pointer call records the buffer bound to GL_ARRAY_BUFFER at that moment, so the vertex
    // buffer must be bound first. The index buffer's binding is kept by the vertex array too.
    gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(std::uintptr_t{0}));
    gl.glEnableVertexAttribArray(1);
    gl.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(std::uintptr_t{8}));
    gl.glEnableVertexAttribArray(2);
    gl.glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                             reinterpret_cast<const void*>(std::uintptr_t{16}));
    gl.glBindVertexArray(0);
    return painter;
}

std::expected<std::unique_ptr<GlPresenter, GlPresenterDeleter>, std::string> create_gl_presenter(
    GlLoader loader, std::uint32_t width, std::uint32_t height) {
    auto functions = load_gl_functions(loader);
    if (!functions) return std::unexpected(std::move(functions.error()));
    // Whatever a failing step leaves made goes with the presenter.
    std::unique_ptr<GlPresenter, GlPresenterDeleter> p(new GlPresenter{});
    // Stored before any object is made, because the cleanup on a failed step calls through the
    // presenter's own functions.
    p->gl = *functions;
    const GlFunctions& gl = p->gl;
    platform::log::info(log_target, "OpenGL {} on {}", text_of(gl.glGetString(GL_VERSION)),
                        text_of(gl.glGetString(GL_RENDERER)));

    auto plain = build_gl_program(gl, screen_vertex, plain_fragment);
    if (!plain) return std::unexpected(std::move(plain.error()));
    p->plain_program = *plain;
    auto stereo = build_gl_program(gl, screen_vertex, stereo_fragment);
    if (!stereo) return std::unexpected(std::move(stereo.error()));
    p->stereo_program = *stereo;

    p->screen_vertex_array = make_vertex_array(gl);
    if (p->screen_vertex_array == 0) return std::unexpected(std::string{"Unable to create VertexArray object"});

    for (GLuint& texture : p->screen_textures) {
        texture = make_texture(gl);
        if (texture == 0) return std::unexpected(std::string{"Unable to create Texture object"});
        gl.glBindTexture(GL_TEXTURE_2D, texture);
        // A new texture's default minifying filter wants mipmaps, which are never made here;
        // without this line the texture would be incomplete and sample as black.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    gl.glBindTexture(GL_TEXTURE_2D, 0);

    auto painter = create_gl_overlay_painter(gl);
    if (!painter) return std::unexpected(std::move(painter.error()));
    p->overlay = std::move(*painter);

    p->width = std::max(width, 1u);
    p->height = std::max(height, 1u);
    // A size of 0 by 0 matches no picture that passes present_picture, so the first upload to each
    // texture allocates its storage.
    p->uploaded = {};
    p->options = PresentOptions{};
    return p;
}

// Names are set back to 0, so a second call deletes nothing more.
void drop_gl_presenter(GlPresenter& p) {
    const GlFunctions& gl = p.gl;
    if (gl.glDeleteProgram == nullptr) return;  // the functions never came: nothing was made
    if (p.plain_program != 0) gl.glDeleteProgram(p.plain_program);
    if (p.stereo_program != 0) gl.glDeleteProgram(p.stereo_program);
    if (p.screen_vertex_array != 0) gl.glDeleteVertexArrays(1, &p.screen_vertex_array);
    delete_overlay_painter(gl, p.overlay);
    for (GLuint& texture : p.screen_textures)
        if (texture != 0) gl.glDeleteTextures(1, &texture);
    p.plain_program = 0;
    p.stereo_program = 0;
    p.screen_vertex_array = 0;
    p.screen_textures = {};
    p.uploaded = {};
}

// Uniforms belong to a program, so they are set again each time one is chosen, and changed options
// show from the next quad on. The orientation goes over in degrees: a value of 1 becomes 90.
void use_screen_program(const GlPresenter& p, GLuint program) {
    const GlFunctions& gl = p.gl;
    gl.glUseProgram(program);
    set_uniform(gl, program, "screen", GLint{0});
    set_uniform(gl, program, "mode", GLint{filter_mode(p.options.filter)});
    set_uniform(gl, program, "orientation", GLint{static_cast<GLint>(p.options.orientation) * 90});
}

// An index out of range or an incomplete picture changes nothing, and the texture keeps what it
// had.
void upload_screen_texture(GlPresenter& p, std::uint32_t index, const ScreenImage& picture) {
    if (index >= gl_screen_textures || !present_picture(picture)) return;
    const GlFunctions& gl = p.gl;
    gl.glBindTexture(GL_TEXTURE_2D, p.screen_textures[index]);
    const std::array<std::uint32_t, 2> size{picture.width, picture.height};
    // A picture of the same size overwrites the storage in place; a new size needs glTexImage2D to
    // allocate it again.
    if (p.uploaded[index] == size) {
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, side(picture.width), side(picture.height), GL_RGBA,
                           GL_UNSIGNED_BYTE, picture.pixels->data());
        return;
    }
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side(picture.width), side(picture.height), 0, GL_RGBA,
                    GL_UNSIGNED_BYTE, picture.pixels->data());
    p.uploaded[index] = size;
}

// Draws into the framebuffer that is bound, over its full window size; showing the result is left
// to the caller.
void gl_present(GlPresenter& p, const ScreenImage& top, const ScreenImage& bottom, const ScreenImage& right_eye,
                const OverlayFrame& overlay) {
    const GlFunctions& gl = p.gl;
    // This order fixes the texture numbers draw_screens uses: 0 top, 1 bottom, 2 right eye.
    const ScreenImage* pictures[gl_screen_textures] = {&top, &bottom, &right_eye};
    for (std::uint32_t i = 0; i < gl_screen_textures; ++i) upload_screen_texture(p, i, *pictures[i]);

    gl.glViewport(0, 0, side(p.width), side(p.height));
    gl.glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    gl.glBindVertexArray(p.screen_vertex_array);
    draw_screens(p, present_picture(top), present_picture(bottom), present_picture(right_eye));
    gl.glBindVertexArray(0);

    for (const TextureSet& change : overlay.texture_sets) apply_texture_set(gl, p.overlay, change);
    draw_overlay(p, overlay);
    // Freed after drawing, since this frame's meshes may still use these textures.
    for (std::uint64_t id : overlay.texture_frees) {
        auto found = p.overlay.textures.find(id);
        if (found == p.overlay.textures.end()) continue;
        gl.glDeleteTextures(1, &found->second.name);
        p.overlay.textures.erase(found);
    }
}

// Just the numbers change; the next gl_present lays the screens out by them. A side of 0 counts as
// 1.
void resize_gl_presenter(GlPresenter& p, std::uint32_t width, std::uint32_t height) {
    p.width = std::max(width, 1u);
    p.height = std::max(height, 1u);
}

}  // namespace orvane::present

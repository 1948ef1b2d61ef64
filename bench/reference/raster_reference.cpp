// The rasterizer benchmark's scene drawn by Mesa's llvmpipe through OSMesa
// into a 400 x 240 RGBA buffer: the same triangles, colours, depth test
// (the nearer fragment or an equal one wins) and alpha blending. Prints the
// pixels written per second (an occlusion query counts them); the thread
// count comes from LP_NUM_THREADS.
//
//   raster_reference --picture FILE [--opaque] [--triangle N]
// instead draws once and writes the picture to FILE, its RGBA bytes the
// bottom row first: without blending with --opaque, lone triangle N of
// raster_scene_data.h in place of the scene with --triangle.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/osmesa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../raster_scene_data.h"

namespace {

using raster_bench::height;
using raster_bench::width;

struct Options {
    const char* picture = nullptr;
    bool blend = true;
    int triangle = -1;  // none: the scene
};

bool read_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--picture") == 0 && i + 1 < argc) {
            options.picture = argv[++i];
        } else if (std::strcmp(argv[i], "--opaque") == 0) {
            options.blend = false;
        } else if (std::strcmp(argv[i], "--triangle") == 0 && i + 1 < argc) {
            options.triangle = std::atoi(argv[++i]);
            if (options.triangle < 0 || options.triangle >= raster_bench::lone_triangles) {
                std::fprintf(stderr, "raster_reference: no triangle %s\n", argv[i]);
                return false;
            }
        } else {
            std::fprintf(stderr, "usage: raster_reference [--picture FILE [--opaque] [--triangle N]]\n");
            return false;
        }
    }
    return true;
}

bool write_picture(const char* path, const std::vector<unsigned char>& buffer) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    bool written = std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!read_options(argc, argv, options)) return 2;
    OSMesaContext context = OSMesaCreateContextExt(OSMESA_RGBA, 24, 8, 0, nullptr);
    if (!context) {
        std::fprintf(stderr, "raster_reference: could not create an OSMesa context\n");
        return 1;
    }
    std::vector<unsigned char> buffer(std::size_t{width} * height * 4);
    if (!OSMesaMakeCurrent(context, buffer.data(), GL_UNSIGNED_BYTE, width, height)) {
        std::fprintf(stderr, "raster_reference: could not bind the buffer\n");
        return 1;
    }
    std::vector<raster_bench::SceneVertex> scene =
        options.triangle >= 0 ? raster_bench::lone_triangle(options.triangle) : raster_bench::scene();
    glViewport(0, 0, width, height);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GEQUAL);  // clip z nearer 0 is nearer, as the scene's depth map says
    glClearDepth(0.0);
    if (options.blend) glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glShadeModel(GL_SMOOTH);
    glClearColor(1, 1, 1, 1);
    GLuint query = 0;
    glGenQueries(1, &query);
    auto draw = [&] {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glBeginQuery(GL_SAMPLES_PASSED, query);
        glBegin(GL_TRIANGLES);
        for (const raster_bench::SceneVertex& v : scene) {
            glColor4f(v.color[0], v.color[1], v.color[2], v.color[3]);
            glVertex4f(v.position[0], v.position[1], v.position[2], v.position[3]);
        }
        glEnd();
        glEndQuery(GL_SAMPLES_PASSED);
        GLuint passed = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &passed);
        return passed;
    };
    if (options.picture) {
        draw();
        glFinish();
        bool written = write_picture(options.picture, buffer);
        OSMesaDestroyContext(context);
        if (!written) std::fprintf(stderr, "raster_reference: could not write %s\n", options.picture);
        return written ? 0 : 1;
    }
    draw();  // warm-up: the driver compiles its code here
    constexpr int rounds = 50;
    std::uint64_t pixels = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) pixels += draw();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", static_cast<double>(pixels) / seconds.count() / 1e6);
    OSMesaDestroyContext(context);
    return 0;
}

// Pixels per second of software drawing: the fixed seeded scene of
// raster_scene_data.h (Gouraud, depth-tested and alpha-blended triangles
// about 20 layers deep over a 400 x 240 Rgba8 target), drawn by
// draw_triangles from shaded vertices on worker pools of 1, 2, 4 and 8
// threads. Each row also reports its speed-up over one thread, measured
// before its own timing.
//
// The same triangles again textured and lit: the demo's 8 x 8 checkerboard
// (bilinear, repeating), one point light per fragment with a specular
// table, and two combiner stages (texture times the diffuse colour, plus
// the specular colour).
//
// After the rows, a summary: the plain scene at one thread and at the
// machine's thread count beside llvmpipe's figures at the same counts (the
// reference program run with LP_NUM_THREADS, where it was built), with the
// ratios; and the textured and lit scene drawn one fragment at a time (the
// rasterizer before fragments went in groups) beside the grouped walk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "orvane_gpu/command_list.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/software.h"
#include "platform/worker_pool.h"
#include "raster_scene_drawing.h"

namespace {

using raster_bench::color_physical;
using raster_bench::f24;
using raster_bench::height;
using raster_bench::texture_physical;
using raster_bench::width;

// The scene's vertices; textured ones also carry the checkerboard's
// coordinates (twice across a triangle's span), a normal quaternion tilted
// by the vertex colour and the view vector to an eye in front.
std::vector<orvane_gpu::ClipVertex> clip_scene(bool textured) {
    std::vector<raster_bench::SceneVertex> scene = raster_bench::scene();
    std::vector<orvane_gpu::ClipVertex> vertices = raster_bench::clip_vertices(scene);
    if (!textured) return vertices;
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const raster_bench::SceneVertex& v = scene[i];
        orvane_gpu::ClipVertex& clip = vertices[i];
        namespace slot = orvane_gpu::clip;
        clip.values[slot::texcoord0] = 2.0f * v.position[0];
        clip.values[slot::texcoord0 + 1] = 2.0f * v.position[1];
        std::array<float, 4> q{0.3f * (v.color[0] - 0.5f), 0.3f * (v.color[1] - 0.5f), 0.0f, 1.0f};
        float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + 1.0f);
        for (std::size_t c = 0; c < 4; ++c) clip.values[slot::quaternion + c] = q[c] / length;
        clip.values[slot::view] = -v.position[0];
        clip.values[slot::view + 1] = -v.position[1];
        clip.values[slot::view + 2] = 2.0f - v.position[2];
    }
    return vertices;
}

constexpr std::uint32_t rgb10(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 20) | (g << 10) | b; }

struct Drawing {
    raster_bench::HostMemory memory;
    orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
    std::vector<orvane_gpu::ClipVertex> vertices;

    explicit Drawing(bool textured = false) : vertices(clip_scene(textured)) {
        raster_bench::set_up_target(gpu, true);
        if (textured) texture_and_light();
    }
    void texture_and_light() {
        auto& r = gpu.pica_regs;
        // Unit 0: the checkerboard, red and blue squares of 4 x 4 texels,
        // Rgb565 in the tiled order, both filters linear, repeating.
        for (std::uint32_t y = 0; y < 8; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) {
                std::uint16_t texel = ((x / 4 + y / 4) % 2) != 0 ? 0xF800 : 0x001F;
                std::uint64_t at = texture_physical - color_physical + 2 * orvane_gpu::morton_place(x, y);
                std::memcpy(memory.bytes.data() + at, &texel, 2);
            }
        }
        r[0x082] = (8u << 16) | 8u;
        r[0x083] = (1u << 1) | (1u << 2) | (2u << 12) | (2u << 8);
        r[0x085] = texture_physical / 8;
        r[0x08E] = 3;
        r[0x080] = 1;
        // Light 0, a point light at (0, 0, 2): diffuse and ambient colours,
        // and a specular colour through table D0 looked up by N.H; every
        // other table, the spotlight and distance attenuation off.
        r[0x08F] = 1;
        r[0x1C2] = 0;
        r[0x1D9] = 0;
        r[0x1C3] = 0;
        r[0x1C4] = (1u << 8) | (1u << 24) | (1u << 17) | (1u << 19) | (1u << 20) | (1u << 21) | (1u << 22);
        r[0x1D0] = 0;
        r[0x1D1] = 0;
        r[0x1D2] = 0;
        r[0x1C0] = rgb10(24, 24, 32);
        r[0x140] = rgb10(220, 220, 200);
        r[0x142] = rgb10(230, 210, 190);
        r[0x143] = rgb10(40, 40, 40);
        r[0x145] = 0x4000;
        for (std::size_t i = 0; i < 256; ++i) {
            float x = static_cast<float>(i) / 256.0f;
            float next = static_cast<float>(i + 1) / 256.0f;
            gpu.lighting_luts.tables[0][i] = {std::pow(x, 16.0f), std::pow(next, 16.0f) - std::pow(x, 16.0f)};
        }
        // Stage 0: texture times the diffuse colour, the vertex alpha;
        // stage 1: plus the specular colour; the rest pass it on.
        r[0x0C0] = 0x00000013;
        r[0x0C2] = 0x00000001;
        r[0x0C8] = 0x000F002F;
        r[0x0CA] = 0x00000002;
        for (std::uint32_t base : {0xD0u, 0xD8u, 0xF0u, 0xF8u}) r[base] = 0x000F000F;
    }
    // Draws the scene once on a cleared target; the pixels written.
    std::uint64_t draw(platform::WorkerPool& pool) { return raster_bench::draw_scene(gpu, memory, vertices, &pool); }
};

double pixels_per_second(Drawing& drawing, platform::WorkerPool& pool, int rounds) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t pixels = 0;
    for (int i = 0; i < rounds; ++i) pixels += drawing.draw(pool);
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return static_cast<double>(pixels) / seconds.count();
}

void run_rows(benchmark::State& state, bool textured) {
    Drawing drawing(textured);
    double baseline;
    {
        platform::WorkerPool one(1);
        baseline = pixels_per_second(drawing, one, 3);
    }
    platform::WorkerPool pool(static_cast<unsigned>(state.range(0)));
    std::uint64_t pixels = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) pixels += drawing.draw(pool);
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    state.counters["pixels"] = benchmark::Counter(static_cast<double>(pixels), benchmark::Counter::kIsRate);
    state.counters["speedup"] = static_cast<double>(pixels) / seconds.count() / baseline;
}

void raster_scene(benchmark::State& state) { run_rows(state, false); }
void raster_scene_textured_lit(benchmark::State& state) { run_rows(state, true); }

BENCHMARK(raster_scene)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(raster_scene_textured_lit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The median of five runs of about 0.4 s each, in millions of pixels a second.
double median_rate(Drawing& drawing, unsigned threads) {
    platform::WorkerPool pool(threads);
    drawing.draw(pool);
    std::vector<double> rates;
    for (int run = 0; run < 5; ++run) {
        auto start = std::chrono::steady_clock::now();
        std::uint64_t pixels = 0;
        std::chrono::duration<double> seconds{};
        do {
            pixels += drawing.draw(pool);
            seconds = std::chrono::steady_clock::now() - start;
        } while (seconds.count() < 0.4);
        rates.push_back(static_cast<double>(pixels) / seconds.count() / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// llvmpipe's figure for the plain scene at a thread count; none without the
// reference program.
std::optional<double> reference_rate(unsigned threads) {
#ifdef ORVANE_RASTER_REFERENCE
    std::string command = "LP_NUM_THREADS=" + std::to_string(threads) + " '" ORVANE_RASTER_REFERENCE "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    double rate = 0;
    bool read = std::fscanf(pipe, "%lf", &rate) == 1;
    if (pclose(pipe) != 0 || !read) return std::nullopt;
    return rate;
#else
    (void)threads;
    return std::nullopt;
#endif
}

void print_summary() {
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    std::printf("\nplain scene, millions of pixels a second (median of 5):\n");
    Drawing plain;
    for (unsigned threads : {1u, machine}) {
        double ours = median_rate(plain, threads);
        std::optional<double> theirs = reference_rate(threads);
        if (theirs) {
            std::printf("  %u thread%s: %.1f, llvmpipe %.1f, ratio %.2f x\n", threads, threads == 1 ? "" : "s", ours,
                        *theirs, ours / *theirs);
        } else {
            std::printf("  %u thread%s: %.1f (llvmpipe's reference program not built)\n", threads,
                        threads == 1 ? "" : "s", ours);
        }
    }
    std::printf("textured and lit scene, millions of pixels a second (median of 5):\n");
    Drawing textured(true);
    for (unsigned threads : {1u, machine}) {
        textured.gpu.fragment_path = orvane_gpu::FragmentPath::PerFragment;
        double before = median_rate(textured, threads);
        textured.gpu.fragment_path = orvane_gpu::FragmentPath::Fastest;
        double after = median_rate(textured, threads);
        std::printf("  %u thread%s: one fragment at a time %.1f, in groups %.1f, %.2f x\n", threads,
                    threads == 1 ? "" : "s", before, after, after / before);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--benchmark_list_tests");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!listing) print_summary();
    return 0;
}

// Pixels per second of software drawing: the fixed seeded scene of
// raster_scene_data.h (Gouraud, depth-tested and alpha-blended triangles
// about 20 layers deep over a 400 x 240 Rgba8 target), drawn by
// draw_triangles from shaded vertices on worker pools of 1, 2, 4 and 8
// threads. Each row also reports its speed-up over one thread, measured
// before its own timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/software.h"
#include "platform/worker_pool.h"
#include "raster_scene_data.h"

namespace {

using raster_bench::height;
using raster_bench::width;
constexpr std::uint32_t linear = 0x14000000;
constexpr std::uint32_t color_physical = 0x20000000;
constexpr std::uint32_t depth_physical = 0x20100000;

// FCRAM alone, mapped linearly.
class HostMemory final : public orvane_gpu::GpuMemory {
public:
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x200000);
    std::uint32_t linear_base() const override { return linear; }
    void read_bytes(std::uint32_t address, std::span<std::uint8_t> out) override {
        std::uint64_t at = address - linear;
        if (at + out.size() <= bytes.size()) std::memcpy(out.data(), bytes.data() + at, out.size());
    }
    void write_bytes(std::uint32_t address, std::span<const std::uint8_t> in) override {
        std::uint64_t at = address - linear;
        if (at + in.size() <= bytes.size()) std::memcpy(bytes.data() + at, in.data(), in.size());
    }
    std::span<std::uint8_t> vram() override { return {}; }
    std::span<std::uint8_t> fcram() override { return bytes; }
    void note_physical_write(std::uint32_t, std::uint64_t) override {}
    std::uint64_t track_physical_range(std::uint32_t, std::uint32_t) override { return 0; }
    bool physical_range_unchanged(std::uint32_t, std::uint32_t, std::uint64_t) const override { return false; }
    std::optional<orvane_gpu::GuestMapping> find_mapping(std::uint32_t) const override { return std::nullopt; }
};

std::uint32_t f24(float value) {
    if (value == 0.0f) return 0;
    auto bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 63;
    return ((bits >> 31) << 23) | ((exponent & 0x7F) << 16) | ((bits >> 7) & 0xFFFF);
}

std::vector<orvane_gpu::ClipVertex> clip_scene() {
    std::vector<orvane_gpu::ClipVertex> vertices;
    for (const raster_bench::SceneVertex& v : raster_bench::scene()) {
        orvane_gpu::ClipVertex clip;
        std::copy(v.position.begin(), v.position.end(), clip.values.begin());
        std::copy(v.color.begin(), v.color.end(), clip.values.begin() + orvane_gpu::clip::color);
        vertices.push_back(clip);
    }
    return vertices;
}

struct Drawing {
    HostMemory memory;
    orvane_gpu::Gpu gpu = orvane_gpu::create_gpu();
    std::vector<orvane_gpu::ClipVertex> vertices = clip_scene();

    Drawing() {
        auto& r = gpu.pica_regs;
        r[0x041] = f24(width / 2.0f);
        r[0x043] = f24(height / 2.0f);
        r[0x11E] = width | ((height - 1) << 12) | (1u << 24);
        r[0x11D] = color_physical / 8;
        r[0x11C] = depth_physical / 8;
        r[0x116] = 3;                                // 24-bit depth with stencil
        r[0x107] = 1 | (5u << 4) | 0xF00 | (1u << 12);  // LessEqual, writes
        r[0x113] = 0xF;
        r[0x115] = 1;
        r[0x04D] = f24(-1.0f);
        r[0x06D] = 1;
        r[0x100] = 1u << 8;  // Add, SourceAlpha, OneMinusSourceAlpha
        r[0x101] = 0x76760000;
    }
    // Draws the scene once on a cleared target; the pixels written.
    std::uint64_t draw(platform::WorkerPool& pool) {
        std::fill(memory.bytes.begin(), memory.bytes.end(), 0xFF);
        orvane_gpu::DrawContext context{memory, 0, linear, &pool};
        orvane_gpu::DrawStats stats;
        orvane_gpu::draw_triangles(gpu, context, orvane_gpu::ShadedInput{vertices}, &stats);
        return stats.pixels_written;
    }
};

double pixels_per_second(Drawing& drawing, platform::WorkerPool& pool, int rounds) {
    auto start = std::chrono::steady_clock::now();
    std::uint64_t pixels = 0;
    for (int i = 0; i < rounds; ++i) pixels += drawing.draw(pool);
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return static_cast<double>(pixels) / seconds.count();
}

void raster_scene(benchmark::State& state) {
    Drawing drawing;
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

BENCHMARK(raster_scene)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

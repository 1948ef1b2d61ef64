#pragma once
// The scene of raster_scene_data.h set up for draw_triangles: FCRAM mapped
// linearly at the linear base, a 400 x 240 Rgba8 colour buffer and a 24-bit
// depth buffer with stencil, the depth test as the reference's (the nearer
// fragment or an equal one wins, writes on) and, where asked, alpha blending
// with the source alpha. Shared by the rasterizer benchmark and the test
// that holds its pictures against llvmpipe's.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/format.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/software.h"
#include "platform/worker_pool.h"
#include "raster_scene_data.h"

namespace raster_bench {

inline constexpr std::uint32_t linear = 0x14000000;
inline constexpr std::uint32_t color_physical = 0x20000000;
inline constexpr std::uint32_t depth_physical = 0x20100000;
// Past both buffers: the textured scene's texture.
inline constexpr std::uint32_t texture_physical = 0x20180000;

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

inline std::uint32_t f24(float value) {
    if (value == 0.0f) return 0;
    auto bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 63;
    return ((bits >> 31) << 23) | ((exponent & 0x7F) << 16) | ((bits >> 7) & 0xFFFF);
}

// The vertices' positions and colours in their clip-space slots.
inline std::vector<orvane_gpu::ClipVertex> clip_vertices(std::span<const SceneVertex> scene) {
    std::vector<orvane_gpu::ClipVertex> vertices;
    for (const SceneVertex& v : scene) {
        orvane_gpu::ClipVertex clip;
        std::copy(v.position.begin(), v.position.end(), clip.values.begin());
        std::copy(v.color.begin(), v.color.end(), clip.values.begin() + orvane_gpu::clip::color);
        vertices.push_back(clip);
    }
    return vertices;
}

// The target, the depth test and the colour operation; without blending
// the fragment's colour is copied.
inline void set_up_target(orvane_gpu::Gpu& gpu, bool blend) {
    auto& r = gpu.pica_regs;
    r[0x041] = f24(width / 2.0f);
    r[0x043] = f24(height / 2.0f);
    r[0x11E] = width | ((height - 1) << 12) | (1u << 24);
    r[0x11D] = color_physical / 8;
    r[0x11C] = depth_physical / 8;
    r[0x116] = 3;                                   // 24-bit depth with stencil
    r[0x107] = 1 | (5u << 4) | 0xF00 | (1u << 12);  // LessEqual, writes
    r[0x113] = 0xF;
    r[0x115] = 1;
    r[0x04D] = f24(-1.0f);
    r[0x06D] = 1;
    if (blend) {
        r[0x100] = 1u << 8;  // Add, SourceAlpha, OneMinusSourceAlpha
        r[0x101] = 0x76760000;
    } else {
        r[0x100] = 0;
        r[0x102] = 3;  // the logic operation Copy
    }
}

// Draws the vertices once on a target cleared to white and the farthest
// depth; the pixels written.
inline std::uint64_t draw_scene(orvane_gpu::Gpu& gpu, HostMemory& memory, std::span<const orvane_gpu::ClipVertex> vertices,
                                platform::WorkerPool* pool) {
    std::fill(memory.bytes.begin(), memory.bytes.begin() + (texture_physical - color_physical), 0xFF);
    orvane_gpu::DrawContext context{memory, 0, linear, pool};
    orvane_gpu::DrawStats stats;
    orvane_gpu::draw_triangles(gpu, context, orvane_gpu::ShadedInput{vertices}, &stats);
    return stats.pixels_written;
}

// The colour buffer as RGBA bytes, the bottom row first as OpenGL reads a
// picture back.
inline std::vector<std::uint8_t> scene_picture(const HostMemory& memory) {
    std::vector<std::uint8_t> picture(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = memory.bytes.data() + orvane_gpu::tiled_index(x, height - 1 - y, width) * 4;
            std::uint8_t* out = &picture[(std::size_t{y} * width + x) * 4];
            out[0] = p[3];
            out[1] = p[2];
            out[2] = p[1];
            out[3] = p[0];
        }
    }
    return picture;
}

}  // namespace raster_bench

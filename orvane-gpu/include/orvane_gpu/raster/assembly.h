#pragma once
// Primitive assembly: the viewport, triangles by topology, clipping against
// the near and depth planes, the division by w with the viewport mapping,
// the vertical flip, face culling and the quaternion hemisphere fix-up.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_gpu/raster/output_map.h"

namespace orvane_gpu {

struct Viewport {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const Viewport&) const = default;
};

// A vertex in screen space; every attribute is multiplied by inv_w.
struct Screen {
    float x = 0;
    float y = 0;
    float z = 0;
    float inv_w = 0;
    std::array<float, 4> color_over_w{};
    std::array<std::array<float, 2>, 3> texcoords_over_w{};
    std::array<float, 4> quaternion_over_w{};
    std::array<float, 3> view_over_w{};
    float texcoord0_w_over_w = 0;
    bool operator==(const Screen&) const = default;
};

// Maps an interpolated z/w to the stored depth.
struct DepthMap {
    float scale = 0;
    float offset = 0;
    bool w_buffer = false;
    bool operator==(const DepthMap&) const = default;
};

struct TriangleList {
    std::vector<Screen> screens;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::uint64_t assembled = 0;
    std::uint32_t clipped = 0;
    std::uint32_t culled = 0;
};

using RegisterSpan = std::span<const std::uint32_t, pica_register_count>;

// None: the draw draws nothing.
std::optional<Viewport> read_viewport(RegisterSpan registers);
std::optional<Screen> to_screen(const ClipVertex& vertex, const Viewport& viewport);
bool inside_clip_volume(const ClipVertex& vertex);
// The picture height a flip mirrors at; none when register 0x11E asks for no flip.
std::optional<float> flip_height(RegisterSpan registers, const Viewport& viewport);
// Screens of the vertices inside the clip volume, flipped at the height when
// one is given, and per clip vertex its screen index.
std::pair<std::vector<Screen>, std::vector<std::optional<std::uint32_t>>> screen_vertices(
    std::span<const ClipVertex> vertices, const Viewport& viewport, std::optional<float> flip);
TriangleList assemble_triangles(RegisterSpan registers, std::span<const ClipVertex> vertices,
                                std::optional<std::span<const std::uint64_t>> indices, const Viewport& viewport);

}  // namespace orvane_gpu

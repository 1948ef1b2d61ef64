#pragma once
// The step between a GUI pass and the overlay frame a presenter draws: the
// GUI's clipped meshes in points become meshes in window pixels with whole
// clip rectangles, and the font atlas and the menus' pictures become the
// frame's texture changes. Colours arrive premultiplied by their alpha, as
// both painters blend.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "orvane/present/frame.h"
#include "orvane/window/window.h"

struct ImDrawData;

namespace orvane::window {

// One mesh of the GUI's output: 20-byte vertices (x, y, u, v as f32, then
// R, G, B, A), indices counting from its first vertex, its texture, and its
// clip rectangle in points (min x, min y, max x, max y).
struct ClippedMesh {
    std::array<float, 4> clip{};
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint32_t> indices;
    std::uint64_t texture = 0;
};
// A painting callback of the GUI's; the presenters draw meshes only.
struct PaintCallback {};
using ClippedPrimitive = std::variant<ClippedMesh, PaintCallback>;

// The meshes in pixels: positions times `pixels_per_point`, the clip's edges
// scaled, rounded half away from zero, 0 at least and held to the target.
std::vector<present::OverlayMesh> overlay_meshes(std::vector<ClippedPrimitive> primitives, float pixels_per_point,
                                                 std::uint32_t width, std::uint32_t height);

// The GUI's output of one pass as primitives: one mesh per draw command, its
// vertex colours premultiplied, its texture id the one the menus gave.
std::vector<ClippedPrimitive> gui_primitives(const ImDrawData& draw_data);

// The largest side the font atlas may have, whatever the device allows.
inline constexpr std::uint32_t largest_atlas_side = 8192;

// Before a GUI pass: the atlas built when it is not, as a texture set
// (texture 0, linear, premultiplied) when it was (re)built since it was last
// given out. An atlas with a side past `largest_side` (and past
// `largest_atlas_side`) is built again with the default font alone, with a
// warning.
std::optional<present::TextureSet> gui_atlas(Gui& gui, std::uint32_t largest_side);

// After a GUI pass: the overlay frame of its output, with the atlas change
// given and the pictures the menus made and released since the last frame.
present::OverlayFrame gui_overlay_frame(Gui& gui, const ImDrawData& draw_data,
                                        std::optional<present::TextureSet> atlas, std::uint32_t width,
                                        std::uint32_t height);

}  // namespace orvane::window

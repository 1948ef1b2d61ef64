#pragma once
// What both overlay painters take of a frame's overlay: which texture
// changes can be applied and which meshes are drawn, and where.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane/present/frame.h"

namespace orvane::present {

// x, y, u, v as f32, then R, G, B, A.
inline constexpr std::size_t overlay_vertex_bytes = 20;

// Whole vertices only; a trailing part of one is not drawn.
std::size_t overlay_vertex_count(const OverlayMesh& mesh);

// A change with a side of 0, or fewer pixels than its size needs, is
// skipped.
bool texture_set_complete(const TextureSet& change);
// The change's rectangle lies inside a texture of that size.
bool texture_set_fits(const TextureSet& change, std::uint32_t width, std::uint32_t height);

// The rectangle (min x, min y, max x, max y exclusive) a mesh is drawn in: its
// clip cut to the window; none when that is empty, the mesh has no index or
// an index points past its vertices.
std::optional<std::array<std::uint32_t, 4>> drawn_clip(const OverlayMesh& mesh, std::uint32_t width,
                                                       std::uint32_t height);

}  // namespace orvane::present

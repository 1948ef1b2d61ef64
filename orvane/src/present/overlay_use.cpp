/*
 * Checks overlay textures and meshes against their own data and the target's size, so that bad
 * ones can be skipped before they reach a graphics API.
 */
#include "orvane/present/overlay_use.h"

#include <algorithm>

namespace orvane::present {

// The division rounds down, so a partial vertex at the end is not counted.
std::size_t overlay_vertex_count(const OverlayMesh& mesh) { return mesh.vertices.size() / overlay_vertex_bytes; }

bool texture_set_complete(const TextureSet& change) {
    // Widened to 64 bits before multiplying, since 65536 by 65536 would wrap to 0 in 32.
    const std::uint64_t bytes = std::uint64_t{change.width} * change.height * 4;
    return change.width != 0 && change.height != 0 && change.pixels.size() >= bytes;
}

bool texture_set_fits(const TextureSet& change, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t x = change.position ? (*change.position)[0] : 0;
    const std::uint32_t y = change.position ? (*change.position)[1] : 0;
    return std::uint64_t{x} + change.width <= width && std::uint64_t{y} + change.height <= height;
}

std::optional<std::array<std::uint32_t, 4>> drawn_clip(const OverlayMesh& mesh, std::uint32_t width,
                                                       std::uint32_t height) {
    const auto [x0, y0, x1_wanted, y1_wanted] = mesh.clip;
    const std::uint32_t x1 = std::min(x1_wanted, width), y1 = std::min(y1_wanted, height);
    // An inverted clip, or one starting past the target, counts as empty.
    if (x0 >= x1 || y0 >= y1 || mesh.indices.empty()) return std::nullopt;
    const std::size_t vertices = overlay_vertex_count(mesh);
    // One index past the vertices drops the whole mesh.
    const bool inside = std::all_of(mesh.indices.begin(), mesh.indices.end(),
                                    [&](std::uint32_t index) { return index < vertices; });
    if (!inside) return std::nullopt;
    return std::array<std::uint32_t, 4>{x0, y0, x1, y1};
}

}  // namespace orvane::present

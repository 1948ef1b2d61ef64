/*
 * Turns Dear ImGui's draw data into an overlay frame for the presenter: textures to set, textures
 * to free and meshes in pixels. Each draw command is first copied out as a mesh with its own
 * vertices and indices, still in points, then scaled and clipped to the target. Colours and the
 * font atlas leave here premultiplied. The atlas is handed out once and must be fetched before
 * ImGui begins its first frame, since that call also builds it.
 */
#include "orvane/window/overlay_meshes.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/log.h"

namespace orvane::window {

namespace {

constexpr char log_target[] = "orvane";
constexpr std::size_t vertex_bytes = 20;
// Vertices are copied as raw bytes and their colour is reached at offset 16, so a changed ImGui
// vertex layout has to stop the build.
static_assert(sizeof(ImDrawVert) == vertex_bytes);
static_assert(offsetof(ImDrawVert, col) == 16);

// A clip edge in pixels: rounded half away from zero, 0 at least, `most` at
// most.
std::uint32_t clip_edge(float points, float factor, std::uint32_t most) {
    const float pixels = std::round(points * factor);
    // Catches NaN along with zero and negatives. Comparing with `most` before the cast keeps the
    // cast in range; 10.3 points at a factor of 1.5 give 15.
    if (!(pixels > 0.0f)) return 0;
    if (pixels >= static_cast<float>(most)) return most;
    return static_cast<std::uint32_t>(pixels);
}

std::uint8_t premultiplied(std::uint8_t channel, std::uint8_t alpha) {
    // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255, so 100. Alpha 255 leaves
    // the channel unchanged.
    return static_cast<std::uint8_t>((unsigned{channel} * alpha + 127) / 255);
}

// The atlas as RGBA8, premultiplied (its colour is white: the alpha
// repeated).
present::TextureSet atlas_set(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Builds the atlas if that has not happened yet. The pixels stay the atlas's own, hence the
    // copy below.
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    present::TextureSet set;
    set.id = 0;
    set.width = static_cast<std::uint32_t>(width);
    set.height = static_cast<std::uint32_t>(height);
    set.filter = 1;
    set.pixels.assign(pixels, pixels + std::size_t(width) * std::size_t(height) * 4);
    for (std::size_t i = 0; i < set.pixels.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c) set.pixels[i + c] = premultiplied(set.pixels[i + c], set.pixels[i + 3]);
    return set;
}

}  // namespace

std::vector<present::OverlayMesh> overlay_meshes(std::vector<ClippedPrimitive> primitives, float pixels_per_point,
                                                 std::uint32_t width, std::uint32_t height) {
    std::vector<present::OverlayMesh> meshes;
    for (ClippedPrimitive& primitive : primitives) {
        auto* mesh = std::get_if<ClippedMesh>(&primitive);
        // Paint callbacks carry no mesh and are dropped here.
        if (mesh == nullptr) continue;
        present::OverlayMesh out;
        out.vertices = std::move(mesh->vertices);
        // Scales only the position, the first 8 bytes of each vertex. It goes through memcpy
        // because the buffer is plain bytes, not vertex objects.
        for (std::size_t at = 0; at + vertex_bytes <= out.vertices.size(); at += vertex_bytes) {
            float position[2];
            std::memcpy(position, out.vertices.data() + at, sizeof position);
            position[0] *= pixels_per_point;
            position[1] *= pixels_per_point;
            std::memcpy(out.vertices.data() + at, position, sizeof position);
        }
        out.indices = std::move(mesh->indices);
        out.texture = mesh->texture;
        // Left and right are held to the width, top and bottom to the height. A clip wholly
        // outside the target shrinks to an empty one but is still passed on.
        out.clip = {clip_edge(mesh->clip[0], pixels_per_point, width), clip_edge(mesh->clip[1], pixels_per_point, height),
                    clip_edge(mesh->clip[2], pixels_per_point, width), clip_edge(mesh->clip[3], pixels_per_point, height)};
        meshes.push_back(std::move(out));
    }
    return meshes;
}

std::vector<ClippedPrimitive> gui_primitives(const ImDrawData& draw_data) {
    std::vector<ClippedPrimitive> primitives;
    for (int list = 0; list < draw_data.CmdListsCount; ++list) {
        const ImDrawList& commands = *draw_data.CmdLists[list];
        const auto vertex_count = static_cast<std::size_t>(commands.VtxBuffer.Size);
        const auto index_count = static_cast<std::size_t>(commands.IdxBuffer.Size);
        for (const ImDrawCmd& command : commands.CmdBuffer) {
            if (command.UserCallback != nullptr) {
                primitives.emplace_back(PaintCallback{});
                continue;
            }
            // An empty command would leave `minmax_element` nothing to point at. The sum is made
            // in `std::size_t` so it cannot wrap at 32 bits.
            if (command.ElemCount == 0 || command.IdxOffset + std::size_t{command.ElemCount} > index_count) continue;
            // The command's vertices, from the first its indices reach.
            const ImDrawIdx* indices = commands.IdxBuffer.Data + command.IdxOffset;
            const auto [least, most] = std::minmax_element(indices, indices + command.ElemCount);
            // Lists share one vertex buffer among commands, so only the used span is copied. With
            // an offset of 100 and indices 4 to 9, vertices 104 to 109 are taken and the indices
            // become 0 to 5.
            const std::size_t first = std::size_t{command.VtxOffset} + *least;
            const std::size_t last = std::size_t{command.VtxOffset} + *most;
            if (last >= vertex_count) continue;
            ClippedMesh mesh;
            // Taking away the display's origin makes clips and positions relative to the overlay's
            // top left corner.
            mesh.clip = {command.ClipRect.x - draw_data.DisplayPos.x, command.ClipRect.y - draw_data.DisplayPos.y,
                         command.ClipRect.z - draw_data.DisplayPos.x, command.ClipRect.w - draw_data.DisplayPos.y};
            mesh.texture = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(command.TextureId));
            mesh.indices.reserve(command.ElemCount);
            for (std::uint32_t i = 0; i < command.ElemCount; ++i)
                mesh.indices.push_back(std::uint32_t{indices[i]} - *least);
            mesh.vertices.resize((last - first + 1) * vertex_bytes);
            for (std::size_t v = first; v <= last; ++v) {
                ImDrawVert vertex = commands.VtxBuffer.Data[v];
                vertex.pos.x -= draw_data.DisplayPos.x;
                vertex.pos.y -= draw_data.DisplayPos.y;
                std::uint8_t* out = mesh.vertices.data() + (v - first) * vertex_bytes;
                std::memcpy(out, &vertex, vertex_bytes);
                // Byte 19 is the alpha: it scales the three colour bytes before it and stays as it
                // is.
                for (int c = 0; c < 3; ++c) out[16 + c] = premultiplied(out[16 + c], out[19]);
            }
            primitives.emplace_back(std::move(mesh));
        }
    }
    return primitives;
}

// Gives the font picture on the first call and nothing afterwards, or nothing without a context.
// The caller's limit can only tighten `largest_atlas_side`.
std::optional<present::TextureSet> gui_atlas(Gui& gui, std::uint32_t largest_side) {
    if (!gui.context) return std::nullopt;
    ImGui::SetCurrentContext(gui.context.get());
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Given out already: its pixels were let go then.
    if (atlas.IsBuilt() && atlas.TexPixelsAlpha8 == nullptr && atlas.TexPixelsRGBA32 == nullptr) return std::nullopt;
    const std::uint32_t largest = std::min(largest_side, largest_atlas_side);
    present::TextureSet set = atlas_set(atlas);
    if (set.width > largest || set.height > largest) {
        platform::log::warn(log_target, "the overlay's fonts make a {}x{} picture, larger than {}; using the built-in font",
                            set.width, set.height, largest);
        // This throws away the loaded fonts as well, so `ImFont` pointers taken from this atlas
        // earlier no longer hold.
        atlas.Clear();
        atlas.AddFontDefault();
        set = atlas_set(atlas);
    }
    // The same id as `atlas_set` gives the picture, so commands that draw text refer to texture 0.
    atlas.SetTexID(reinterpret_cast<ImTextureID>(std::uintptr_t{0}));
    // Besides saving memory, the emptied buffers are the mark by which the check above knows the
    // atlas was given out. The set keeps its own copy.
    atlas.ClearTexData();
    return set;
}

present::OverlayFrame gui_overlay_frame(Gui& gui, const ImDrawData& draw_data,
                                        std::optional<present::TextureSet> atlas, std::uint32_t width,
                                        std::uint32_t height) {
    present::OverlayFrame frame;
    if (atlas) frame.texture_sets.push_back(std::move(*atlas));
    for (present::TextureSet& set : gui.textures.created) frame.texture_sets.push_back(std::move(set));
    // Both waiting lists are emptied once moved, so a texture change goes out with one frame only.
    gui.textures.created.clear();
    frame.texture_frees = std::move(gui.textures.released);
    gui.textures.released.clear();
    frame.meshes = overlay_meshes(gui_primitives(draw_data), gui.pixels_per_point, width, height);
    return frame;
}

}  // namespace orvane::window

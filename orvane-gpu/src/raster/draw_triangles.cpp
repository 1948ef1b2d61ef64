// The per-draw driver of software drawing: the register state read once,
// the drawn-target log, shading and assembly, and the tile rows copied out
// of guest memory, rasterized and written back.
#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/hardware.h"
#include "orvane_gpu/raster/numeric.h"
#include "orvane_gpu/raster/shade_draw.h"
#include "orvane_gpu/raster/software.h"
#include "platform/log.h"

namespace orvane_gpu {
namespace {

// Takes one draw from the register file to finished pixels, on the GPU where possible and in
// software otherwise. draw_triangles derives the target and its row range, gathers a RasterState,
// sets up the texture units and logs the buffers, then offers the draw to the hardware rasterizer
// if the Gpu holds one. What remains goes through assemble, which yields triangles with screen
// positions, and then over tile rows copied out of guest memory and written back. The combiner,
// lighting and texture caches live in Gpu and carry over between draws. A redo enters
// draw_triangles a second time with the rasterizer taken out.
constexpr std::string_view raster_target = "orvane_gpu::raster";

// Only the low three bits count, so the caller can pass the register shifted down without masking
// it. Values 4 to 7 share Rgba4.
ColorFormat color_format_of(std::uint32_t field) {
    switch (field & 7) {
    case 0: return ColorFormat::Rgba8;
    case 1: return ColorFormat::Rgb8;
    case 2: return ColorFormat::Rgb5A1;
    case 3: return ColorFormat::Rgb565;
    default: return ColorFormat::Rgba4;
    }
}

// Format 1 falls in with format 3 and takes 4 bytes, but raster_state sets up a stencil only for
// format 3.
std::uint32_t depth_bytes_of(std::uint32_t format) {
    switch (format & 3) {
    case 0: return 2;
    case 2: return 3;
    default: return 4;
    }
}

// The target grows to hold the viewport's far edge when the register field is smaller: a field of
// 240 with an edge of 400.0 gives 400 before the cap. The result is at least 1, provided the cap
// is.
std::uint32_t target_size(std::uint32_t field, float edge) {
    // A signed 64-bit value holds both the unsigned field and the signed edge, so they compare by
    // value. A negative edge has already been raised to 1 by then.
    std::int64_t size = std::max<std::int64_t>(field, std::max(round_i32(edge), 1));
    return static_cast<std::uint32_t>(std::min<std::int64_t>(size, max_target_size));
}

// Records a buffer in the drawn-target log with a new stamp.
void record_drawn_target(TextureCache& cache, std::uint32_t address, std::uint64_t size) {
    // Raised before the search, so a refreshed entry and a new one both get the new number. A draw
    // with colour and depth uses two stamps, the depth buffer's being the later.
    cache.draw_stamp += 1;
    // Sizes past 32 bits are held at the largest value, which also lets the comparison below match
    // such an entry again.
    auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFF));
    for (DrawnTarget& target : cache.drawn_targets) {
        // Address and size must both match. The same address drawn with another size gets its own
        // entry, so entries in the log may overlap.
        if (target.address == address && target.size == bytes) {
            target.stamp = cache.draw_stamp;
            return;
        }
    }
    cache.drawn_targets.push_back({address, bytes, cache.draw_stamp});
}

// What assemble hands to the rest of the draw. The spans and a borrowed list view storage in this
// object or in the draw's input, so both must outlive the last read, which for a redo is the copy
// of the vertices in redraw_in_software.
struct Assembled {
    TriangleList own;
    // By default this points into the object itself, so an Assembled must stay where it was built:
    // a copy would still point at the first object's list. assemble therefore fills it in place
    // through a reference.
    const TriangleList* list = &own;  // the own list, or a shade-ahead result's
    std::optional<ClipVertex> first_vertex;
    ShadedDraw shaded;  // vertices this draw shaded itself
    // The draw's clip-space vertices and their index list, for a redo.
    std::span<const ClipVertex> vertices;
    // Without a value, the vertices are already in draw order.
    std::optional<std::span<const std::uint64_t>> indices;
};

// Shades and assembles what the input still needs; false for raw arrays,
// which only the hardware rasterizer shades.
bool assemble(DrawContext& context, RegisterSpan registers, const DrawInput& input, const Viewport& viewport,
              Assembled& out) {
    if (const auto* vertices = std::get_if<VerticesInput>(&input)) {
        out.shaded = shade_draw(registers, vertices->vertex_unit, vertices->geometry_unit, vertices->records,
                                vertices->indices, context.workers);
        // The spans view out.shaded, so they can be taken only after it has its final value.
        out.vertices = out.shaded.vertices;
        if (out.shaded.indices) out.indices = std::span<const std::uint64_t>(*out.shaded.indices);
        out.own = assemble_triangles(registers, out.vertices, out.indices, viewport);
    } else if (const auto* shaded = std::get_if<ShadedInput>(&input)) {
        out.vertices = shaded->vertices;
        // A ShadedInput carries no index list. redraw_in_software relies on this and expands its
        // indices before building one.
        out.own = assemble_triangles(registers, shaded->vertices, std::nullopt, viewport);
    } else if (const auto* ahead = std::get_if<ShadedAheadInput>(&input)) {
        // Shaded and assembled on a worker; an input without a result draws
        // nothing.
        if (ahead->result) {
            // The list is borrowed from the result rather than copied, so the input has to stay
            // alive until the draw ends.
            out.list = &ahead->result->list;
            out.vertices = ahead->result->vertices;
            if (ahead->result->indices) out.indices = std::span<const std::uint64_t>(*ahead->result->indices);
        }
    } else {
        return false;
    }
    if (!out.vertices.empty()) out.first_vertex = out.vertices.front();
    return true;
}

// The CPU-shaded draw declined by the GPU: the draw again from its clip-space
// vertices, in software, with the hardware rasterizer out of the Gpu.
bool redraw_in_software(Gpu& gpu, DrawContext& context, const Assembled& assembled, DrawStats* counters) {
    // ShadedInput has no place for indices, so they are expanded here: indices 2, 0, 1 become
    // copies of vertices 2, 0 and 1, in that order.
    std::vector<ClipVertex> ordered;
    if (assembled.indices) {
        ordered.reserve(assembled.indices->size());
        for (std::uint64_t index : *assembled.indices) {
            // An index past the last vertex is skipped instead of being read out of range.
            if (index < assembled.vertices.size()) ordered.push_back(assembled.vertices[index]);
        }
    } else {
        ordered.assign(assembled.vertices.begin(), assembled.vertices.end());
    }
    // With the rasterizer moved out, gpu.rasterizer is null and the nested draw skips its GPU
    // steps, so it cannot ask for another redo. The destructor puts the rasterizer back on every
    // way out of the function, an exception included.
    struct PutBack {
        Gpu& gpu;
        std::unique_ptr<HardwareRasterizer> rasterizer;
        ~PutBack() { gpu.rasterizer = std::move(rasterizer); }
    } put_back{gpu, std::move(gpu.rasterizer)};
    // The nested call reads the registers afresh and stamps the drawn targets once more. It fills
    // counters itself.
    return draw_triangles(gpu, context, ShadedInput{ordered}, counters);
}

// Collects the register fields the fragment steps need. Much of the result is pointers into gpu
// (combiners, plan, look-up tables), so the state must not outlive them. state.units is left for
// draw_triangles to set.
RasterState raster_state(Gpu& gpu, RegisterSpan registers, const Viewport& viewport, std::uint32_t width,
                         std::uint32_t height, std::int32_t y0, std::int32_t y1, std::uint32_t linear_base) {
    RasterState state;
    // Comes first because the lighting check below reads the configuration this call returns.
    state.combiners = &update_combiners(gpu.combiners, registers);
    state.combiner_plan = &gpu.combiners.plan;
    state.path = gpu.fragment_path;
    if (combiners_use_lighting(*state.combiners)) state.lighting = update_lighting(gpu.lighting, registers);
    state.lighting_tables = &gpu.lighting_luts;
    if ((registers[0x80] >> 10) & 1) state.proctex = &gpu.proctex_luts;
    std::copy_n(registers.begin() + 0xA8, state.proctex_registers.size(), state.proctex_registers.begin());
    // The two-bit field can hold 3, which is folded onto 2.
    state.proctex_source = static_cast<std::uint8_t>(std::min<std::uint32_t>((registers[0x80] >> 8) & 3, 2));
    state.blend = blend_config(registers);
    state.fog_table = &gpu.fog_lut;
    for (unsigned c = 0; c < 3; ++c) state.fog_color[c] = static_cast<float>((registers[0xE1] >> (8 * c)) & 0xFF);
    if ((registers[0xE0] & 7) == 5) state.fog = ((registers[0xE0] >> 16) & 1) != 0;
    std::uint32_t depth_format = registers[0x116] & 3;
    state.depth_bytes = depth_bytes_of(depth_format);
    // This register gates more than stencil: with it zero, depth_write and depth_buffer stay off
    // too, and the software path then neither reads nor writes depth rows.
    bool stencil_writes = registers[0x115] != 0;
    if (depth_format == 3) state.stencil = stencil_state(registers, stencil_writes);
    std::uint32_t control = registers[0x107];
    // A control word of 0x1F41 turns the test on with function 4, sets the four colour mask bits
    // (8 to 11) and asks for depth writes through bit 12. With bit 0 clear, depth_func is left
    // unset.
    if (control & 1) state.depth_func = static_cast<CompareFunc>((control >> 4) & 7);
    state.depth_write = ((control >> 12) & 1) != 0 && stencil_writes;
    if ((control & 1) || state.depth_write || state.stencil) {
        state.depth_buffer = stencil_writes;
        // The register counts in units of 8 bytes. The mask keeps 28 bits, so the product is at
        // most 0x7FFFFFF8 and fits in 32 bits.
        state.depth_address = gpu_virtual_address((registers[0x11C] & 0x0FFFFFFF) * 8, linear_base);
    }
    if (registers[0x113] != 0) {
        for (unsigned c = 0; c < 4; ++c) state.color_mask[c] = ((control >> (8 + c)) & 1) != 0;
    }
    state.color_address = gpu_virtual_address((registers[0x11D] & 0x0FFFFFFF) * 8, linear_base);
    state.width = width;
    state.height = height;
    state.clip = {std::max(round_i32(viewport.x), 0), y0,
                  static_cast<std::int32_t>(std::min<std::int64_t>(round_i32(viewport.x + viewport.width), width)), y1};
    state.color_format = color_format_of(registers[0x117] >> 16);
    state.depth_map = read_depth_map(registers);
    if (registers[0x104] & 1) state.alpha_func = static_cast<CompareFunc>((registers[0x104] >> 4) & 7);
    state.alpha_ref = static_cast<std::uint8_t>((registers[0x104] >> 8) & 0xFF);
    state.logic_op = logic_op(registers);
    state.tex2_uses_set1 = ((registers[0x80] >> 13) & 1) != 0;
    state.tex0_projective = ((registers[0x83] >> 28) & 7) == 3;
    return state;
}

// The format applies to each word by itself, so the words 0x1F and 2 print as [0000001F,
// 00000002].
template <typename T>
std::string hex_words(std::span<const T> words) {
    return fmt::format("[{:08X}]", fmt::join(words, ", "));
}

// Runs before the GPU is offered the draw, so it also reports draws that end there. trace_result
// is reached only by draws that get to the end of the software path.
void trace_draw(RegisterSpan registers, const DrawInput& input, const Viewport& viewport, const RasterState& state) {
    platform::log::trace(raster_target,
                         "draw: {} vertices, topology reg 0x{:X}, viewport {}x{} @({},{}), color buffer raw 0x{:08X} -> "
                         "0x{:08X} {}, texture0_addr=0x{:08X} texture0_config=0x{:08X} texture0_format=0x{:X}",
                         draw_vertex_count(input), registers[0x25E], viewport.width, viewport.height, viewport.x,
                         viewport.y, (registers[0x11D] & 0x0FFFFFFF) * 8, state.color_address,
                         color_format_name(state.color_format), registers[0x85], registers[0x80], registers[0x8E]);
}

void trace_result(RegisterSpan registers, const DrawInput& input, const Assembled& assembled, const DrawStats& stats,
                  const RasterState& state) {
    std::string clip = "none";
    if (assembled.first_vertex) {
        const auto& v = assembled.first_vertex->values;
        clip = fmt::format("[{}, {}, {}, {}]", v[0], v[1], v[2], v[3]);
    }
    std::string screen = "none";
    if (!assembled.list->screens.empty()) {
        const Screen& s = assembled.list->screens.front();
        screen = fmt::format("({}, {}, {})", s.x, s.y, s.inv_w);
    }
    const DepthMap& map = state.depth_map;
    platform::log::trace(
        raster_target,
        "draw result: {} verts, {} tris ({} clipped away, {} culled), {} pixels written ({} failed depth, {} failed "
        "stencil, {} failed alpha), target 0x{:08X} {}x{} {}, texture={} first vertex clip={} screen(x,y,inv_w)={}, "
        "depth/color mask 0x{:08X}, color op 0x{:08X}, blend 0x{:08X}, depth map DepthMap {{ scale: {}, offset: {}, "
        "w_buffer: {} }}, tev0 {}, tev1 {}, tev buffer 0x{:08X}",
        draw_vertex_count(input), assembled.list->triangles.size(), assembled.list->clipped, assembled.list->culled,
        stats.pixels_written, stats.failed_depth, stats.failed_stencil, stats.failed_alpha, state.color_address,
        state.width, state.height, color_format_name(state.color_format), (registers[0x80] & 1) != 0, clip, screen,
        registers[0x107], registers[0x100], registers[0x101], map.scale, map.offset, map.w_buffer,
        hex_words(registers.subspan(0xC0, 5)), hex_words(registers.subspan(0xC8, 5)), registers[0xE0]);
}

// Writes just the bytes that were copied out, starting offset bytes into the buffer. The write
// counter goes up once per buffer, so a draw with colour and depth can add two.
void write_back_window(DrawContext& context, const TileRows& window) {
    context.memory_writes += 1;
    context.memory.write_bytes(window.address + window.offset, window.bytes);
}

}  // namespace

// Returns false only for an input that neither the GPU took nor assemble can handle. A missing
// viewport or a dropped draw counts as done and returns true. counters is filled only when the
// software path runs to its end; the other returns leave it as it was.
bool draw_triangles(Gpu& gpu, DrawContext& context, const DrawInput& input, DrawStats* counters) {
    RegisterSpan registers(gpu.pica_regs);
    // 1. Viewport.
    std::optional<Viewport> viewport = read_viewport(registers);
    if (!viewport) return true;
    // 3 and 4. Target size and drawable rows.
    std::uint32_t width = target_size(registers[0x11E] & 0x7FF, viewport->x + viewport->width);
    // The register stores the height less one, but the width as it is: 0xEF0F0 gives a width field
    // of 240 and a height of 239 + 1 = 240.
    std::uint32_t height = target_size(((registers[0x11E] >> 12) & 0x3FF) + 1, viewport->y + viewport->height);
    std::int32_t a = std::max(round_i32(viewport->y), 0);
    auto b = static_cast<std::int32_t>(std::min<std::int64_t>(round_i32(viewport->y + viewport->height), height));
    auto h = static_cast<std::int32_t>(height);
    bool upright = ((registers[0x11E] >> 24) & 1) != 0;
    // Screen rows count down from the top. With h = 240 and a viewport over rows 0 to 100, an
    // upright target draws rows 0 to 100 and the other kind rows 140 to 240, the end row being
    // exclusive.
    std::int32_t y0 = upright ? a : h - b;
    std::int32_t y1 = upright ? b : h - a;
    // 2 and 7-10. The state every fragment reads.
    RasterState state = raster_state(gpu, registers, *viewport, width, height, y0, y1, context.linear_base);
    bool tracing = platform::log::enabled(platform::log::Level::Trace, raster_target);
    if (tracing) trace_draw(registers, input, *viewport, state);
    // 6. Texture coherence; no surface holds a texture without a hardware
    // rasterizer.
    std::array<UnitSurface, 3> surfaces{};
    if (gpu.rasterizer) surfaces = prepare_unit_surfaces(*gpu.rasterizer, context, registers);
    // 7. Texture units.
    std::array<TextureUnit, 3> units =
        setup_texture_units(registers, context.memory, context.linear_base, gpu.texture_cache, surfaces);
    // units is a local, so state is usable for drawing only until this function returns.
    state.units = &units;
    // 11. Drawn-target log.
    record_drawn_target(gpu.texture_cache, state.color_address,
               std::uint64_t{bytes_per_pixel(state.color_format)} * width * height);
    if (state.depth_buffer) {
        record_drawn_target(gpu.texture_cache, state.depth_address, std::uint64_t{state.depth_bytes} * width * height);
    }
    // 12. The whole draw shaded and drawn on the GPU.
    bool unshaded = std::holds_alternative<VerticesInput>(input) || std::holds_alternative<GpuShadingInput>(input);
    // On false the draw carries on below. A GpuShadingInput turned down here ends at assemble,
    // which has no CPU route for it.
    if (gpu.rasterizer && unshaded && draw_shaded_on_gpu(gpu, context, input, state, *viewport)) return true;
    // 13. Triangles.
    Assembled assembled;
    if (!assemble(context, registers, input, *viewport, assembled)) return false;
    // 14. The triangles drawn on the GPU, dropped, or drawn in software.
    if (gpu.rasterizer) {
        switch (draw_triangles_on_gpu(gpu, context, state, *assembled.list)) {
        case HardwareOutcome::Drawn:
        case HardwareOutcome::Dropped: return true;
        case HardwareOutcome::Redo: return redraw_in_software(gpu, context, assembled, counters);
        // Software goes on with the triangles already assembled, while Redo above starts again
        // from the clip-space vertices.
        case HardwareOutcome::Software: break;
        }
    }
    DrawStats stats;
    // 15. Software draw.
    const TriangleList& list = *assembled.list;
    if (!list.triangles.empty()) {
        std::vector<ScreenTriangle> triangles;
        triangles.reserve(list.triangles.size());
        std::int32_t low = std::numeric_limits<std::int32_t>::max();
        std::int32_t high = std::numeric_limits<std::int32_t>::min();
        for (const auto& [i0, i1, i2] : list.triangles) {
            const ScreenTriangle& t = triangles.emplace_back(ScreenTriangle{list.screens[i0], list.screens[i1], list.screens[i2]});
            // Floor and ceiling widen the range to whole rows: y from 10.2 to 12.7 gives rows 10
            // up to, but not including, 13. low and high start at opposite extremes so that the
            // first triangle sets both.
            low = std::min(low, floor_i32(min_f32(min_f32(t[0].y, t[1].y), t[2].y)));
            high = std::max(high, ceil_i32(max_f32(max_f32(t[0].y, t[1].y), t[2].y)));
        }
        std::int32_t first = std::max(low, y0);
        std::int32_t end = std::min(high, y1);
        if (first < end) {
            // Tile rows count up from the bottom, so the range is mirrored and its ends change
            // places: with h = 240, screen rows 10 to 20 become tile rows 220 to 230.
            auto rows_first = static_cast<std::uint32_t>(h - end);
            auto rows_end = static_cast<std::uint32_t>(h - first);
            std::optional<TileRows> color;
            std::optional<TileRows> depth;
            // With every channel masked off, no colour rows are copied and the rasterizer gets a
            // null colour window, which still lets depth be drawn.
            if (std::any_of(state.color_mask.begin(), state.color_mask.end(), [](bool m) { return m; })) {
                color = read_tile_rows(context.memory, state.color_address, bytes_per_pixel(state.color_format), width,
                                       height, rows_first, rows_end);
            }
            if (state.depth_buffer) {
                depth = read_tile_rows(context.memory, state.depth_address, state.depth_bytes, width, height,
                                       rows_first, rows_end);
            }
            rasterize_triangles(color ? &*color : nullptr, depth ? &*depth : nullptr, triangles, first, end, state,
                                stats, context.workers);
            if (color && stats.pixels_written != 0) write_back_window(context, *color);
            // Not tied to pixels_written: the grouped walk counts pixels only when there is a
            // colour window, so a depth-only draw would otherwise lose its result.
            if (depth && registers[0x115] != 0) write_back_window(context, *depth);
        }
    }
    // 16. Result.
    if (tracing) trace_result(registers, input, assembled, stats, state);
    if (counters) *counters = stats;
    return true;
}

}  // namespace orvane_gpu

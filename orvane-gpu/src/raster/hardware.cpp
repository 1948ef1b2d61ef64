/*
 * Turns the guest's registers and draw state into draws for the HardwareRasterizer, and tells the
 * caller what to do when the GPU refuses one. prepare_unit_surfaces gives a texture unit a surface
 * that the GPU holds, or writes pending drawing back to memory where the texture's bytes overlap
 * it. draw_shaded_on_gpu leaves vertex shading to the GPU, while draw_triangles_on_gpu takes
 * triangles already shaded; both build on hardware_draw_state. What they share is the rasterizer's
 * surface list, whose drawn rows can be newer than memory until they are written back.
 */
#include "orvane_gpu/raster/hardware.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log.h"

namespace orvane_gpu {
namespace {

// What the GPU cannot draw it meets again in every frame: each reason is
// logged the first time, later times only counted.
bool first_fallback(std::string_view what, const std::string& reason) {
    // The key joins the kind of failure and its reason, so the same reason met while shading and
    // while drawing counts as two.
    return platform::log::first_time(fmt::format("{}, {}", what, reason), 0);
}

// First register of each unit's block. The code below reads the size at base + 1, the
// level-of-detail field at base + 3 and the address at base + 4; the format has its own register.
constexpr std::array<std::uint32_t, 3> unit_bases{0x81, 0x91, 0x99};
constexpr std::array<std::uint32_t, 3> unit_formats{0x8E, 0x96, 0x9E};

// Layout word i carries clip-vertex value layout_values[i] (the
// order puts the quaternion after texture coordinate 2).
constexpr std::array<std::size_t, 22> layout_values{
    clip::position,      clip::position + 1,  clip::position + 2,   clip::position + 3,   clip::color,
    clip::color + 1,     clip::color + 2,     clip::color + 3,      clip::texcoord0,      clip::texcoord0 + 1,
    clip::texcoord1,     clip::texcoord1 + 1, clip::texcoord2,      clip::texcoord2 + 1,  clip::quaternion,
    clip::quaternion + 1, clip::quaternion + 2, clip::quaternion + 3, clip::view,         clip::view + 1,
    clip::view + 2,      clip::texcoord0_w};

// Bits per texel for the 4-bit format field. The results are all multiples of 4, which the
// rounding in texture_range_size relies on.
std::uint32_t texel_bits(std::uint32_t format) {
    switch (format) {
    case 0: return 32;
    case 1: return 24;
    case 2: case 3: case 4: case 5: case 6: return 16;
    case 7: case 8: case 9: case 13: return 8;
    case 10: case 11: case 12: return 4;
    default: return 32;
    }
}

// The default stands for format 4: unit_surface turns away 5 and above before it asks.
ColorFormat surface_format_of(std::uint32_t format) {
    switch (format) {
    case 0: return ColorFormat::Rgba8;
    case 1: return ColorFormat::Rgb8;
    case 2: return ColorFormat::Rgb5A1;
    case 3: return ColorFormat::Rgb565;
    default: return ColorFormat::Rgba4;
    }
}

// The extra levels of a texture: the level-of-detail field capped by the size's trailing
// zero bits less 3.
std::uint32_t extra_levels_of(std::uint32_t lod_register, std::uint32_t size_bits) {
    // Width and height come in ORed, so the count is that of the less divisible side: 128 x 64
    // gives 192, 6 trailing zeros and at most 3 extra levels, the last being 16 x 8.
    auto zeros = static_cast<std::uint32_t>(std::countr_zero(size_bits));
    return std::min((lod_register >> 16) & 0xF, zeros > 3 ? zeros - 3 : 0);
}

// Unit 0 alone can be a cube map; the type field is not even read for the others.
bool is_cube(RegisterSpan registers, std::uint32_t unit) {
    if (unit != 0) return false;
    std::uint32_t type = (registers[0x83] >> 28) & 7;
    return type == 1 || type == 4;
}

// Saturates, because a plain cast would wrap a huge size to a small one and leave bytes out of the
// write-back.
std::uint32_t clamp_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A failed write-back is only logged; the caller carries on with the draw.
void log_write_back(const RasterResult& result) {
    if (!result) platform::log::error(hardware_target, "the GPU could not write back a buffer, {}", result.error());
}

// The unit's surface when the GPU holds its texture; none otherwise.
std::optional<UnitSurface> unit_surface(HardwareRasterizer& rasterizer, DrawContext& context,
                                        RegisterSpan registers, std::uint32_t unit) {
    // A cube's faces lie at up to six addresses, which one surface descriptor cannot express.
    if (is_cube(registers, unit)) return std::nullopt;
    std::uint32_t base = unit_bases[unit];
    std::uint32_t format = registers[unit_formats[unit]] & 0xF;
    std::uint32_t width = (registers[base + 1] >> 16) & 0x7FF;
    std::uint32_t height = registers[base + 1] & 0x7FF;
    // The register counts in units of 8 bytes. The 28-bit mask keeps the product within 32 bits.
    std::uint32_t physical = (registers[base + 4] & 0x0FFFFFFF) * 8;
    // Formats from 5 up have no matching colour format here, and a zero size or address describes
    // no texture.
    if (format >= 5 || width == 0 || height == 0 || physical == 0) return std::nullopt;
    BufferDescriptor descriptor{gpu_virtual_address(physical, context.linear_base), width, height,
                                surface_format_of(format)};
    // A texture with extra levels is accepted only through surface_written_rows; lying inside one
    // surface is enough only for a single level.
    bool single_level = extra_levels_of(registers[base + 3], width | height) == 0;
    bool takes = rasterizer.surface_written_rows(descriptor) ||
                 (single_level && rasterizer.region_in_one_surface(context.memory, descriptor));
    if (!takes) return std::nullopt;
    UnitSurface surface{descriptor.address, width, height, descriptor.format, true};
    if (auto found = rasterizer.find_surface(descriptor); found && found->first < rasterizer.surfaces.size()) {
        // The texture's start row plus its height is checked against the surface: start row 64 and
        // height 256 end at 320, past a surface of 240 rows, so decode_anyway is set. The 64-bit
        // sum cannot wrap.
        std::uint64_t end = std::uint64_t{found->second} + height;
        surface.decode_anyway = end > rasterizer.surfaces[found->first].height;
    }
    return surface;
}

// Positions of the triangles of a `Vertices` input, each replaced by the
// remapped index list's entry when there is one.
void vertex_positions(std::uint32_t topology, std::uint32_t n, std::optional<std::span<const std::uint64_t>> remapped,
                      std::vector<std::uint32_t>& out) {
    auto at = [&](std::uint32_t position) -> std::uint32_t {
        // A position past the end of the remapped list stands for itself.
        if (!remapped || position >= remapped->size()) return position;
        return static_cast<std::uint32_t>((*remapped)[position]);
    };
    // Fewer than three vertices give no triangle; the test keeps n - 2 from wrapping below zero.
    std::uint32_t triangles = n >= 2 ? n - 2 : 0;
    switch (topology) {
    case 1:
        for (std::uint32_t i = 0; i < triangles; ++i) {
            // Odd triangles of a strip swap their first two vertices to keep the winding: triangle
            // 0 is 0, 1, 2 and triangle 1 is 2, 1, 3.
            bool even = (i & 1) == 0;
            out.insert(out.end(), {at(even ? i : i + 1), at(even ? i + 1 : i), at(i + 2)});
        }
        return;
    case 2:
        for (std::uint32_t i = 0; i < triangles; ++i) out.insert(out.end(), {at(0), at(i + 1), at(i + 2)});
        return;
    default:
        // Leftover vertices that fill no triangle are dropped: n = 8 gives 6 positions.
        for (std::uint32_t i = 0; i < n / 3 * 3; ++i) out.push_back(at(i));
        return;
    }
}

}  // namespace

// Sums the levels from the largest down, each side halved per level. A 64 x 64 texture of 4 bits
// with 2 extra levels takes 2048 + 512 + 128 = 2688 bytes.
std::uint64_t texture_range_size(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t extra_levels) {
    std::uint64_t bits = texel_bits(format);
    std::uint64_t size = 0;
    auto texels = [&](std::uint32_t level) -> std::uint64_t {
        // Shifting a 32-bit value by 32 or more is undefined, so such levels count as empty.
        if (level >= 32) return 0;
        return std::uint64_t{width >> level} * (height >> level);
    };
    // Level sizes in bits are multiples of 4, so adding 4 here and 7 below both round a half byte
    // up.
    for (std::uint32_t level = 0; level < extra_levels; ++level) size += (texels(level) * bits + 4) / 8;
    size += (texels(extra_levels) * bits + 7) / 8;
    return size;
}

// One range for a flat texture; for a cube map, one for each face with a nonzero address, all of
// the same size.
std::vector<TextureRange> texture_byte_ranges(RegisterSpan registers, std::uint32_t unit, std::uint32_t linear_base) {
    std::uint32_t base = unit_bases[unit];
    std::uint32_t format = registers[unit_formats[unit]] & 0xF;
    std::uint32_t width = (registers[base + 1] >> 16) & 0x7FF;
    std::uint32_t height = registers[base + 1] & 0x7FF;
    std::uint32_t lod = registers[base + 3];
    std::vector<TextureRange> ranges;
    if (!is_cube(registers, unit)) {
        std::uint64_t size = texture_range_size(format, width, height, extra_levels_of(lod, width | height));
        std::uint32_t physical = (registers[base + 4] & 0x0FFFFFFF) * 8;
        ranges.push_back({gpu_virtual_address(physical, linear_base), size});
        return ranges;
    }
    std::uint64_t size = texture_range_size(format, width, height, extra_levels_of(lod, width));
    std::uint32_t first = registers[0x85];
    for (std::uint32_t face = 0; face < 6; ++face) {
        // Face 0 has the whole address. The other faces store the low 22 bits and borrow the high
        // bits from it: 0x04000000 with 0x12400 gives word 0x04012400, byte address 0x20092000.
        std::uint32_t word = face == 0 ? first & 0x0FFFFFFF
                                       : (first & 0x0FC00000) | (registers[0x85 + face] & 0x3FFFFF);
        if (word == 0) continue;
        ranges.push_back({gpu_virtual_address(word * 8, linear_base), size});
    }
    return ranges;
}

// Tells whether the bytes touch drawing that memory does not have yet. Only the drawn rows count,
// less the excluded bytes, and all ranges are half-open, so ranges that merely touch do not
// overlap.
bool surface_overlap(const Surface& surface, std::uint32_t address, std::uint64_t size) {
    if (!surface.drawing_pending) return false;
    std::uint64_t pixel = surface.depth ? surface.depth_bytes
                          : surface.format == ColorFormat::Rgba8 ? 4
                          : surface.format == ColorFormat::Rgb8  ? 3
                                                                 : 2;
    std::uint64_t row = std::uint64_t{surface.width} * pixel;
    std::uint64_t origin = surface.address;
    std::uint64_t s = origin + surface.first_drawn_row * row;
    std::uint64_t e = origin + surface.end_drawn_row * row;
    std::uint64_t a = address;
    std::uint64_t b = a + size;
    // The first test rejects an empty piece, which arises when the excluded bytes reach past
    // either end of the drawn rows.
    auto meets = [&](std::uint64_t first, std::uint64_t end) { return first < end && a < end && first < b; };
    if (!surface.excluded) return meets(s, e);
    std::uint64_t h0 = origin + surface.excluded->first;
    std::uint64_t h1 = origin + surface.excluded->second;
    // The excluded bytes split the drawn rows in two. Drawn bytes 9600 to 19200 less 12000 to
    // 15000 leave 9600 to 12000 and 15000 to 19200, so a texture at 13000 to 14000 needs no
    // write-back.
    return meets(s, std::min(e, h0)) || meets(std::max(h1, s), e);
}

// Call it before the textures are decoded from memory, since it brings memory up to date for the
// units without a surface. Their entries, and those of disabled units, stay at the default.
std::array<UnitSurface, 3> prepare_unit_surfaces(HardwareRasterizer& rasterizer, DrawContext& context,
                                                 RegisterSpan registers) {
    std::array<UnitSurface, 3> surfaces{};
    for (std::uint32_t unit = 0; unit < 3; ++unit) {
        if (((registers[0x80] >> unit) & 1) == 0) continue;
        if (auto surface = unit_surface(rasterizer, context, registers, unit)) {
            surfaces[unit] = *surface;
            continue;
        }
        for (const TextureRange& range : texture_byte_ranges(registers, unit, context.linear_base)) {
            if (range.size == 0) continue;
            auto overlaps = [&](const Surface& s) { return surface_overlap(s, range.address, range.size); };
            // Asked anew for each range, because the write-back of an earlier one may have changed
            // what is pending. Without an overlap the write-back is spared.
            if (std::none_of(rasterizer.surfaces.begin(), rasterizer.surfaces.end(), overlaps)) continue;
            log_write_back(rasterizer.write_back_range(context.memory, context.linear_base, range.address,
                                                       clamp_u32(range.size)));
        }
    }
    return surfaces;
}

// The result may be a span into `indices`, so the caller must keep that vector alive and unchanged
// until the draw is done. Remapped vertices and fans are expanded there; other lists and strips go
// on as the guest's own indices.
IndexList hardware_index_list(std::uint32_t topology, std::uint32_t n, const IndexDescription& description,
                              std::optional<std::span<const std::uint64_t>> remapped,
                              std::vector<std::uint32_t>& indices) {
    indices.clear();
    std::uint32_t triangles = n >= 2 ? n - 2 : 0;
    if (description.kind == IndexKind::Remapped) {
        vertex_positions(topology, n, remapped, indices);
        return std::span<const std::uint32_t>(indices);
    }
    bool indexed = description.kind == IndexKind::Indexed;
    if (topology != 2) {
        // Without bytes the vertices are taken in order. Guest indices are passed on as they are;
        // the base is not subtracted here.
        GuestIndices guest{std::nullopt, description.wide, topology == 1};
        if (indexed) guest.bytes = description.bytes;
        return guest;
    }
    if (!indexed) {
        // A fan of 5 vertices becomes 0, 1, 2, then 0, 2, 3, then 0, 3, 4.
        for (std::uint32_t i = 0; i < triangles; ++i) indices.insert(indices.end(), {0, i + 1, i + 2});
        return std::span<const std::uint32_t>(indices);
    }
    std::span<const std::uint8_t> bytes = description.bytes;
    std::size_t available = description.wide ? bytes.size() / 2 : bytes.size();
    auto index = [&](std::size_t i) -> std::uint32_t {
        if (i >= available) return 0;  // past the index buffer: outside what dispatch produces
        std::uint32_t value = description.wide ? static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))
                                               : bytes[i];
        // Indices count from the draw's smallest one: with base 100, guest index 103 becomes 3.
        return value - description.base;
    };
    for (std::uint32_t i = 0; i < triangles; ++i) indices.insert(indices.end(), {index(0), index(i + 1), index(i + 2)});
    return std::span<const std::uint32_t>(indices);
}

// Rebuilt only when one of the nine key registers changes. If the table comes to depend on another
// register, that one must join the key, or a stale layout would be returned.
OutputLayout gpu_output_layout(OutputLayoutCache& cache, RegisterSpan registers) {
    std::array<std::uint32_t, 9> key{};
    std::copy_n(registers.begin() + 0x4F, 8, key.begin());
    key[8] = registers[0x2BD];
    if (cache.key == key) return cache.table;
    SemanticMap map = semantic_map(registers);
    auto mask = static_cast<std::uint16_t>(registers[0x2BD] & 0xFFFF);
    OutputLayout table;
    table.fill(layout_absent);
    for (std::size_t i = 0; i < layout_values.size(); ++i) {
        const auto& source = map.values[layout_values[i]];
        if (!source) continue;
        auto reg = output_slot_register(mask, source->slot);
        // An entry is a flat component number: register 2, component 1 gives 9. A value with no
        // source stays layout_absent, while one whose slot the mask gives no register gets
        // layout_no_register.
        table[i] = reg ? 4 * *reg + source->component : layout_no_register;
    }
    cache.key = key;
    cache.table = table;
    return table;
}

// Fills all but the vertices, which the caller must set before draw_hardware. The result points
// into `gpu`, so it must not outlive it.
HardwareDraw hardware_draw_state(Gpu& gpu, RegisterSpan registers, const RasterState& state) {
    HardwareDraw draw;
    draw.registers = registers;
    draw.clip = state.clip;
    draw.lighting = state.lighting;
    draw.units = state.units;
    draw.lighting_tables = state.lighting_tables;
    draw.proctex_tables = &gpu.proctex_luts;
    draw.fog_table = state.fog_table;
    draw.color_address = state.color_address;
    draw.width = state.width;
    draw.height = state.height;
    draw.depth_map = state.depth_map;
    draw.depth_buffer = state.depth_buffer.has_value();
    draw.depth_address = state.depth_address;
    draw.depth_bytes = state.depth_bytes;
    draw.color_format = state.color_format;
    draw.proctex = state.proctex != nullptr;
    draw.fog = state.fog.has_value();
    return draw;
}

bool draw_shaded_on_gpu(Gpu& gpu, DrawContext& context, const DrawInput& input, const RasterState& state,
                        const Viewport& viewport) {
    HardwareRasterizer& rasterizer = *gpu.rasterizer;
    RegisterSpan registers(gpu.pica_regs);
    bool geometry = (registers[0x229] & 3) == 2;
    // These draws are refused before anything is touched: sides not a multiple of 8, GPU vertices
    // switched off, fragment lighting, or a geometry stage. False sends the caller to shading on
    // the CPU.
    if (state.width % 8 != 0 || state.height % 8 != 0 || !rasterizer.vertices_on_gpu || state.lighting || geometry) {
        return false;
    }
    IndexDescription description;
    std::optional<std::span<const std::uint64_t>> remapped;
    if (const auto* vertices = std::get_if<VerticesInput>(&input)) {
        description.kind = IndexKind::Remapped;
        remapped = vertices->indices;
    } else if (const auto* shading = std::get_if<GpuShadingInput>(&input)) {
        description.kind = shading->indexed ? IndexKind::Indexed : IndexKind::NotIndexed;
        description.wide = shading->wide_indices;
        description.base = shading->min_index;
        description.bytes = shading->index_bytes;
    } else {
        return false;
    }
    std::uint32_t topology = (registers[0x25E] >> 8) & 3;
    // Borrows the vector kept in `gpu` to reuse its allocation from draw to draw. It goes back
    // only after draw_hardware, as the block's index list may point into it.
    std::vector<std::uint32_t> indices = std::move(gpu.hardware_indices);
    HardwareDraw draw = hardware_draw_state(gpu, registers, state);
    GpuShadingBlock block{hardware_index_list(topology, draw_vertex_count(input), description, remapped, indices),
                          &input, gpu_output_layout(gpu.output_layout, registers), viewport, registers[0x40] & 3};
    draw.vertices = block;
    RasterResult drawn = rasterizer.draw_hardware(gpu, context.memory, draw);
    gpu.hardware_indices = std::move(indices);
    if (drawn) return true;
    // Only the log line is limited to the first time; every failed draw still returns false.
    if (first_fallback("the GPU could not shade", drawn.error())) {
        platform::log::error(hardware_target, "the GPU could not shade, {}, shading on the CPU", drawn.error());
    }
    return false;
}

HardwareOutcome draw_triangles_on_gpu(Gpu& gpu, DrawContext& context, const RasterState& state,
                                      const TriangleList& list) {
    HardwareRasterizer& rasterizer = *gpu.rasterizer;
    if (state.width % 8 == 0 && state.height % 8 == 0) {
        HardwareDraw draw = hardware_draw_state(gpu, RegisterSpan(gpu.pica_regs), state);
        draw.vertices = ShadedTriangles{list.screens, list.triangles};
        RasterResult drawn = rasterizer.draw_hardware(gpu, context.memory, draw);
        if (drawn) return HardwareOutcome::Drawn;
        if (first_fallback("the GPU could not draw", drawn.error())) {
            platform::log::error(hardware_target, "the GPU could not draw, {}, drawing in software", drawn.error());
        }
    }
    // In this mode a draw the GPU cannot do is given up, which spares the write-back and the wait
    // below.
    if (rasterizer.in_between == 2) return HardwareOutcome::Dropped;
    // Software drawing works on memory, so all pending GPU drawing must land there first: record
    // the copies, submit them, then wait. A failure skips the remaining steps and is logged, and
    // the draw still goes on in software.
    std::vector<std::size_t> drawn = rasterizer.surfaces_with_drawing(0, rasterizer.surfaces.size());
    RasterResult written = rasterizer.write_back_surfaces(context.memory, drawn);
    if (written) written = rasterizer.submit_batch();
    if (written) written = rasterizer.wait_for_batches();
    if (!written) platform::log::error(hardware_target, "the GPU could not write back its buffers, {}", written.error());
    if (state.units) {
        for (const TextureUnit& unit : *state.units) {
            // A unit with a surface format was set up to sample from the GPU's surface, so the
            // caller is told to redo the draw rather than continue with this state.
            if (unit.surface.format) return HardwareOutcome::Redo;
        }
    }
    return HardwareOutcome::Software;
}

}  // namespace orvane_gpu

// The per-draw driver.
#include "orvane_gpu/raster/vulkan/draw.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "orvane_gpu/memory_watches.h"
#include "orvane_gpu/raster/software.h"
#include "orvane_gpu/raster/vulkan/pipelines.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "orvane_gpu/raster/vulkan/uniforms.h"
#include "orvane_gpu/raster/vulkan/vertex_arrays.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// 32 MiB. A draw that finds more than this already in the batch submits it first, before it
// reserves anything, because offsets handed out for one batch mean nothing in the next.
constexpr std::uint64_t batch_half = 0x2000000;
// The first register of each of the six stages. They are not evenly spaced, as 0xD8 is followed by
// 0xF0, so code has to go through this table rather than compute a base.
constexpr std::array<std::uint32_t, 6> stage_bases{0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8};

// Keeps the bit pattern instead of converting the value: 1.0f becomes 0x3F800000. It lets floats
// travel in blocks made of 32-bit words.
std::uint32_t f32_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// What the fragment stage does not draw yet, as the draw's error; none when
// it draws all the draw needs.
std::optional<std::string> unsupported(const HardwareDraw& draw) {
    // The first reason found is the one returned. The draw asks this before it loads surfaces or
    // reserves batch bytes, so a refused draw leaves those alone.
    const auto& regs = draw.registers;
    if ((regs[0x100] & 3) != 0) return "shadow and gas drawing are not done on the GPU yet";
    if ((regs[0x80] & 7) != 0) return "textures are not drawn on the GPU yet";
    if ((regs[0xE0] & 7) == 7) return "gas is not drawn on the GPU yet";
    // A null table pointer is how draw_hardware tells upload_lookup_tables that a feature is off,
    // so a feature that is on without its table has to be caught here.
    if (draw.lighting != nullptr && draw.lighting_tables == nullptr) return "a lit draw without its lighting tables";
    if (draw.proctex && draw.proctex_tables == nullptr) return "a procedural texture without its tables";
    if (draw.fog && draw.fog_table == nullptr) return "fog without its table";
    return std::nullopt;
}

// The color and depth members are indices into surface_objects, not handles, and depth means
// something only when has_depth is set. row_offset counts unscaled rows by which the surface is
// taller than the draw's framebuffer.
struct Targets {
    std::size_t color = 0;
    bool has_depth = false;
    std::size_t depth = 0;
    std::uint32_t row_offset = 0;
};

std::expected<Targets, std::string> load_targets(VulkanRasterizer& r, GpuMemory& memory, const HardwareDraw& draw,
                                                 std::int32_t y0, std::int32_t y1) {
    const SurfaceKind color_kind_of = color_kind(draw.color_format);
    const SurfaceKind depth_kind_of = depth_kind(draw.depth_bytes);
    // An existing taller surface at the same address is reused instead of making a shorter twin.
    // The draw then covers only part of it, which row_offset accounts for.
    std::uint32_t h = tallest_surface_height(r, draw.color_address, color_kind_of, draw.width, draw.height);
    // Color and depth must have one height to be drawn together. If a 240-row draw finds 320 rows
    // for both, h is 320 and the offset 80; if only the color surface has 320, h falls back to 240
    // and the offset to 0.
    if (draw.depth_buffer &&
        tallest_surface_height(r, draw.depth_address, depth_kind_of, draw.width, draw.height) != h)
        h = draw.height;
    Targets targets;
    targets.row_offset = h - draw.height;
    targets.has_depth = draw.depth_buffer;
    // Surface rows run opposite to the clip's y, so the ends swap: with height 240, y from 10 to
    // 100 becomes rows 140 to 230.
    const RowRange rows{draw.height - static_cast<std::uint32_t>(y1), draw.height - static_cast<std::uint32_t>(y0)};
    for (int round = 0; round < target_load_rounds; ++round) {
        auto color = load_surface_from_memory(r, memory, draw.color_address, draw.width, h, color_kind_of, true, rows);
        if (!color) return std::unexpected(color.error());
        targets.color = *color;
        if (draw.depth_buffer) {
            auto depth =
                load_surface_from_memory(r, memory, draw.depth_address, draw.width, h, depth_kind_of, true, rows);
            if (!depth) return std::unexpected(depth.error());
            targets.depth = *depth;
        }
        // Loading the depth surface can push out the color surface loaded just before it, so both
        // are checked only after both loads. If one is gone, another round tries again, up to
        // target_load_rounds.
        if (r.surface_objects[targets.color].loaded &&
            (!draw.depth_buffer || r.surface_objects[targets.depth].loaded))
            return targets;
    }
    return std::unexpected(fmt::format("the GPU's buffers at 0x{:08X} and 0x{:08X} keep displacing each other",
                                       draw.color_address, draw.depth_address));
}

std::expected<VkSampler, std::string> default_sampler(VulkanRasterizer& r) {
    // Made on first use and then kept by the rasterizer, so callers borrow the handle and must not
    // destroy it.
    if (r.default_sampler) return r.default_sampler.get();
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_NEAREST;
    info.minFilter = VK_FILTER_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // A level of detail of at most 0.25 still rounds to level 0, so only the base image is ever
    // read.
    info.maxLod = 0.25f;
    VkSampler sampler = VK_NULL_HANDLE;
    const DeviceRef& device = r.gpu.device;
    if (VkResult result = device.functions->vkCreateSampler(device.handle, &info, nullptr, &sampler);
        result != VK_SUCCESS)
        return std::unexpected(vk_error_text("create a sampler", result));
    r.default_sampler = OwnedSampler(device, sampler);
    return sampler;
}

void fill_draw_words(std::vector<std::uint32_t>& words, std::span<const std::uint32_t> regs, std::uint32_t depth_mode,
                     const DepthMap& depth_map, std::uint32_t bound_units, const LightingConfig* lighting) {
    // Collects the registers and derived values the fragment stage reads. The member order of
    // DrawBlock is the layout the shader sees, so the two have to change together.
    DrawBlock block;
    for (std::size_t n = 0; n < stage_bases.size(); ++n) {
        const std::uint32_t base = stage_bases[n];
        // Each stage takes two rows of four words. Stage 2, at base 0xD0, puts 0xD0 to 0xD3 in
        // tev[4] and 0xD4 in tev[5].
        block.tev[2 * n] = {regs[base], regs[base + 1], regs[base + 2], regs[base + 3]};
        block.tev[2 * n + 1] = {regs[base + 4], 0, 0, 0};
    }
    // The low three bits of 0x80 are replaced by the units really bound, so the shader doesn't
    // sample a unit that has only a blank image.
    block.misc = {regs[0xE0], regs[0xFD], regs[0x104], (regs[0x80] & ~7u) | bound_units};
    constexpr std::array<std::array<std::uint32_t, 3>, 3> unit_registers{{{0x83, 0x81, 0x84}, {0x93, 0x91, 0x94},
                                                                          {0x9B, 0x99, 0x9C}}};
    for (std::uint32_t unit = 0; unit < 3; ++unit) {
        const auto [parameters, border, lod] = unit_registers[unit];
        // The LOD bias: a signed 13-bit count of 1/256.
        const auto bias = static_cast<std::int32_t>(regs[lod] << 19) >> 19;
        // Shifting up by 19 and back drops the upper register bits and spreads the sign: a field
        // of 0x1F00 becomes -256, a bias of -1.0, while 0x0080 gives 0.5. Only unit 0 has a fourth
        // word, from 0x8B.
        block.units[unit] = {regs[parameters], regs[border], f32_bits(static_cast<float>(bias) / 256.0f),
                             unit == 0 ? regs[0x8B] : 0};
    }
    // Only the low two bits of the depth mode go into the block. The bit worth 4 reaches the
    // shader through the pipeline key instead.
    block.flags = {depth_mode & 3, lighting ? 1u : 0u, f32_bits(depth_map.scale), f32_bits(depth_map.offset)};
    if (lighting) {
        std::vector<std::uint32_t> lit;
        lit.reserve(lighting_block_words);
        write_lighting_words(*lighting, lit);
        // Copies a fixed number of words starting at light_config, so write_lighting_words must
        // have produced at least lighting_block_words of them.
        std::memcpy(&block.light_config, lit.data(), lighting_block_words * 4);
    }
    const auto proctex = gather_six_words(regs, {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD});
    block.proctex = {Words4{proctex[0], proctex[1], proctex[2], proctex[3]}, Words4{proctex[4], proctex[5], 0, 0}};
    block.fog = {regs[0xE1], 0, 0, 0};
    words.resize(draw_words);
    // The copy below fills exactly draw_words words. The check stops the build if DrawBlock gains
    // or loses a member without the constant following.
    static_assert(sizeof(DrawBlock) == draw_words * 4);
    std::memcpy(words.data(), &block, sizeof(block));
}

PipelineKey key_of(const VulkanRasterizer& r, std::span<const std::uint32_t> regs, const QueuedDraw& queued,
                   std::uint32_t texture_config, std::uint32_t depth_mode, bool lighting) {
    // Draws with equal keys share a pipeline, so the masks keep only the bits meant to be compiled
    // in. Other register bits still reach the shader through the draw block, and changing them
    // alone needs no new pipeline.
    PipelineKey key;
    key.stage = VertexStage::CpuShaded;
    // Static blending is asked for only when the device can't set the blend state while recording.
    key.static_blend = queued.blend && !r.dynamic_blend ? 1 : 0;
    key.blend_word = queued.blend_word;
    for (std::size_t n = 0; n < stage_bases.size(); ++n) {
        const std::uint32_t base = stage_bases[n];
        // The constants are grouped by register, six stages to a group: stage 2 fills slots 2, 8,
        // 14 and 20. The register at base + 3 is left out on purpose of the key, since
        // fill_draw_words already passes it as data.
        key.constants[n] = regs[base] & 0xFFF0FFF;
        key.constants[6 + n] = regs[base + 1] & 0x777FFF;
        key.constants[12 + n] = regs[base + 2] & 0xF000F;
        key.constants[18 + n] = regs[base + 4] & 0x30003;
    }
    key.constants[constant_update] = regs[0xE0] & 0xFF00;
    key.constants[constant_texture_config] = texture_config & 0x2707;
    key.constants[constant_lighting] = lighting ? 1 : 0;
    key.constants[constant_alpha_test] = regs[0x104] & 0x71;
    key.constants[constant_depth_mode] = depth_mode;
    // With dynamic state the key holds one fixed value, so draws that differ only in their write
    // mask or logic operation don't multiply pipelines.
    key.write_mask = r.dynamic_blend ? 15 : queued.color_write_mask;
    key.depth_attachment = queued.has_depth ? 1 : 0;
    key.logic_op = r.dynamic_logic_op ? 255 : static_cast<std::uint8_t>(queued.logic_op);
    return key;
}

}  // namespace

std::uint32_t tallest_surface_height(const VulkanRasterizer& r, std::uint32_t address, SurfaceKind kind,
                                     std::uint32_t width, std::uint32_t height) {
    // Starting from the draw's own height means the result is never smaller than it, even when no
    // surface matches.
    std::uint32_t tallest = height;
    for (const VulkanSurface& s : r.surface_objects)
        if (s.tiled && s.address == address && s.kind == kind && s.width == width) tallest = std::max(tallest, s.height);
    return tallest;
}

std::array<std::uint32_t, 6> gather_six_words(std::span<const std::uint32_t> registers,
                                              const std::array<std::uint32_t, 6>& indices) {
    std::array<std::uint32_t, 6> words{};
    // An index past the end of the registers reads as 0 instead of going out of bounds.
    for (std::size_t i = 0; i < 6; ++i) words[i] = indices[i] < registers.size() ? registers[indices[i]] : 0;
    return words;
}

VkCompareOp depth_compare(std::uint32_t function) {
    // Indexed by the console's function code, whose order differs from Vulkan's: code 1 is ALWAYS
    // and code 4 is LESS. The mask keeps the index within the eight entries.
    constexpr VkCompareOp table[8] = {VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_ALWAYS,  VK_COMPARE_OP_EQUAL,
                                      VK_COMPARE_OP_NOT_EQUAL,     VK_COMPARE_OP_LESS,    VK_COMPARE_OP_LESS_OR_EQUAL,
                                      VK_COMPARE_OP_GREATER,       VK_COMPARE_OP_GREATER_OR_EQUAL};
    return table[function & 7];
}

std::uint32_t draw_logic_op(std::span<const std::uint32_t> registers) {
    const std::uint32_t code = registers[0x102] & 0xF;
    // 255 stands for no logic operation. It is the answer when bit 8 of 0x100 turns blending on,
    // and also for code 3, which needs no special handling.
    return (registers[0x100] & 0x100) != 0 || code == 3 ? 255 : code;
}

std::expected<std::uint64_t, std::string> upload_draw_uniforms(VulkanRasterizer& r, UniformHolder& holder,
                                                               std::uint64_t size, std::uint64_t alignment) {
    // When the words equal those last uploaded, the earlier copy is used again. The offset points
    // into the current batch's buffer, so valid must be cleared whenever that buffer changes.
    if (holder.valid && holder.words == holder.last) return holder.offset;
    auto offset = reserve_batch_bytes(r, size, std::max<std::uint64_t>(alignment, 16));
    if (!offset) return std::unexpected(offset.error());
    const std::size_t count = std::min<std::size_t>(size / 4, holder.words.size());
    std::memcpy(r.current.buffer.mapped + *offset, holder.words.data(), count * 4);
    // After the swap, last holds what was uploaded, ready for the next comparison, and words gets
    // the old storage to reuse. Its contents are stale, so the caller must refill all of it, as
    // fill_draw_words does.
    std::swap(holder.words, holder.last);
    holder.valid = true;
    holder.offset = *offset;
    return *offset;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> write_batch_floats(
    VulkanRasterizer& r, std::span<const Screen> screens, std::span<const std::array<std::uint32_t, 3>> triangles,
    float width, float height, const DepthMap& depth_map) {
    // Three 32-bit indices, 12 bytes, for each triangle. They are reserved before the vertex
    // records, yet the returned pair holds the record offset first and the index offset second.
    auto indices = reserve_batch_bytes(r, std::uint64_t{triangles.size()} * 12, 4);
    if (!indices) return std::unexpected(indices.error());
    std::byte* out = r.current.buffer.mapped + *indices;
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        std::array<std::uint32_t, 3> triangle = triangles[t];
        // An index past the vertices draws the first one instead.
        for (std::uint32_t& index : triangle)
            if (index >= screens.size()) index = 0;
        std::memcpy(out + 12 * t, triangle.data(), 12);
    }
    auto records = reserve_batch_bytes(r, std::uint64_t{screens.size()} * vertex_record_bytes, 16);
    if (!records) return std::unexpected(records.error());
    out = r.current.buffer.mapped + *records;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const Screen& v = screens[i];
        // Attributes arrive divided by w, and multiplying by w restores them. A zero inv_w gives w
        // = 0 rather than an infinity that would spread through the whole record.
        const float w = v.inv_w != 0 ? 1.0f / v.inv_w : 0.0f;
        // The pixel position is turned back into clip space so the GPU can interpolate with
        // perspective. With x = 300, width 400 and inv_w 0.5, w is 2 and x becomes 0.5 * 2 = 1,
        // which the GPU divides back to 0.5. Position z stays 0; the mapped depth travels as a
        // separate value in the fifteenth float.
        const std::array<float, 24> record{
            (v.x / width * 2 - 1) * w,
            (v.y / height * 2 - 1) * w,
            0,
            w,
            v.color_over_w[0] * w,
            v.color_over_w[1] * w,
            v.color_over_w[2] * w,
            v.color_over_w[3] * w,
            v.texcoords_over_w[0][0] * w,
            v.texcoords_over_w[0][1] * w,
            v.texcoords_over_w[1][0] * w,
            v.texcoords_over_w[1][1] * w,
            v.texcoords_over_w[2][0] * w,
            v.texcoords_over_w[2][1] * w,
            v.z * depth_map.scale + depth_map.offset,
            0,
            v.quaternion_over_w[0] * w,
            v.quaternion_over_w[1] * w,
            v.quaternion_over_w[2] * w,
            v.quaternion_over_w[3] * w,
            v.view_over_w[0] * w,
            v.view_over_w[1] * w,
            v.view_over_w[2] * w,
            v.texcoord0_w_over_w * w,
        };
        std::memcpy(out + i * vertex_record_bytes, record.data(), vertex_record_bytes);
    }
    return std::pair{*records, *indices};
}

void mark_surface_written(VulkanRasterizer& r, GpuMemory& memory, std::size_t index) {
    VulkanSurface& s = r.surface_objects[index];
    if (!s.drawn_rows) return;
    RowRange rows = *s.drawn_rows;
    if (s.write_watched_rows) {
        // Rows already covered need no new watch, which spares a call for each draw into the same
        // area.
        if (s.write_watched_rows->first <= rows.first && rows.end <= s.write_watched_rows->end) return;
        // One range is kept, so it grows to span both, gaps included: rows 0 to 10 and 50 to 60
        // become 0 to 60.
        rows = RowRange{std::min(rows.first, s.write_watched_rows->first), std::max(rows.end, s.write_watched_rows->end)};
    }
    s.write_watched_rows = rows;
    // Memory that doesn't implement MemoryWatches is simply not watched, though the rows are still
    // noted on the surface. The range passed is in bytes, from the surface's address.
    if (auto* watches = dynamic_cast<MemoryWatches*>(&memory))
        watches->watch_writes(static_cast<std::uint32_t>(s.address + rows.first * row_bytes(s)),
                        static_cast<std::uint32_t>((rows.end - rows.first) * row_bytes(s)));
}

// The counterpart of mark_surface_written for reads, with its own range, so that watching writes
// doesn't make a needed read watch look already set.
void watch_surface_reads(VulkanRasterizer& r, GpuMemory& memory, std::size_t index) {
    VulkanSurface& s = r.surface_objects[index];
    if (!s.drawn_rows) return;
    RowRange rows = *s.drawn_rows;
    if (s.read_watched_rows) {
        if (s.read_watched_rows->first <= rows.first && rows.end <= s.read_watched_rows->end) return;
        rows = RowRange{std::min(rows.first, s.read_watched_rows->first), std::max(rows.end, s.read_watched_rows->end)};
    }
    s.read_watched_rows = rows;
    if (auto* watches = dynamic_cast<MemoryWatches*>(&memory))
        watches->watch_reads(static_cast<std::uint32_t>(s.address + rows.first * row_bytes(s)),
                       static_cast<std::uint32_t>((rows.end - rows.first) * row_bytes(s)));
}

namespace {

std::uint32_t triangle_count(const HardwareDraw& draw) {
    if (const auto* shaded = std::get_if<ShadedTriangles>(&draw.vertices))
        return static_cast<std::uint32_t>(std::min<std::size_t>(shaded->triangles.size(), 0xFFFFFFFF));
    const auto& source = std::get<GpuShadingBlock>(draw.vertices);
    const std::uint32_t count = vertex_source_count(source);
    // A strip of 5 vertices makes 3 triangles. The test for fewer than 2 keeps the unsigned
    // subtraction from wrapping, and in a list leftover vertices are dropped, so 7 make 2.
    if (vertex_source_strip(source)) return count < 2 ? 0 : count - 2;
    return count / 3;
}

}  // namespace

std::expected<void, std::string> draw_hardware(VulkanRasterizer& r, GpuMemory& memory, const HardwareDraw& draw) {
    // The fixed register numbers used below, and the fixed-size view given to stencil_state, rely
    // on this length check.
    if (draw.registers.size() < pica_register_count) return std::unexpected(std::string{"a draw without its registers"});
    const auto& regs = draw.registers;

    // 1. The pictures in between are not drawn on the GPU yet, as if
    // in-between drawing were off: a draw of one alone draws nothing.
    if (r.in_between == 2) return {};
    r.kept_indices.reset();

    // 2.
    const std::int32_t x0 = std::max(draw.clip[0], 0);
    const std::int32_t y0 = std::max(draw.clip[1], 0);
    // Compared in 64 bits because the clip edge is signed and the width is not. A negative edge
    // stays negative and leads to the empty-rectangle return below instead of wrapping to a huge
    // value.
    const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(draw.clip[2], draw.width));
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(draw.clip[3], draw.height));
    // A draw that covers nothing succeeds without effect. This comes before the checks for
    // unsupported features, so such a draw isn't reported as an error.
    if (y1 <= y0 || x1 <= x0 || triangle_count(draw) == 0) return {};
    const auto* shaded = std::get_if<ShadedTriangles>(&draw.vertices);
    if (shaded == nullptr) return std::unexpected(std::string{"vertices shaded on the GPU are not built yet"});
    if (auto missing = unsupported(draw)) return std::unexpected(std::move(*missing));
    if (draw.color_format > ColorFormat::Rgba4 || draw.depth_bytes < 2 || draw.depth_bytes > 4)
        return std::unexpected(std::string{"a draw into a buffer of no known format"});

    // 3.
    if (r.fill > batch_half)
        if (auto submitted = submit_batch(r); !submitted) return submitted;
    // 4.
    if (auto kept = upkeep_vertex_arrays(r); !kept) return kept;
    // 5.
    if (auto begun = begin_batch(r); !begun) return begun;

    // 6.
    auto targets = load_targets(r, memory, draw, y0, y1);
    if (!targets) return std::unexpected(targets.error());
    const bool has_depth = targets->has_depth;

    // 7. No in-between copies while the pictures in between are not drawn.
    // 8. Every texture unit is off (a draw that samples one was refused).
    auto sampler = default_sampler(r);
    if (!sampler) return std::unexpected(sampler.error());
    QueuedDraw queued;
    queued.color = targets->color;
    queued.has_depth = has_depth;
    queued.depth = targets->depth;
    // The set layout names an image for every unit even though none is on, so the blank images and
    // the default sampler fill those places.
    queued.views.fill(r.blank_image.view.get());
    queued.samplers.fill(*sampler);
    queued.cube_view = r.blank_cube.view.get();
    queued.cube_sampler = *sampler;
    const std::uint32_t bound_units = 0;
    // 9. The lookup tables the draw reads.
    std::uint64_t selector = 0;
    if (draw.lighting) selector |= lighting_table_mask(*draw.lighting);
    if (draw.proctex) selector |= tables_proctex;
    if (draw.fog) selector |= tables_fog;
    std::uint64_t tables_offset = 0;
    // A draw that reads no tables skips the upload and keeps offset 0.
    if (selector != 0) {
        auto tables = upload_lookup_tables(r, draw.lighting ? draw.lighting_tables : nullptr,
                                           draw.proctex ? draw.proctex_tables : nullptr,
                                           draw.fog ? draw.fog_table : nullptr, selector);
        if (!tables) return std::unexpected(tables.error());
        tables_offset = *tables;
    }
    // 10. Vertex programs are not compiled for draws shaded on the CPU.

    // 11. The console keeps 16-bit depth truncated where the GPU's depth
    // attachment rounds: such draws carry their depth half a step lower.
    DepthMap depth_map = draw.depth_map;
    // A depth of 100.7 steps is stored as 100 by the console but would round to 101 here; lowered
    // to 100.2 it rounds to 100. Only this local copy is shifted, while the draw block below gets
    // the unshifted map.
    if (has_depth && draw.depth_bytes == 2 && !depth_map.w_buffer) depth_map.offset -= 0.5f / 65535.0f;
    auto vertices = write_batch_floats(r, shaded->screens, shaded->triangles, static_cast<float>(draw.width),
                                       static_cast<float>(draw.height), depth_map);
    if (!vertices) return std::unexpected(vertices.error());
    queued.path = VertexPath::CpuShaded;
    queued.vertex_offset = vertices->first;
    queued.index_offset = vertices->second;
    queued.count = static_cast<std::uint32_t>(shaded->triangles.size() * 3);
    queued.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

    // 12. The depth mode first (step 19): CPU-shaded vertices carry their
    // mapped depth, which the fragment stage writes only for a w-buffer.
    const std::uint32_t depth_mode = draw.depth_map.w_buffer ? 1 | 4 : 0;
    // The mode is 5 for a w-buffer and 0 otherwise. The words go into the holder that
    // upload_draw_uniforms compares with the previous draw, so a run of equal draws uploads them
    // once.
    fill_draw_words(r.uploads.draw.words, regs, depth_mode, draw.depth_map, bound_units, draw.lighting);
    auto uniforms = upload_draw_uniforms(r, r.uploads.draw, draw_block_bytes, r.uniform_alignment);
    if (!uniforms) return std::unexpected(uniforms.error());
    queued.draw_offset = *uniforms;
    queued.tables_offset = tables_offset;

    // 13.
    queued.color_write_mask = regs[0x113] != 0 ? (regs[0x107] >> 8) & 0xF : 0;
    queued.depth_writes_allowed = regs[0x115] != 0;
    // Three things must agree: a depth buffer is attached, 0x115 allows writes, and bit 12 of
    // 0x107 is set.
    queued.depth_write = has_depth && queued.depth_writes_allowed && (regs[0x107] & 0x1000) != 0;
    if (has_depth && draw.depth_bytes == 4 &&
        stencil_state(regs.first<pica_register_count>(), queued.depth_writes_allowed)) {
        queued.stencil_test = true;
        // When bit 0 is clear, the function field in bits 4 to 6 is set to 1, the code for
        // "always", so the comparison can't reject a fragment. For example 0xFF42 becomes 0xFF12.
        queued.stencil_test_word = (regs[0x105] & 1) != 0 ? regs[0x105] : (regs[0x105] & ~0x71u) | 0x10;
        queued.stencil_operation_word = regs[0x106];
    }
    queued.blend = (regs[0x100] & 0x100) != 0;
    queued.blend_word = regs[0x101] & 0xFFFF0707;
    const std::uint32_t constant = regs[0x103];
    // The lowest byte is the first channel: 0xFF800040 gives about 0.25, 0, 0.50 and 1.
    for (std::uint32_t c = 0; c < 4; ++c)
        queued.blend_constants[c] = static_cast<float>((constant >> (8 * c)) & 0xFF) / 255.0f;
    queued.logic_op = draw_logic_op(regs);
    if (!r.logic_op_feature) {
        // Without the device feature, operation 6 is drawn by writing no color, and the others
        // fall back to plain drawing. This comes before key_of and the row marking below, which
        // both use the adjusted mask.
        if (queued.logic_op == 6) queued.color_write_mask = 0;
        queued.logic_op = 255;
    }

    // 14.
    const std::uint32_t texture_config = (regs[0x80] & ~7u) | bound_units;
    // The key reads the blend, mask and logic values, so all of them have to be final by this
    // point.
    auto pipeline = pipeline_for_draw(r, key_of(r, regs, queued, texture_config, depth_mode, draw.lighting != nullptr), false);
    if (!pipeline) return std::unexpected(pipeline.error());
    queued.pipeline = *pipeline;

    // 16. (15, the GPU time categories, are not kept yet.)
    if (r.barrier_pending) {
        // The open pass is closed first, because a general pipeline barrier isn't allowed inside
        // dynamic rendering.
        end_render_pass(r);
        pipeline_barrier(r);
        r.barrier_pending = false;
    }
    // 17.
    const auto& pass = r.recording.pass;
    // Draws into the same targets stay in one pass. The depth index is compared only when there is
    // a depth buffer, since it has no meaning otherwise.
    const bool same_pass = pass && pass->color == queued.color && pass->has_depth == has_depth &&
                           (!has_depth || pass->depth == queued.depth);
    if (!same_pass) {
        end_render_pass(r);
        pipeline_barrier(r);
        begin_rendering(r, queued.color, has_depth, queued.depth);
    }
    const std::uint32_t first_row = draw.height - static_cast<std::uint32_t>(y1);
    const std::uint32_t end_row = draw.height - static_cast<std::uint32_t>(y0);
    const std::optional<std::size_t> depth_target = has_depth ? std::optional(queued.depth) : std::nullopt;
    if (queued.color_write_mask != 0) {
        // The rows are marked first because mark_surface_written takes the range to watch from
        // drawn_rows. With a zero write mask the color surface doesn't change, so nothing is
        // marked and overlapping surfaces stay valid.
        mark_rows_drawn(r, queued.color, first_row, end_row);
        mark_surface_written(r, memory, queued.color);
        invalidate_overlapping(r, queued.color, first_row, end_row, depth_target);
    }
    // Stencil operations change the depth surface too, so a draw without depth writes still counts
    // when the stencil test is on and writes are allowed.
    if (has_depth && (queued.depth_write || (queued.depth_writes_allowed && queued.stencil_test))) {
        mark_rows_drawn(r, queued.depth, first_row, end_row);
        invalidate_overlapping(r, queued.depth, first_row, end_row, queued.color);
        watch_surface_reads(r, memory, queued.depth);
        mark_surface_written(r, memory, queued.depth);
    }

    // 19. CPU-shaded vertices fill the framebuffer's viewport, moved down
    // the surface's extra rows.
    const std::uint32_t s = r.scale;
    const std::uint32_t shift = targets->row_offset;
    // At scale 2, a 400x240 framebuffer with a shift of 80 rows gets the viewport origin (0, 160)
    // and the size 800x480.
    queued.viewport = {0, static_cast<float>(shift * s), static_cast<float>(draw.width * s),
                       static_cast<float>(draw.height * s), 0, 1};
    queued.cull_mode = 0;
    // The scissor needs the same shift and scale as the viewport. With x from 10 to 110, y from 20
    // to 70, shift 80 and scale 2, it starts at (20, 200) and measures 200x100.
    queued.scissor = {{static_cast<std::int32_t>(static_cast<std::uint32_t>(x0) * s),
                       static_cast<std::int32_t>((static_cast<std::uint32_t>(y0) + shift) * s)},
                      {static_cast<std::uint32_t>(x1 - x0) * s, static_cast<std::uint32_t>(y1 - y0) * s}};
    if ((regs[0x107] & 1) != 0) {
        queued.depth_test = has_depth;
        queued.depth_compare = depth_compare((regs[0x107] >> 4) & 7);
    } else {
        // Vulkan writes depth only while the depth test is enabled. A draw that writes without
        // comparing therefore turns the test on with a comparison that passes every fragment.
        queued.depth_test = queued.depth_write;
        queued.depth_compare = VK_COMPARE_OP_ALWAYS;
    }

    // 20.
    record_draw(r, queued);
    return {};
}

}  // namespace orvane_gpu::raster::vulkan

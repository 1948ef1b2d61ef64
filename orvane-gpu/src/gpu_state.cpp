/*
 * Copies the GPU's state into a plain snapshot and puts it back. Restoring runs in two phases: the
 * whole snapshot is checked first without touching the GPU, and only then applied, so a refused
 * snapshot leaves the running state as it was. Fixed arrays are saved as vectors, and the sizes of
 * these vectors are what the check compares before anything is copied back. Applying ends by
 * dropping whatever was derived from the old state, such as prepared shaders, cached textures and
 * draws shaded ahead, so that later draws build it again from the restored values.
 */
#include "orvane_gpu/gpu_state.h"

#include <algorithm>

#include "orvane_gpu/raster/shade_ahead.h"

namespace orvane_gpu {

namespace {

template <std::size_t N>
std::vector<Vec4> vectors_of(const std::array<Vec4, N>& values) {
    return std::vector<Vec4>(values.begin(), values.end());
}

// Copies exactly N elements whatever the vector's size, so the caller must have checked that it
// holds at least N.
template <class T, std::size_t N>
void copy_into(std::array<T, N>& to, const std::vector<T>& from) {
    std::copy_n(from.begin(), N, to.begin());
}

// The sizes must be equal, not just large enough, since the fixed arrays are filled from these
// vectors in full.
bool unit_sizes_fit(const ShaderUnitSnapshot& unit) {
    return unit.program.size() == shader::program_words && unit.operand_descriptors.size() == shader::descriptor_words &&
           unit.float_uniforms.size() == shader::float_uniform_count;
}

// The running unit stores at a cursor below its array's end and drops what
// comes past it, and its index register holds 7 bits.
bool unit_cursors_fit(const ShaderUnitSnapshot& unit) {
    return unit.program_cursor <= shader::program_words && unit.descriptor_cursor <= shader::descriptor_words &&
           unit.float_uniform_index <= 0x7F;
}

// The prepared program and its cached hash go together; keeping either would tie the unit to words
// it no longer holds.
void drop_prepared(ShaderUnit& unit) {
    unit.prepared.reset();
    unit.hash_cache.reset();
}

}  // namespace

ShaderUnitSnapshot snapshot_shader_unit(const ShaderUnit& unit) {
    ShaderUnitSnapshot saved;
    saved.program.assign(unit.program.begin(), unit.program.end());
    saved.operand_descriptors.assign(unit.descriptors.begin(), unit.descriptors.end());
    saved.float_uniforms = vectors_of(unit.float_uniforms);
    for (std::size_t r = 0; r < 4; ++r) {
        // Each integer uniform is split with its lowest byte first: 0x04030201 is saved as 1, 2,
        // 3, 4. Restoring shifts the bytes back in the same order, so the snapshot does not depend
        // on the host's byte order.
        for (std::size_t b = 0; b < 4; ++b) saved.int_uniforms[r][b] = static_cast<std::uint8_t>(unit.int_uniforms[r] >> (8 * b));
    }
    saved.bool_uniforms = unit.bool_uniforms;
    saved.entry_point = unit.entry_point;
    saved.program_cursor = unit.program_cursor;
    saved.descriptor_cursor = unit.descriptor_cursor;
    saved.float_uniform_index = unit.float_index;
    saved.float_uniform_word_count = unit.float_word_count;
    saved.float_uniform_f32 = unit.float32_mode;
    saved.float_uniform_words = unit.float_words;
    return saved;
}

GpuSnapshot snapshot_gpu(const Gpu& gpu) {
    GpuSnapshot saved;
    saved.mmio_regs.assign(gpu.mmio.begin(), gpu.mmio.end());
    saved.pica_regs.assign(gpu.pica_regs.begin(), gpu.pica_regs.end());
    saved.vertex_unit = snapshot_shader_unit(gpu.vertex_unit);
    saved.geometry_unit = snapshot_shader_unit(gpu.geometry_unit);
    saved.default_attributes = vectors_of(gpu.default_attributes);
    saved.fixed_attribute_words = gpu.immediate_words;
    saved.fixed_attribute_word_count = gpu.immediate_word_count;
    saved.immediate_vertex = vectors_of(gpu.immediate_vertex.attributes);
    saved.immediate_attribute_index = gpu.immediate_attribute;
    saved.immediate_vertices.reserve(gpu.immediate_vertices.size());
    for (const ImmediateVertex& vertex : gpu.immediate_vertices) saved.immediate_vertices.push_back(vectors_of(vertex.attributes));
    // Left empty when no jump is pending, so the address and size are saved only when they mean
    // something.
    if (gpu.pending_jump.set) saved.pending_jump = std::pair{gpu.pending_jump.address, gpu.pending_jump.size};
    saved.framebuffers = gpu.framebuffers;
    const CommandStats& stats = gpu.stats;
    // The order is part of the snapshot: apply_gpu_snapshot reads these counters back by position.
    saved.counters = {stats.command_lists, stats.draws, stats.memory_fills, stats.display_transfers, stats.vertices};
    saved.lighting_luts.reserve(lighting_lut_entries);
    // The tables are laid end to end, so table t starts at entry t * 256, which is where
    // restore_lighting_luts looks for it.
    for (const auto& table : gpu.lighting_luts.tables) saved.lighting_luts.insert(saved.lighting_luts.end(), table.begin(), table.end());
    const ProctexLuts& proctex = gpu.proctex_luts;
    saved.proctex_luts.reserve(proctex_lut_entries);
    // Noise, color map and alpha map follow each other in this order; restoring reads them at
    // entries 0, 128 and 256.
    for (const auto* table : {&proctex.noise, &proctex.color_map, &proctex.alpha_map}) {
        saved.proctex_luts.insert(saved.proctex_luts.end(), table->begin(), table->end());
    }
    saved.proctex_colors = vectors_of(proctex.color);
    saved.proctex_color_differences = vectors_of(proctex.color_difference);
    saved.fog_lut.assign(gpu.fog_lut.entries.begin(), gpu.fog_lut.entries.end());
    return saved;
}

// Tests all that the copies in apply_gpu_snapshot rely on and changes nothing. The first mismatch
// decides which text is returned.
GpuStateResult check_gpu_snapshot(const Gpu& gpu, const GpuSnapshot& s) {
    const auto refused = [](const char* text) { return GpuStateResult(std::unexpected(std::string(text))); };
    // Each saved vertex must hold all 16 attributes; an empty list of vertices passes.
    const bool vertices_fit = std::ranges::all_of(s.immediate_vertices, [](const auto& v) { return v.size() == 16; });
    if (s.mmio_regs.size() != gpu.mmio.size() || s.pica_regs.size() != gpu.pica_regs.size() ||
        s.default_attributes.size() != 16 || s.immediate_vertex.size() != 16 || !vertices_fit) {
        return refused(registers_do_not_fit);
    }
    if (!unit_sizes_fit(s.vertex_unit) || !unit_sizes_fit(s.geometry_unit)) return refused(shader_units_do_not_fit);
    if (s.lighting_luts.size() != lighting_lut_entries || s.proctex_luts.size() != proctex_lut_entries ||
        s.proctex_colors.size() != proctex_color_entries || s.proctex_color_differences.size() != proctex_color_entries ||
        s.fog_lut.size() != fog_lut_entries) {
        return refused(lookup_tables_do_not_fit);
    }
    // The next fixed-attribute word is stored at the count and the next
    // attribute at the index.
    if (s.fixed_attribute_word_count > 2 || s.immediate_attribute_index > 15) return refused(registers_do_not_fit);
    // A separate test from the sizes: a cursor equal to the array's length still fits, as that is
    // where it stands once the array is full.
    if (!unit_cursors_fit(s.vertex_unit) || !unit_cursors_fit(s.geometry_unit)) return refused(shader_units_do_not_fit);
    return {};
}

bool restore_shader_unit(ShaderUnit& unit, const ShaderUnitSnapshot& s) {
    // Tested before the first copy, so a false result leaves the unit unchanged. Only sizes are
    // tested here; the cursors are covered by check_gpu_snapshot.
    if (!unit_sizes_fit(s)) return false;
    copy_into(unit.program, s.program);
    copy_into(unit.descriptors, s.operand_descriptors);
    copy_into(unit.float_uniforms, s.float_uniforms);
    for (std::size_t r = 0; r < 4; ++r) {
        std::uint32_t word = 0;
        // The byte is widened before the shift, so that the top byte is shifted as an unsigned
        // 32-bit value and not as a signed int.
        for (std::size_t b = 0; b < 4; ++b) word |= std::uint32_t{s.int_uniforms[r][b]} << (8 * b);
        unit.int_uniforms[r] = word;
    }
    unit.bool_uniforms = s.bool_uniforms;
    unit.entry_point = s.entry_point;
    unit.program_cursor = s.program_cursor;
    unit.descriptor_cursor = s.descriptor_cursor;
    unit.float_index = s.float_uniform_index;
    unit.float_word_count = s.float_uniform_word_count;
    unit.float32_mode = s.float_uniform_f32;
    unit.float_words = s.float_uniform_words;
    // Prepared and hashed again from the restored words on the next draw,
    // even when they equal the old ones; compiled code is found by the hash.
    drop_prepared(unit);
    return true;
}

bool restore_lighting_luts(LightingLuts& luts, std::span<const LutEntry> entries) {
    if (entries.size() != lighting_lut_entries) return false;
    for (std::size_t t = 0; t < lighting_table_count; ++t) {
        std::copy_n(entries.begin() + t * 256, 256, luts.tables[t].begin());
    }
    // Every table gets the new number, even if its entries did not change: from generation 7, the
    // set and each of its tables go to 8. The number moves on from the running one and is not
    // taken from the snapshot, so it does not repeat a value already used for older contents.
    const std::uint64_t next = luts.generation + 1;
    luts.generation = next;
    luts.table_generations.fill(next);
    return true;
}

// Needs a snapshot that check_gpu_snapshot has accepted for this GPU. The results of the restore
// calls are not looked at, and the plain copies have no size test of their own.
void apply_gpu_snapshot(Gpu& gpu, const GpuSnapshot& s) {
    copy_into(gpu.mmio, s.mmio_regs);
    copy_into(gpu.pica_regs, s.pica_regs);
    restore_shader_unit(gpu.vertex_unit, s.vertex_unit);
    restore_shader_unit(gpu.geometry_unit, s.geometry_unit);

    copy_into(gpu.default_attributes, s.default_attributes);
    gpu.immediate_words = s.fixed_attribute_words;
    gpu.immediate_word_count = s.fixed_attribute_word_count;
    gpu.immediate_attribute = s.immediate_attribute_index;
    copy_into(gpu.immediate_vertex.attributes, s.immediate_vertex);
    vertex_lists_from_state(gpu, s.immediate_vertices);
    // A snapshot without a jump clears one that is pending in the running GPU.
    gpu.pending_jump = s.pending_jump ? PendingJump{true, s.pending_jump->first, s.pending_jump->second} : PendingJump{};
    gpu.framebuffers = s.framebuffers;
    CommandStats& stats = gpu.stats;
    stats.command_lists = s.counters[0];
    stats.draws = s.counters[1];
    stats.memory_fills = s.counters[2];
    stats.display_transfers = s.counters[3];
    stats.vertices = s.counters[4];

    restore_lighting_luts(gpu.lighting_luts, s.lighting_luts);
    ProctexLuts& proctex = gpu.proctex_luts;
    std::copy_n(s.proctex_luts.begin(), 128, proctex.noise.begin());
    std::copy_n(s.proctex_luts.begin() + 128, 128, proctex.color_map.begin());
    std::copy_n(s.proctex_luts.begin() + 256, 128, proctex.alpha_map.begin());
    copy_into(proctex.color, s.proctex_colors);
    copy_into(proctex.color_difference, s.proctex_color_differences);
    // The generation is moved on because the contents were replaced in place; the same is done for
    // the fog table below.
    proctex.generation += 1;
    copy_into(gpu.fog_lut.entries, s.fog_lut);
    gpu.fog_lut.generation += 1;

    // Comes last, once all registers, units and tables hold their restored values.
    reset_gpu_caches(gpu);
}

GpuStateResult restore_gpu(Gpu& gpu, const GpuSnapshot& snapshot) {
    // Returning here, before the first write, is what makes a restore all or nothing as far as the
    // snapshot's shape is concerned.
    if (auto checked = check_gpu_snapshot(gpu, snapshot); !checked) return checked;
    apply_gpu_snapshot(gpu, snapshot);
    return {};
}

void reset_gpu_caches(Gpu& gpu) {
    clear_textures(gpu.texture_cache);
    // These hold register words and values worked out from them. With the stored words gone, a
    // later comparison cannot find them equal and keep a stale result.
    gpu.combiners.words.reset();
    gpu.lighting.words.reset();
    gpu.lighting.config.reset();
    gpu.output_layout.key.reset();
    drop_prepared(gpu.vertex_unit);
    drop_prepared(gpu.geometry_unit);
    // Their vertices were shaded from the state before the load.
    for (ShadeAheadEntry& entry : gpu.shade_ahead_queue) drop_shade_ahead_entry(entry);
    gpu.shade_ahead_queue.clear();
    // A new interpolator has no earlier frame, so the first draws after a load are not blended
    // with uniforms from before it. If there was none, none is made.
    if (gpu.interpolator) gpu.interpolator = create_frame_interpolator();
    if (gpu.rasterizer) {
        // The open submission is reset before the surfaces forget their contents, since it was
        // recorded against the old state.
        gpu.rasterizer->reset_open_submission();
        gpu.rasterizer->forget_surface_contents();
    }
}

}  // namespace orvane_gpu

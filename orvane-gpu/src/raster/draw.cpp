/*
 * Carries a draw from the register state to draw_triangles. Array and indexed draws come in
 * through run_draw, queued immediate vertices through flush_immediate_vertices. draw_vertices
 * tries a result shaded ahead first, then raw arrays for shading on the GPU, and last loads the
 * vertices into records. An ahead result is used only while its snapshot still equals the present
 * state. On a shadow copy, draws only start such jobs, and queued immediate vertices are dropped.
 */
#include "orvane_gpu/raster/draw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_gpu/raster/shade_ahead.h"
#include "platform/log.h"

namespace orvane_gpu {
namespace {

constexpr std::string_view raster_target = "orvane_gpu::raster";
constexpr std::uint32_t max_draw_vertices = 65536;
// The limit, 4 MiB, is on the sum of all arrays of one draw.
constexpr std::uint64_t max_gpu_array_bytes = 0x400000;

Registers registers_of(const Gpu& gpu) { return Registers(gpu.pica_regs); }

bool geometry_on(Registers registers) { return (registers[0x229] & 3) == 2; }

void prepare_units(Gpu& gpu) {
    shader::prepare_program(gpu.vertex_unit);
    if (geometry_on(registers_of(gpu))) shader::prepare_program(gpu.geometry_unit);
}

template <typename T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
    // Compares bytes rather than floats: a NaN equals itself, while 0.0 and -0.0 differ. The sizes
    // are compared first, so memcmp stays inside both spans.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// The range of vertex indices a draw uses: the first vertex and on for
// arrays, the smallest and largest index read for an indexed draw.
std::pair<std::uint32_t, std::uint32_t> index_range(Registers registers, const DrawScratch& scratch, bool indexed) {
    // Both ends are inclusive: 3 vertices from 100 give 100 to 102. The count is at least 1
    // because draw_vertices has already turned away zero, which would wrap round here.
    if (!indexed) return {registers[0x22A], registers[0x22A] + registers[0x228] - 1};
    if (scratch.indices.empty()) return {0, 0};
    auto [low, high] = std::minmax_element(scratch.indices.begin(), scratch.indices.end());
    return {*low, *high};
}

// Fills the raw-array description; false when the arrays are too large or
// lie outside VRAM and the FCRAM window.
bool describe_arrays(Registers registers, DrawContext& context, DrawScratch& scratch, const VertexLoader& loader,
                     bool indexed) {
    auto [min, max] = index_range(registers, scratch, indexed);
    std::uint32_t base = attribute_base(registers);
    GpuShadingArrays& arrays = scratch.gpu_arrays;
    arrays.inputs = {};
    arrays.defaults = loader.defaults;
    arrays.arrays.clear();
    std::uint64_t total = 0;
    for (const BufferLoader& buffer : loader.buffers) {
        // The last vertex needs only its element, not a whole stride. Vertices 10 to 12 with a
        // stride of 16 and elements of 12 bytes take 2 * 16 + 12 = 44 bytes, starting 160 bytes
        // past the buffer's offset.
        std::uint32_t length = buffer.stride * (max - min) + buffer.element_size;
        total += length;
        std::uint32_t start = gpu_virtual_address(base + buffer.offset + buffer.stride * min, context.linear_base);
        if (total > max_gpu_array_bytes || !block_bytes(context.memory, context.linear_base, start, length)) {
            arrays.arrays.clear();  // no half description is left for anyone to read
            return false;
        }
        auto ordinal = static_cast<std::uint32_t>(arrays.arrays.size());
        arrays.arrays.push_back({start, length});
        for (const Component& component : buffer.components) {
            // The ordinal ties the input to the array just added, so it is taken before the push
            // above.
            arrays.inputs[component.input] = {true, ordinal, buffer.stride, component};
            // An input fed by an array gives up its default attribute for 0, 0, 0, 1; inputs
            // without an array keep the loader's default.
            arrays.defaults[component.input] = {0.0f, 0.0f, 0.0f, 1.0f};
        }
    }
    return true;
}

void trace_array_draw(Registers registers, const VertexLoader& loader, bool indexed) {
    // Leaves early so that the list of buffers is not built for a message nobody reads.
    if (!platform::log::enabled(platform::log::Level::Trace, raster_target)) return;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> buffers;
    for (const BufferLoader& buffer : loader.buffers) buffers.emplace_back(buffer.offset, buffer.stride, buffer.element_size);
    platform::log::trace(raster_target, "array draw: {} vertices from 0x{:08X}, indexed {}, formats 0x{:08X}{:08X}, arrays {}",
                         registers[0x228], attribute_base(registers), indexed, registers[0x202], registers[0x201],
                         buffers);
}

// The draw's uniforms halfway to its match in the previous frame, while
// the in-between pictures are drawn.
std::unique_ptr<UniformSet> interpolated_uniforms(Gpu& gpu) {
    // Null means there is no second pass, and run_draw tests for just that.
    if (!gpu.interpolator) return nullptr;
    bool drawing_in_between = gpu.rasterizer && gpu.rasterizer->in_between_mode;
    const ShaderUnit* geometry = geometry_on(registers_of(gpu)) ? &gpu.geometry_unit : nullptr;
    return interpolate_draw_uniforms(*gpu.interpolator, gpu.pica_regs, gpu.vertex_unit, geometry, drawing_in_between);
}

// The draw again with the in-between uniforms and nothing shaded ahead; the
// unit gets its own uniforms back and the buffer goes back for reuse.
void draw_in_between(Gpu& gpu, DrawContext& context, bool indexed, std::unique_ptr<UniformSet> uniforms) {
    // Until the second swap, uniforms holds the unit's own values, so it must not be given away
    // earlier.
    std::swap(gpu.vertex_unit.float_uniforms, *uniforms);
    if (gpu.rasterizer) gpu.rasterizer->in_between = 2;
    // No ahead entry is passed, since its result belongs to the draw's own uniforms.
    draw_vertices(gpu, context, indexed, std::nullopt);
    std::swap(gpu.vertex_unit.float_uniforms, *uniforms);
    if (gpu.interpolator) gpu.interpolator->spare = std::move(uniforms);
}

}  // namespace

// For indexed input this is the number of indices, not of distinct vertices. Twelve index bytes
// count as 6 when wide and 12 when narrow.
std::uint32_t draw_vertex_count(const DrawInput& input) {
    struct Count {
        std::uint32_t operator()(const VerticesInput& v) const {
            return static_cast<std::uint32_t>(v.indices ? v.indices->size() : v.records.size());
        }
        std::uint32_t operator()(const GpuShadingInput& g) const {
            if (!g.indexed) return g.vertex_count;
            return static_cast<std::uint32_t>(g.wide_indices ? g.index_bytes.size() / 2 : g.index_bytes.size());
        }
        std::uint32_t operator()(const ShadedInput& s) const { return static_cast<std::uint32_t>(s.vertices.size()); }
        std::uint32_t operator()(const ShadedAheadInput& a) const {
            if (!a.result) return 0;
            return a.result->index_count ? *a.result->index_count : a.result->vertex_count;
        }
    };
    return std::visit(Count{}, input);
}

std::uint32_t draw_vertices(Gpu& gpu, DrawContext& context, bool indexed, std::optional<ShadeAheadEntry> entry) {
    Registers registers = registers_of(gpu);
    std::uint32_t count = registers[0x228];
    if (count == 0 || count > max_draw_vertices) {
        // run_draw has already taken the entry off the queue, so each path here has to use it or
        // drop it.
        if (entry) drop_shade_ahead_entry(*entry);
        return 0;
    }
    // 2. A result shaded ahead, when nothing the vertex stage read changed
    // since; without a usable result the draw shades by itself.
    if (entry) {
        if (ahead_matches(*entry, registers, gpu.vertex_unit, gpu.geometry_unit, gpu.default_attributes, context)) {
            std::shared_ptr<const ShadeAheadResult> result = take_shade_ahead_result(*entry, context.workers);
            // The full count is still returned, so the vertex statistics do not depend on whether
            // the draw was shaded ahead.
            if (result && result->nothing_to_draw) return count;
            if (result) {
                draw_triangles(gpu, context, ShadedAheadInput{std::move(result)});
                return count;
            }
        } else {
            drop_shade_ahead_entry(*entry);
        }
    }

    // The buffers leave gpu while this draw uses them and go back at both exits below; if none are
    // there, new ones are made.
    std::unique_ptr<DrawScratch> scratch = std::move(gpu.draw_scratch);
    if (!scratch) scratch = std::make_unique<DrawScratch>();
    read_index_buffer(registers, context, *scratch, indexed);
    const VertexLoader& loader = loader_for_state(scratch->loaders, registers, gpu.default_attributes);
    trace_array_draw(registers, loader, indexed);

    // A draw with the geometry stage on skips raw arrays and goes to the loaded records below.
    if (gpu.rasterizer && gpu.rasterizer->vertices_on_gpu && !geometry_on(registers)) {
        if (indexed) widen_indices(registers, *scratch);
        if (describe_arrays(registers, context, *scratch, loader, indexed)) {
            bool wide = (registers[0x227] >> 31) != 0;
            GpuShadingInput input{gpu.vertex_unit, scratch->gpu_arrays, indexed, wide,
                                  index_range(registers, *scratch, indexed).first, scratch->index_bytes, count};
            // Only a true result ends the draw here. Otherwise, as when the arrays cannot be
            // described, the same draw goes on with loaded vertices.
            if (draw_triangles(gpu, context, input)) {
                gpu.draw_scratch = std::move(scratch);
                return count;
            }
        }
    }

    load_vertices(registers, context, *scratch, indexed);
    std::optional<std::span<const std::uint64_t>> indices;
    // The span looks into the scratch, which is therefore handed back only after the draw.
    if (indexed) indices = std::span<const std::uint64_t>(scratch->remapped);
    draw_triangles(gpu, context, VerticesInput{scratch->records, indices, gpu.vertex_unit, gpu.geometry_unit});
    gpu.draw_scratch = std::move(scratch);
    return count;
}

// Calls the hook, prepares the shader units, draws, and draws a second time if in-between uniforms
// exist. On a shadow copy it returns 0 and leaves hooks and statistics alone.
std::uint64_t run_draw(Gpu& gpu, DrawContext& context, GpuHooks& hooks, bool indexed) {
    if (gpu.is_shadow) {
        // Nothing is drawn on the shadow copy: its draws start jobs.
        shade_draw_ahead(gpu, context, indexed);
        return 0;
    }
    gpu.stats.draws += 1;
    hooks.draw(std::span<const std::uint32_t, 768>(gpu.pica_regs), indexed);
    prepare_units(gpu);
    std::optional<ShadeAheadEntry> entry;
    if (!gpu.shade_ahead_queue.empty()) {
        // At most one entry is taken per draw, and it leaves the queue even if draw_vertices then
        // finds it out of date.
        entry = std::move(gpu.shade_ahead_queue.front());
        gpu.shade_ahead_queue.pop_front();
    }
    std::unique_ptr<UniformSet> in_between = interpolated_uniforms(gpu);
    // The rasterizer's mark is 1 for the first of two passes, 2 for the second, and 0 for a draw
    // with a single pass or between draws.
    if (gpu.rasterizer) gpu.rasterizer->in_between = in_between ? 1 : 0;
    std::uint64_t result = draw_vertices(gpu, context, indexed, std::move(entry));
    // The second pass's count is ignored, so the vertices enter the statistics once.
    if (in_between) draw_in_between(gpu, context, indexed, std::move(in_between));
    if (gpu.rasterizer) gpu.rasterizer->in_between = 0;
    gpu.stats.vertices += result;
    return result;
}

void flush_immediate_vertices(Gpu& gpu, DrawContext& context) {
    // The queue is emptied before the shadow test, so a shadow copy does not pile up vertices it
    // will not draw.
    std::vector<ImmediateVertex> queued = std::exchange(gpu.immediate_vertices, {});
    if (gpu.is_shadow) return;
    gpu.stats.draws += 1;
    gpu.stats.vertices += queued.size();
    prepare_units(gpu);
    Registers registers = registers_of(gpu);
    std::uint32_t attributes = (registers[0x242] & 0xF) + 1;
    if (platform::log::enabled(platform::log::Level::Trace, raster_target)) {
        platform::log::trace(raster_target, "immediate draw: {} vertices of {} attributes", queued.size(), attributes);
    }
    std::vector<InputRecord> records = immediate_records(registers, queued);
    draw_triangles(gpu, context, VerticesInput{records, std::nullopt, gpu.vertex_unit, gpu.geometry_unit});
}

// Puts each queued attribute into the input register named by its four bits of the permutation.
// Low bits of 0x21 send attribute 0 to input 1 and attribute 1 to input 2. If two attributes name
// the same input, the later one stays.
std::vector<InputRecord> immediate_records(Registers registers, std::span<const ImmediateVertex> queued) {
    // Stored less one, so the count is 1 to 16, and sixteen fields of four bits just fill the
    // 64-bit permutation.
    std::uint32_t attributes = (registers[0x242] & 0xF) + 1;
    std::uint64_t permutation = registers[0x2BB] | (static_cast<std::uint64_t>(registers[0x2BC]) << 32);
    std::vector<InputRecord> records(queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
        for (std::uint32_t j = 0; j < attributes; ++j) {
            records[i][(permutation >> (4 * j)) & 0xF] = queued[i].attributes[j];
        }
    }
    return records;
}

// The small fields are compared first, so a difference there saves the program hashes and the
// float uniforms.
bool same_shader_state(const ShaderUnit& snapshot, const ShaderUnit& unit) {
    return snapshot.entry_point == unit.entry_point && snapshot.bool_uniforms == unit.bool_uniforms &&
           snapshot.int_uniforms == unit.int_uniforms &&
           shader::unit_program_hash(snapshot) == shader::unit_program_hash(unit) &&
           same_bits(std::span<const Vec4>(snapshot.float_uniforms), std::span<const Vec4>(unit.float_uniforms));
}

// Decides whether a job's snapshot still describes this draw. Vertex memory is not compared: any
// change in the write counter rules the job out, even if the writes went elsewhere. The geometry
// unit counts only if the job captured one, and the equal registers already settle whether that
// stage is on.
bool ahead_matches(const ShadeAheadEntry& entry, Registers registers, const ShaderUnit& vertex_unit,
                   const ShaderUnit& geometry_unit, std::span<const Vec4, 16> default_attributes,
                   const DrawContext& context) {
    if (!entry.job) return false;
    const ShadeAheadSnapshot& job = *entry.job;
    return job.memory_writes == context.memory_writes &&
           std::equal(registers.begin(), registers.end(), job.registers.begin()) &&
           same_bits(std::span<const Vec4>(job.default_attributes), std::span<const Vec4>(default_attributes)) &&
           same_shader_state(job.vertex, vertex_unit) &&
           (!job.geometry || same_shader_state(*job.geometry, geometry_unit));
}

// Copies field by field, so a field added to ShaderUnit has to be added here too, or clone_unit
// leaves it at its initial value.
void copy_unit_state(ShaderUnit& to, const ShaderUnit& from) {
    to.program = from.program;
    to.descriptors = from.descriptors;
    to.float_uniforms = from.float_uniforms;
    to.int_uniforms = from.int_uniforms;
    to.program_cursor = from.program_cursor;
    to.descriptor_cursor = from.descriptor_cursor;
    to.float_index = from.float_index;
    to.float_word_count = from.float_word_count;
    to.float_words = from.float_words;
    to.prepared = from.prepared;
    to.entry_point = from.entry_point;
    to.bool_uniforms = from.bool_uniforms;
    to.float32_mode = from.float32_mode;
}

ShaderUnit clone_unit(const ShaderUnit& unit) {
    ShaderUnit clone;
    copy_unit_state(clone, unit);
    return clone;
}

}  // namespace orvane_gpu

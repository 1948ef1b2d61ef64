/*
 * Runs a draw's vertex records through the vertex shader and, when register 0x229 selects it,
 * through the geometry shader, and gives back clip vertices ready for assembly. Both stages split
 * large inputs into chunks for the worker pool but keep the results in input order. Without
 * geometry the outputs are gathered straight into ClipVertex values and the indices are passed on.
 * With geometry the vertex outputs are compacted, grouped into one input record per invocation in
 * index order, and the emitted triangles are written out one after another without indices.
 */
#include "orvane_gpu/raster/shade_draw.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_gpu/shader/shade.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

namespace orvane_gpu {
namespace {

constexpr std::string_view raster_target = "orvane_gpu::raster";

bool geometry_on(RegisterSpan registers) { return (registers[0x229] & 3) == 2; }

// Counts whole vectors and not components: a vector with at least one component other than zero
// counts once.
std::size_t nonzero_uniforms(const ShaderUnit& unit) {
    return static_cast<std::size_t>(std::count_if(unit.float_uniforms.begin(), unit.float_uniforms.end(), [](const Vec4& v) {
        return std::any_of(v.begin(), v.end(), [](float f) { return f != 0.0f; });
    }));
}

bool tracing() { return platform::log::enabled(platform::log::Level::Trace, raster_target); }

void trace_vertex_shader(RegisterSpan registers, const ShaderUnit& unit, std::span<const InputRecord> records) {
    if (records.empty() || !tracing()) return;
    std::span<const Vec4> first(records[0].data(), 8);
    platform::log::trace(raster_target, "vertex shader: entry {}, {} non-zero uniforms, output mask 0x{:X}, first vertex inputs {}",
                         unit.entry_point, nonzero_uniforms(unit), registers[0x2BD], first);
}

// Shades the records with the unit, in chunks on the pool when there are
// enough, and turns each output record into a T in input order.
template <typename T, typename Convert>
std::vector<T> shade_in_chunks(const ShaderUnit& unit, std::span<const InputRecord> records, platform::WorkerPool* pool,
                               const DispatchHooks* hooks, Convert convert) {
    std::size_t n = records.size();
    // Sized before any chunk runs, so each chunk writes its own range of elements and needs no
    // lock. `convert` is called from several pool threads at once and must not change shared
    // state.
    std::vector<T> results(n);
    auto shade = [&](std::size_t first, std::size_t count) {
        if (hooks && hooks->vertex_chunk) hooks->vertex_chunk(first, count);
        std::vector<shader::Registers> outputs = shader::shade_vertices(unit, records.subspan(first, count));
        for (std::size_t i = 0; i < count; ++i) results[first + i] = convert(outputs[i]);
    };
    if (!pool || n < pooled_vertex_records) {
        // An empty draw returns before the hook or the shader is called with a count of zero.
        if (n != 0) shade(0, n);
        return results;
    }
    std::size_t chunk = vertex_chunk_size(n, pool->threads());
    // The chunk count is rounded up and the last chunk is cut to what is left: 1000 records in
    // chunks of 64 make 16 chunks, the last starting at 960 with 40 records.
    pool->run_chunks((n + chunk - 1) / chunk, [&](std::size_t i) {
        std::size_t first = i * chunk;
        shade(first, std::min(chunk, n - first));
    });
    return results;
}

// Returns one triangle list per input record, in input order. shade_with_geometry relies on this
// when it pairs inputs[i] with lists[i] for the trace.
std::vector<std::vector<shader::Triangle>> run_geometry(const ShaderUnit& unit, std::span<const InputRecord> inputs,
                                                        platform::WorkerPool* pool, const DispatchHooks* hooks) {
    auto shade = [&](std::size_t first, std::size_t count) {
        if (hooks && hooks->geometry_chunk) hooks->geometry_chunk(first, count);
        return shader::shade_geometry(unit, inputs.subspan(first, count));
    };
    std::size_t n = inputs.size();
    if (!pool || n < pooled_geometry_records) return n == 0 ? std::vector<std::vector<shader::Triangle>>{} : shade(0, n);
    std::size_t chunks = (n + geometry_chunk_records - 1) / geometry_chunk_records;
    auto parts = pool->map_chunks<std::vector<std::vector<shader::Triangle>>>(chunks, [&](std::size_t i) {
        std::size_t first = i * geometry_chunk_records;
        return shade(first, std::min(geometry_chunk_records, n - first));
    });
    std::vector<std::vector<shader::Triangle>> lists;
    lists.reserve(n);
    // The parts are joined by chunk number and not by the time they finished, which keeps the
    // triangles in draw order.
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(lists));
    return lists;
}

// The geometry shader's input records: the first P vectors of each visited
// vertex gathered until Q are there, placed by the input permutation.
std::vector<InputRecord> geometry_inputs(RegisterSpan registers, std::span<const OutputRecord> compacted,
                                         std::optional<std::span<const std::uint64_t>> indices) {
    // Both counts are stored as one less than their value, so they range from 1 to 16 and stay
    // within a record's 16 vectors.
    std::uint32_t per_vertex = (registers[0x24A] & 0xF) + 1;
    std::uint32_t per_invocation = (registers[0x289] & 0xF) + 1;
    std::uint64_t permutation = registers[0x28B] | (static_cast<std::uint64_t>(registers[0x28C]) << 32);
    std::vector<InputRecord> inputs;
    std::vector<Vec4> gathered;
    // Fewer than Q vectors are held whenever a vertex adds its P, so this room is enough and the
    // buffer never grows.
    gathered.reserve(per_vertex + per_invocation);
    auto visit = [&](const OutputRecord& record) {
        gathered.insert(gathered.end(), record.begin(), record.begin() + per_vertex);
        // With P = 4 and Q = 8, every second vertex completes an invocation. Vectors still waiting
        // when the vertices run out give no invocation.
        if (gathered.size() < per_invocation) return;
        InputRecord& input = inputs.emplace_back();
        // Nibble j of the permutation is the input register for gathered vector j: low digits 0x21
        // put vector 0 in register 1 and vector 1 in register 2. Registers that no nibble names
        // stay zero, and of two equal nibbles the later one wins.
        for (std::uint32_t j = 0; j < per_invocation; ++j) input[(permutation >> (4 * j)) & 0xF] = gathered[j];
        gathered.clear();
    };
    if (indices) {
        for (std::uint64_t index : *indices) {
            // An index beyond the shaded vertices is skipped without adding anything to the group
            // being gathered.
            if (index < compacted.size()) visit(compacted[index]);
        }
    } else {
        for (const OutputRecord& record : compacted) visit(record);
    }
    return inputs;
}

void trace_geometry_invocation(RegisterSpan registers, const ShaderUnit& unit, const InputRecord& input,
                               const std::vector<shader::Triangle>& triangles) {
    std::uint32_t per_vertex = (registers[0x24A] & 0xF) + 1;
    std::uint32_t per_invocation = (registers[0x289] & 0xF) + 1;
    std::span<const Vec4> inputs(input.data(), std::min<std::uint32_t>(per_invocation, 4));
    std::span<const Vec4> first_output;
    if (!triangles.empty()) first_output = std::span<const Vec4>(triangles[0][0].data(), 4);
    platform::log::trace(raster_target,
                         "geometry shader: entry {} com mode 0x{:X}, {} per vertex, {} per invocation, input map 0x{:08X}, "
                         "output mask 0x{:X}, {} non-zero uniforms, bools 0x{:X}, ints {}, inputs {}, first output {}, {} triangles",
                         unit.entry_point, registers[0x244], per_vertex, per_invocation, registers[0x28B], registers[0x28D],
                         nonzero_uniforms(unit), unit.bool_uniforms, unit.int_uniforms, inputs, first_output,
                         triangles.size());
}

ShadedDraw shade_with_geometry(RegisterSpan registers, const ShaderUnit& vertex_unit, const ShaderUnit& geometry_unit,
                               std::span<const InputRecord> records,
                               std::optional<std::span<const std::uint64_t>> indices, platform::WorkerPool* pool,
                               const DispatchHooks* hooks) {
    auto vertex_mask = static_cast<std::uint16_t>(registers[0x2BD] & 0xFFFF);
    // Compacted so that the first P vectors of a vertex are the registers enabled in the output
    // mask, with no gaps between them.
    std::vector<OutputRecord> compacted = shade_in_chunks<OutputRecord>(
        vertex_unit, records, pool, hooks, [vertex_mask](const OutputRecord& out) { return compact_outputs(out, vertex_mask); });
    ShadedDraw draw;
    if (std::uint32_t mode = registers[0x252] & 0xFF; mode != 0) {
        platform::log::warn(raster_target, "geometry shader mode {} is not implemented", mode);
        // Any other mode gives an empty draw, so nothing is rasterized for it.
        return draw;
    }
    std::vector<InputRecord> inputs = geometry_inputs(registers, compacted, indices);
    std::vector<std::vector<shader::Triangle>> lists = run_geometry(geometry_unit, inputs, pool, hooks);
    // The final values come from the geometry shader here, so the table uses its output mask in
    // 0x28D and not the vertex mask in 0x2BD.
    GatherTable table = gather_table(semantic_map(registers), static_cast<std::uint16_t>(registers[0x28D] & 0xFFFF));
    bool trace = tracing();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        // Traces each invocation up to and including the first one that emits a triangle, since
        // the vertex list is no longer empty after that.
        if (trace && draw.vertices.empty()) trace_geometry_invocation(registers, geometry_unit, inputs[i], lists[i]);
        for (const shader::Triangle& triangle : lists[i]) {
            for (const OutputRecord& vertex : triangle) draw.vertices.push_back(to_clip_vertex(table, vertex));
        }
    }
    return draw;
}

}  // namespace

// Aims at about four chunks per thread, rounded up to a multiple of 8 and never below
// min_vertex_chunk. For 1000 records and 4 threads, 1000 / 16 is 62, which becomes 64. A thread
// count of 0 is treated as 1, which avoids a division by zero.
std::size_t vertex_chunk_size(std::size_t records, unsigned threads) {
    std::size_t k = records / (4 * std::size_t{std::max(1u, threads)});
    k = (k + 7) / 8 * 8;
    return std::max(min_vertex_chunk, k);
}

ShadedDraw shade_draw(RegisterSpan registers, const ShaderUnit& vertex_unit, const ShaderUnit& geometry_unit,
                      std::span<const InputRecord> records, std::optional<std::span<const std::uint64_t>> indices,
                      platform::WorkerPool* pool, const DispatchHooks* hooks) {
    if (geometry_on(registers)) return shade_with_geometry(registers, vertex_unit, geometry_unit, records, indices, pool, hooks);
    trace_vertex_shader(registers, vertex_unit, records);
    GatherTable table = gather_table(semantic_map(registers), static_cast<std::uint16_t>(registers[0x2BD] & 0xFFFF));
    ShadedDraw draw;
    draw.vertices = shade_in_chunks<ClipVertex>(vertex_unit, records, pool, hooks,
                                                [&table](const OutputRecord& out) { return to_clip_vertex(table, out); });
    // Copied because the given span belongs to the caller, while the returned draw has to own its
    // indices.
    if (indices) draw.indices = std::vector<std::uint64_t>(indices->begin(), indices->end());
    return draw;
}

}  // namespace orvane_gpu

#pragma once
// Draw dispatch: where a draw's vertices come from (a shade-ahead result,
// raw arrays shaded on the host GPU, or vertices loaded on the CPU) and the
// checks that a result shaded ahead still fits the draw.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/raster/assembly.h"
#include "orvane_gpu/raster/draw_types.h"
#include "orvane_gpu/raster/output_map.h"
#include "orvane_gpu/raster/vertex_loader.h"

namespace orvane_gpu {

struct DrawStats;

// Vertices shaded and triangles assembled on a worker ahead of the draw:
// the draw's clip-space vertices (with the index list of an indexed draw
// without geometry shader) and its screen-space triangles; or nothing to
// draw when the viewport has no area.
struct ShadeAheadResult {
    bool nothing_to_draw = false;
    TriangleList list;
    std::vector<ClipVertex> vertices;
    std::optional<std::vector<std::uint64_t>> indices;
    std::optional<std::uint32_t> index_count;
    std::uint32_t vertex_count = 0;
};

// Vertices still to be shaded on the CPU.
struct VerticesInput {
    std::span<const InputRecord> records;
    std::optional<std::span<const std::uint64_t>> indices;  // remapped, indexed draws only
    const ShaderUnit& vertex_unit;
    const ShaderUnit& geometry_unit;
};

// Raw arrays for shading on the host GPU.
struct GpuShadingInput {
    const ShaderUnit& vertex_unit;
    const GpuShadingArrays& arrays;
    bool indexed = false;
    bool wide_indices = false;
    std::uint32_t min_index = 0;
    std::span<const std::uint8_t> index_bytes;  // indexed draws
    std::uint32_t vertex_count = 0;             // array draws
};

struct ShadedInput {
    std::span<const ClipVertex> vertices;
};

struct ShadedAheadInput {
    std::shared_ptr<const ShadeAheadResult> result;
};

using DrawInput = std::variant<VerticesInput, GpuShadingInput, ShadedInput, ShadedAheadInput>;

// The draw's vertex count as the trace line and the host GPU path count it.
std::uint32_t draw_vertex_count(const DrawInput& input);

// Shades, assembles and rasterizes what the input still needs; false when
// it declines the input (the caller then loads the vertices itself). The
// draw's fragment counters go to `stats` when one is given.
bool draw_triangles(Gpu& gpu, DrawContext& context, const DrawInput& input, DrawStats* stats = nullptr);

// Chooses the input of one draw and draws it: register 0x228's count when
// the draw was taken, 0 when the count is out of range.
std::uint32_t draw_vertices(Gpu& gpu, DrawContext& context, bool indexed, std::optional<ShadeAheadEntry> entry);

// The input records of queued immediate vertices: attribute j of each goes
// to the input register named by nibble j of registers 0x2BB/0x2BC, for the
// (0x242 bits 0-3) + 1 attributes; a later attribute wins a shared register.
std::vector<InputRecord> immediate_records(Registers registers, std::span<const ImmediateVertex> queued);

bool same_shader_state(const ShaderUnit& snapshot, const ShaderUnit& unit);
bool ahead_matches(const ShadeAheadEntry& entry, Registers registers, const ShaderUnit& vertex_unit,
                   const ShaderUnit& geometry_unit, std::span<const Vec4, 16> default_attributes,
                   const DrawContext& context);
// The unit's registers, uniforms and program, sharing the prepared program;
// `to` keeps its own map of decoded programs and its hash cache.
void copy_unit_state(ShaderUnit& to, const ShaderUnit& from);
// A copy sharing the prepared program, without the program map or hash cache.
ShaderUnit clone_unit(const ShaderUnit& unit);

}  // namespace orvane_gpu

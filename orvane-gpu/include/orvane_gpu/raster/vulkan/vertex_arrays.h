#pragma once
// What the vertex stages read, put where the GPU sees it: for vertices
// shaded on the GPU the console's program, its Shading block, the raw
// vertex data (Inputs) and the index list; arrays drawn again unchanged
// move into the storage buffer, which every batch reads without copying.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "orvane_gpu/raster/hardware.h"
#include "orvane_gpu/raster/vulkan/batch.h"
#include "orvane_gpu/raster/vulkan/pass.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

inline constexpr std::uint64_t program_bytes = 16896;  // 4096 program words, 128 descriptor words
inline constexpr std::uint64_t shading_bytes = 2256;
inline constexpr std::size_t shading_words = 564;
inline constexpr std::size_t max_vertex_arrays = 12;
inline constexpr std::size_t semantic_words = 24;
// Upkeep of the cache: past the first count its arrays seen only once go;
// past the second, or past the storage bytes, everything goes.
inline constexpr std::size_t array_entries_trimmed = 16384;
inline constexpr std::size_t array_entries_dropped = 8192;
inline constexpr std::uint64_t storage_bytes_dropped = 0x1800000;

struct VertexArrayEntry {
    std::uint32_t state = 0;   // 0 seen once, 1 copied into the storage buffer
    std::uint32_t offset = 0;  // in the storage buffer
    std::uint64_t generation = 0;
};

// By (guest address << 32) | length.
struct VertexArrayCache {
    std::unordered_map<std::uint64_t, VertexArrayEntry> entries;
    std::uint64_t storage_fill = 0;
};

// Where a GPU-shaded draw's data lies.
struct VertexBindings {
    bool indexed = false;
    bool wide_indices = false;  // 32-bit
    BufferSlice program;
    BufferSlice shading;
    BufferSlice inputs;
    bool inputs_in_storage = false;  // else in the batch buffer
    BufferSlice indices;
};

// The Inputs and indices of a draw whose in-between version follows, for
// that version to reuse.
struct KeptIndices {
    BufferSlice inputs;
    BufferSlice indices;
    std::uint64_t serial = 0;
    bool in_storage = false;
};

// The Shading block's `attributes` entry of one input register: base in
// Inputs, stride, (count << 16) | (type << 8) | offset in the vertex, 0.
using AttributeWord = std::array<std::uint32_t, 4>;

// For each fragment-input component the output register component that
// supplies it (the draw's output layout as it is).
std::array<std::uint32_t, semantic_words> semantics(const OutputLayout& layout);
// The registers of `mask` fed from arrays, each at its array's base.
std::array<AttributeWord, 16> attributes(const GpuShadingArrays& arrays, std::uint16_t mask,
                                         std::span<const std::uint64_t> bases);

// The number of vertices (or indices) the draw draws and whether they make a
// strip: a ready index list as it is, arrays with an index buffer its
// indices, without one the vertex count; a list rounded down to whole
// triangles.
std::uint32_t vertex_source_count(const GpuShadingBlock& source);
bool vertex_source_strip(const GpuShadingBlock& source);

// Step 4 of a draw: the cache kept from growing without bound.
BatchResult upkeep_vertex_arrays(VulkanRasterizer& rasterizer);

std::expected<VertexBindings, std::string> gather_vertex_arrays(VulkanRasterizer& rasterizer, GpuMemory& memory,
                                                                const GpuShadingBlock& source, float depth_scale,
                                                                float depth_offset);

}  // namespace orvane_gpu::raster::vulkan

#pragma once
// Shading a draw's input records on the CPU: the vertex shader, and the
// geometry shader when it is on, with large batches split over the worker
// pool, and the outputs mapped to clip-space vertices.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/raster/assembly.h"
#include "orvane_gpu/raster/draw_types.h"
#include "orvane_gpu/raster/output_map.h"

namespace platform {
class WorkerPool;
}

namespace orvane_gpu {

// One clip vertex per shaded vertex; a draw without geometry shader that had
// an index list keeps it (one vertex number per index).
struct ShadedDraw {
    std::vector<ClipVertex> vertices;
    std::optional<std::vector<std::uint64_t>> indices;
};

// Vertex batches from this size on, and geometry batches from the second
// size on, run on the pool; geometry chunks hold a fixed number of
// invocations.
inline constexpr std::size_t pooled_vertex_records = 512;
inline constexpr std::size_t pooled_geometry_records = 128;
inline constexpr std::size_t geometry_chunk_records = 16;
inline constexpr std::size_t min_vertex_chunk = 64;

// Seams for tests: each chunk handed to a shader (its first record and its
// size). Called from the pool's threads at once.
struct DispatchHooks {
    std::function<void(std::size_t first, std::size_t count)> vertex_chunk;
    std::function<void(std::size_t first, std::size_t count)> geometry_chunk;
};

// max(64, records / (4 x threads) rounded up to a multiple of 8).
std::size_t vertex_chunk_size(std::size_t records, unsigned threads);

// Without a pool everything runs on the calling thread.
ShadedDraw shade_draw(RegisterSpan registers, const ShaderUnit& vertex_unit, const ShaderUnit& geometry_unit,
                      std::span<const InputRecord> records, std::optional<std::span<const std::uint64_t>> indices,
                      platform::WorkerPool* pool, const DispatchHooks* hooks = nullptr);

}  // namespace orvane_gpu

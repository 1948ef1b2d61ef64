#pragma once
// The per-draw driver: one console draw turned into one recorded draw, with
// its targets loaded, its vertices and uniform words in the batch buffer,
// its pipeline chosen and the guest memory it changes marked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "orvane_gpu/raster/hardware.h"
#include "orvane_gpu/raster/vulkan/pass.h"
#include "orvane_gpu/raster/vulkan/surface.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

inline constexpr std::uint32_t draw_words = 408;  // the Draw block
inline constexpr std::uint32_t vertex_record_bytes = 96;
// Loads of a colour and a depth target that keep displacing each other give
// up after this many rounds.
inline constexpr int target_load_rounds = 4;

// Words uploaded once per batch while they stay the same.
struct UniformHolder {
    std::vector<std::uint32_t> words;  // this draw's
    std::vector<std::uint32_t> last;   // the last uploaded
    bool valid = false;
    std::uint64_t offset = 0;
};

// The tallest tiled surface of this kind and width at the address, and at
// least `height`.
std::uint32_t tallest_surface_height(const VulkanRasterizer& rasterizer, std::uint32_t address, SurfaceKind kind,
                                     std::uint32_t width, std::uint32_t height);
// The register words at the six indices.
std::array<std::uint32_t, 6> gather_six_words(std::span<const std::uint32_t> registers,
                                              const std::array<std::uint32_t, 6>& indices);
// The Vulkan compare operation of the console's depth function 0-7.
VkCompareOp depth_compare(std::uint32_t function);
// 255 (none) while blending or for copy, else the console's code.
std::uint32_t draw_logic_op(std::span<const std::uint32_t> registers);

// The uniform words into the batch buffer, unless the last upload of this
// batch holds the same words.
std::expected<std::uint64_t, std::string> upload_draw_uniforms(VulkanRasterizer& rasterizer, UniformHolder& holder,
                                                               std::uint64_t size, std::uint64_t alignment);
// The CPU-shaded vertices as records and their index words; the offsets
// of the records and of the words.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> write_batch_floats(
    VulkanRasterizer& rasterizer, std::span<const Screen> screens,
    std::span<const std::array<std::uint32_t, 3>> triangles, float width, float height, const DepthMap& depth_map);

// Registers the surface's drawn rows with guest memory's write watches (and
// with its read watches), one widening range per surface.
void mark_surface_written(VulkanRasterizer& rasterizer, GpuMemory& memory, std::size_t surface);
void watch_surface_reads(VulkanRasterizer& rasterizer, GpuMemory& memory, std::size_t surface);

std::expected<void, std::string> draw_hardware(VulkanRasterizer& rasterizer, GpuMemory& memory,
                                               const HardwareDraw& draw);

}  // namespace orvane_gpu::raster::vulkan

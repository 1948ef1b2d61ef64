#pragma once
// Graphics pipelines: the key that names everything a pipeline bakes in,
// the map of made pipelines, the shared fallback pipeline whose fragment
// stage reads the draw's state from its uniform block, and the making of
// one pipeline.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvane_gpu/raster/vulkan/objects.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

inline constexpr char pipelines_target[] = "orvane_gpu::pipelines";
inline constexpr std::size_t constant_words = 30;
// Indices of the constant words.
inline constexpr std::size_t constant_update = 24;
inline constexpr std::size_t constant_texture_config = 25;
inline constexpr std::size_t constant_lighting = 26;
inline constexpr std::size_t constant_alpha_test = 27;
inline constexpr std::size_t constant_depth_mode = 28;
inline constexpr std::size_t constant_dynamic = 29;

enum class VertexStage : std::uint32_t { CpuShaded = 0, Generic = 1, Translated = 2 };

struct PipelineKey {
    VertexStage stage = VertexStage::CpuShaded;
    VkShaderModule module = VK_NULL_HANDLE;  // translated stages only
    std::uint32_t static_blend = 0;
    std::uint32_t blend_word = 0;  // register 0x101 & 0xFFFF0707
    std::array<std::uint32_t, constant_words> constants{};
    std::uint32_t write_mask = 0xF;
    std::uint8_t depth_attachment = 0;
    std::uint8_t logic_op = 255;  // the console's 0-15, 255 none
};

// Equal but for the blend word while blending is not static and the module
// of a stage that is not translated.
bool same_pipeline(const PipelineKey& a, const PipelineKey& b);
struct PipelineKeyHash {
    std::size_t operator()(const PipelineKey& key) const;
};
struct PipelineKeyEqual {
    bool operator()(const PipelineKey& a, const PipelineKey& b) const { return same_pipeline(a, b); }
};

// The shared pipeline a key falls back on: the CPU-shaded or generic stage
// and the fragment stage reading its state from the Draw block.
PipelineKey fallback_key(const PipelineKey& key);

struct PipelineCaches {
    std::unordered_map<PipelineKey, OwnedPipeline, PipelineKeyHash, PipelineKeyEqual> map;
    std::optional<PipelineKey> last_key;
    VkPipeline last = VK_NULL_HANDLE;
    // Keys tried from the cache or queued, each once.
    std::unordered_set<PipelineKey, PipelineKeyHash, PipelineKeyEqual> attempted;
    std::uint64_t jobs = 0;  // compile jobs queued
};

// The pipeline a draw of `key` draws with: made, found in the driver's
// cache, or the fallback while its own is compiled.
std::expected<VkPipeline, std::string> pipeline_for_draw(VulkanRasterizer& rasterizer, const PipelineKey& key,
                                                         bool translation_pending);
std::expected<VkPipeline, std::string> compile_pipeline_now(VulkanRasterizer& rasterizer, const PipelineKey& key);

struct PipelineModules {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
};

std::expected<OwnedPipeline, std::string> create_graphics_pipeline(const DeviceRef& device, VkPipelineCache cache,
                                                                   VkPipelineLayout layout,
                                                                   const PipelineModules& modules,
                                                                   const PipelineKey& key,
                                                                   VkPipelineCreateFlags flags, bool dynamic_blend,
                                                                   bool dynamic_logic_op, VkFormat depth_format);

}  // namespace orvane_gpu::raster::vulkan

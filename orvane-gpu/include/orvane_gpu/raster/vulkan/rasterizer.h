#pragma once
// The Vulkan rasterizer: the record the GPU's draw path talks to through
// `HardwareRasterizer`, and its creation. The record is grouped as its
// parts are built: the device and what it can do, the resolution scale,
// the shading switches, the fixed objects made at creation, the batches,
// the recording state, the storage buffer, the caches, the texture memory
// accounting, the pipeline cache, the compile pool and GPU timing.
//
// The files under src/raster/vulkan/ go by object kind: objects (memory,
// buffers, images, modules), batch (batches and submission), pass
// (recording), surface and screens (surfaces and their captures), textures
// (the texture caches), draw (the per-draw driver), vertex_arrays (what
// the vertex stages read), pipelines, write_back (drawing back into guest
// memory), create (this record's creation) and rasterizer (the interface
// calls and teardown).
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/backend/vulkan/context.h"
#include "orvane_gpu/gpu.h"
#include "orvane_gpu/raster/vulkan/batch.h"
#include "orvane_gpu/raster/vulkan/draw.h"
#include "orvane_gpu/raster/vulkan/objects.h"
#include "orvane_gpu/raster/vulkan/pass.h"
#include "orvane_gpu/raster/vulkan/pipelines.h"
#include "orvane_gpu/raster/vulkan/surface.h"
#include "orvane_gpu/raster/vulkan/textures.h"
#include "orvane_gpu/raster/vulkan/uniforms.h"
#include "orvane_gpu/raster/vulkan/vertex_arrays.h"

namespace orvane_gpu::raster::vulkan {

using backend::vulkan::SharedContext;

// Vertex shading on the GPU needs the generic vertex program, which does
// not run console programs yet: until it does, vertices are shaded on the
// CPU whatever the switches say.
inline constexpr bool gpu_vertex_programs = false;

// What the open batch's vertex bytes count as after a saved state was put
// back: past the 24 MiB at which a draw submits the batch first.
inline constexpr std::uint64_t restored_batch_fill = 0x2000000;

// The extended-dynamic-state calls, present when the context enabled them.
struct DynamicStateFunctions {
    PFN_vkCmdSetColorBlendEnableEXT set_blend_enable = nullptr;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_equation = nullptr;
    PFN_vkCmdSetColorWriteMaskEXT set_write_mask = nullptr;
    PFN_vkCmdSetLogicOpEnableEXT set_logic_op_enable = nullptr;  // with dynamic_logic_op
    PFN_vkCmdSetLogicOpEXT set_logic_op = nullptr;               // with dynamic_logic_op
};

struct ShadingSwitches {
    bool gpu_shading = false;        // vertices shaded on the GPU
    bool translate_programs = true;  // console programs translated into shaders of their own
    bool wait_for_shaders = false;   // translations and pipelines made when first needed, on the drawing thread
    bool generic_shaders = false;    // every draw through the generic pipeline
};

// The four modules made at creation from the shaders built into the program.
struct ShaderModules {
    OwnedShaderModule cpu_vertex;        // vertices shaded on the CPU
    OwnedShaderModule ubershader;        // the fragment stage
    OwnedShaderModule ubershader_depth;  // the fragment stage writing the depth
    OwnedShaderModule generic_vertex;    // console vertex programs run on the GPU
};

// Placeholders of the caches that drawing fills; they hold nothing yet.
struct ProgramCaches {};
struct Downloads {};
// What the current batch's buffer already holds (uniform blocks, tables,
// programs), so that one batch uploads each once; forgotten at every
// submission.
struct BatchUploads {
    UniformHolder draw;     // the Draw block
    UniformHolder shading;  // the vertex programs' Shading block
    std::unordered_map<std::uint64_t, std::uint64_t> programs;  // program hash -> offset
};
// The compile threads and their queues.
struct CompilePool {};

// GPU timing and statistics. `wanted` is ORVANE_GPU_TIMES on a queue with
// timestamps; the timestamp queries are recorded only when `on`.
struct GpuTiming {
    bool wanted = false;
    bool on = false;
    std::uint32_t timestamp_bits = 0;
    bool statistics = false;     // pipeline statistics queries enabled on the device
    BatchCounts totals;          // of every retired batch
    std::uint64_t batches = 0;   // retired
};

class VulkanRasterizer final : public HardwareRasterizer {
public:
    VulkanRasterizer(SharedContext context, bool shared_device);
    ~VulkanRasterizer() override;
    VulkanRasterizer(const VulkanRasterizer&) = delete;
    VulkanRasterizer& operator=(const VulkanRasterizer&) = delete;

    std::uint32_t resolution_scale() const override { return scale; }
    bool shows_screens() const override { return shared_device; }
    void set_drawing_mode(bool flag) override;
    ScreenSurface screen_surface(std::uint32_t address, std::uint32_t height, std::uint32_t width,
                                 std::uint32_t stride_pixels, std::uint32_t format,
                                 std::span<const std::uint8_t> bytes) override;
    RasterResult write_back_for_cpu(GpuMemory& memory, std::uint32_t linear_base, std::uint32_t start,
                                    std::uint32_t length) override;
    RasterResult write_back_range(GpuMemory& memory, std::uint32_t linear_base, std::uint32_t start,
                                  std::uint32_t length) override;
    RasterResult submit_batch() override;
    RasterResult wait_for_batches() override;
    RasterResult draw_hardware(Gpu& gpu, GpuMemory& memory, const HardwareDraw& draw) override;
    void forget_surface_contents() override;
    void reset_open_submission() override;
    std::optional<std::pair<std::size_t, std::uint32_t>> find_surface(const BufferDescriptor& buffer) override;
    bool region_in_one_surface(GpuMemory& memory, const BufferDescriptor& buffer) override;
    bool surface_written_rows(const BufferDescriptor& buffer) override;
    std::vector<std::size_t> surfaces_with_drawing(std::size_t first, std::size_t end) override;
    RasterResult write_back_ranges(GpuMemory& memory, std::uint32_t address, std::uint32_t size,
                                   std::uint32_t width) override;
    RasterResult write_back_surfaces(GpuMemory& memory, std::span<const std::size_t> list) override;

    // Device.
    SharedContext context;
    GpuDevice gpu;  // the device's functions, memory types and image limits
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    bool shared_device = false;  // the presenter's device: surfaces can be shown straight from the GPU
    std::string gpu_name;
    VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set = nullptr;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR push_descriptor_set_with_template = nullptr;
    DynamicStateFunctions dynamic_state;

    // Capabilities.
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    bool depth_blits = false;
    bool color_blits = false;
    bool dynamic_blend = false;
    bool dynamic_logic_op = false;
    bool logic_op_feature = false;
    std::uint32_t max_image_2d = 0;
    float max_lod_bias = 0;
    std::uint64_t uniform_alignment = 16;
    std::uint64_t storage_alignment = 16;

    std::uint32_t scale = 1;  // 1 to 8
    ShadingSwitches switches;

    // Fixed objects.
    OwnedCommandPool command_pool;
    OwnedSetLayout set_layout;  // the nine push-descriptor bindings
    OwnedPipelineLayout pipeline_layout;
    ShaderModules modules;
    GpuImage blank_image;  // 1×1, bound where a texture is absent
    GpuImage blank_cube;
    OwnedSampler default_sampler;  // where no texture unit is on

    // Batches.
    Batch current;
    std::uint64_t fill = 0;  // bytes of the current buffer in use
    std::vector<Batch> free_batches;
    std::deque<Batch> submitted;  // in submission order
    std::uint64_t serial = 0;     // the current batch's number
    bool batch_open = false;
    bool barrier_needed = true;
    bool barrier_pending = false;  // the next draw ends the pass and passes a barrier point first
    std::vector<DeferredBuffer> deferred;
    BatchUploads uploads;
    TableUploads table_uploads;  // the lookup tables of this batch, and every lighting table's hash

    RecordingState recording;
    std::vector<InBetweenDraw> in_between_draws;  // waiting for the pass to end
    GpuBuffer storage_buffer;  // vertex data kept across draws
    std::optional<KeptIndices> kept_indices;  // for the in-between version of the last draw

    // Surfaces, index for index with `surfaces`, and what loading and
    // writing them back reuse.
    std::vector<VulkanSurface> surface_objects;
    std::vector<std::uint8_t> scratch;  // guest bytes of the load under way
    GpuBuffer readback;                 // grows by powers of two
    std::uint64_t surfaces_written_back = 0;

    // Caches.
    TextureCaches textures;
    PipelineCaches pipelines;
    ProgramCaches programs;
    VertexArrayCache vertex_arrays;
    Downloads downloads;

    // Texture memory for pack pictures.
    std::uint64_t memory_budget = 0;
    std::uint64_t memory_used = 0;
    std::uint32_t texture_limit = 0;  // the most pictures cached

    OwnedPipelineCache pipeline_cache;
    std::optional<std::filesystem::path> cache_path;
    CompilePool compile_pool;
    GpuTiming timing;
};

// Makes every device object of a rasterizer on `context` in the fixed
// order; on a failure destroys what it made, newest first, and answers the
// failed step's text.
std::expected<std::unique_ptr<VulkanRasterizer>, std::string> build_hardware_rasterizer(
    SharedContext context, bool shared_device, std::optional<std::filesystem::path> cache_path);

// The rules of creation, apart from the device.

// The scale a device draws at: 1 without colour blits or for a request of
// 0, else the request capped at 8 and at what the largest 2D image holds of
// the console's largest buffer side (1024).
std::uint32_t drawing_scale(std::uint32_t requested, std::uint32_t max_image_2d, bool color_blits);
// A quarter (at most 2 GiB) of the largest device-local heap on an
// integrated GPU, half of it (at most 4 GiB) on any other; a device without
// a device-local heap counts as one of 1 GiB.
std::uint64_t texture_memory_budget(const VkPhysicalDeviceMemoryProperties& memory, VkPhysicalDeviceType type);
// Half the allocations the device allows, at most 4096.
std::uint32_t texture_limit_for(std::uint32_t max_allocations);
// ORVANE_CPU_SHADERS wins over ORVANE_GPU_SHADERS; with neither, vertices
// are shaded on the GPU unless it is an integrated one.
bool shades_on_gpu(bool cpu_shaders, bool gpu_shaders, VkPhysicalDeviceType type);
// The switches as the environment sets them on a device of `type`.
ShadingSwitches read_shading_switches(VkPhysicalDeviceType type);
// Depth surfaces are blitted when the format can be both blit source and
// destination and ORVANE_DEPTH_BLITS is not exactly "0".
bool depth_blits_allowed(VkFormatFeatureFlags depth_features, const std::optional<std::string>& variable);

}  // namespace orvane_gpu::raster::vulkan

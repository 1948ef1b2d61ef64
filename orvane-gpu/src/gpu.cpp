/*
 * Keeps the GPU's memory-mapped registers and the framebuffer settings decoded from them in step,
 * and translates addresses between the guest's virtual view and physical memory. Register writes
 * and buffer swaps both store the raw word in the register array and then pass it to one decoder,
 * so the two views agree. Screen lookups and write-backs are handed to the rasterizer; without one
 * they give nothing, and its errors are logged here instead of being passed to the caller.
 */
#include "orvane_gpu/gpu.h"

#include <algorithm>

#include "platform/log.h"

namespace orvane_gpu {

namespace {

constexpr std::uint32_t mirror_base = 0x400000;
constexpr std::uint32_t plugin_block = 0x06000000;
constexpr std::uint32_t plugin_window = 0xA9000;

// An empty result has two causes: there is no rasterizer, which is silent, or its lookup failed,
// which is logged.
std::optional<GpuScreen> find_screen(Gpu& gpu, const ScreenSurface& screen, bool in_between) {
    if (!gpu.rasterizer) return std::nullopt;
    auto found = gpu.rasterizer->find_screen_surface(screen, in_between);
    if (found) return *found;
    if (in_between) {
        platform::log::error(log_target, "the GPU could not show a picture in between, {}", found.error());
    } else {
        platform::log::error(log_target, "the GPU could not show a screen, {}", found.error());
    }
    return std::nullopt;
}

}  // namespace

Gpu create_gpu() {
    Gpu gpu;
    gpu.vertex_unit = shader::create_shader_unit();
    gpu.geometry_unit = shader::create_shader_unit();
    gpu.default_attributes.fill(Vec4{0, 0, 0, 1});
    return gpu;
}

void update_framebuffer_config(Gpu& gpu, std::uint32_t offset, std::uint32_t value) {
    std::uint32_t screen = 0;
    // The second screen's registers lie 0x100 above the first's, so one switch serves both: 0x594
    // becomes 0x494 and sets left1 of screen 1. Offsets the switch does not list change nothing.
    if (offset >= 0x568 && offset <= 0x598) {
        screen = 1;
        offset -= 0x100;
    }
    FramebufferConfig& config = gpu.framebuffers[screen];
    switch (offset) {
    case 0x468: config.left0 = value; break;
    case 0x46C: config.right0 = value; break;
    case 0x494: config.left1 = value; break;
    case 0x498: config.right1 = value; break;
    case 0x490: config.stride = value; break;
    case 0x470: config.format = value; break;
    case 0x478: config.active = value & 1; break;
    default: break;
    }
}

void write_gpu_register(Gpu& gpu, std::uint32_t offset, std::uint32_t value) {
    // Must come before the subtraction, which is unsigned and would wrap for a lower offset.
    if (offset < mirror_base) return;
    std::uint32_t index = (offset - mirror_base) / 4;
    if (index >= mmio_words) return;
    gpu.mmio[index] = value;
    if (index >= 0x100 && index < 0x180 && platform::log::enabled(platform::log::Level::Trace, log_target)) {
        platform::log::trace(log_target, "GPU reg 0x1EF00{:03X} = 0x{:08X}", 4 * index, value);
    }
    // The decoder gets the offset from the mirror's start, rounded down to a whole word, because
    // its cases compare exact register offsets.
    update_framebuffer_config(gpu, 4 * index, value);
}

std::uint32_t read_gpu_register(const Gpu& gpu, std::uint32_t offset) {
    if (offset < mirror_base) return 0;
    std::uint32_t index = (offset - mirror_base) / 4;
    return index < mmio_words ? gpu.mmio[index] : 0;
}

void set_buffer_swap(Gpu& gpu, std::uint32_t screen, std::uint32_t buffer, std::uint32_t left, std::uint32_t right,
                     std::uint32_t stride, std::uint32_t format) {
    if (screen > 1) return;
    std::uint32_t base = screen == 0 ? 0x400 : 0x500;
    // Stores the word and decodes it, as a register write would, but without the trace line. For
    // screen 1, offset 0x68 gives 0x568, which the decoder folds back to 0x468.
    auto put = [&](std::uint32_t offset, std::uint32_t value) {
        gpu.mmio[(base + offset) / 4] = value;
        update_framebuffer_config(gpu, base + offset, value);
    };
    put(buffer == 0 ? 0x68 : 0x94, left);
    put(buffer == 0 ? 0x6C : 0x98, right);
    put(0x90, stride);
    put(0x70, format);
    put(0x78, buffer);
}

std::optional<GpuScreen> locate_screen(Gpu& gpu, const ScreenSurface& screen) {
    return find_screen(gpu, screen, false);
}

std::optional<GpuScreen> locate_screen_in_between(Gpu& gpu, const ScreenSurface& screen) {
    return find_screen(gpu, screen, true);
}

std::optional<GpuPicture> screen_picture_from_gpu(Gpu& gpu, const ScreenSurface& screen) {
    if (!gpu.rasterizer) return std::nullopt;
    auto picture = gpu.rasterizer->screen_from_surface(screen);
    if (picture) return std::move(*picture);
    platform::log::error(log_target, "the GPU could not show a screen, {}", picture.error());
    return std::nullopt;
}

void write_back(Gpu& gpu, GpuMemory& memory, std::uint32_t address, std::uint32_t size) {
    if (!gpu.rasterizer) return;
    auto written = gpu.rasterizer->write_back_range(memory, memory.linear_base(), address, size);
    if (!written) platform::log::error(log_target, "the GPU could not write back a buffer, {}", written.error());
}

void vertex_lists_from_state(Gpu& gpu, std::span<const std::vector<Vec4>> saved) {
    gpu.immediate_vertices.clear();
    for (const std::vector<Vec4>& vectors : saved) {
        ImmediateVertex vertex;
        // At most 16 attributes are copied, so a longer saved list cannot run past the vertex's
        // array.
        std::copy_n(vectors.begin(), std::min<std::size_t>(vectors.size(), 16), vertex.attributes.begin());
        gpu.immediate_vertices.push_back(vertex);
    }
}

bool set_texture_pack(Gpu& gpu, std::shared_ptr<TexturePack> pack) {
    // Only the hardware rasterizer draws with replacements; the software
    // path samples the decoded texels, so without one the pack is released.
    gpu.texture_cache.pack = gpu.rasterizer ? std::move(pack) : nullptr;
    // Cleared after the pack changes, so that no texture cached under the former pack is used
    // again.
    clear_textures(gpu.texture_cache);
    return gpu.texture_cache.pack != nullptr;
}

std::uint32_t gpu_physical_address(const GpuMemory& memory, std::uint32_t address) {
    if (address >= plugin_block && address < plugin_block + plugin_window) {
        if (auto mapping = memory.find_mapping(plugin_block)) {
            std::uint32_t into = address - mapping->start;
            // An address below the mapping's start wraps to a large value here and fails the size
            // test, so one comparison checks both ends. On failure the address goes on to the
            // linear window test.
            if (into < mapping->size) return mapping->physical + into;
        }
    } else if (address >= vram_virtual && address < vram_virtual + vram_bytes) {
        return address - (vram_virtual - vram_physical);
    }
    std::uint32_t base = memory.linear_base();
    // The window is 256 MiB for the base 0x30000000 and 128 MiB for any other base.
    std::uint32_t window = base == 0x30000000 ? 0x10000000 : 0x08000000;
    if (address >= base && address - base < window) return address - base + fcram_physical;
    return address;
}

std::uint32_t gpu_virtual_address(std::uint32_t physical, std::uint32_t linear_base) {
    // There is no upper limit: whatever lies at or above fcram_physical moves by the same distance
    // into linear memory.
    if (physical >= fcram_physical) return linear_base + (physical - fcram_physical);
    if (physical >= vram_physical && physical < vram_physical + vram_bytes) return physical + (vram_virtual - vram_physical);
    return physical;
}

std::uint32_t gpu_virtual_address(const GpuMemory& memory, std::uint32_t physical) {
    // Zero stays zero, so an unset address does not turn into a valid looking one.
    if (physical == 0) return 0;
    // The plugin block is tried first because its physical memory may also lie in the range that
    // the other overload turns into a linear address. The end is summed in 64 bits so that a
    // mapping near the top of the address space does not wrap.
    if (auto mapping = memory.find_mapping(plugin_block)) {
        std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{mapping->physical} + plugin_window, 0xFFFFFFFF);
        if (physical >= mapping->physical && physical < end) return plugin_block + (physical - mapping->physical);
    }
    return gpu_virtual_address(physical, memory.linear_base());
}

}  // namespace orvane_gpu

#include "orvane_gpu/memory_fill.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/log.h"

namespace orvane_gpu {

namespace {

constexpr std::size_t unit_bytes = 48;  // a multiple of 2, 3 and 4
constexpr std::size_t block_bytes = 64 * unit_bytes;
// The page path writes this much at a time: a whole number of units, so
// the pattern stays in phase from piece to piece.
constexpr std::size_t piece_bytes = 1024 * unit_bytes;

// The store bytes that back [v, v + size) when one block holds all of it.
std::span<std::uint8_t> direct_destination(GpuMemory& memory, std::uint32_t v, std::uint32_t size) {
    std::uint32_t base = memory.linear_base();
    if (v - vram_virtual < vram_bytes && v >= vram_virtual) {
        std::uint32_t p = v - (vram_virtual - vram_physical);
        memory.note_physical_write(p, size);
        std::span<std::uint8_t> vram = memory.vram();
        std::uint64_t into = p - vram_physical;
        if (into + size <= vram.size()) return vram.subspan(into, size);
    } else if (v >= base && v - base < 0x10000000) {
        std::uint32_t p = (v - base) | fcram_physical;
        memory.note_physical_write(p, size);
        std::span<std::uint8_t> fcram = memory.fcram();
        std::uint64_t into = p - fcram_physical;
        if (into + size <= fcram.size()) return fcram.subspan(into, size);
    }
    return {};
}

void fill_pattern(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 4>& pattern, std::uint32_t w) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern[i % w];
}

}  // namespace

void memory_fill(Gpu& gpu, GpuMemory& memory, std::uint32_t start, std::uint32_t end, std::uint32_t value,
                 std::uint32_t width) {
    if (end <= start) return;
    std::uint32_t size = end - start;
    std::uint32_t v = gpu_virtual_address(start, memory.linear_base());
    std::uint32_t w = width == 2 || width == 3 ? width : 4;

    if (gpu.rasterizer) {
        auto written = gpu.rasterizer->write_back_ranges(memory, v, size, w);
        if (!written) platform::log::error(log_target, "the GPU could not write back a buffer, {}", written.error());
    }
    if (platform::log::enabled(platform::log::Level::Debug, log_target)) {
        platform::log::debug(log_target, "memory fill: 0x{:08X}..0x{:08X} with 0x{:08X} ({}-byte pattern)", start, end,
                             value, width);
    }
    std::array<std::uint8_t, 4> pattern{};
    for (std::uint32_t i = 0; i < 4; ++i) pattern[i] = static_cast<std::uint8_t>(value >> (8 * i));

    std::vector<std::uint8_t> scratch = std::move(gpu.fill_bytes);
    std::span<std::uint8_t> destination = direct_destination(memory, v, size);
    auto clear_on_gpu = [&](std::uint32_t address, std::span<const std::uint8_t> bytes) {
        if (!gpu.rasterizer) return;
        auto cleared = gpu.rasterizer->gpu_memory_fill(address, bytes, static_cast<std::uint32_t>(bytes.size()));
        if (!cleared) platform::log::error(log_target, "the GPU could not clear a buffer, {}", cleared.error());
    };

    if (!destination.empty()) {
        std::array<std::uint8_t, block_bytes> block;
        fill_pattern(block, pattern, w);
        for (std::size_t at = 0; at < destination.size(); at += block_bytes) {
            std::size_t length = std::min(block_bytes, destination.size() - at);
            // A chunk that already holds the pattern is left untouched.
            if (std::memcmp(destination.data() + at, block.data(), length) != 0) {
                std::memcpy(destination.data() + at, block.data(), length);
            }
        }
        gpu.stats.memory_fills += 1;
        clear_on_gpu(v, destination);
    } else {
        // A guest size up to 4 GiB: the pattern goes out a piece at a time
        // through a buffer of at most one piece.
        scratch.resize(std::min<std::size_t>(piece_bytes, size));
        fill_pattern(scratch, pattern, w);
        gpu.stats.memory_fills += 1;
        for (std::uint64_t at = 0; at < size; at += piece_bytes) {
            std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, size - at));
            auto piece = std::span<const std::uint8_t>(scratch.data(), length);
            auto address = static_cast<std::uint32_t>(v + at);
            memory.write_bytes(address, piece);
            clear_on_gpu(address, piece);
        }
    }
    gpu.fill_bytes = std::move(scratch);
}

}  // namespace orvane_gpu

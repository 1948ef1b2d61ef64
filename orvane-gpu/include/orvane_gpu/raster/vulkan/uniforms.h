#pragma once
// What the fragment ubershader reads of a draw besides its constants: the
// Draw uniform block (its layout mirrored here, std140) and the Tables
// storage buffer of lookup tables, with the uploads that put them in the
// batch buffer once per batch.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_gpu/gpu.h"
#include "orvane_gpu/lighting.h"

namespace orvane_gpu::raster::vulkan {

class VulkanRasterizer;

using Words4 = std::array<std::uint32_t, 4>;
using Floats4 = std::array<float, 4>;

// One light of the Draw block, nine vec4.
struct Light {
    Floats4 specular0{};  // r, g, b, 0
    Floats4 specular1{};
    Floats4 diffuse{};
    Floats4 ambient{};
    Floats4 position{};   // x, y, z, 0
    Floats4 direction{};  // the light vector of a directional light
    Floats4 spot{};       // the spot direction
    Floats4 distance{};   // attenuation bias, scale, 0, 0 (all 0 when it is off)
    Words4 flags{};       // light bits, light number
};

// Bits of a light's first flag word.
namespace light_bits {
inline constexpr std::uint32_t directional = 1u << 0;
inline constexpr std::uint32_t two_sided = 1u << 1;
inline constexpr std::uint32_t geometric0 = 1u << 2;
inline constexpr std::uint32_t geometric1 = 1u << 3;
inline constexpr std::uint32_t distance_attenuation = 1u << 4;
inline constexpr std::uint32_t spotlight = 1u << 5;
inline constexpr std::uint32_t shadowed = 1u << 6;
}  // namespace light_bits

// The Draw uniform block as the ubershader declares it.
struct DrawBlock {
    std::array<Words4, 12> tev{};  // per stage: (source, operand, combiner, constant), (scale, 0, 0, 0)
    Words4 misc{};                 // 0xE0, 0xFD, 0x104, texture configuration
    std::array<Words4, 3> units{};  // parameters, border colour, LOD bias (f32), shadow register (unit 0)
    Words4 flags{};                 // depth mode bits 0-1, lighting, depth scale, depth offset (f32)
    Words4 light_config{};          // configuration, light count, bump word, shadow word
    Words4 light_flags{};           // Fresnel into primary and secondary alpha, clamped highlights, vectors
    std::array<Words4, 7> lookups{};  // (on, input, absolute, scale as f32)
    Floats4 global_ambient{};
    std::array<Light, 8> lights{};
    std::array<Words4, 2> proctex{};  // (0xA8, 0xA9, 0xAA, 0xAB), (0xAC, 0xAD, 0, 0)
    Words4 fog{};                     // (0xE1, 0, 0, 0)
};

static_assert(sizeof(Light) == 144);
static_assert(offsetof(DrawBlock, tev) == 0);
static_assert(offsetof(DrawBlock, misc) == 192);
static_assert(offsetof(DrawBlock, units) == 208);
static_assert(offsetof(DrawBlock, flags) == 256);
static_assert(offsetof(DrawBlock, light_config) == 272);
static_assert(offsetof(DrawBlock, light_flags) == 288);
static_assert(offsetof(DrawBlock, lookups) == 304);
static_assert(offsetof(DrawBlock, global_ambient) == 416);
static_assert(offsetof(DrawBlock, lights) == 432);
static_assert(offsetof(DrawBlock, proctex) == 1584);
static_assert(offsetof(DrawBlock, fog) == 1616);
static_assert(sizeof(DrawBlock) == 1632);

// The lighting part of the block, from light_config to the end of lights.
inline constexpr std::size_t lighting_block_words = (offsetof(DrawBlock, proctex) - offsetof(DrawBlock, light_config)) / 4;
static_assert(lighting_block_words == 328);

// The Tables buffer: (value, difference) pairs of f32.
inline constexpr std::uint64_t table_entries = 7680;
inline constexpr std::uint64_t table_buffer_bytes = table_entries * 8;
namespace table_slot {
inline constexpr std::uint32_t lighting = 0;      // tables 0-23, 256 entries each
inline constexpr std::uint32_t proctex_maps = 6144;  // noise, colour and alpha maps, 128 each
inline constexpr std::uint32_t proctex_colors = 6528;  // 256 colours as (r, g), (b, a)
inline constexpr std::uint32_t proctex_differences = 7040;
inline constexpr std::uint32_t fog = 7552;  // 128 entries
}  // namespace table_slot

// Selector bits of `upload_lookup_tables` beside the lighting mask.
inline constexpr std::uint64_t tables_proctex = std::uint64_t{1} << 32;
inline constexpr std::uint64_t tables_fog = std::uint64_t{1} << 40;

// One lighting table's content hash and the change counters it was made at.
struct TableHash {
    std::uint64_t hash = 0;
    std::uint64_t table_generation = 0;
    std::uint64_t store_generation = 0;
    const LightingLuts* store = nullptr;
};

// A set of tables uploaded into the batch buffer.
struct TableSet {
    std::array<std::uint64_t, lighting_table_count> hashes{};
    std::uint64_t proctex = 0;
    std::uint64_t fog = 0;
    std::uint64_t selector = 0;
    bool operator==(const TableSet&) const = default;
};

// The arguments of the last `upload_lookup_tables` call with their change
// counters, and where its tables went.
struct TablesCall {
    const LightingLuts* lighting = nullptr;
    const ProctexLuts* proctex = nullptr;
    const FogLut* fog = nullptr;
    std::uint64_t selector = 0;
    std::array<std::uint64_t, 3> generations{};
    bool operator==(const TablesCall&) const = default;
};

struct TableUploads {
    std::vector<std::pair<TableSet, std::uint64_t>> sets;  // this batch's, with their offsets
    std::optional<std::pair<TablesCall, std::uint64_t>> last;
    std::array<TableHash, lighting_table_count> hashes{};  // kept across batches
    std::uint64_t hashed = 0;  // lighting tables hashed so far
    std::uint64_t uploads = 0;  // table sets copied so far
    // Forgets what the batch holds; the hashes stay.
    void forget_batch() {
        sets.clear();
        last.reset();
    }
};

// Appends light_config, light_flags, lookups, global_ambient and the eight
// lights (328 words).
void write_lighting_words(const LightingConfig& lighting, std::vector<std::uint32_t>& words);
// The lighting tables the lighting reads: bit 0 D0, 1 D1, 3 Fresnel, 4-6
// reflection blue, green, red; 8 + n the spotlight and 16 + n the distance
// attenuation of light n.
std::uint32_t lighting_table_mask(const LightingConfig& lighting);
// The Tables offset in the batch buffer holding the selected tables: the
// lighting mask in bits 0-23, `tables_proctex` and `tables_fog`.
std::expected<std::uint64_t, std::string> upload_lookup_tables(VulkanRasterizer& rasterizer,
                                                               const LightingLuts* lighting,
                                                               const ProctexLuts* proctex, const FogLut* fog,
                                                               std::uint64_t selector);

}  // namespace orvane_gpu::raster::vulkan

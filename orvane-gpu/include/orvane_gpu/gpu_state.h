#pragma once
// What a saved state keeps of the GPU beyond guest memory: the register
// files, both shader units, the uploaded tables, the immediate-mode vertex
// and queue, a pending jump, the screens' framebuffer configuration and the
// counters. Taking a snapshot changes nothing; putting one back is checked
// whole first (`check_gpu_snapshot`), then copied (`apply_gpu_snapshot`),
// which then cannot fail and ends by forgetting everything the GPU derived
// from its state before: caches, prepared programs, the hardware
// rasterizer's surface contents and open batch, the interpolator's history.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_gpu/gpu.h"

namespace orvane_gpu {

inline constexpr std::size_t lighting_lut_entries = lighting_table_count * 256;  // 6144
inline constexpr std::size_t proctex_lut_entries = 3 * 128;
inline constexpr std::size_t proctex_color_entries = 256;
inline constexpr std::size_t fog_lut_entries = 128;

// Fields in the order saved states encode them.
struct ShaderUnitSnapshot {
    std::vector<std::uint32_t> program;              // 4096 words
    std::vector<std::uint32_t> operand_descriptors;  // 128 words
    std::vector<Vec4> float_uniforms;                // 96
    // Each integer uniform register's bytes, least significant first.
    std::array<std::array<std::uint8_t, 4>, 4> int_uniforms{};
    std::uint16_t bool_uniforms = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t program_cursor = 0;
    std::uint32_t descriptor_cursor = 0;
    std::uint32_t float_uniform_index = 0;
    std::uint32_t float_uniform_word_count = 0;
    bool float_uniform_f32 = false;
    std::array<std::uint32_t, 4> float_uniform_words{};
    bool operator==(const ShaderUnitSnapshot&) const = default;
};

// Fields in the order saved states encode them. The counters are command
// lists, draws, memory fills, display transfers with texture copies, and
// vertices.
struct GpuSnapshot {
    std::vector<std::uint32_t> mmio_regs;
    std::vector<std::uint32_t> pica_regs;
    ShaderUnitSnapshot vertex_unit;
    ShaderUnitSnapshot geometry_unit;
    std::vector<Vec4> default_attributes;
    std::array<std::uint32_t, 3> fixed_attribute_words{};
    std::uint32_t fixed_attribute_word_count = 0;
    std::vector<Vec4> immediate_vertex;
    std::uint32_t immediate_attribute_index = 0;
    std::vector<std::vector<Vec4>> immediate_vertices;  // oldest first
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_jump;  // physical address, bytes
    std::array<FramebufferConfig, 2> framebuffers{};                       // top, bottom
    std::array<std::uint64_t, 5> counters{};
    std::vector<LutEntry> lighting_luts;  // the 24 tables one after another
    std::vector<LutEntry> proctex_luts;   // noise, colour map, alpha map
    std::vector<Vec4> proctex_colors;
    std::vector<Vec4> proctex_color_differences;
    std::vector<LutEntry> fog_lut;
    bool operator==(const GpuSnapshot&) const = default;
};

using GpuStateResult = std::expected<void, std::string>;

inline constexpr char registers_do_not_fit[] = "the GPU's registers do not fit";
inline constexpr char shader_units_do_not_fit[] = "the shader units do not fit";
inline constexpr char lookup_tables_do_not_fit[] = "the lookup tables do not fit";

ShaderUnitSnapshot snapshot_shader_unit(const ShaderUnit& unit);
GpuSnapshot snapshot_gpu(const Gpu& gpu);

// Every size the running GPU fixes, in the order a restore meets them: the
// register files, default attributes and immediate vertices; the vertex
// unit, then the geometry unit; the lighting and procedural-texture tables;
// the fog table. Then what no running GPU makes: a fixed-attribute count
// above 2 or an attribute index above 15 (the registers), a shader cursor
// past its array or a float-uniform index above 127 (the shader units).
GpuStateResult check_gpu_snapshot(const Gpu& gpu, const GpuSnapshot& snapshot);

// The copies of a checked snapshot, then `reset_gpu_caches`.
void apply_gpu_snapshot(Gpu& gpu, const GpuSnapshot& snapshot);

// Checks, then applies: on a refusal the GPU is as it was.
GpuStateResult restore_gpu(Gpu& gpu, const GpuSnapshot& snapshot);

// False, and the unit untouched, when the program, descriptors or float
// uniforms are not the unit's sizes; else copies every field and drops the
// prepared program and its block hashes (programs kept by hash stay).
bool restore_shader_unit(ShaderUnit& unit, const ShaderUnitSnapshot& snapshot);

// False, and the store untouched, unless there are exactly 6144 entries;
// else copies them and moves the store's generation and every table's to
// the old generation plus one, so that every cached table is rebuilt.
bool restore_lighting_luts(LightingLuts& luts, std::span<const LutEntry> entries);

// Forgets what the GPU derived from its state before a restore: the texture
// cache, the combiner, lighting and output-layout set-ups, both units'
// prepared programs, the draws shaded ahead, the interpolator's history
// (a new one when interpolation is on), and with a hardware rasterizer its
// open submission and every surface's contents.
void reset_gpu_caches(Gpu& gpu);

}  // namespace orvane_gpu

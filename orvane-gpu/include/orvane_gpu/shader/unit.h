#pragma once
// One PICA shader unit (the GPU has a vertex and a geometry unit): program and
// descriptor memory, uniforms and upload cursors as the game's register
// writes leave them, and the prepared form of the current program.
//
// Register writes and prepare_program need exclusive access and run on the
// thread that processes command lists; shading reads a unit through shared
// access from several threads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader {

inline constexpr std::string_view log_target = "orvane_gpu::shader";
inline constexpr std::string_view nan_target = "orvane_gpu::shader::nan";

using Vec4 = std::array<float, 4>;  // x, y, z, w

inline constexpr std::size_t hashed_blocks = 66;  // 64 of program words, 2 of descriptors
inline constexpr std::size_t block_words = 64;
inline constexpr std::size_t program_cache_limit = 64;

// Copies of the hashed blocks and their hashes, so a changed program costs
// only the blocks that changed.
struct HashCache {
    std::vector<std::uint32_t> blocks = std::vector<std::uint32_t>(hashed_blocks * block_words, 0);
    std::vector<std::uint64_t> hashes = std::vector<std::uint64_t>(hashed_blocks, 0);
};

struct ShaderUnit {
    std::array<std::uint32_t, program_words> program{};
    std::array<std::uint32_t, descriptor_words> descriptors{};
    std::array<Vec4, float_uniform_count> float_uniforms{};
    std::unordered_map<std::uint64_t, SharedProgram> program_cache;
    std::array<std::uint32_t, 4> int_uniforms{};  // byte 0 x (count - 1), 1 y (start), 2 z (step), 3 w
    std::uint32_t program_cursor = 0;
    std::uint32_t descriptor_cursor = 0;
    std::uint32_t float_index = 0;
    std::uint32_t float_word_count = 0;
    std::array<std::uint32_t, 4> float_words{};
    SharedProgram prepared;  // null: stale
    std::optional<HashCache> hash_cache;
    std::uint32_t entry_point = 0;
    std::uint16_t bool_uniforms = 0;
    bool float32_mode = false;
};

ShaderUnit create_shader_unit();

// A write to the unit's register block, `offset` from its base (0x280 for the
// geometry unit, 0x2B0 for the vertex unit). Offsets without a meaning are
// ignored.
void write_shader_register(ShaderUnit& unit, std::uint32_t offset, std::uint32_t value);
// Register offsets of the block.
namespace reg {
inline constexpr std::uint32_t bool_uniforms = 0x00;
inline constexpr std::uint32_t int_uniform0 = 0x01;
inline constexpr std::uint32_t entry_point = 0x0A;
inline constexpr std::uint32_t float_index = 0x10;
inline constexpr std::uint32_t float_data0 = 0x11;
inline constexpr std::uint32_t program_cursor = 0x1B;
inline constexpr std::uint32_t program_data0 = 0x1C;
inline constexpr std::uint32_t descriptor_cursor = 0x25;
inline constexpr std::uint32_t descriptor_data0 = 0x26;
}  // namespace reg

// Program data: stores at the cursor while it is at most 4095 and advances;
// a changed word drops `prepared`. Past the end the word is dropped.
void write_program_word(ShaderUnit& unit, std::uint32_t word);
// Descriptor data, the same with limit 127.
void write_descriptor_word(ShaderUnit& unit, std::uint32_t word);

// One float-uniform data word; three (24-bit mode) or four (32-bit mode)
// complete an upload.
void write_float_uniform(ShaderUnit& unit, std::uint32_t word);
// A run of data words from one command: the same as writing them one at a
// time, including the NaN lines and the final `float_words`.
void write_float_uniforms(ShaderUnit& unit, std::span<const std::uint32_t> words);

// A 24-bit float (sign 23, exponent 16-22 biased by 63, mantissa 0-15) as f32:
// exponent 0 is a signed zero, exponent 127 a signed infinity, never a NaN.
float float24_to_f32(std::uint32_t value);
// The vector of one completed upload, from its words in upload order.
Vec4 float_upload_vector(std::span<const std::uint32_t, 4> words, bool float32_mode);

std::uint64_t block_hash(std::span<const std::uint32_t, block_words> block);
std::uint64_t program_hash(std::span<const std::uint32_t, program_words> program,
                           std::span<const std::uint32_t, descriptor_words> descriptors, std::uint64_t seed);

// How much work prepare_program did (tests count with it).
struct PrepareCounters {
    std::uint64_t blocks_hashed = 0;
    std::uint64_t programs_decoded = 0;
};

// Makes `prepared` current: re-hashes the changed blocks, shares a cached
// program of the same hash or decodes a new one.
void prepare_program(ShaderUnit& unit, PrepareCounters* counters = nullptr);

// The program hash of the unit's memories, from `prepared` when it is set.
std::uint64_t unit_program_hash(const ShaderUnit& unit);

}  // namespace orvane_gpu::shader

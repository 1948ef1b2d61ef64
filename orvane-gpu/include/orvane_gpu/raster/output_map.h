#pragma once
// Shader output mapping: which output register and component holds each
// value of a clip-space vertex, as the output map registers and a shader's
// output mask say, and the packing of vertex outputs for the geometry shader.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/gpu.h"

namespace orvane_gpu {

// A vertex in clip space: position (x, y, z, w), colour (r, g, b, a),
// quaternion (x, y, z, w), texture coordinates 0, 1 and 2 (u, v each), view
// (x, y, z), texture coordinate 0 w.
struct ClipVertex {
    std::array<float, 22> values{};
    bool operator==(const ClipVertex&) const = default;
};

namespace clip {
inline constexpr std::size_t position = 0;
inline constexpr std::size_t color = 4;
inline constexpr std::size_t quaternion = 8;
inline constexpr std::size_t texcoord0 = 12;
inline constexpr std::size_t texcoord1 = 14;
inline constexpr std::size_t texcoord2 = 16;
inline constexpr std::size_t view = 18;
inline constexpr std::size_t texcoord0_w = 21;
}  // namespace clip

using OutputRecord = std::array<Vec4, 16>;

struct SlotComponent {
    std::uint8_t slot = 0;
    std::uint8_t component = 0;
    bool operator==(const SlotComponent&) const = default;
};

// Per clip-vertex value (in clip-vertex order), the slot and component that
// holds it; position is always present.
struct SemanticMap {
    std::array<std::optional<SlotComponent>, 22> values{};
    bool operator==(const SemanticMap&) const = default;
};

inline constexpr std::uint8_t gather_zero = 64;
inline constexpr std::uint8_t gather_one = 65;

// Per clip-vertex value: 4r + c of an output register and component, or
// `gather_zero` / `gather_one` for the constants.
using GatherTable = std::array<std::uint8_t, 22>;

// The output register of slot k: the k-th set bit of the mask, every
// register k when the mask is 0, none past the mask's set bits.
std::optional<std::uint32_t> output_slot_register(std::uint16_t mask, std::uint32_t slot);

SemanticMap semantic_map(std::span<const std::uint32_t, pica_register_count> registers);
GatherTable gather_table(const SemanticMap& map, std::uint16_t output_mask);
ClipVertex to_clip_vertex(const GatherTable& table, const OutputRecord& outputs);
// The registers of the mask's set bits packed from output 0 on, the rest
// zero; mask 0 leaves the record as it is.
OutputRecord compact_outputs(const OutputRecord& outputs, std::uint16_t mask);

}  // namespace orvane_gpu

#pragma once
// Frame interpolation: every draw's vertex float uniforms remembered per
// frame, the same draw found again in the next frame, and uniforms halfway
// between the two for a picture shown between two of the game's own. Light
// on purpose: the Gpu record holds the interpolator, so every user of gpu.h
// sees this header. Only the emulation thread uses it.
#include <array>
#include <bitset>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/shader/unit.h"

namespace orvane_gpu {

using UniformSet = std::array<shader::Vec4, shader::float_uniform_count>;
using UniformMask = std::bitset<shader::float_uniform_count>;  // uniform i is bit i

// One draw key's occurrences in a frame: element n of each list belongs to
// the n-th draw with the key.
struct DrawHistory {
    std::vector<UniformSet> uniform_sets;
    std::vector<UniformSet> deltas;  // minus the matched occurrence of the frame before; zero unmatched
    std::vector<std::uint8_t> cooldowns;
    std::vector<std::uint8_t> taken;  // 1 once matched by the next frame; read only in `previous`
};

// Two disjoint sets; their union is compared and interpolated, every other
// uniform is taken as it is now.
struct UniformMasks {
    UniformMask motion_set;  // a jump here gives the draw up
    UniformMask shared_set;  // steps of 1/64 count as no change; a jump keeps the current value
    bool operator==(const UniformMasks&) const = default;
};

struct InterpolationCounters {
    std::uint32_t draws = 0;
    std::uint32_t matched = 0;
    std::uint32_t interpolated = 0;
    std::uint32_t broken = 0;
    std::uint32_t broken_again = 0;  // broken while the matched occurrence still cooled down
    bool operator==(const InterpolationCounters&) const = default;
};

struct UniformMaskKey {
    std::uint64_t program_hash = 0;
    std::uint32_t entry_point = 0;
    std::uint16_t geometry_mask = 0;
    std::uint16_t texture_mask = 0;
    auto operator<=>(const UniformMaskKey&) const = default;
};

// A guest may cycle through any number of programs and entry points, so the
// masks worked out for them are dropped all at once when this many are kept;
// they are worked out again from the same program when it comes back.
inline constexpr std::size_t mask_cache_limit = 4096;

struct FrameInterpolator {
    std::unordered_map<std::uint64_t, DrawHistory> previous;  // the last finished frame, by draw key
    std::unordered_map<std::uint64_t, DrawHistory> current;   // the frame being drawn
    std::map<UniformMaskKey, UniformMasks> mask_cache;        // at most mask_cache_limit entries
    std::unique_ptr<UniformSet> spare;                        // the output buffer between uses
    InterpolationCounters counters;                           // of the frame being drawn
};

// An empty one: no histories, no masks, zero counters, no spare buffer.
std::unique_ptr<FrameInterpolator> create_frame_interpolator();

// What tells one draw from another across frames: both programs and entry
// points, the vertex arrays and count, the topology, the geometry mode and
// the colour, depth and first texture addresses.
std::uint64_t draw_key(std::span<const std::uint32_t, 768> registers, const shader::ShaderUnit& vertex,
                       const shader::ShaderUnit* geometry);

// Output registers holding position, quaternion or view (geometry) and
// texture coordinates 0 to 2 (texture), from the output map and mask.
struct OutputRegisterMasks {
    std::uint16_t geometry = 0;
    std::uint16_t texture = 0;
    bool operator==(const OutputRegisterMasks&) const = default;
};
OutputRegisterMasks output_register_masks(std::span<const std::uint32_t, 768> registers);

// The float uniforms the program's reachable code reads into the output
// registers of the mask: read directly, or through an address register
// (then every uniform from the base on).
struct FeedingUniforms {
    UniformMask direct;
    UniformMask relative;
    bool operator==(const FeedingUniforms&) const = default;
};
FeedingUniforms uniforms_feeding_outputs(std::span<const shader::DecodedInstruction> records,
                                         std::uint32_t entry_point, std::uint16_t output_mask);

// The previous frame's occurrence that occurrence n of the draw, with the
// current uniforms, is matched to; none when every candidate is taken.
std::optional<std::size_t> closest_occurrence(const DrawHistory& previous, std::size_t n, const UniformSet& current,
                                              const UniformMask& compared);

// Records the draw and, while in-between pictures are drawn, answers the
// uniforms halfway to the matched draw of the previous frame. The caller
// hands an answered buffer back as `spare` once drawn with it.
std::unique_ptr<UniformSet> interpolate_draw_uniforms(FrameInterpolator& interpolator,
                                                      std::span<const std::uint32_t, 768> registers,
                                                      const shader::ShaderUnit& vertex,
                                                      const shader::ShaderUnit* geometry, bool in_between);

// At a new picture: the finished frame's counters (zeroed after), its draws
// become the previous frame's, and the older histories are recycled with
// their storage for the next one.
InterpolationCounters begin_interpolation_frame(FrameInterpolator& interpolator);

}  // namespace orvane_gpu

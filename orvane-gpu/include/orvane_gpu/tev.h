#pragma once
// The six texture-combiner stages: their configuration decoded from the
// registers (and kept with the words it came from) and the per-fragment
// combination of the vertex colour, the lighting colours, the texture
// results, constants and the combiner buffer. Light on purpose: the Gpu
// record holds the decoded configuration.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/blend.h"

namespace orvane_gpu {

enum class CombineOp : std::uint8_t {
    Replace = 0,
    Modulate = 1,
    Add = 2,
    AddSigned = 3,
    Lerp = 4,
    Subtract = 5,
    Dot3Rgb = 6,
    Dot3Rgba = 7,
    MultiplyAdd = 8,
    AddMultiply = 9,
};

// Source values of a stage.
namespace combiner_source {
inline constexpr std::uint8_t primary = 0;
inline constexpr std::uint8_t fragment_primary = 1;
inline constexpr std::uint8_t fragment_secondary = 2;
inline constexpr std::uint8_t texture0 = 3;
inline constexpr std::uint8_t procedural = 6;
inline constexpr std::uint8_t buffer = 13;
inline constexpr std::uint8_t constant = 14;
inline constexpr std::uint8_t previous = 15;
}  // namespace combiner_source

struct CombinerStage {
    std::array<std::uint8_t, 3> color_sources{};
    std::array<std::uint8_t, 3> alpha_sources{};
    Color4 constant{};
    std::array<std::uint8_t, 3> color_operands{};
    std::array<std::uint8_t, 3> alpha_operands{};
    float color_scale = 1;
    float alpha_scale = 1;
    CombineOp color_op = CombineOp::Replace;
    CombineOp alpha_op = CombineOp::Replace;
    bool operator==(const CombinerStage&) const = default;
};

inline constexpr std::size_t combiner_stages = 6;
inline constexpr std::size_t combiner_word_count = 32;

struct CombinerConfig {
    std::array<CombinerStage, combiner_stages> stages{};
    Color4 buffer_color{};
    std::array<bool, 4> color_updates{};  // stages 0-3
    std::array<bool, 4> alpha_updates{};
    std::array<bool, combiner_stages> pass_through{};
    bool operator==(const CombinerConfig&) const = default;
};

using CombinerWords = std::array<std::uint32_t, combiner_word_count>;

// What a config's results depend on, worked out once when it is decoded:
// the stages worth computing (not passing their input through, and with a
// result that reaches the output, directly or through the combiner buffer)
// and the sources those stages read. A stage left out changes nothing: its
// result would be overwritten unread.
struct CombinerPlan {
    std::array<bool, combiner_stages> compute{};
    std::uint32_t sources_read = 0;  // bit s: source value s
    bool operator==(const CombinerPlan&) const = default;
};

CombinerPlan plan_combiners(const CombinerConfig& config);

// The decoded configuration with the register words it came from; no words
// before the first draw (and after a saved state is restored).
struct CombinerCache {
    std::optional<CombinerWords> words;
    CombinerConfig config;
    CombinerPlan plan;
    std::uint64_t decodes = 0;
};

// The five words of each stage in stage order, then 0xE0 and 0xFD.
CombinerWords combiner_words(std::span<const std::uint32_t, 768> registers);
CombinerConfig decode_combiners(const CombinerWords& words);
// Decodes only when a word differs from the cached ones.
const CombinerConfig& update_combiners(CombinerCache& cache, std::span<const std::uint32_t, 768> registers);

struct LightingColors {
    Color4 primary{};
    Color4 secondary{};
};

// `textures` are units 0, 1, 2 and the procedural texture; without lighting
// source 1 is the primary colour and source 2 (0, 0, 0, 1).
Color4 run_combiners(const CombinerConfig& config, const Color4& primary, std::span<const Color4, 4> textures,
                   const std::optional<LightingColors>& lighting);

// How many sources an operation reads: 1, 2 or 3 (0 for none).
constexpr unsigned combine_op_sources(std::uint8_t op) {
    if (op == 0) return 1;
    if (op == 4 || op == 8 || op == 9) return 3;
    if (op <= 7) return 2;
    return 0;
}

}  // namespace orvane_gpu

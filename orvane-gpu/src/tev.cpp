/*
 * Turns the combiner registers into a decoded six-stage configuration and runs a colour through
 * it. `update_combiners` collects the relevant words and, when they differ from the cached ones,
 * decodes them and works out which stages and sources matter. `run_combiners` then takes the
 * configuration and passes two values from stage to stage: the previous result and a buffer colour
 * whose updates arrive one stage late. The plan does not steer `run_combiners`, which computes
 * each stage that is not a pass-through. The decoder, the planner and the executor share the
 * source numbering and the buffer delay, so these must change together.
 */
#include "orvane_gpu/tev.h"

#include <algorithm>

namespace orvane_gpu {
namespace {

// The spacing is uneven: the first four stages lie 8 registers apart, and the fifth starts at
// 0xF0, beyond the 0xE0 register that `combiner_words` reads separately.
constexpr std::array<std::uint32_t, combiner_stages> stage_bases{0xC0, 0xC8, 0xD0, 0xD8, 0xF0, 0xF8};

// Looks at the low two bits alone, so callers can pass a whole shifted word. The code 3 scales by
// 1, like 0.
float scale_of(std::uint32_t field) {
    switch (field & 3) {
    case 1: return 2.0f;
    case 2: return 4.0f;
    default: return 1.0f;
    }
}

// Codes 10 to 15 are read as 9, which keeps the cast from producing a larger value.
CombineOp op_of(std::uint32_t field) { return static_cast<CombineOp>(std::min<std::uint32_t>(field & 0xF, 9)); }

// The lowest byte becomes channel 0, so 0xFF0000FF gives (1, 0, 0, 1).
Color4 unpack_bytes(std::uint32_t word) {
    Color4 color;
    for (unsigned c = 0; c < 4; ++c) color[c] = static_cast<float>((word >> (8 * c)) & 0xFF) / 255.0f;
    return color;
}

// Sources 7 to 12 count as the previous result because `fetch` in `run_combiners` returns it for
// them by default. The mask in `plan_combiners` encodes the same set.
bool takes_previous(std::uint8_t source) { return (source >= 7 && source <= 12) || source == combiner_source::previous; }

// True when the stage would hand on the previous result as it is. Only the first source and
// operand matter, since Replace ignores the other two. Both halves must qualify, because a stage
// is skipped as a whole.
bool passes_through(const CombinerStage& s) {
    return s.color_op == CombineOp::Replace && s.alpha_op == CombineOp::Replace && takes_previous(s.color_sources[0]) &&
           takes_previous(s.alpha_sources[0]) && s.color_operands[0] == 0 && s.alpha_operands[0] == 0 &&
           s.color_scale == 1.0f && s.alpha_scale == 1.0f;
}

using Rgb = std::array<float, 3>;

// Odd codes give one minus what the even code below gives. Codes 2, 4, 8 and 12 spread a single
// channel, alpha, red, green or blue, over all three.
Rgb color_operand(std::uint8_t operand, const Color4& v) {
    auto three = [](float f) { return Rgb{f, f, f}; };
    switch (operand) {
    case 0: return {v[0], v[1], v[2]};
    case 1: return {1 - v[0], 1 - v[1], 1 - v[2]};
    case 2: return three(v[3]);
    case 3: return three(1 - v[3]);
    case 4: return three(v[0]);
    case 5: return three(1 - v[0]);
    case 8: return three(v[1]);
    case 9: return three(1 - v[1]);
    case 12: return three(v[2]);
    case 13: return three(1 - v[2]);
    default: return {v[0], v[1], v[2]};  // 6, 7, 10, 11, 14 and 15 read as 0
    }
}

float alpha_operand(std::uint8_t operand, const Color4& v) {
    // Codes 0 and 1 pick alpha, and the pairs after them pick red, green and blue. Code 5 gives (5
    // >> 1) - 1 = 1, the green channel, and being odd returns one minus it.
    float channel = v[(operand & 7) < 2 ? 3 : ((operand & 7) >> 1) - 1];
    return (operand & 1) ? 1 - channel : channel;
}

// Works on one channel, before the stage's scale. Results that are not limited here, such as
// Lerp's, are clamped by `run_combiners` after scaling.
float combine(CombineOp op, float a, float b, float c) {
    switch (op) {
    case CombineOp::Replace: return a;
    case CombineOp::Modulate: return a * b;
    case CombineOp::Add: return std::min(a + b, 1.0f);
    case CombineOp::AddSigned: return std::clamp(a + b - 0.5f, 0.0f, 1.0f);
    case CombineOp::Lerp: return a * c + b * (1 - c);
    case CombineOp::Subtract: return std::max(a - b, 0.0f);
    case CombineOp::MultiplyAdd: return std::min(a * b + c, 1.0f);
    // The sum is limited before the multiplication: 0.8, 0.6 and 0.5 give 1 * 0.5 = 0.5, where a
    // late clamp would give 0.7.
    case CombineOp::AddMultiply: return std::min(a + b, 1.0f) * c;
    default: return a;  // the dot products, as an alpha operation
    }
}

float dot3(const Rgb& a, const Rgb& b) {
    // Each channel is first mapped from 0..1 to -1..1, so 0.5 counts as zero. Two inputs of (1,
    // 0.5, 0.5) give 1, and opposite directions give a negative sum that is clamped to 0.
    float d = (2 * a[0] - 1) * (2 * b[0] - 1) + (2 * a[1] - 1) * (2 * b[1] - 1) + (2 * a[2] - 1) * (2 * b[2] - 1);
    return std::clamp(d, 0.0f, 1.0f);
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

// Packs five words per stage into places 0 to 29, then the buffer update flags at 30 and the
// initial buffer colour at 31. `decode_combiners` relies on this layout, and `update_combiners`
// compares the result to detect changes.
CombinerWords combiner_words(std::span<const std::uint32_t, 768> registers) {
    CombinerWords words{};
    for (std::size_t i = 0; i < combiner_stages; ++i) {
        for (std::size_t k = 0; k < 5; ++k) words[5 * i + k] = registers[stage_bases[i] + k];
    }
    words[30] = registers[0xE0];
    words[31] = registers[0xFD];
    return words;
}

CombinerConfig decode_combiners(const CombinerWords& words) {
    CombinerConfig config;
    for (std::size_t i = 0; i < combiner_stages; ++i) {
        const std::uint32_t* w = &words[5 * i];
        CombinerStage& s = config.stages[i];
        for (unsigned k = 0; k < 3; ++k) {
            // Colour fields start at bit 0 and alpha fields at bit 16, four bits each. A word of
            // 0x00000FE3 gives the colour sources 3, 14 and 15, which are the first texture, the
            // constant and the previous result, and alpha source 0 three times.
            s.color_sources[k] = static_cast<std::uint8_t>((w[0] >> (4 * k)) & 0xF);
            s.alpha_sources[k] = static_cast<std::uint8_t>((w[0] >> (16 + 4 * k)) & 0xF);
            s.color_operands[k] = static_cast<std::uint8_t>((w[1] >> (4 * k)) & 0xF);
            // Alpha operands are three bits wide but still lie four bits apart, starting at bit
            // 12.
            s.alpha_operands[k] = static_cast<std::uint8_t>((w[1] >> (12 + 4 * k)) & 0x7);
        }
        s.constant = unpack_bytes(w[3]);
        s.color_scale = scale_of(w[4]);
        s.alpha_scale = scale_of(w[4] >> 16);
        s.color_op = op_of(w[2]);
        s.alpha_op = op_of(w[2] >> 16);
        // Must come after the sources, operands, operations and scales are filled in, since the
        // test reads them.
        config.pass_through[i] = passes_through(s);
    }
    // Just the first four stages can update the buffer. Bits 8 to 11 are their colour flags and
    // bits 12 to 15 their alpha flags, so 0x1100 makes stage 0 update both.
    for (unsigned i = 0; i < 4; ++i) {
        config.color_updates[i] = ((words[30] >> (8 + i)) & 1) != 0;
        config.alpha_updates[i] = ((words[30] >> (12 + i)) & 1) != 0;
    }
    config.buffer_color = unpack_bytes(words[31]);
    return config;
}

// Works backwards, so that when a stage is reached, all stages that could use its result have
// already been examined. A stage whose result nobody uses is not marked for computing, and its
// sources are left out of `sources_read`.
CombinerPlan plan_combiners(const CombinerConfig& config) {
    // The sources a stage reads, as bits of source values.
    auto sources = [&](std::size_t i) {
        const CombinerStage& s = config.stages[i];
        std::uint32_t read = 0;
        for (unsigned k = 0; k < combine_op_sources(static_cast<std::uint8_t>(s.color_op)); ++k) {
            read |= 1u << s.color_sources[k];
        }
        // Dot3Rgba writes its dot product into alpha too, so the alpha operation and its sources
        // do not count.
        if (s.color_op != CombineOp::Dot3Rgba) {
            for (unsigned k = 0; k < combine_op_sources(static_cast<std::uint8_t>(s.alpha_op)); ++k) {
                read |= 1u << s.alpha_sources[k];
            }
        }
        return read;
    };
    constexpr std::uint32_t previous_sources = 0x1F80u | (1u << combiner_source::previous);  // 7-12 and 15
    CombinerPlan plan;
    // Walking back from the output: whether the result after stage i is
    // needed, by the next stage's input, by the output, or by a later
    // stage's read of the buffer it updated.
    std::array<bool, combiner_stages> wanted{};
    bool input_needed = true;  // the output itself
    for (std::size_t n = combiner_stages; n-- > 0;) {
        bool live = input_needed || wanted[n];
        std::uint32_t read = sources(n);
        plan.compute[n] = live && !config.pass_through[n];
        // At this point `input_needed` turns from this stage's result to its input. A live
        // pass-through hands the need on to the stage before, a computed stage does so if it reads
        // the previous result, and an unneeded stage ends it.
        input_needed = live && (config.pass_through[n] || (read & previous_sources) != 0);
        if (!plan.compute[n]) continue;
        plan.sources_read |= read;
        if ((read & (1u << combiner_source::buffer)) == 0) continue;
        // Stage n reads what the last updating stage up to n - 2 wrote.
        bool color_found = false;
        bool alpha_found = false;
        // The search starts at n - 2 because of the buffer's delay, and at 3 at most because later
        // stages cannot update it. The signed index lets stages 0 and 1 start below zero and skip
        // the loop. Colour and alpha are searched separately, as different stages may have written
        // them last.
        for (auto k = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(n) - 2, 3); k >= 0; --k) {
            auto at = static_cast<std::size_t>(k);
            if (!color_found && config.color_updates[at]) wanted[at] = color_found = true;
            if (!alpha_found && config.alpha_updates[at]) wanted[at] = alpha_found = true;
        }
    }
    return plan;
}

// The returned reference points into the cache, so its contents change when a later call sees
// different words. An empty `cache.words` forces the first decode.
const CombinerConfig& update_combiners(CombinerCache& cache, std::span<const std::uint32_t, 768> registers) {
    CombinerWords words = combiner_words(registers);
    if (cache.words && *cache.words == words) return cache.config;
    cache.config = decode_combiners(words);
    cache.plan = plan_combiners(cache.config);
    cache.words = words;
    cache.decodes += 1;
    return cache.config;
}

Color4 run_combiners(const CombinerConfig& config, const Color4& primary, std::span<const Color4, 4> textures,
                   const std::optional<LightingColors>& lighting) {
    Color4 previous = primary;
    // Stage 0 sees a zero buffer. The configured buffer colour waits in `next_buffer` and can be
    // read from stage 1 on.
    Color4 buffer{0, 0, 0, 0};
    Color4 next_buffer = config.buffer_color;
    for (std::size_t i = 0; i < combiner_stages; ++i) {
        const CombinerStage& s = config.stages[i];
        if (!config.pass_through[i]) {
            auto fetch = [&](std::uint8_t source) -> Color4 {
                switch (source) {
                case 0: return primary;
                // Without lighting results, source 1 falls back to the primary colour and source 2
                // to opaque black.
                case 1: return lighting ? lighting->primary : primary;
                case 2: return lighting ? lighting->secondary : Color4{0, 0, 0, 1};
                case 3:
                case 4:
                case 5:
                case 6: return textures[source - 3];
                case 13: return buffer;
                case 14: return s.constant;
                default: return previous;
                }
            };
            std::array<Rgb, 3> color;
            std::array<float, 3> alpha;
            // Gathers all operands before `previous` is written, because `fetch` reads that
            // variable by reference.
            for (unsigned k = 0; k < 3; ++k) {
                color[k] = color_operand(s.color_operands[k], fetch(s.color_sources[k]));
                alpha[k] = alpha_operand(s.alpha_operands[k], fetch(s.alpha_sources[k]));
            }
            Color4 result;
            if (s.color_op == CombineOp::Dot3Rgb || s.color_op == CombineOp::Dot3Rgba) {
                float d = dot3(color[0], color[1]);
                result = {d, d, d, 0};
            } else {
                for (unsigned c = 0; c < 3; ++c) result[c] = combine(s.color_op, color[0][c], color[1][c], color[2][c]);
            }
            // For Dot3Rgba the unscaled dot product goes to alpha, which then gets the alpha scale
            // and not the colour scale. For Dot3Rgb this replaces the placeholder 0 with the alpha
            // operation's own result.
            result[3] = s.color_op == CombineOp::Dot3Rgba ? result[0] : combine(s.alpha_op, alpha[0], alpha[1], alpha[2]);
            for (unsigned c = 0; c < 3; ++c) previous[c] = clamp01(result[c] * s.color_scale);
            previous[3] = clamp01(result[3] * s.alpha_scale);
        }
        // Taking over `next_buffer` before updating it creates the delay: what stage 0 writes
        // enters `buffer` at the end of stage 1 and is first read by stage 2. This runs for
        // pass-through stages too, as they can also update the buffer.
        buffer = next_buffer;
        if (i < 4) {
            if (config.color_updates[i]) std::copy_n(previous.begin(), 3, next_buffer.begin());
            if (config.alpha_updates[i]) next_buffer[3] = previous[3];
        }
    }
    return previous;
}

}  // namespace orvane_gpu
